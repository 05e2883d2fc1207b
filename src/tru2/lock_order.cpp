/*
 * Maps mutex names to ranks. When ZR_LOCK_ORDER_CHECK is defined, it also keeps a per-thread list
 * of the ranked locks a thread holds, each with a nesting depth. Ranked::lock calls BeforeLock,
 * then locks the mutex, then calls Locked; try_lock skips BeforeLock, and unlock calls Unlocked
 * first.
 */
#include "tru2/lock_order.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "tru2/nix/per_process.h"

namespace vdk {

LockRank LockRankOf(const std::string& name)
{
    // Two names share kRegistry; any name not listed gets kUnranked.
    static const nix::Lasting<std::map<std::string, LockRank>> kRanks(std::map<std::string, LockRank>{
        {"InitializeMutex", LockRank::kInitialization},
        {"SessionCall", LockRank::kSessionCall},
        {"MutexForInit", LockRank::kSlotTable},
        {"MutexForSlot", LockRank::kSlot},
        {"mpOperationMutex", LockRank::kTokenOperation},
        {"StorageMutex", LockRank::kStorage},
        {"ObjectHolderSynchronized", LockRank::kRegistry},
        {"mpMutexForSessionObjects", LockRank::kRegistry},
        {"IDGenerator", LockRank::kLeaf},
    });
    auto found = kRanks->find(name);
    return found != kRanks->end() ? found->second : LockRank::kUnranked;
}

namespace {
// Building the table at load happens before any thread asks for a rank; the empty name itself
// gives kUnranked.
const nix::BuiltAtLoad ranksBuilt([] { return LockRankOf(std::string()); });
}  // namespace

#ifdef ZR_LOCK_ORDER_CHECK

namespace {

struct Held {
    const void* mutex;
    LockRank rank;
    const char* name;
    int depth;
};

// Distinct locks one thread may hold at once; the library holds far fewer.
constexpr int kMaxHeld = 32;

struct HeldLocks {
    Held entries[kMaxHeld];
    int count = 0;
};

thread_local HeldLocks tHeld;
thread_local int tSuspended = 0;

Held* Find(HeldLocks& held, const void* mutex)
{
    for (int i = 0; i < held.count; ++i) {
        if (held.entries[i].mutex == mutex) return &held.entries[i];
    }
    return nullptr;
}

}  // namespace

void LockOrder::BeforeLock(const void* mutex, LockRank rank, const char* name)
{
    // Suspended only silences this check, and Locked still records the lock.
    if (rank == LockRank::kUnranked || tSuspended > 0) return;
    HeldLocks& held = tHeld;
    if (Find(held, mutex) != nullptr) return;  // taken again: no wait
    for (int i = 0; i < held.count; ++i) {
        const Held& entry = held.entries[i];
        // Only a held lock of a strictly earlier rank passes. For example, holding a slot (4)
        // while taking storage (6) passes, but taking another slot (4) aborts.
        if (entry.rank < rank) continue;
        std::fprintf(stderr, "lock order violated: taking \"%s\" (rank %d) while holding \"%s\" (rank %d)\n",
                     name, static_cast<int>(rank), entry.name, static_cast<int>(entry.rank));
        std::fflush(stderr);
        std::abort();
    }
}

void LockOrder::Locked(const void* mutex, LockRank rank, const char* name)
{
    if (rank == LockRank::kUnranked) return;
    HeldLocks& held = tHeld;
    if (Held* entry = Find(held, mutex)) {
        ++entry->depth;
        return;
    }
    // A new mutex beyond 32 distinct held locks aborts rather than going untracked.
    if (held.count == kMaxHeld) {
        std::fprintf(stderr, "lock order: more than %d locks held at once\n", kMaxHeld);
        std::abort();
    }
    held.entries[held.count++] = Held{mutex, rank, name, 1};
}

void LockOrder::Unlocked(const void* mutex)
{
    HeldLocks& held = tHeld;
    Held* entry = Find(held, mutex);
    // An unranked mutex was never recorded and is ignored; a nested hold only loses one level of
    // depth.
    if (entry == nullptr || --entry->depth > 0) return;
    // Unlocks need not come in reverse order.
    for (Held* next = entry + 1; next < held.entries + held.count; ++next) next[-1] = *next;
    --held.count;
}

LockOrder::Suspended::Suspended() { ++tSuspended; }

LockOrder::Suspended::~Suspended() { --tSuspended; }

int LockOrder::HeldCount()
{
    int count = 0;
    // Each nested take counts, so one mutex taken twice adds 2.
    for (int i = 0; i < tHeld.count; ++i) count += tHeld.entries[i].depth;
    return count;
}

#endif

}  // namespace vdk
