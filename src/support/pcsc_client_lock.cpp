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

// A fork waits until no other thread is inside a guarded call, so that neither this lock nor the
// client's own (held by such a call) is left taken in the child, which has only the forking
// thread. Nothing is called out under the lock, so the forking thread never holds it already.
void TakeBeforeFork() { gClientMutex.lock(); }
void GiveAfterFork() { gClientMutex.unlock(); }

// Unregistered by the C library when a library holding this is unloaded.
[[maybe_unused]] const bool heldAcrossFork = pthread_atfork(&TakeBeforeFork, &GiveAfterFork, &GiveAfterFork) == 0;

}  // namespace

void PcscClientLock::Lock() { gClientMutex.lock(); }

void PcscClientLock::Unlock() { gClientMutex.unlock(); }

}  // namespace nix
