#include "tru2/nix/pcsc_client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <PCSC/pcsclite.h>

#include <cerrno>
#include <new>
#include <type_traits>

#include "tru2/nix/per_process.h"
#include "tru2/nix/scard.h"

namespace nix {

// ---- instances ----

class PcscClient::Inside {
public:
    explicit Inside(PcscClient& client) : client_(client) { client_.inside_.fetch_add(1); }
    ~Inside() { client_.inside_.fetch_sub(1); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    PcscClient& client_;
};

namespace {

constexpr PcscFunctions kLinkedFunctions{
    &SCardEstablishContext, &SCardReleaseContext, &SCardConnect,   &SCardReconnect,       &SCardDisconnect,
    &SCardBeginTransaction, &SCardEndTransaction, &SCardStatus,    &SCardGetStatusChange, &SCardTransmit,
    &SCardGetAttrib,        &SCardListReaders,    &SCardFreeMemory,
};

// Constant-initialised (made before any code runs) and never destroyed: a connection let go while
// the statics go still calls through it, and an unloaded library leaves nothing of it behind.
static_assert(std::is_trivially_destructible<PcscClient>::value, "the linked client outlives the statics");
PcscClient gLinked(kLinkedFunctions);
std::atomic<PcscClient*> gMain{&gLinked};
// The spare copy, and the process that loaded it: only that process unloads it.
std::atomic<PcscClient*> gSpare{nullptr};
std::atomic<unsigned long long> gSpareLoadedBy{0};
std::mutex gSpareMutex;  // loading and unloading the spare; taken under nothing of the library's

const char kLinkedName[] = "libpcsclite.so.1";

// The file the linked client was loaded from; empty when it cannot be told.
std::string LinkedClientPath()
{
    void* linked = dlopen(kLinkedName, RTLD_NOW | RTLD_NOLOAD);
    if (linked == nullptr) {
        return std::string();
    }
    std::string path;
    link_map* map = nullptr;
    if (dlinfo(linked, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        path = map->l_name;
    }
    dlclose(linked);  // the reference RTLD_NOLOAD took; the client stays loaded
    return path;
}

// An anonymous file holding a copy of the file at path, or -1.
int CopyToAnonymousFile(const std::string& path)
{
    const int source = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        return -1;
    }
    int copy = memfd_create("pcsc-client", MFD_CLOEXEC);
    char buffer[16384];
    while (copy >= 0) {
        const ssize_t got = read(source, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        ssize_t written = 0;
        while (got > 0 && written < got) {
            const ssize_t step = write(copy, buffer + written, static_cast<size_t>(got - written));
            if (step < 0 && errno == EINTR) {
                continue;
            }
            if (step <= 0) {
                break;
            }
            written += step;
        }
        if (got < 0 || written < got) {
            close(copy);
            copy = -1;
        }
    }
    close(source);
    return copy;
}

template <class Function>
bool Resolve(void* module, const char* name, Function& out)
{
    out = reinterpret_cast<Function>(dlsym(module, name));
    return out != nullptr;
}

}  // namespace

PcscClient* PcscClient::LoadCopy()
{
    const std::string path = LinkedClientPath();
    if (path.empty()) {
        return nullptr;
    }
    const int copy = CopyToAnonymousFile(path);
    if (copy < 0) {
        return nullptr;
    }
    // The file stays open under the process's own name for it while the copy is loaded, so that a
    // debugger reads the copy's symbols there (under /proc/self a debugger would open a file of its
    // own). Where /proc is another PID namespace's, only /proc/self names the file.
    void* module =
        dlopen(("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(copy)).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        module = dlopen(("/proc/self/fd/" + std::to_string(copy)).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (module == nullptr) {
        close(copy);
        return nullptr;
    }
    PcscFunctions f{};
    const bool resolved =
        Resolve(module, "SCardEstablishContext", f.establishContext) &&
        Resolve(module, "SCardReleaseContext", f.releaseContext) && Resolve(module, "SCardConnect", f.connect) &&
        Resolve(module, "SCardReconnect", f.reconnect) && Resolve(module, "SCardDisconnect", f.disconnect) &&
        Resolve(module, "SCardBeginTransaction", f.beginTransaction) &&
        Resolve(module, "SCardEndTransaction", f.endTransaction) && Resolve(module, "SCardStatus", f.status) &&
        Resolve(module, "SCardGetStatusChange", f.getStatusChange) && Resolve(module, "SCardTransmit", f.transmit) &&
        Resolve(module, "SCardGetAttrib", f.getAttrib) && Resolve(module, "SCardListReaders", f.listReaders) &&
        Resolve(module, "SCardFreeMemory", f.freeMemory);
    PcscClient* client = resolved ? new (std::nothrow) PcscClient(f) : nullptr;
    if (client == nullptr) {
        dlclose(module);
        close(copy);
        return nullptr;
    }
    client->module_ = module;
    client->file_ = copy;
    return client;
}

PcscClient& PcscClient::Linked() { return gLinked; }

PcscClient& PcscClient::Main() { return *gMain.load(); }

void PcscClient::KeepSpare()
{
    if (ForkedSinceLoaded()) {
        return;
    }
    std::lock_guard<std::mutex> lock(gSpareMutex);
    if (gSpare.load() != nullptr) {
        return;
    }
    PcscClient* copy = LoadCopy();
    if (copy != nullptr) {
        gSpareLoadedBy.store(GetProcessIdentity());
        gSpare.store(copy);
    }
}

void PcscClient::DropSpare()
{
    std::lock_guard<std::mutex> lock(gSpareMutex);
    PcscClient* spare = gSpare.load();
    if (spare == nullptr || gSpareLoadedBy.load() != GetProcessIdentity()) {
        return;
    }
    // Gone before it is unloaded: a child forked from now on finds none.
    gSpare.store(nullptr);
    dlclose(spare->module_);
    close(spare->file_);
    delete spare;
}

void PcscClient::FreeLockInChild()
{
    if (lockHolder_.load() == pthread_self()) {
        return;
    }
    lockHolder_.store(0);
    new (&lock_) vdk::RankedMutex(vdk::LockRank::kPcscClient, "PcscClient");
}

template <class Call>
LONG PcscClient::Guarded(Call&& call)
{
    const Inside inside(*this);
    const PcscClientLock lock(*this);
    return call();
}

LONG PcscClient::EstablishContext(DWORD scope, SCARDCONTEXT* context)
{
    return Guarded([&] { return functions_.establishContext(scope, nullptr, nullptr, context); });
}

LONG PcscClient::ReleaseContext(SCARDCONTEXT context)
{
    return Guarded([&] { return functions_.releaseContext(context); });
}

LONG PcscClient::DisconnectLeavingCard(SCARDHANDLE card)
{
    return Guarded([&] { return functions_.disconnect(card, SCARD_LEAVE_CARD); });
}

LONG PcscClient::ListReaders(SCARDCONTEXT context, std::vector<std::string>& names)
{
    names.clear();
    return Guarded([&] {
        LPSTR list = nullptr;
        DWORD length = SCARD_AUTOALLOCATE;
        const LONG rc = functions_.listReaders(context, nullptr, reinterpret_cast<LPSTR>(&list), &length);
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
        functions_.freeMemory(context, list);
        return kept;
    });
}

LONG PcscClient::Look(SCARDCONTEXT context, SCARD_READERSTATE* readers, DWORD count)
{
    const LONG rc = Guarded([&] { return functions_.getStatusChange(context, 0, readers, count); });
    return rc == SCARD_E_TIMEOUT ? SCARD_S_SUCCESS : rc;
}

LONG PcscClient::Connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols, LPSCARDHANDLE card,
                         LPDWORD active)
{
    const Inside inside(*this);
    return functions_.connect(context, reader, shareMode, protocols, card, active);
}

LONG PcscClient::Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, LPDWORD active)
{
    const Inside inside(*this);
    return functions_.reconnect(card, shareMode, protocols, SCARD_LEAVE_CARD, active);
}

LONG PcscClient::BeginTransaction(SCARDHANDLE card)
{
    const Inside inside(*this);
    return functions_.beginTransaction(card);
}

LONG PcscClient::EndTransaction(SCARDHANDLE card)
{
    const Inside inside(*this);
    return functions_.endTransaction(card, SCARD_LEAVE_CARD);
}

LONG PcscClient::Status(SCARDHANDLE card, LPSTR reader, LPDWORD readerLength, LPDWORD state, LPDWORD protocol,
                        LPBYTE atr, LPDWORD atrLength)
{
    const Inside inside(*this);
    return functions_.status(card, reader, readerLength, state, protocol, atr, atrLength);
}

LONG PcscClient::Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
                          SCARD_IO_REQUEST* receivePci, LPBYTE receive, LPDWORD receiveLength)
{
    const Inside inside(*this);
    return functions_.transmit(card, sendPci, send, sendLength, receivePci, receive, receiveLength);
}

LONG PcscClient::GetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD length)
{
    const Inside inside(*this);
    return functions_.getAttrib(card, attribute, value, length);
}

// ---- one context's calls ----

template <class Call>
LONG ContextCalls::Ordered(Call&& call)
{
    if (!ordered_) {
        return call();
    }
    const std::lock_guard<vdk::RankedMutex> lock(mutex_);
    return call();
}

LONG ContextCalls::ReleaseContext(SCARDCONTEXT context)
{
    return Ordered([&] { return client_.ReleaseContext(context); });
}

LONG ContextCalls::DisconnectLeavingCard(SCARDHANDLE card)
{
    return Ordered([&] { return client_.DisconnectLeavingCard(card); });
}

LONG ContextCalls::Connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols, LPSCARDHANDLE card,
                           LPDWORD active)
{
    return Ordered([&] { return client_.Connect(context, reader, shareMode, protocols, card, active); });
}

LONG ContextCalls::Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, LPDWORD active)
{
    return Ordered([&] { return client_.Reconnect(card, shareMode, protocols, active); });
}

LONG ContextCalls::BeginTransaction(SCARDHANDLE card)
{
    return Ordered([&] { return client_.BeginTransaction(card); });
}

LONG ContextCalls::EndTransaction(SCARDHANDLE card)
{
    return Ordered([&] { return client_.EndTransaction(card); });
}

LONG ContextCalls::Status(SCARDHANDLE card, LPSTR reader, LPDWORD readerLength, LPDWORD state, LPDWORD protocol,
                          LPBYTE atr, LPDWORD atrLength)
{
    return Ordered([&] { return client_.Status(card, reader, readerLength, state, protocol, atr, atrLength); });
}

LONG ContextCalls::Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
                            SCARD_IO_REQUEST* receivePci, LPBYTE receive, LPDWORD receiveLength)
{
    return Ordered(
        [&] { return client_.Transmit(card, sendPci, send, sendLength, receivePci, receive, receiveLength); });
}

LONG ContextCalls::GetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD length)
{
    return Ordered([&] { return client_.GetAttrib(card, attribute, value, length); });
}

// ---- contexts ----

namespace pcsc {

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

namespace {

// No destructor runs for it: its context is given back at the last C_Finalize, or goes with the
// process (a library unloaded without C_Finalize leaves it open, with its tokens' connections).
static_assert(std::is_trivially_destructible<AskingContext>::value, "the asking context outlives the statics");
AskingContext gAskingContext;

// Unregistered by the C library when a library holding this is unloaded.
[[maybe_unused]] const bool startAfreshInChild =
    pthread_atfork(nullptr, nullptr, &PcscClient::StartAfreshInChild) == 0;

// Unloads the spare as the library is unloaded (its soname would otherwise stand for the client
// at the next load of anything that needs it).
struct SpareUnloader {
    ~SpareUnloader() { PcscClient::DropSpare(); }
};
const SpareUnloader spareUnloader;

}  // namespace

// Nothing here waits: no lock is taken before a fork. The child leaves the parent's contexts to the
// parent; the spare it moves to was never used, so its own lock and lists are as loaded.
void PcscClient::StartAfreshInChild()
{
    PcscClient* main = gMain.load();
    if (main->ThreadsInside() > 0) {
        PcscClient* spare = gSpare.exchange(nullptr);
        if (spare != nullptr) {
            gMain.store(spare);
        }
    }
    gLinked.FreeLockInChild();
    main->FreeLockInChild();
    new (&gSpareMutex) std::mutex;
    gAskingContext.ForgetInherited();
    SCardContext::ForgetIdle();
}

AskingContext& AskingContext::OfProcess() { return gAskingContext; }

template <class Question>
LONG AskingContext::Ask(Question&& ask)
{
    PcscClient& client = PcscClient::Main();
    for (int attempt = 0;; ++attempt) {
        if (context_ == 0 || client_ != &client) {
            // A context of another instance is the parent's, in a child: left to it.
            context_ = 0;
            const LONG rc = client.EstablishContext(SCARD_SCOPE_SYSTEM, &context_);
            if (rc != SCARD_S_SUCCESS) {
                context_ = 0;
                return rc;
            }
            client_ = &client;
            ++era_;
        }
        const LONG rc = ask(client, context_);
        if (!pcsc::ContextLost(rc) || attempt > 0) {
            return rc;
        }
        client.ReleaseContext(context_);
        context_ = 0;
    }
}

LONG AskingContext::ListReaders(std::vector<std::string>& names)
{
    names.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    return Ask([&](PcscClient& client, SCARDCONTEXT context) { return client.ListReaders(context, names); });
}

LONG AskingContext::Look(SCARD_READERSTATE* readers, DWORD count, unsigned& era)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const LONG rc = Ask([&](PcscClient& client, SCARDCONTEXT context) {
        for (DWORD i = 0; i < count; ++i) {
            readers[i].dwCurrentState = SCARD_STATE_UNAWARE;
        }
        return client.Look(context, readers, count);
    });
    era = era_;
    return rc;
}

bool AskingContext::Open()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (context_ != 0 && client_ == &PcscClient::Main()) {
        return true;
    }
    return Ask([](PcscClient&, SCARDCONTEXT) { return static_cast<LONG>(SCARD_S_SUCCESS); }) == SCARD_S_SUCCESS;
}

unsigned AskingContext::Era()
{
    // Made now where none is kept, so that the era is the service's of now; where none can be made,
    // the connection about to be tried fails too.
    Open();
    return era_;
}

void AskingContext::Release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (context_ != 0 && client_ != nullptr) {
        client_->ReleaseContext(context_);
    }
    context_ = 0;
}

void AskingContext::ForgetInherited()
{
    new (&mutex_) std::mutex;
    context_ = 0;
    client_ = nullptr;
}

}  // namespace nix
