// Fairness of the card between processes: P processes of one thread each loop C_Login, an ECDSA
// signature with a key on the token and C_Logout for S seconds on one token. Per run it prints the
// signatures made, and over every process the longest time between two of its signatures (the
// start counting as one), with the median and 90th percentile of those gaps. With --before, an
// older build of the module runs beside this one, run by run, each in a rig of its own.
//
//   turns [--before OLD_MODULE] [--runs R] [--seconds S] [--processes P] [MODULE]
//
// Needs root and the rig's programs.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "../common/p256_key.h"
#include "ckbase/zr_pkcs11.h"
#include "rig.h"

namespace {

using Clock = std::chrono::steady_clock;
// The simulator in Run is set up with this same PIN, so every Login call presents the PIN the
// token expects.
constexpr const char* kUserPin = "12345678";
constexpr const char* kLabel = "turns-ecdsa";
// Bounds the per-process arrays in Shared; main clamps the process count to between 1 and this
// value, so a worker index never goes past the arrays.
constexpr unsigned kMaxProcesses = 64;

struct Options {
    unsigned runs = 2;
    unsigned seconds = 60;
    unsigned processes = 12;
};

// The steady clock is monotonic and shared by all processes, so the end time one process computes
// can be compared in every forked worker.
long long NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// What the workers share with the run's parent.
struct Shared {
    // Run places this in an anonymous MAP_SHARED mapping made before fork, so workers' writes are
    // seen by the parent. Each worker touches only its own index, so the load and store on one
    // slot never race.
    std::atomic<long long> longestGapNs[kMaxProcesses];
    std::atomic<unsigned long> signatures[kMaxProcesses];
    std::atomic<unsigned long> failures[kMaxProcesses];
};

CK_RV Login(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session)
{
    return p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                        std::strlen(kUserPin));
}

CK_SLOT_ID FirstSlot(CK_FUNCTION_LIST_PTR p11)
{
    // Asks for at most eight slots with a token present. If that call fails or finds none, an
    // all-ones id is returned and passed straight to C_OpenSession.
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    return p11->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && count > 0 ? slots[0] : ~CK_SLOT_ID{0};
}

// Makes the ECDSA key pair the workers sign with.
bool MakeKey(const std::string& module)
{
    CK_FUNCTION_LIST_PTR p11 = bench::LoadModule(module);
    if (p11 == nullptr) return false;
    CK_SESSION_HANDLE session = 0;
    // Creating key objects needs a read-write session, unlike the workers' read-only ones.
    if (p11->C_OpenSession(FirstSlot(p11), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK ||
        Login(p11, session) != CKR_OK)
        return false;
    const bool made = bench::MakeP256KeyPair(p11, session, kLabel) == CKR_OK;
    p11->C_Finalize(nullptr);
    return made;
}

// Each worker loads the module itself, so no module state is shared between processes.
[[noreturn]] void Worker(const std::string& module, unsigned index, long long endNs, Shared& shared)
{
    CK_FUNCTION_LIST_PTR p11 = bench::LoadModule(module);
    if (p11 == nullptr) _exit(2);
    CK_SESSION_HANDLE session = 0;
    if (p11->C_OpenSession(FirstSlot(p11), CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) _exit(3);
    // Starting the clock here makes the wait before the first signature count as a gap.
    long long last = NowNs();
    CK_OBJECT_HANDLE key = 0;
    // A round already under way when the deadline passes still finishes, so a worker can overrun
    // the end slightly.
    while (NowNs() < endNs) {
        bool signedOne = false;
        if (Login(p11, session) == CKR_OK) {
            // Private keys are visible only after login, so the lookup comes after it. If no key
            // is found, the lookup is retried next round and this round counts as failed.
            if (key == 0) key = bench::FindPrivateKey(p11, session, kLabel);
            CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
            CK_BYTE hash[32] = {1, 2, 3};
            CK_BYTE signature[256];
            CK_ULONG length = sizeof signature;
            signedOne = key != 0 && p11->C_SignInit(session, &mechanism, key) == CKR_OK &&
                        p11->C_Sign(session, hash, sizeof hash, signature, &length) == CKR_OK;
            // Logs out whether or not signing succeeded, so every round that logs in also logs
            // out.
            p11->C_Logout(session);
        }
        const long long now = NowNs();
        if (signedOne) {
            shared.signatures[index]++;
            shared.longestGapNs[index] = std::max(shared.longestGapNs[index].load(), now - last);
            last = now;
        } else {
            // Counts both failed logins and failed signing as one failed round.
            shared.failures[index]++;
        }
    }
    // The tail after the last signature also counts as a gap. A worker that never signs in a 60 s
    // run reports about 60000 ms.
    shared.longestGapNs[index] = std::max(shared.longestGapNs[index].load(), NowNs() - last);
    // _exit skips atexit handlers and static destructors inherited from the parent.
    _exit(0);
}

struct RunFigures {
    unsigned long signatures = 0;
    unsigned long failures = 0;
    std::vector<double> gapsMs;
};

RunFigures Run(const std::string& module, const Options& options)
{
    RunFigures figures;
    // The mapping must exist before fork so that the run child and the workers inherit it.
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return figures;
    std::memset(static_cast<void*>(shared), 0, sizeof(Shared));
    // The rig lives only in this child and leaves scope at the end of the try block, before _exit.
    // The parent just waits and reads the counters.
    const pid_t run = fork();
    if (run == 0) {
        try {
            tokensim::rig::RigOptions rigOptions;
            rigOptions.simulators = {{"--so-pin", "87654321", "--user-pin", kUserPin}};
            tokensim::rig::Rig rig(rigOptions);
            // The key is made in its own child, so this process never loads the module before
            // forking the workers.
            const pid_t maker = fork();
            if (maker == 0) _exit(MakeKey(module) ? 0 : 1);
            int status = 0;
            waitpid(maker, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "turns: no key could be made\n");
                _exit(1);
            }
            // Seconds are widened before multiplying: 60 s gives 6e10 ns, which is beyond 32-bit
            // unsigned range.
            const long long end = NowNs() + static_cast<long long>(options.seconds) * 1'000'000'000LL;
            std::vector<pid_t> workers;
            for (unsigned i = 0; i < options.processes; ++i) {
                const pid_t worker = fork();
                if (worker == 0) Worker(module, i, end, *shared);
                workers.push_back(worker);
            }
            for (pid_t worker : workers) waitpid(worker, nullptr, 0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "turns: %s\n", e.what());
            _exit(1);
        }
        _exit(0);
    }
    // If the run child failed, the counters are still all zero from the memset.
    waitpid(run, nullptr, 0);
    for (unsigned i = 0; i < options.processes; ++i) {
        figures.signatures += shared->signatures[i];
        figures.failures += shared->failures[i];
        figures.gapsMs.push_back(static_cast<double>(shared->longestGapNs[i]) / 1e6);
    }
    // Sorted ascending so Print can pick percentiles by index.
    std::sort(figures.gapsMs.begin(), figures.gapsMs.end());
    munmap(shared, sizeof(Shared));
    return figures;
}

void Print(const char* which, unsigned runIndex, const RunFigures& figures)
{
    const auto& gaps = figures.gapsMs;
    if (gaps.empty()) return;
    // With 12 processes, the median is gaps[6], the 90th percentile is gaps[108/10 = 10], and the
    // worst is gaps[11].
    std::printf("| %s | %u | %lu | %lu | %.0f | %.0f | %.0f |\n", which, runIndex, figures.signatures, figures.failures,
                gaps[gaps.size() / 2], gaps[gaps.size() * 9 / 10], gaps.back());
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string module = ZR_MODULE_PATH;
    std::string before;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag given last with no value falls through to the usage message, because it starts
        // with "--".
        const bool hasValue = i + 1 < argc;
        if (arg == "--before" && hasValue) before = argv[++i];
        else if (arg == "--runs" && hasValue) options.runs = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg == "--seconds" && hasValue) options.seconds = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg == "--processes" && hasValue) options.processes = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg.rfind("--", 0) != 0) module = arg;
        else {
            std::fprintf(stderr, "usage: turns [--before OLD_MODULE] [--runs R] [--seconds S] [--processes P] [MODULE]\n");
            return 2;
        }
    }
    // For example, 0 becomes 1 and 100 becomes 64.
    options.processes = std::min(std::max(options.processes, 1u), kMaxProcesses);
    const std::string why = tokensim::rig::Rig::WhyUnavailable();
    // Any reason given stops the program before any table output.
    if (!why.empty()) {
        std::fprintf(stderr, "turns: %s\n", why.c_str());
        return 2;
    }
    std::printf("turns: %u processes looping login, ECDSA signature, logout for %u s; %u runs\n", options.processes,
                options.seconds, options.runs);
    std::printf("| module | run | signatures | failed rounds | longest gap, median process (ms) | p90 process | worst process |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    // The older and current modules alternate within each run, and each Run builds a fresh rig.
    // Rows for one run are printed before the next run starts, helped by the flush.
    for (unsigned run = 1; run <= options.runs; ++run) {
        if (!before.empty()) Print("before", run, Run(before, options));
        Print("this", run, Run(module, options));
        std::fflush(stdout);
    }
    return 0;
}
