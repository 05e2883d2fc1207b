// pcsc-lite 1.9.9's client library keeps process-wide state it does not guard: SCardDisconnect
// walks every context's handle list after the service answered, SCardEstablishContext and
// SCardReleaseContext change the context list, and SCardListReaders and SCardGetStatusChange fill
// one reader-state array that all contexts share. Its own lock is process-wide too, held by
// SCardEstablishContext for a whole exchange with the service, and a forked child inherits it as
// the parent's threads held it.
//
// The library makes the calls above, none of which waits for another application, under one lock
// of the client's (PcscClientLock); the calls that may wait for another application (connect,
// reconnect, transmit, transactions, status) never are.
//
// A child forked while a thread was inside the client may find the client's own lock and lists as
// that thread left them. The process that loaded the library keeps one spare copy of the client,
// loaded apart (state of its own) while the library is initialised and never used there: such a
// child makes its calls through it. A child loads nothing (its dynamic loader may be mid-change).
// No lock is taken before a fork.
#ifndef TRU2_NIX_PCSC_CLIENT_H
#define TRU2_NIX_PCSC_CLIENT_H

#include <PCSC/winscard.h>
#include <pthread.h>

#include <atomic>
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
    // The client the library is linked with: an application's own card handles belong to it.
    static PcscClient& Linked();
    // The instance new contexts are made on: the linked client, or, in a child forked while a
    // thread was inside it, the spare copy inherited from the parent.
    static PcscClient& Main();

    // Loads the spare copy, unless one is kept or this process is a forked child (which loads
    // nothing). Where the system refuses an anonymous file or loading from it, none is kept.
    static void KeepSpare();
    // Unloads the spare copy the process loaded and never used (the library's last C_Finalize,
    // and its unloading); a child leaves the one it inherited.
    static void DropSpare();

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
    // One look at readers without a wait: SCARD_E_TIMEOUT (nothing changed) is answered as success.
    LONG Look(SCARDCONTEXT context, SCARD_READERSTATE* readers, DWORD count);

    // Never under the lock: these may wait for another application's transaction.
    LONG Connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols, LPSCARDHANDLE card,
                 LPDWORD active);
    // Leaves the card as it is (SCARD_LEAVE_CARD): the library never resets or powers down a card.
    LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, LPDWORD active);
    LONG BeginTransaction(SCARDHANDLE card);
    // Leaves the card as it is (SCARD_LEAVE_CARD).
    LONG EndTransaction(SCARDHANDLE card);
    LONG Status(SCARDHANDLE card, LPSTR reader, LPDWORD readerLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                LPDWORD atrLength);
    LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
                  SCARD_IO_REQUEST* receivePci, LPBYTE receive, LPDWORD receiveLength);
    LONG GetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD length);

    // Threads inside a call of this instance now.
    int ThreadsInside() const { return inside_.load(); }

    // The fork handler's, in the child alone: new contexts go to the spare copy where a thread was
    // inside the main instance (else on through it), and no lock a parent's thread held stays taken.
    static void StartAfreshInChild();

private:
    friend class PcscClientLock;
    class Inside;
    template <class Call>
    LONG Guarded(Call&& call);
    // In a forked child: the lock is made free again, unless the child's own thread holds it (a
    // fork made inside a guarded call, from a signal handler), whose call releases it.
    void FreeLockInChild();
    // A copy of the linked client, loaded apart from it (another file to the loader, so with
    // statics of its own); null when none can be loaded.
    static PcscClient* LoadCopy();

    const PcscFunctions functions_;
    void* module_ = nullptr;  // a copy's
    int file_ = -1;           // a copy's anonymous file, open while it is loaded
    vdk::RankedMutex lock_{vdk::LockRank::kPcscClient, "PcscClient"};
    std::atomic<pthread_t> lockHolder_{0};
    std::atomic<int> inside_{0};
};

// Holds a client instance's lock for its scope (ranked last of the library's locks: nothing is
// taken under it).
class PcscClientLock {
public:
    explicit PcscClientLock(PcscClient& client) : client_(client)
    {
        client_.lock_.lock();
        client_.lockHolder_.store(pthread_self());
    }
    ~PcscClientLock()
    {
        client_.lockHolder_.store(0);
        client_.lock_.unlock();
    }
    PcscClientLock(const PcscClientLock&) = delete;
    PcscClientLock& operator=(const PcscClientLock&) = delete;

private:
    PcscClient& client_;
};

// The library's calls on one context, the context's own and its card handles', one at a time:
// pcsc-lite 1.9.9 looks a context up under its process-wide lock and waits there while another call
// on the same context runs, and a child forked meanwhile inherits that lock taken. Shared by the
// context and the cards made on it (a card may outlive its context). Unordered for a handle of the
// application's own context: the library cannot order its calls with the application's threads.
class ContextCalls {
public:
    ContextCalls(PcscClient& client, bool ordered) : client_(client), ordered_(ordered) {}
    ContextCalls(const ContextCalls&) = delete;
    ContextCalls& operator=(const ContextCalls&) = delete;

    PcscClient& Client() const { return client_; }

    LONG ReleaseContext(SCARDCONTEXT context);
    LONG DisconnectLeavingCard(SCARDHANDLE card);
    LONG Connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols, LPSCARDHANDLE card,
                 LPDWORD active);
    // Leaves the card as it is (SCARD_LEAVE_CARD): the library never resets or powers down a card.
    LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, LPDWORD active);
    LONG BeginTransaction(SCARDHANDLE card);
    // Leaves the card as it is (SCARD_LEAVE_CARD).
    LONG EndTransaction(SCARDHANDLE card);
    LONG Status(SCARDHANDLE card, LPSTR reader, LPDWORD readerLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                LPDWORD atrLength);
    LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
                  SCARD_IO_REQUEST* receivePci, LPBYTE receive, LPDWORD receiveLength);
    LONG GetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD length);

private:
    template <class Call>
    LONG Ordered(Call&& call);

    PcscClient& client_;
    const bool ordered_;
    vdk::RankedMutex mutex_{vdk::LockRank::kPcscContext, "PcscContext"};
};

namespace pcsc {

// Answers through a context the service no longer knows: it stopped, restarted or hung up.
bool ContextLost(LONG rc);

}  // namespace pcsc

// The process's one context for questions that wait for nobody: reader lists and looks at a
// reader. Made on first need and kept (not one per question); made again when the service no
// longer knows it. The context is the one source of the service's era: each context made starts a
// new era, so that a look, a list and a connection tell which service answered them.
class AskingContext {
public:
    // This process's (a forked child makes its own).
    static AskingContext& OfProcess();

    constexpr AskingContext() = default;

    // The reader names in the service's order; names is left empty on failure.
    LONG ListReaders(std::vector<std::string>& names);
    // One look at the readers, knowing nothing of them before: each one's dwEventState and cbAtr
    // are filled on success (a reader the service does not know fails the look). era: the era the
    // answer, or the failure, belongs to.
    LONG Look(SCARD_READERSTATE* readers, DWORD count, unsigned& era);
    // Makes the context now where none is kept (C_Initialize), so that no later question of another
    // thread makes it; false where the service does not answer.
    bool Open();
    // The era of the service now, a context made first where none is kept: taken before a
    // connection is made, it tells whether the service that made it is still the one answering.
    unsigned Era();
    // The era of the last context made, without a question: an answer kept from an earlier era
    // belongs to a service that is gone.
    unsigned LastEra() const { return era_.load(); }
    // Gives the context back to the service (the library's last C_Finalize); the next question
    // makes one again, in a new era.
    void Release();
    // In a forked child, alone: the context is the parent's; the next question makes one.
    void ForgetInherited();

private:
    // Under mutex_: ask(context) through the kept context, made first where none is kept (or it
    // was made on another instance than the main one); through a context found lost, once more
    // through a new one.
    template <class Question>
    LONG Ask(Question&& ask);

    std::mutex mutex_;  // everything below; taken before a client lock only
    PcscClient* client_ = nullptr;  // the instance the context was made on
    SCARDCONTEXT context_ = 0;
    std::atomic<unsigned> era_{0};  // the kept context's; the last one's where none is kept
};

}  // namespace nix

#endif
