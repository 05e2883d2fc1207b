// What a listing process does to a card it cannot use, in the first simulator's reader: for S
// seconds (10), two threads list (the slots with a token, each one's slot and token information);
// prints, per second, the connection attempts to that reader, the exclusive connections and the
// power cycles (reconnections that unpower the card), and the listing rounds. This program stands
// between the module and PC/SC Lite to count them. MODE says what the card is:
//   atr     a card whose ATR offers neither T=0 nor T=1 (start its simulator with --atr 3B800E8E)
//   silent  a card set up, then silent (every command fails; its ATR stays shown)
//   mute    a card put in mute (shown present without an ATR)
//
//   tools/tokensim/rig.sh --sim "--atr 3B800E8E" -- build/bench/probes/unusable_card MODULE atr
//   tools/tokensim/rig.sh --sim "" --sim "--serial SIM0000000000002" -- build/bench/probes/unusable_card MODULE silent
//
// Mode refused runs EPISODES (32) episodes with PROCESSES (3) library processes on a card the service
// refuses both protocols: the card powered down unused, a connection made while it answers nothing
// (a held removal), then the card answering (put back). The processes then initialise the module
// and use the token (a session, a login, a random number) as often as they can for 4 s, and beside
// them a T=1 application connects, transmits and disconnects round after round. Every look
// of the first process (a connection asking neither T=0 nor T=1) waits DELAY_MS (0) first. Prints,
// per episode, the time from the card answering to each process's first use and to the
// application's first success, the application's refusals after its first success and each
// process's failed uses after its first; then a summary.
//
//   tools/tokensim/rig.sh --sim "--so-pin 87654321 --user-pin 12345678" -- build/bench/probes/unusable_card MODULE refused [EPISODES] [PROCESSES] [DELAY_MS]
#include <PCSC/winscard.h>

#include <poll.h>

#include <atomic>

#include "probe_util.h"

namespace {

std::string gReader;  // set before the module is loaded
std::atomic<unsigned long> gAttempts{0};
std::atomic<unsigned long> gExclusive{0};
std::atomic<unsigned long> gPowerCycles{0};
long gLookDelayMs = 0;  // refused mode: this process's looks wait so long first

// PC/SC Lite's own function: the module's client, which a module loaded RTLD_LOCAL keeps out of
// the global scope that RTLD_NEXT searches.
template <class Function>
Function Real(const char* name)
{
    static void* const client = dlopen("libpcsclite.so.1", RTLD_NOW);
    return reinterpret_cast<Function>(dlsym(client, name));
}

}  // namespace

extern "C" {

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active)
{
    static const auto real = Real<LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD)>("SCardConnect");
    if (reader != nullptr && gReader == reader) {
        if (share == SCARD_SHARE_SHARED && protocols == SCARD_PROTOCOL_T1) ++gAttempts;
        if (share == SCARD_SHARE_EXCLUSIVE) ++gExclusive;
    }
    if (gLookDelayMs > 0 && (protocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) == 0) probe::SleepMs(gLookDelayMs);
    return real(context, reader, share, protocols, card, active);
}

LONG SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization, LPDWORD active)
{
    static const auto real = Real<LONG (*)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD)>("SCardReconnect");
    if (initialization == SCARD_UNPOWER_CARD) ++gPowerCycles;
    return real(card, share, protocols, initialization, active);
}

}  // extern "C"


namespace {

constexpr long kEpisodeMs = 4000;  // the processes use the card for so long once it answers
constexpr double kTargetMs = 1500;

long MonotonicNs()
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 probe::Clock::now().time_since_epoch()).count());
}

bool ReadLine(int fd, std::string& line)
{
    line.clear();
    char c = 0;
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

void WriteLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(1);
}

// One use of the token in the first slot that shows one.
CK_RV Use(CK_FUNCTION_LIST_PTR p11)
{
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_RV rv = p11->C_GetSlotList(CK_TRUE, slots, &count);
    if (rv != CKR_OK) return rv;
    if (count == 0) return CKR_TOKEN_NOT_PRESENT;
    CK_SESSION_HANDLE session = 0;
    rv = p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return rv;
    rv = probe::Login(p11, session);
    CK_BYTE random[8];
    if (rv == CKR_OK) rv = p11->C_GenerateRandom(session, random, sizeof random);
    const CK_RV closed = p11->C_CloseSession(session);
    return rv != CKR_OK ? rv : closed;
}

// A library process: at each "go" it initialises the module and uses the token until "stop", then
// answers "FIRST_NS FAILED FIRST_RV" (FIRST_NS 0: never used; FAILED: failed uses after the first)
// and finalises.
[[noreturn]] void Worker(const std::string& module, int in, int out)
{
    probe::Module m = probe::Open(module);
    if (m.p11 == nullptr) std::exit(1);
    std::string line;
    while (ReadLine(in, line) && line == "go") {
        if (probe::Initialize(m.p11) != CKR_OK) std::exit(1);
        long firstNs = 0;
        unsigned long failed = 0;
        CK_RV firstFailure = CKR_OK;
        pollfd stop{in, POLLIN, 0};
        while (poll(&stop, 1, 0) == 0) {
            const CK_RV rv = Use(m.p11);
            if (rv == CKR_OK && firstNs == 0) firstNs = MonotonicNs();
            else if (rv != CKR_OK && firstNs != 0 && failed++ == 0) firstFailure = rv;
        }
        if (!ReadLine(in, line) || line != "stop") std::exit(1);
        m.p11->C_Finalize(nullptr);
        WriteLine(out, std::to_string(firstNs) + " " + std::to_string(failed) + " " + std::to_string(firstFailure));
    }
    std::exit(0);
}

// The T=1 application: a connection, the token's serial asked for, the connection let go.
struct Application {
    std::atomic<bool> stop{false};
    std::atomic<long> firstNs{0};
    std::atomic<unsigned long> refused{0};  // after the first success
    LONG firstRefusal = SCARD_S_SUCCESS;

    void Run(const std::string& reader)
    {
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return;
        const BYTE command[] = {0x81, 0x00, 0x00, 0x00, 0x03, 0x01, 0x10, 0x01, 0x00, 0x16, 0x05};
        while (!stop) {
            SCARDHANDLE card = 0;
            DWORD protocol = 0;
            LONG rv = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
            if (rv == SCARD_S_SUCCESS) {
                BYTE answer[300];
                DWORD length = sizeof answer;
                rv = SCardTransmit(card, SCARD_PCI_T1, command, sizeof command, nullptr, answer, &length);
                SCardDisconnect(card, SCARD_LEAVE_CARD);
            }
            if (rv == SCARD_S_SUCCESS && firstNs == 0) firstNs = MonotonicNs();
            else if (rv != SCARD_S_SUCCESS && firstNs != 0 && refused++ == 0) firstRefusal = rv;
        }
        SCardReleaseContext(context);
    }
};

int Refused(const std::string& module, unsigned episodes, unsigned processes, long delayMs)
{
    using namespace probe;
    const std::string control = Env("TOKENSIM_CONTROL_0");
    struct Child {
        int in, out;
    };
    std::vector<Child> children;
    for (unsigned i = 0; i < processes; ++i) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return 1;
        if (fork() == 0) {
            gLookDelayMs = i == 0 ? delayMs : 0;
            close(down[1]);
            close(up[0]);
            Worker(module, down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        children.push_back({down[1], up[0]});
    }
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 1;
    unsigned allInTime = 0, refusedEpisodes = 0, failedEpisodes = 0;
    double slowest = 0;
    std::vector<double> firsts;
    for (unsigned episode = 0; episode < episodes; ++episode) {
        // Powered down unused, then a connection made while the card answers nothing. pcsc-lite keeps
        // a card a refused connection asked for in use until a connection to it is let go: a direct
        // one ends that every 2 s (a build that left the card so).
        const auto start = Clock::now();
        for (unsigned waited = 1;; ++waited) {
            std::string status;
            Control(control, "status", &status);
            if (status.find(" powered=1") == std::string::npos) break;
            if (Clock::now() - start > std::chrono::seconds(30)) {
                std::fprintf(stderr, "unusable_card: the card was not powered down\n");
                return 1;
            }
            SleepMs(10);
            SCARDHANDLE direct = 0;
            DWORD none = 0;
            if (waited % 200 == 0 &&
                SCardConnect(context, gReader.c_str(), SCARD_SHARE_DIRECT, 0, &direct, &none) == SCARD_S_SUCCESS) {
                SCardDisconnect(direct, SCARD_LEAVE_CARD);
            }
        }
        Control(control, "hold-removal");
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        if (SCardConnect(context, gReader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
            SCARD_S_SUCCESS) {
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        }
        const long answeredNs = MonotonicNs();
        Control(control, "insert");
        for (const Child& child : children) WriteLine(child.in, "go");
        Application application;
        std::thread app([&] { application.Run(gReader); });
        SleepMs(kEpisodeMs);
        for (const Child& child : children) WriteLine(child.in, "stop");
        std::string line = "episode " + std::to_string(episode + 1) + ": first use";
        bool inTime = true, failed = false;
        for (const Child& child : children) {
            std::string report;
            if (!ReadLine(child.out, report)) return 1;
            long firstNs = 0;
            unsigned long failures = 0;
            unsigned long firstFailure = 0;
            std::sscanf(report.c_str(), "%ld %lu %lu", &firstNs, &failures, &firstFailure);
            char text[64];
            if (firstNs == 0) {
                std::snprintf(text, sizeof text, " never");
                inTime = false;
                slowest = std::max(slowest, double(kEpisodeMs));
            } else {
                const double ms = (firstNs - answeredNs) / 1e6;
                firsts.push_back(ms);
                slowest = std::max(slowest, ms);
                inTime = inTime && ms <= kTargetMs;
                std::snprintf(text, sizeof text, " %.0f ms", ms);
            }
            line += text;
            if (failures > 0) {
                std::snprintf(text, sizeof text, " (%lu failed after it, first 0x%lX)", failures, firstFailure);
                line += text;
                failed = true;
            }
        }
        application.stop = true;
        app.join();
        char text[160];
        std::snprintf(text, sizeof text, "; application: first success %.0f ms, refused %lu times after it (first 0x%lX)",
                      application.firstNs == 0 ? -1.0 : (application.firstNs - answeredNs) / 1e6,
                      static_cast<unsigned long>(application.refused), static_cast<unsigned long>(application.firstRefusal));
        std::printf("%s%s\n", line.c_str(), text);
        std::fflush(stdout);
        allInTime += inTime ? 1 : 0;
        refusedEpisodes += application.refused > 0 ? 1 : 0;
        failedEpisodes += failed ? 1 : 0;
    }
    for (const Child& child : children) close(child.in);
    while (wait(nullptr) > 0) {
    }
    SCardReleaseContext(context);
    std::sort(firsts.begin(), firsts.end());
    std::printf("module %s; %u episodes, %u processes, looks of one delayed %ld ms: every process used the token within "
                "%.0f ms of the card answering in %u; slowest first use %.0f ms, median %.0f ms; the application "
                "refused after its first success in %u; a process's use failed after its first in %u\n",
                module.c_str(), episodes, processes, delayMs, kTargetMs, allInTime, slowest,
                firsts.empty() ? 0.0 : firsts[firsts.size() / 2], refusedEpisodes, failedEpisodes);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace probe;
    if (argc >= 3 && std::string(argv[2]) == "refused" && argc <= 6) {
        gReader = Env("TOKENSIM_READER_0");
        if (gReader.empty() || Env("TOKENSIM_CONTROL_0").empty()) {
            std::fprintf(stderr, "unusable_card: run inside tools/tokensim/rig.sh\n");
            return 2;
        }
        return Refused(argv[1], argc > 3 ? std::stoul(argv[3]) : 32, argc > 4 ? std::stoul(argv[4]) : 3,
                       argc > 5 ? std::stol(argv[5]) : 0);
    }
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: unusable_card MODULE atr|silent|mute [SECONDS]\n"
                             "       unusable_card MODULE refused [EPISODES] [PROCESSES] [DELAY_MS]\n");
        return 2;
    }
    const std::string module = argv[1], mode = argv[2];
    const double seconds = argc == 4 ? std::stod(argv[3]) : 10.0;
    gReader = Env("TOKENSIM_READER_0");
    const std::string control = Env("TOKENSIM_CONTROL_0");
    if (gReader.empty() || control.empty() || (mode != "atr" && mode != "silent" && mode != "mute")) {
        std::fprintf(stderr, "unusable_card: run inside tools/tokensim/rig.sh, MODE atr, silent or mute\n");
        return 2;
    }
    Module m = OpenInitialized(module);
    CK_FUNCTION_LIST_PTR p11 = m.p11;
    size_t tokens = 0;
    ListRound(p11, &tokens, true);
    if (mode == "silent") Control(control, "silent");
    if (mode == "mute") Control(control, "mute");
    if (mode != "atr") {
        // Until pcscd shows the change (mute: 0.4 to 1.2 s) and a listing's cached presence ran out.
        SleepMs(6000);
        ListRound(p11, nullptr, true);
    }
    const unsigned long attempts = gAttempts, exclusive = gExclusive, cycles = gPowerCycles;
    std::atomic<unsigned long> rounds{0};
    std::atomic<size_t> fewestShown{~size_t{0}};
    std::atomic<bool> stop{false};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                size_t shown = 0;
                ListRound(p11, &shown, true);
                ++rounds;
                size_t fewest = fewestShown;
                while (shown < fewest && !fewestShown.compare_exchange_weak(fewest, shown)) {
                }
            }
        });
    }
    SleepMs(static_cast<long>(seconds * 1000));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    const double elapsed = MsSince(begin) / 1000;
    std::printf("module %s; mode %s; %zu tokens before; %.1f s, two threads: attempts %.1f /s, exclusive %.1f /s, "
                "power cycles %.1f /s; rounds %.0f /s, fewest tokens in a round %zu\n",
                module.c_str(), mode.c_str(), tokens, elapsed, (gAttempts - attempts) / elapsed,
                (gExclusive - exclusive) / elapsed, (gPowerCycles - cycles) / elapsed, rounds / elapsed,
                static_cast<size_t>(fewestShown));
    if (mode != "atr") Control(control, mode == "silent" ? "answer" : "unmute");
    p11->C_Finalize(nullptr);
    return 0;
}
