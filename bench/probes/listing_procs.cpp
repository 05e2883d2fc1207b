// Many long-lived processes listing at once. Inside a rig of two simulators (4 readers, 2 tokens)
// it starts P processes (60), each loading the module, C_Initialize, then in a loop listing the
// slots with a token (C_GetSlotList(CK_TRUE)) and reading every listed slot's C_GetSlotInfo and
// C_GetTokenInfo, pausing --pause-ms (100) between rounds. Once every process has listed (or
// failed), and --settle seconds (5) more, it prints how many list both tokens, the sockets each
// process holds and pcscd's sockets; then it starts one fresh process and prints whether (and
// after how long, bounded by 15 s) it lists both tokens.
//
//   tools/tokensim/rig.sh --sim "--so-pin 87654321 --user-pin 12345678" --sim "--so-pin 87654321 --user-pin 12345678" -- build/bench/probes/listing_procs MODULE [--procs P] [--pause-ms MS] [--settle S]
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <atomic>
#include <map>

#include "probe_util.h"

namespace {

using namespace probe;

// One process's state, in memory shared with the parent.
struct Worker {
    std::atomic<int> state;  // 0 starting, 1 listing, -1 failed to load or initialise
    std::atomic<long> rounds;
    std::atomic<int> tokens;     // tokens fully read in the last round
    std::atomic<int> maxTokens;  // most in any round
    std::atomic<int> firstTokens;  // in the first round
    std::atomic<long> failedRounds;
    std::atomic<double> firstBothMs;  // since start, -1 until a round read both
    std::atomic<int> stop;
    pid_t pid;
};

[[noreturn]] void RunWorker(const std::string& module, Worker& w, long pauseMs, int wantTokens)
{
    const auto start = Clock::now();
    Module m = Open(module);
    if (m.p11 == nullptr || Initialize(m.p11) != CKR_OK) {
        w.state = -1;
        _exit(1);
    }
    w.state = 1;
    while (w.stop == 0) {
        size_t tokens = 0;
        const bool ok = ListRound(m.p11, &tokens, true);
        if (!ok) w.failedRounds++;
        w.tokens = static_cast<int>(tokens);
        if (w.rounds == 0) w.firstTokens = static_cast<int>(tokens);
        if (static_cast<int>(tokens) > w.maxTokens) w.maxTokens = static_cast<int>(tokens);
        if (static_cast<int>(tokens) >= wantTokens && w.firstBothMs < 0) w.firstBothMs = MsSince(start);
        w.rounds++;
        if (pauseMs > 0) SleepMs(pauseMs);
    }
    m.p11->C_Finalize(nullptr);
    _exit(0);
}

pid_t StartWorker(const std::string& module, Worker& w, long pauseMs, int wantTokens)
{
    w.state = 0;
    w.rounds = 0;
    w.tokens = -1;
    w.maxTokens = -1;
    w.firstTokens = -1;
    w.failedRounds = 0;
    w.firstBothMs = -1;
    w.stop = 0;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        RunWorker(module, w, pauseMs, wantTokens);
    }
    w.pid = pid;
    return pid;
}

int Usage()
{
    std::fprintf(stderr, "usage: listing_procs MODULE [--procs P] [--pause-ms MS] [--settle S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string module;
    unsigned procs = 60;
    long pauseMs = 100;
    unsigned settle = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--procs" && i + 1 < argc) procs = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg == "--pause-ms" && i + 1 < argc) pauseMs = std::stol(argv[++i]);
        else if (arg == "--settle" && i + 1 < argc) settle = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg.rfind("--", 0) == 0 || !module.empty()) return Usage();
        else module = arg;
    }
    if (module.empty()) return Usage();
    if (Env("TOKENSIM_CONTROL_1").empty()) {
        std::fprintf(stderr, "listing_procs: run inside a rig of two simulators\n");
        return 2;
    }
    const int wantTokens = 2;
    const pid_t pcscd = RigPcscd();
    void* shared = mmap(nullptr, sizeof(Worker) * (procs + 1), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    auto* workers = new (shared) Worker[procs + 1];

    std::printf("module %s; %u processes, pause %ld ms; pcscd sockets before: %ld\n", module.c_str(), procs, pauseMs,
                pcscd > 0 ? StatsOf(std::to_string(pcscd)).sockets : -1L);
    std::fflush(stdout);
    const auto start = Clock::now();
    for (unsigned i = 0; i < procs; ++i) StartWorker(module, workers[i], pauseMs, wantTokens);
    // All up: each has listed once or failed.
    for (;;) {
        unsigned up = 0;
        for (unsigned i = 0; i < procs; ++i) up += workers[i].state < 0 || workers[i].rounds > 0;
        if (up == procs || MsSince(start) > 120000) break;
        SleepMs(50);
    }
    std::printf("all up after %.0f ms; settling %u s\n", MsSince(start), settle);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(settle));

    unsigned both = 0, failedInit = 0, everBoth = 0;
    std::map<int, unsigned> byTokens;
    std::map<long, unsigned> bySockets;
    std::string perProcess;
    long rounds = 0, failedRounds = 0;
    std::vector<double> firstBoth;
    for (unsigned i = 0; i < procs; ++i) {
        Worker& w = workers[i];
        if (w.state < 0) {
            ++failedInit;
            continue;
        }
        both += w.tokens == wantTokens;
        everBoth += w.maxTokens >= wantTokens;
        byTokens[w.tokens]++;
        rounds += w.rounds;
        failedRounds += w.failedRounds;
        if (w.firstBothMs >= 0) firstBoth.push_back(w.firstBothMs);
        const long sockets = StatsOf(std::to_string(w.pid)).sockets;
        bySockets[sockets]++;
        perProcess += " " + std::to_string(sockets);
    }
    std::printf("processes listing both tokens now: %u of %u (ever: %u; failed to initialise: %u)\n", both, procs,
                everBoth, failedInit);
    std::printf("tokens in the last round:");
    for (const auto& entry : byTokens) std::printf("  %d tokens x%u", entry.first, entry.second);
    std::printf("\nrounds %ld, failed rounds %ld; time to first round with both: %s\n", rounds, failedRounds,
                Percentiles(firstBoth).c_str());
    std::printf("sockets per process:");
    for (const auto& entry : bySockets) std::printf("  %ld sockets x%u", entry.first, entry.second);
    std::printf("\nsockets of each process in start order:%s\n", perProcess.c_str());
    std::printf("pcscd sockets: %ld\n", pcscd > 0 ? StatsOf(std::to_string(pcscd)).sockets : -1L);
    std::fflush(stdout);

    // One fresh process beside them.
    Worker& fresh = workers[procs];
    const auto freshStart = Clock::now();
    StartWorker(module, fresh, pauseMs, wantTokens);
    while (fresh.firstBothMs < 0 && fresh.state >= 0 && MsSince(freshStart) < 15000) SleepMs(20);
    std::printf("fresh process: %s; first round %d tokens; both tokens %s; rounds %ld; sockets %ld\n",
                fresh.state < 0 ? "failed to initialise" : "initialised", fresh.firstTokens.load(),
                fresh.firstBothMs >= 0 ? ("after " + std::to_string(static_cast<long>(fresh.firstBothMs)) + " ms").c_str()
                                       : "not within 15 s",
                fresh.rounds.load(), StatsOf(std::to_string(fresh.pid)).sockets);
    std::printf("pcscd sockets with the fresh process: %ld\n", pcscd > 0 ? StatsOf(std::to_string(pcscd)).sockets : -1L);

    for (unsigned i = 0; i <= procs; ++i) workers[i].stop = 1;
    unsigned hung = 0;
    for (unsigned i = 0; i <= procs; ++i) hung += !WaitChild(workers[i].pid, 30000).ended;
    std::printf("processes stopped; %u did not end within 30 s (killed)\n", hung);
    return 0;
}
