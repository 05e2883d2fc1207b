// The PC/SC client lock declared beside the PC/SC handles, ranked with the library's other locks.
#include <pthread.h>

#include <type_traits>

#include "support/lock_order.h"
#include "tru2/nix/pcsc_client.h"

namespace nix {

namespace {

// Constant-initialised (made before any code runs) and never destroyed: a connection let go while
// the statics go still takes it, and an unloaded library leaves nothing of it behind.
static_assert(std::is_trivially_destructible<vdk::RankedMutex>::value, "the client lock outlives the statics");
vdk::RankedMutex gClientMutex(vdk::LockRank::kPcscClient, "PcscClient");

// Whether this thread holds the lock, and whether it took it for a fork.
thread_local bool tHeld = false;
thread_local bool tTakenForFork = false;

// A fork waits until no other thread is inside a guarded call, so that neither this lock nor the
// client's own, as such a call holds it, is left taken in the child, which has only the forking
// thread (a call left outside the lock may still hold the client's own). Nothing is called out
// under the lock; a fork made inside a guarded call (by a signal handler that interrupted it)
// goes on without waiting for its own thread.
void TakeBeforeFork()
{
    if (tHeld) {
        return;
    }
    gClientMutex.lock();
    tTakenForFork = true;
}

void GiveAfterFork()
{
    if (tTakenForFork) {
        tTakenForFork = false;
        gClientMutex.unlock();
    }
}

// Unregistered by the C library when a library holding this is unloaded.
[[maybe_unused]] const bool heldAcrossFork = pthread_atfork(&TakeBeforeFork, &GiveAfterFork, &GiveAfterFork) == 0;

}  // namespace

void PcscClientLock::Lock()
{
    gClientMutex.lock();
    tHeld = true;
}

void PcscClientLock::Unlock()
{
    tHeld = false;
    gClientMutex.unlock();
}

}  // namespace nix
