// The PC/SC client lock declared beside the PC/SC handles, ranked with the library's other locks.
#include "support/lock_order.h"
#include "tru2/nix/pcsc_client.h"
#include "tru2/nix/per_process.h"

namespace nix {

namespace {

struct ClientMutex : vdk::RankedMutex {
    ClientMutex() : vdk::RankedMutex(vdk::LockRank::kPcscClient, "PcscClient") {}
};

// One per process: a forked child starts with its own, unlocked whatever its parent's threads held.
// Never destroyed, as a call still running at exit may take it.
vdk::RankedMutex& Mutex()
{
    static Undestroyed<PerProcess<ClientMutex>> mutexes;
    return mutexes.value.Get();
}

}  // namespace

void PcscClientLock::lock() { Mutex().lock(); }

void PcscClientLock::unlock() { Mutex().unlock(); }

}  // namespace nix
