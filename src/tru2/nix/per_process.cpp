#include "tru2/nix/per_process.h"

#include <pthread.h>
#include <unistd.h>

namespace nix {

namespace {
// Forks this process has been through, counted in each child (a lock-free add: safe there).
std::atomic<unsigned> forkCount{0};
// Calls under way, and whether the statics are going. Trivially destructible: read and written
// by calls that run while the process ends.
std::atomic<int> callsUnderWay{0};
std::atomic<bool> staticsGoing{false};
void CountFork()
{
    forkCount.fetch_add(1, std::memory_order_relaxed);
    // The child's only thread is the forking one, which is in no call.
    callsUnderWay.store(0, std::memory_order_relaxed);
}
// Unregistered by the C library when a library holding this is unloaded.
[[maybe_unused]] const bool forksCounted = pthread_atfork(nullptr, nullptr, &CountFork) == 0;
}  // namespace

unsigned long long GetProcessIdentity()
{
    return (static_cast<unsigned long long>(forkCount.load(std::memory_order_relaxed)) << 32) |
           static_cast<unsigned>(getpid());
}

bool ProcessCalls::Enter()
{
    // Counted before the look, as the statics' end marks itself before it counts: either this
    // call sees the mark, or the end sees this call.
    callsUnderWay.fetch_add(1);
    if (!staticsGoing.load()) return true;
    callsUnderWay.fetch_sub(1);
    return false;
}

void ProcessCalls::Leave() { callsUnderWay.fetch_sub(1); }

void ProcessCalls::MarkStaticsGoing() { staticsGoing.store(true); }

bool ProcessCalls::StaticsGoing() { return staticsGoing.load(); }

bool ProcessCalls::MayFree()
{
    MarkStaticsGoing();
    return callsUnderWay.load() == 0;
}

}  // namespace nix
