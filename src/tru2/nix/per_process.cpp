#include "tru2/nix/per_process.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>

namespace nix {

namespace {
// Forks this process has been through, counted in each child (a lock-free add: safe there).
std::atomic<unsigned> forkCount{0};
// Calls under way, and whether the statics are going. Trivially destructible: read and written
// by calls that run while the process ends.
std::atomic<int> callsUnderWay{0};
std::atomic<bool> staticsGoing{false};
// This thread's calls under way, kept as thread-specific data: the fork handler reads them with
// no lock and no allocation, which a loaded library's thread-local variables may need. Without a
// key (none left) a child cannot learn them, and counts so many calls that it never frees.
pthread_key_t callsOfThreadKey;
std::atomic<bool> callsOfThreadKept{false};
constexpr int kCallsUnknown = 1 << 24;

int CallsOfThisThread()
{
    if (!callsOfThreadKept.load(std::memory_order_relaxed)) return kCallsUnknown;
    return static_cast<int>(reinterpret_cast<intptr_t>(pthread_getspecific(callsOfThreadKey)));
}

void AddCallsOfThisThread(int change)
{
    if (!callsOfThreadKept.load(std::memory_order_relaxed)) return;
    const intptr_t calls = CallsOfThisThread() + change;
    pthread_setspecific(callsOfThreadKey, reinterpret_cast<void*>(calls));
}

void CountFork()
{
    forkCount.fetch_add(1, std::memory_order_relaxed);
    // The child's only thread is the forking one: its calls go on here.
    callsUnderWay.store(CallsOfThisThread(), std::memory_order_relaxed);
}

// The key, made as the library loads and given back with the statics by the rule.
struct CallsOfThreadKey {
    CallsOfThreadKey() { callsOfThreadKept.store(pthread_key_create(&callsOfThreadKey, nullptr) == 0); }
    ~CallsOfThreadKey()
    {
        if (callsOfThreadKept.load() && ProcessCalls::MayFree()) {
            callsOfThreadKept.store(false);
            pthread_key_delete(callsOfThreadKey);
        }
    }
};
const CallsOfThreadKey callsOfThreadKeyMade;
// Unregistered by the C library when a library holding this is unloaded.
[[maybe_unused]] const bool forksCounted = pthread_atfork(nullptr, nullptr, &CountFork) == 0;
}  // namespace

unsigned long long GetProcessIdentity()
{
    return (static_cast<unsigned long long>(forkCount.load(std::memory_order_relaxed)) << 32) |
           static_cast<unsigned>(getpid());
}

bool ForkedSinceLoaded() { return forkCount.load(std::memory_order_relaxed) != 0; }

// This thread's calls begun, and the number of its outermost call under way (0 between calls).
thread_local unsigned long long tCallsBegun = 0;
thread_local unsigned long long tThisCall = 0;
thread_local std::chrono::steady_clock::time_point tThisCallBegun;
thread_local int tDepth = 0;

bool ProcessCalls::Enter()
{
    // Counted before the look, as the statics' end marks itself before it counts: either this
    // call sees the mark, or the end sees this call.
    callsUnderWay.fetch_add(1);
    if (!staticsGoing.load()) {
        AddCallsOfThisThread(1);
        if (tDepth++ == 0) {
            tThisCall = ++tCallsBegun;
            tThisCallBegun = std::chrono::steady_clock::now();
        }
        return true;
    }
    callsUnderWay.fetch_sub(1);
    return false;
}

void ProcessCalls::Leave()
{
    if (--tDepth == 0) tThisCall = 0;
    AddCallsOfThisThread(-1);
    callsUnderWay.fetch_sub(1);
}

unsigned long long ProcessCalls::ThisCall() { return tThisCall; }

std::chrono::steady_clock::time_point ProcessCalls::ThisCallBegun() { return tThisCallBegun; }

void ProcessCalls::MarkStaticsGoing() { staticsGoing.store(true); }

bool ProcessCalls::StaticsGoing() { return staticsGoing.load(); }

bool ProcessCalls::MayFree()
{
    MarkStaticsGoing();
    return callsUnderWay.load() == 0;
}

}  // namespace nix
