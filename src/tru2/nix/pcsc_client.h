// pcsc-lite 1.9.9's client library keeps process-wide state it does not guard: SCardDisconnect
// walks every context's handle list after the service answered, SCardEstablishContext and
// SCardReleaseContext change the context list, and SCardListReaders and SCardGetStatusChange fill
// one reader-state array that all contexts share. Each such call of the library, none of which
// waits for another application, is made here under one lock for the process.
//
// The calls that may wait for another application's transaction (SCardConnect, SCardReconnect,
// SCardTransmit, SCardBeginTransaction, SCardEndTransaction, SCardStatus, SCardGetStatusChange
// with a timeout) are never made under it.
#ifndef TRU2_NIX_PCSC_CLIENT_H
#define TRU2_NIX_PCSC_CLIENT_H

#include <PCSC/winscard.h>

#include <string>
#include <vector>

namespace nix {

// Holds the process's PC/SC client lock for its scope. The lock is ranked last of the library's
// locks (nothing is taken under it); it is defined with that rank beside the lock order, in
// support, and a fork waits until no other thread holds it.
class PcscClientLock {
public:
    PcscClientLock() { Lock(); }
    ~PcscClientLock() { Unlock(); }
    PcscClientLock(const PcscClientLock&) = delete;
    PcscClientLock& operator=(const PcscClientLock&) = delete;

    static void Lock();
    static void Unlock();
};

namespace pcsc {

LONG EstablishContext(DWORD scope, SCARDCONTEXT* context);
LONG ReleaseContext(SCARDCONTEXT context);
LONG DisconnectLeavingCard(SCARDHANDLE card);
// Either step of a two-step listing.
LONG ListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR names, LPDWORD length);

// Answers through a context the service no longer knows: it stopped, restarted or hung up.
bool ContextLost(LONG rc);

}  // namespace pcsc

// The process's one context for questions that wait for nobody: the reader list and quick looks
// at a reader's state. Made on first need and kept (not one per question); made again when the
// service no longer knows it, which starts a new era: card event counts of an earlier era belong
// to a service that is gone.
class AskingContext {
public:
    // This process's (a forked child makes its own).
    static AskingContext& OfProcess();

    constexpr AskingContext() = default;

    // The reader names in the service's order; names is left empty on failure.
    LONG ListReaders(std::vector<std::string>& names);
    // One look at the reader: state in is what the caller knows (SCARD_STATE_UNAWARE for
    // nothing), out the reader's event state without SCARD_STATE_CHANGED (left as it was when
    // nothing changed). era: the era the answer, or the failure, belongs to.
    LONG Look(const std::string& reader, DWORD& state, unsigned& era);
    // The era of now: taken before a connection is made, it tells whether the service that made
    // it is still the one answering.
    unsigned Era();
    // Gives the context back to the service (the library's last C_Finalize); the next question
    // makes one again, in the same era.
    void Release();
    // In a forked child, alone: the context is the parent's; the next question makes one.
    void ForgetInherited();

private:
    // Under the client lock: ask through the context, made first when there is none; through a
    // context found lost, once more through a new one.
    template <class Ask>
    LONG AskWithContext(Ask&& ask);

    SCARDCONTEXT context_ = 0;  // these two under the client lock
    unsigned era_ = 0;
};

}  // namespace nix

#endif
