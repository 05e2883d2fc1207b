// pcsc-lite 1.9.9's client library keeps process-wide state it does not guard: SCardDisconnect
// walks every context's handle list after the service answered, SCardEstablishContext and
// SCardReleaseContext change the context list, and SCardListReaders and SCardGetStatusChange fill
// one reader-state array that all contexts share. Its own lock is process-wide too, held by
// SCardEstablishContext for a whole exchange with the service, and a forked child inherits it as
// the parent's threads held it.
//
// The library reaches the client through instances: the linked one, and private copies of it
// loaded apart, each with a lock, lists and array of its own. On each instance the calls above
// that wait for nobody are made under the instance's lock; the calls that may wait for another
// application (connect, reconnect, transmit, transactions, status) never are. Looks at a reader
// go through the reader's own copy (ReaderLookout), so a reader whose card gives no ATR, which
// SCardGetStatusChange sleeps 0.4 s on, holds up looks at that reader only.
//
// No lock is held across a fork. A child forked while a thread was inside the linked client
// (whose own lock that thread may have held) makes its calls through a private copy.
#ifndef TRU2_NIX_PCSC_CLIENT_H
#define TRU2_NIX_PCSC_CLIENT_H

#include <PCSC/winscard.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tru2/lock_order.h"

namespace nix {

// The entry points of one instance of PC/SC Lite's client.
struct PcscFunctions {
    decltype(&SCardEstablishContext) establishContext;
    decltype(&SCardReleaseContext) releaseContext;
    decltype(&SCardConnect) connect;
    decltype(&SCardReconnect) reconnect;
    decltype(&SCardDisconnect) disconnect;
    decltype(&SCardBeginTransaction) beginTransaction;
    decltype(&SCardEndTransaction) endTransaction;
    decltype(&SCardStatus) status;
    decltype(&SCardGetStatusChange) getStatusChange;
    decltype(&SCardTransmit) transmit;
    decltype(&SCardGetAttrib) getAttrib;
    decltype(&SCardListReaders) listReaders;
    decltype(&SCardFreeMemory) freeMemory;
};

class PcscClient {
public:
    // The instance the library's connections and reader lists go through: the linked client, or,
    // in a child forked while a thread was inside it, a private copy.
    static PcscClient& Main();
    // A copy of the linked client with state of its own, never unloaded; null when none can be
    // loaded (the system refuses an anonymous file or loading from it).
    static std::unique_ptr<PcscClient> LoadPrivate();

    constexpr explicit PcscClient(const PcscFunctions& functions) : functions_(functions) {}
    PcscClient(const PcscClient&) = delete;
    PcscClient& operator=(const PcscClient&) = delete;

    // Under the instance's lock.
    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context);
    LONG ReleaseContext(SCARDCONTEXT context);
    LONG DisconnectLeavingCard(SCARDHANDLE card);
    // The reader names in the service's order (one call: the list cannot change between asking its
    // length and reading it); names is left empty on failure.
    LONG ListReaders(SCARDCONTEXT context, std::vector<std::string>& names);
    // One look at a reader without a wait: SCARD_E_TIMEOUT (nothing changed) is answered as success.
    LONG Look(SCARDCONTEXT context, SCARD_READERSTATE& reader);

    // Never under the lock: these may wait for another application's transaction.
    LONG Connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols, LPSCARDHANDLE card,
                 LPDWORD active);
    LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization, LPDWORD active);
    LONG BeginTransaction(SCARDHANDLE card);
    LONG EndTransaction(SCARDHANDLE card, DWORD disposition);
    LONG Status(SCARDHANDLE card, LPSTR reader, LPDWORD readerLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                LPDWORD atrLength);
    LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
                  SCARD_IO_REQUEST* receivePci, LPBYTE receive, LPDWORD receiveLength);
    LONG GetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD length);

    // Threads inside a call of this instance now.
    int ThreadsInside() const { return inside_.load(); }

private:
    friend class PcscClientLock;
    class Inside;
    static void ReplaceMain();
    template <class Call>
    LONG Guarded(Call&& call);

    const PcscFunctions functions_;
    void* module_ = nullptr;  // a private copy's, kept loaded
    PcscClient* replaced_ = nullptr;  // the instance this one replaced in a child, kept reachable
    vdk::RankedMutex lock_{vdk::LockRank::kPcscClient, "PcscClient"};
    std::atomic<int> inside_{0};
};

// Holds a client instance's lock for its scope (ranked last of the library's locks: nothing is
// taken under it).
class PcscClientLock {
public:
    explicit PcscClientLock(PcscClient& client) : client_(client) { client_.lock_.lock(); }
    ~PcscClientLock() { client_.lock_.unlock(); }
    PcscClientLock(const PcscClientLock&) = delete;
    PcscClientLock& operator=(const PcscClientLock&) = delete;

private:
    PcscClient& client_;
};

namespace pcsc {

// Answers through a context the service no longer knows: it stopped, restarted or hung up.
bool ContextLost(LONG rc);

// The era of the service: a context found lost starts a new one, once for each service that went
// (a context made in an earlier era does not start another). Taken before a connection is made, it
// tells whether the service that made it is still the one answering.
unsigned Era();
// A context made in era `madeIn` was found lost.
void ContextLostInEra(unsigned madeIn);

}  // namespace pcsc

// A context kept on one client instance for questions that wait for nobody: made on first need (or
// when the instance asked through is another), made again when the service no longer knows it.
// Not thread-safe: its owner guards it; taken before the instance's lock only.
class KeptContext {
public:
    constexpr KeptContext() = default;

    // ask(context) through the kept context; through a context found lost, once more through a new
    // one (the service went: a new era).
    template <class Question>
    LONG Ask(PcscClient& client, Question&& ask);
    // The era the last answer belongs to: the kept context's, or now's when none is kept.
    unsigned Era() const { return context_ != 0 ? era_ : pcsc::Era(); }
    // Gives the context back to the service; the next question makes one again.
    void Release();
    // In a forked child, alone: the context is the parent's.
    void Forget() { *this = KeptContext(); }

private:
    PcscClient* client_ = nullptr;  // the instance the context was made on
    SCARDCONTEXT context_ = 0;
    unsigned era_ = 0;  // the era the context was made in
};

template <class Question>
LONG KeptContext::Ask(PcscClient& client, Question&& ask)
{
    for (int attempt = 0;; ++attempt) {
        if (context_ == 0 || client_ != &client) {
            context_ = 0;
            era_ = pcsc::Era();
            const LONG rc = client.EstablishContext(SCARD_SCOPE_SYSTEM, &context_);
            if (rc != SCARD_S_SUCCESS) {
                context_ = 0;
                return rc;
            }
            client_ = &client;
        }
        const LONG rc = ask(context_);
        if (!pcsc::ContextLost(rc) || attempt > 0) {
            return rc;
        }
        client.ReleaseContext(context_);
        context_ = 0;
        pcsc::ContextLostInEra(era_);
    }
}

// The process's one context for reader lists on the main client. Made on first need and kept (not
// one per list); made again when the service no longer knows it.
class AskingContext {
public:
    // This process's (a forked child makes its own).
    static AskingContext& OfProcess();

    constexpr AskingContext() = default;

    // The reader names in the service's order; names is left empty on failure.
    LONG ListReaders(std::vector<std::string>& names);
    // Gives the context back to the service (the library's last C_Finalize); the next question
    // makes one again.
    void Release();
    // In a forked child, alone: the context is the parent's; the next question makes one.
    void ForgetInherited();

private:
    std::mutex mutex_;  // context_; taken before a client lock only
    KeptContext context_;
};

}  // namespace nix

#endif
