// The one lock order of the whole library, and its check.
//
// Outermost first. A thread that holds a lock may block on a lock of a later rank only: never on
// one of its own rank (another session's call lock, another slot) or an earlier one. Taking a
// lock it already holds again is allowed (the library's mutexes are recursive), and so is a
// try-lock, which never waits.
//
//   1 initialisation      C_Initialize / C_Finalize ("InitializeMutex")
//   2 session call        one session's calls ("SessionCall"); a thread holds at most one
//   3 slot table          the reader slots ("MutexForInit")
//   4 slot                one slot's token set-up and retirement, the opening of its sessions,
//                         a close that ends their token's login, C_InitToken's count and erase
//                         and a security officer's login ("MutexForSlot")
//   5 token operation     login state, PINs, token information ("mpOperationMutex")
//   6 storage             one token's device access and its files ("StorageMutex"); the PC/SC
//                         transaction is begun and ended inside it, and so is the wait for the
//                         process's turn of the reader's card (nix::CardTurns, whose own mutex
//                         takes nothing under it)
//   7 registries          the session and object registries ("ObjectHolderSynchronized"; a
//                         slot's also guards its session objects' changeable state, see
//                         zrck::Slot::WithSessionObjectState), a session's own objects
//                         ("mpMutexForSessionObjects")
//   8 leaves              ID generator, logs, a token's mechanism table ("MechanismTable"),
//                         a slot's storage-ID index and reader name, the removal log, the
//                         lost-session list, the key-extension cache: nothing is taken under
//                         them but the PC/SC client lock
//   9 PC/SC context       the library's calls on one PC/SC context and its card handles, one at a
//                         time ("PcscContext", nix::ContextCalls): held across a card command, a
//                         transaction's wait for another process and a connection attempt; only
//                         the PC/SC client lock is taken under it. Neither the asking context nor
//                         the reader looks take it, so lists and looks never wait for a card
//  10 PC/SC client        one client instance's calls that change or walk its lists or
//                         reader-state array and wait for nobody ("PcscClient",
//                         nix::PcscClientLock, one for each instance); nothing is taken under it
//                         and a thread holds one at most. The reader looks' and the asking
//                         context's own mutexes are taken only before it
//
// So a call that holds a lower lock never asks the token's random generator (token operation)
// from inside a storage guard, and the close of a retired token's sessions never waits for the
// call lock of a session another thread is in.
//
// With ZR_LOCK_ORDER_CHECK defined (the test builds), every ranked lock taken out of this
// order aborts the process, naming both locks.
#ifndef TRU2_LOCK_ORDER_H
#define TRU2_LOCK_ORDER_H

#include <mutex>
#include <string>

namespace vdk {

enum class LockRank : int {
    kUnranked = 0,  // not checked: a mutex of the application's, or one this table does not name
    kInitialization = 1,
    kSessionCall = 2,
    kSlotTable = 3,
    kSlot = 4,
    kTokenOperation = 5,
    kStorage = 6,
    kRegistry = 7,
    kLeaf = 8,
    kPcscContext = 9,
    kPcscClient = 10,
};

// The rank of a library mutex made under this name (see the table above).
LockRank LockRankOf(const std::string& name);

class LockOrder {
public:
#ifdef ZR_LOCK_ORDER_CHECK
    static constexpr bool kChecked = true;
    // Before a blocking lock: aborts when the thread holds a lock the order puts at or after it.
    static void BeforeLock(const void* mutex, LockRank rank, const char* name);
    static void Locked(const void* mutex, LockRank rank, const char* name);
    static void Unlocked(const void* mutex);
    // Locks this thread holds now (each nested take counted).
    static int HeldCount();
    // For tests only: a thread that plays another thread's call by holding its lock itself.
    class Suspended {
    public:
        Suspended();
        ~Suspended();
        Suspended(const Suspended&) = delete;
        Suspended& operator=(const Suspended&) = delete;
    };
#else
    static constexpr bool kChecked = false;
    static void BeforeLock(const void*, LockRank, const char*) {}
    static void Locked(const void*, LockRank, const char*) {}
    static void Unlocked(const void*) {}
    static int HeldCount() { return 0; }
    // Said out of line, as when checked, so that a scope holding one is not an unused variable.
    class Suspended {
    public:
        Suspended() {}
        ~Suspended() {}
        Suspended(const Suspended&) = delete;
        Suspended& operator=(const Suspended&) = delete;
    };
#endif
};

// A mutex with a rank, usable with std::lock_guard and std::unique_lock.
template <class Mutex>
class Ranked {
public:
    constexpr Ranked(LockRank rank, const char* name) : rank_(rank), name_(name) {}
    Ranked(const Ranked&) = delete;
    Ranked& operator=(const Ranked&) = delete;

    void lock()
    {
        LockOrder::BeforeLock(this, rank_, name_);
        mutex_.lock();
        LockOrder::Locked(this, rank_, name_);
    }
    bool try_lock()
    {
        if (!mutex_.try_lock()) return false;
        LockOrder::Locked(this, rank_, name_);
        return true;
    }
    void unlock()
    {
        LockOrder::Unlocked(this);
        mutex_.unlock();
    }

private:
    Mutex mutex_;
    const LockRank rank_;
    const char* const name_;
};

using RankedRecursiveMutex = Ranked<std::recursive_mutex>;
using RankedMutex = Ranked<std::mutex>;

}  // namespace vdk

#endif
