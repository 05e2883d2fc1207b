#include "tru2/nix/per_process.h"

#include <pthread.h>
#include <unistd.h>

namespace nix {

namespace {
// Forks this process has been through, counted in each child (a lock-free add: safe there).
std::atomic<unsigned> forkCount{0};
void CountFork() { forkCount.fetch_add(1, std::memory_order_relaxed); }
// Unregistered by the C library when a library holding this is unloaded.
[[maybe_unused]] const bool forksCounted = pthread_atfork(nullptr, nullptr, &CountFork) == 0;
}  // namespace

unsigned long long GetProcessIdentity()
{
    return (static_cast<unsigned long long>(forkCount.load(std::memory_order_relaxed)) << 32) |
           static_cast<unsigned>(getpid());
}

}  // namespace nix
