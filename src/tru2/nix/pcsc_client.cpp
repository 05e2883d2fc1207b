#include "tru2/nix/pcsc_client.h"

#include <PCSC/pcsclite.h>
#include <pthread.h>

#include <mutex>
#include <new>

#include "tru2/nix/scard.h"

namespace nix {

namespace pcsc {

LONG EstablishContext(DWORD scope, SCARDCONTEXT* context)
{
    const PcscClientLock lock;
    return SCardEstablishContext(scope, nullptr, nullptr, context);
}

LONG ReleaseContext(SCARDCONTEXT context)
{
    const PcscClientLock lock;
    return SCardReleaseContext(context);
}

LONG DisconnectLeavingCard(SCARDHANDLE card)
{
    const PcscClientLock lock;
    return SCardDisconnect(card, SCARD_LEAVE_CARD);
}

LONG ListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR names, LPDWORD length)
{
    const PcscClientLock lock;
    return SCardListReaders(context, groups, names, length);
}

bool ContextLost(LONG rc)
{
    switch (rc) {
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_INVALID_HANDLE:
    case SCARD_F_COMM_ERROR:
    case SCARD_W_SECURITY_VIOLATION:  // pcsc-lite's answer to a connection the service reset
        return true;
    default:
        return false;
    }
}

}  // namespace pcsc

// ---- AskingContext ----

namespace {

// No destructor runs for it (its context goes with the process, or at the last C_Finalize), so an
// unloaded library leaves nothing of it behind.
AskingContext gAskingContext;

// A forked child shares its parent's connection to the service: it leaves the parent's context to
// the parent and asks through one of its own.
void OwnContextInChild() { gAskingContext.ForgetInherited(); }

// Unregistered by the C library when a library holding this is unloaded.
[[maybe_unused]] const bool ownContextInChild = pthread_atfork(nullptr, nullptr, &OwnContextInChild) == 0;

}  // namespace

AskingContext& AskingContext::OfProcess() { return gAskingContext; }

void AskingContext::ForgetInherited() { context_ = 0; }

template <class Ask>
LONG AskingContext::AskWithContext(Ask&& ask)
{
    for (int attempt = 0;; ++attempt) {
        if (context_ == 0) {
            const LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
            if (rc != SCARD_S_SUCCESS) {
                context_ = 0;
                return rc;
            }
        }
        const LONG rc = ask(context_);
        if (!pcsc::ContextLost(rc) || attempt > 0) {
            return rc;
        }
        // The service no longer knows the context: a new one, in a new era.
        SCardReleaseContext(context_);
        context_ = 0;
        ++era_;
    }
}

LONG AskingContext::ListReaders(std::vector<std::string>& names)
{
    names.clear();
    const PcscClientLock lock;
    return AskWithContext([&names](SCARDCONTEXT context) {
        // One call: the list cannot change between asking its length and reading it.
        LPSTR list = nullptr;
        DWORD length = SCARD_AUTOALLOCATE;
        const LONG rc = SCardListReaders(context, nullptr, reinterpret_cast<LPSTR>(&list), &length);
        if (rc != SCARD_S_SUCCESS) {
            return rc;
        }
        LONG kept = SCARD_S_SUCCESS;
        try {
            SCardContext::SplitReaderNames(list, length, nullptr, names);
        } catch (const std::bad_alloc&) {
            names.clear();
            kept = SCARD_E_NO_MEMORY;
        }
        SCardFreeMemory(context, list);
        return kept;
    });
}

LONG AskingContext::Look(const std::string& reader, DWORD& state, unsigned& era)
{
    const PcscClientLock lock;
    const DWORD known = state;
    const LONG rc = AskWithContext([&](SCARDCONTEXT context) {
        SCARD_READERSTATE look{};
        look.szReader = reader.c_str();
        look.dwCurrentState = known;
        const LONG answer = SCardGetStatusChange(context, 0, &look, 1);
        if (answer == SCARD_S_SUCCESS) {
            state = look.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        }
        return answer == SCARD_E_TIMEOUT ? SCARD_S_SUCCESS : answer;  // nothing changed
    });
    era = era_;
    return rc;
}

unsigned AskingContext::Era()
{
    const PcscClientLock lock;
    return era_;
}

void AskingContext::Release()
{
    const PcscClientLock lock;
    if (context_ != 0) {
        SCardReleaseContext(context_);
        context_ = 0;
    }
}

}  // namespace nix
