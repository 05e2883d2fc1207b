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
// Mode refused: the first simulator's card kept by the service powered with no ATR (a connection
// made while it answered nothing, then the card answering: every connection is refused
// SCARD_E_PROTO_MISMATCH), beside HOLDER: none, another program's direct or raw connection to it
// made before the processes start (direct-before, raw-before) or a direct one made 0.3 s after
// (direct-after). refused-baseline: the card mute or removed instead. Three library processes,
// each with two listing threads and one thread signing (ECDSA P-256) on the second simulator's
// token, run for SECONDS (10). Prints per process the listings per second, the longest listing,
// the signatures per second and its connections to the card (those other than shared T=0/T=1,
// reconnections not leaving the card); the holder's SCardStatus failures, checked every 10 ms;
// then, the card pulled and put back, the time from the insertion to each process's first use
// of its token (a session, a login, a random number).
//
//   tools/tokensim/rig.sh --sim "--so-pin 87654321 --user-pin 12345678" --sim "--serial SIM0000000000002 --so-pin 87654321 --user-pin 12345678" -- build/bench/probes/unusable_card MODULE refused [SECONDS] [none|direct-before|raw-before|direct-after]
//   (the same rig) build/bench/probes/unusable_card MODULE refused-baseline mute|empty [SECONDS]
#include <PCSC/winscard.h>

#include <atomic>

#include "probe_util.h"

namespace {

std::string gReader;  // set before the module is loaded
std::atomic<unsigned long> gAttempts{0};
std::atomic<unsigned long> gExclusive{0};
std::atomic<unsigned long> gPowerCycles{0};
std::atomic<unsigned long> gConnections{0};     // any to the reader
std::atomic<unsigned long> gOddConnections{0};  // to the reader, other than shared T=0/T=1
std::atomic<unsigned long> gOddReconnections{0};  // not leaving the card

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
        ++gConnections;
        const DWORD t0t1 = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
        if (share != SCARD_SHARE_SHARED || protocols == 0 || (protocols & ~t0t1) != 0) ++gOddConnections;
    }
    return real(context, reader, share, protocols, card, active);
}

LONG SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization, LPDWORD active)
{
    static const auto real = Real<LONG (*)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD)>("SCardReconnect");
    if (initialization == SCARD_UNPOWER_CARD) ++gPowerCycles;
    if (initialization != SCARD_LEAVE_CARD) ++gOddReconnections;
    return real(card, share, protocols, initialization, active);
}

}  // extern "C"

namespace {

constexpr long kUseBoundMs = 30000;  // for the first use after the card is put back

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

std::string LoadAverage()
{
    const std::string line = probe::FirstLine("/proc/loadavg");
    size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    return line.substr(0, at);
}

// One use of the reader's token: a session, a login, a random number.
CK_RV Use(CK_FUNCTION_LIST_PTR p11, const std::string& reader)
{
    CK_SLOT_ID slot = 0;
    if (!probe::FindSlot(p11, reader, slot)) return CKR_TOKEN_NOT_PRESENT;
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return rv;
    rv = probe::Login(p11, session);
    CK_BYTE random[8];
    if (rv == CKR_OK) rv = p11->C_GenerateRandom(session, random, sizeof random);
    const CK_RV closed = p11->C_CloseSession(session);
    return rv != CKR_OK ? rv : closed;
}

// Makes the signing key on the second reader's token, in a process of its own (this one loads no
// module before it forks).
bool MakeKey(const std::string& module, const std::string& reader)
{
    const pid_t pid = fork();
    if (pid == 0) {
        probe::Module m = probe::OpenInitialized(module);
        CK_SLOT_ID slot = 0;
        const bool ok = probe::FindSlot(m.p11, reader, slot) && probe::EnsureKey(m.p11, slot);
        m.p11->C_Finalize(nullptr);
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A library process: at "go" it loads the module and lists and signs for `seconds`, then answers
// "ROUNDS LONGEST_NS SIGNATURES SIGN_FAILURES ELAPSED_NS CONNECTIONS ODD_CONNECTIONS ODD_RECONNECTIONS";
// at "use" it uses the first reader's token until it can and answers the time of the first use
// (0: none within the bound).
[[noreturn]] void Worker(const std::string& module, const std::string& signingReader, double seconds, int in, int out)
{
    using namespace probe;
    std::string line;
    if (!ReadLine(in, line) || line != "go") std::_Exit(1);
    Module m = OpenInitialized(module);
    CK_FUNCTION_LIST_PTR p11 = m.p11;
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> rounds{0}, signatures{0}, signFailures{0};
    std::atomic<long> longestNs{0};
    std::vector<std::thread> threads;
    const long begin = MonotonicNs();
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                const long start = MonotonicNs();
                ListRound(p11, nullptr, true);
                const long took = MonotonicNs() - start;
                ++rounds;
                long longest = longestNs;
                while (took > longest && !longestNs.compare_exchange_weak(longest, took)) {
                }
            }
        });
    }
    threads.emplace_back([&] {
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE key = 0;
        CK_SLOT_ID slot = 0;
        for (unsigned i = 0; !stop; ++i) {
            if (session == 0 && !(FindSlot(p11, signingReader, slot) && SigningSession(p11, slot, session, key))) {
                ++signFailures;
                SleepMs(20);
                continue;
            }
            if (SignOnce(p11, session, key, i)) {
                ++signatures;
            } else {
                ++signFailures;
                p11->C_CloseSession(session);
                session = 0;
            }
        }
        if (session != 0) p11->C_CloseSession(session);
    });
    SleepMs(static_cast<long>(seconds * 1000));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    const long elapsed = MonotonicNs() - begin;
    char report[200];
    std::snprintf(report, sizeof report, "%lu %ld %lu %lu %ld %lu %lu %lu", static_cast<unsigned long>(rounds),
                  static_cast<long>(longestNs), static_cast<unsigned long>(signatures),
                  static_cast<unsigned long>(signFailures), elapsed, static_cast<unsigned long>(gConnections),
                  static_cast<unsigned long>(gOddConnections), static_cast<unsigned long>(gOddReconnections));
    WriteLine(out, report);
    if (!ReadLine(in, line) || line != "use") std::_Exit(1);
    long firstNs = 0;
    const auto bound = Clock::now() + std::chrono::milliseconds(kUseBoundMs);
    while (firstNs == 0 && Clock::now() < bound) {
        if (Use(p11, gReader) == CKR_OK) firstNs = MonotonicNs();
        else SleepMs(5);
    }
    WriteLine(out, std::to_string(firstNs));
    p11->C_Finalize(nullptr);
    std::_Exit(0);
}

// The first reader as a look shows it: its state and ATR length; false when the look failed.
bool LookAtReader(SCARDCONTEXT context, DWORD& state, DWORD& atrLength)
{
    SCARD_READERSTATE reader{};
    reader.szReader = gReader.c_str();
    reader.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(context, 0, &reader, 1) != SCARD_S_SUCCESS) return false;
    state = reader.dwEventState;
    atrLength = reader.cbAtr;
    return true;
}

// Waits, bounded by 30 s, until the first reader is empty (mute false) or shows its card without an
// ATR (mute true).
bool WaitReader(SCARDCONTEXT context, bool mute)
{
    const auto start = probe::Clock::now();
    while (probe::MsSince(start) < 30000) {
        DWORD state = 0, atrLength = 0;
        if (LookAtReader(context, state, atrLength)) {
            if (!mute && (state & SCARD_STATE_EMPTY) != 0) return true;
            if (mute && (state & SCARD_STATE_PRESENT) != 0 && atrLength == 0) return true;
        }
        probe::SleepMs(20);
    }
    return false;
}

LONG ConnectT1(SCARDCONTEXT context)
{
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const LONG rv = SCardConnect(context, gReader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
    if (rv == SCARD_S_SUCCESS) SCardDisconnect(card, SCARD_LEAVE_CARD);
    return rv;
}

// pcscd powers the unused card down; a connection made while the card answers nothing (a held
// removal) leaves it powered with no ATR, refused both protocols once it answers (put back).
bool RefuseBoth(SCARDCONTEXT context, const std::string& control)
{
    const auto start = probe::Clock::now();
    for (std::string status; Control(control, "status", &status) && status.find(" powered=1") != std::string::npos;) {
        if (probe::MsSince(start) > 30000) {
            std::fprintf(stderr, "unusable_card: the card was not powered down\n");
            return false;
        }
        probe::SleepMs(10);
    }
    Control(control, "hold-removal");
    ConnectT1(context);
    Control(control, "insert");
    const LONG rv = ConnectT1(context);
    if (rv != SCARD_E_PROTO_MISMATCH) {
        std::fprintf(stderr, "unusable_card: the card answering is not refused (0x%lX)\n", static_cast<unsigned long>(rv));
        return false;
    }
    return true;
}

// Another program's connection to the card, its SCardStatus checked every 10 ms.
struct Holder {
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    LONG connected = SCARD_S_SUCCESS;
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> checks{0}, failures{0};
    LONG firstFailure = SCARD_S_SUCCESS;
    std::thread checker;

    void Connect(bool raw)
    {
        SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
        DWORD protocol = 0;
        connected = SCardConnect(context, gReader.c_str(), raw ? SCARD_SHARE_SHARED : SCARD_SHARE_DIRECT,
                                 raw ? SCARD_PROTOCOL_RAW : 0, &card, &protocol);
        if (connected != SCARD_S_SUCCESS) return;
        checker = std::thread([this] {
            while (!stop) {
                DWORD state = 0, protocol = 0;
                BYTE atr[MAX_ATR_SIZE];
                DWORD atrLength = sizeof atr;
                const LONG rv = SCardStatus(card, nullptr, nullptr, &state, &protocol, atr, &atrLength);
                ++checks;
                if (rv != SCARD_S_SUCCESS && failures++ == 0) firstFailure = rv;
                probe::SleepMs(10);
            }
        });
    }

    void Release()
    {
        stop = true;
        if (checker.joinable()) checker.join();
        if (card != 0) SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (context != 0) SCardReleaseContext(context);
        card = 0;
        context = 0;
    }
};

// HOLDER none, direct-before, raw-before or direct-after; baseline "mute" or "empty" instead of the
// refused card (no holder).
int Refused(const std::string& module, double seconds, const std::string& holderKind, const std::string& baseline)
{
    using namespace probe;
    const std::string control = Env("TOKENSIM_CONTROL_0");
    const std::string signingReader = Env("TOKENSIM_READER_1");
    constexpr unsigned kProcesses = 3;
    // Every fork before this process makes a PC/SC call or starts a thread.
    if (!MakeKey(module, signingReader)) {
        std::fprintf(stderr, "unusable_card: no signing key on %s\n", signingReader.c_str());
        return 1;
    }
    struct Child {
        pid_t pid;
        int in, out;
    };
    std::vector<Child> children;
    for (unsigned i = 0; i < kProcesses; ++i) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return 1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            Worker(module, signingReader, seconds, down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        children.push_back({pid, down[1], up[0]});
    }
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 1;
    bool ready = true;
    if (baseline == "empty") ready = Control(control, "remove") && WaitReader(context, false);
    else if (baseline == "mute") ready = Control(control, "mute") && WaitReader(context, true);
    else ready = RefuseBoth(context, control);
    if (!ready) {
        std::fprintf(stderr, "unusable_card: the first reader could not be made %s\n",
                     baseline.empty() ? "refused" : baseline.c_str());
        return 1;
    }

    Holder holder;
    const bool held = holderKind != "none";
    if (held && holderKind != "direct-after") holder.Connect(holderKind == "raw-before");
    const std::string loadBefore = LoadAverage();
    for (const Child& child : children) WriteLine(child.in, "go");
    if (holderKind == "direct-after") {
        SleepMs(300);
        holder.Connect(false);
    }
    std::vector<std::string> reports;
    for (const Child& child : children) {
        std::string report;
        if (!ReadLine(child.out, report)) return 1;
        reports.push_back(report);
    }
    const std::string loadAfter = LoadAverage();
    holder.Release();

    std::printf("module %s; %s %s; %.0f s, %u processes of 2 listing threads and 1 signing thread; load %s / %s\n",
                module.c_str(), baseline.empty() ? "refused" : "refused-baseline",
                baseline.empty() ? holderKind.c_str() : baseline.c_str(), seconds, kProcesses, loadBefore.c_str(),
                loadAfter.c_str());
    for (size_t i = 0; i < reports.size(); ++i) {
        unsigned long rounds = 0, signatures = 0, signFailures = 0, connections = 0, odd = 0, oddReconnections = 0;
        long longestNs = 0, elapsedNs = 1;
        std::sscanf(reports[i].c_str(), "%lu %ld %lu %lu %ld %lu %lu %lu", &rounds, &longestNs, &signatures,
                    &signFailures, &elapsedNs, &connections, &odd, &oddReconnections);
        const double elapsed = elapsedNs / 1e9;
        std::printf("  process %zu: listings %.1f /s, longest listing %.0f ms, signatures %.1f /s (%lu failed); "
                    "connections to the card %lu (other than shared T=0/T=1 %lu), reconnections not leaving it %lu\n",
                    i + 1, rounds / elapsed, longestNs / 1e6, signatures / elapsed, signFailures, connections, odd,
                    oddReconnections);
    }
    if (!held) std::printf("  holder: none\n");
    else if (holder.connected != SCARD_S_SUCCESS)
        std::printf("  holder: %s connection failed 0x%lX\n", holderKind.c_str(),
                    static_cast<unsigned long>(holder.connected));
    else
        std::printf("  holder: %s, SCardStatus failed %lu of %lu (first 0x%lX)\n", holderKind.c_str(),
                    static_cast<unsigned long>(holder.failures), static_cast<unsigned long>(holder.checks),
                    static_cast<unsigned long>(holder.firstFailure));

    // Pulled (pcscd sees it go) and put back, answering.
    if (baseline != "empty" && !(Control(control, "remove") && WaitReader(context, false))) {
        std::fprintf(stderr, "unusable_card: the card was not seen removed\n");
        return 1;
    }
    if (baseline == "mute") Control(control, "unmute");
    for (const Child& child : children) WriteLine(child.in, "use");
    const long insertedNs = MonotonicNs();
    Control(control, "insert");
    std::string line = "  put back: first use";
    for (const Child& child : children) {
        std::string report;
        if (!ReadLine(child.out, report)) return 1;
        const long firstNs = std::atol(report.c_str());
        char text[32];
        if (firstNs == 0) std::snprintf(text, sizeof text, " never");
        else std::snprintf(text, sizeof text, " %.0f ms", (firstNs - insertedNs) / 1e6);
        line += text;
    }
    std::printf("%s\n", line.c_str());
    for (const Child& child : children) {
        close(child.in);
        waitpid(child.pid, nullptr, 0);
    }
    SCardReleaseContext(context);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace probe;
    const std::string mode = argc >= 3 ? argv[2] : "";
    if (mode == "refused" || mode == "refused-baseline") {
        gReader = Env("TOKENSIM_READER_0");
        if (gReader.empty() || Env("TOKENSIM_CONTROL_0").empty() || Env("TOKENSIM_READER_1").empty()) {
            std::fprintf(stderr, "unusable_card: run inside tools/tokensim/rig.sh with two simulators\n");
            return 2;
        }
        if (mode == "refused" && argc <= 5) {
            const std::string holder = argc > 4 ? argv[4] : "none";
            if (holder == "none" || holder == "direct-before" || holder == "raw-before" || holder == "direct-after")
                return Refused(argv[1], argc > 3 ? std::stod(argv[3]) : 10.0, holder, "");
        }
        if (mode == "refused-baseline" && (argc == 4 || argc == 5)) {
            const std::string baseline = argv[3];
            if (baseline == "mute" || baseline == "empty")
                return Refused(argv[1], argc > 4 ? std::stod(argv[4]) : 10.0, "none", baseline);
        }
    }
    if (argc < 3 || argc > 4 || mode == "refused" || mode == "refused-baseline") {
        std::fprintf(stderr, "usage: unusable_card MODULE atr|silent|mute [SECONDS]\n"
                             "       unusable_card MODULE refused [SECONDS] [none|direct-before|raw-before|direct-after]\n"
                             "       unusable_card MODULE refused-baseline mute|empty [SECONDS]\n");
        return 2;
    }
    const std::string module = argv[1];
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
