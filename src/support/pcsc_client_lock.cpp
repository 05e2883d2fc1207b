// The PC/SC client lock declared beside the PC/SC handles, ranked with the library's other locks.
#include <pthread.h>

#include <new>

#include "support/lock_order.h"
#include "tru2/nix/pcsc_client.h"

namespace nix {

namespace {

// No destructor runs for it: a connection let go while the statics go still takes it, and an
// unloaded library leaves nothing of it behind.
vdk::RankedMutex gClientMutex(vdk::LockRank::kPcscClient, "PcscClient");

// A forked child has only the forking thread, never inside a PC/SC call: it starts with the lock
// free, whatever its parent's other threads held.
void FreshInChild() { new (&gClientMutex) vdk::RankedMutex(vdk::LockRank::kPcscClient, "PcscClient"); }

// Unregistered by the C library when a library holding this is unloaded.
[[maybe_unused]] const bool freshInChild = pthread_atfork(nullptr, nullptr, &FreshInChild) == 0;

}  // namespace

void PcscClientLock::lock() { gClientMutex.lock(); }

void PcscClientLock::unlock() { gClientMutex.unlock(); }

}  // namespace nix
