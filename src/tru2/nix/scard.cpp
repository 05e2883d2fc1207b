/*
 * Wraps PC/SC cards and contexts on a PcscClient and keeps a small pool of idle contexts. An
 * SCardContext reaches the service through its ContextCalls, and each SCard it connects shares
 * that same ContextCalls. A CardTurns object for each reader serialises Connect, Transmit and
 * Reconnect; an open transaction holds one turn until EndTransaction or destruction. Idle contexts
 * sit in a fixed table of eight under their own mutex, and contexts leaving the table are deleted
 * only after that mutex is released.
 */
#include "tru2/nix/scard.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "tru2/buffer.h"
#include "tru2/exception.h"
#include "tru2/nix/pcsc_client.h"

namespace nix {

namespace {

// Compared with the active protocol PC/SC reports to pick the protocol control information for
// Transmit; any other value gives a null pointer.
constexpr unsigned long kProtocolT0 = 1;
constexpr unsigned long kProtocolT1 = 2;

// PC/SC codes keep their bit pattern as an unsigned TResult, so SCARD_S_SUCCESS becomes 0, which
// callers test as success.
tru::TResult ToResult(LONG rv) { return static_cast<uint32_t>(rv); }

}  // namespace

// ---- SCard ----

SCard::SCard(long handle, unsigned long protocol, bool owned, PcscClient& client)
    : SCard(handle, protocol, owned, std::make_shared<ContextCalls>(client, false))
{
}

// The card holds a share of the context's ContextCalls, so calls made through client_ still have
// it after the SCardContext is destroyed.
SCard::SCard(long handle, unsigned long protocol, bool owned, std::shared_ptr<ContextCalls> calls)
    : Handle<long>(handle, owned), calls_(std::move(calls)), client_(*calls_), protocol_(protocol)
{
}

SCard::~SCard()
{
    long card = 0;
    // Disown yields the handle only when this object owns it; a borrowed handle is never
    // disconnected here.
    if (Disown(card))
        client_.DisconnectLeavingCard(card);
    // A transaction still open at destruction keeps its turn, so the turn is given back here or
    // other users of the reader stay blocked.
    if (transacted_ && turns_)
        turns_->Give();
}

const SCARD_IO_REQUEST* SCard::GetIORequestPtr() const
{
    switch (protocol_) {
    case kProtocolT0: return SCARD_PCI_T0;
    case kProtocolT1: return SCARD_PCI_T1;
    default: return nullptr;
    }
}

tru::TResult SCard::Transmit(unsigned sendLength, const void* send, unsigned& receiveLength, void* receive)
{
    DWORD received = receiveLength;
    // Inside a transaction the turn taken by BeginTransaction already covers this call, so a null
    // turn is passed and no second turn is taken.
    CardTurns::Turn turn(transacted_ ? nullptr : turns_.get());
    const LONG rv = client_.Transmit(handle_, GetIORequestPtr(), static_cast<const BYTE*>(send), sendLength,
                                               nullptr, static_cast<BYTE*>(receive), &received);
    if (rv == SCARD_S_SUCCESS)
        receiveLength = static_cast<unsigned>(received);
    return ToResult(rv);
}

// The receive buffer's current size is its capacity; on success it is shrunk to the bytes actually
// received.
tru::TResult SCard::Transmit(const tru::Buffer& send, tru::BufferDynamic& receive)
{
    unsigned received = receive.Size();
    const tru::TResult rv = Transmit(send.Size(), send.Data(), received, receive.Data());
    if (rv != 0)
        return rv;
    return receive.Realloc(received);
}

tru::TResult SCard::GetStatus(char* readerName, unsigned& nameLength, unsigned long& state,
                          unsigned long& protocol, void* atr, unsigned& atrLength)
{
    DWORD nameLen = nameLength;
    DWORD atrLen = atrLength;
    DWORD st = 0;
    DWORD proto = 0;
    const LONG rv = client_.Status(handle_, readerName, &nameLen, &st, &proto, static_cast<BYTE*>(atr), &atrLen);
    // Every output argument is left as it was unless the service answered with success.
    if (rv == SCARD_S_SUCCESS) {
        nameLength = static_cast<unsigned>(nameLen);
        atrLength = static_cast<unsigned>(atrLen);
        state = st;
        protocol = proto;
    }
    return ToResult(rv);
}

tru::TResult SCard::GetAttrib(unsigned long attribute, void* buffer, unsigned& length)
{
    DWORD len = length;
    const LONG rv = client_.GetAttrib(handle_, attribute, static_cast<BYTE*>(buffer), &len);
    if (rv == SCARD_S_SUCCESS)
        length = static_cast<unsigned>(len);
    return ToResult(rv);
}

tru::TResult SCard::Reconnect(unsigned long shareMode, unsigned long preferredProtocols, unsigned long* activeProtocol)
{
    DWORD active = 0;
    CardTurns::Turn turn(transacted_ ? nullptr : turns_.get());
    const LONG rv = client_.Reconnect(handle_, shareMode, preferredProtocols, &active);
    if (rv == SCARD_S_SUCCESS) {
        // The new protocol is stored so that later Transmit calls send the matching protocol
        // control information.
        protocol_ = active;
        if (activeProtocol)
            *activeProtocol = active;
    }
    return ToResult(rv);
}

tru::TResult SCard::BeginTransaction()
{
    // A nested call takes no second turn, because this handle already holds one.
    if (transacted_)
        return ToResult(client_.BeginTransaction(handle_));
    if (turns_)
        turns_->Take();
    // The turn is taken before the transaction, and given back if the transaction is refused.
    const LONG rv = client_.BeginTransaction(handle_);
    if (rv == SCARD_S_SUCCESS)
        transacted_ = true;
    else if (turns_)
        turns_->Give();
    return ToResult(rv);
}

tru::TResult SCard::EndTransaction()
{
    // The turn is released whatever rv says, because transacted_ alone decides it.
    const LONG rv = client_.EndTransaction(handle_);
    // The card is let go also when PC/SC answers a removal or reset: the transaction ended with it.
    if (transacted_) {
        transacted_ = false;
        if (turns_)
            turns_->Give();
    }
    return ToResult(rv);
}

size_t SCard::EncodeAPDUNc(void* out, size_t iNc)
{
    auto* p = static_cast<unsigned char*>(out);
    // A zero return means no Lc field is written; 0xFFFF and above are not encoded. For example,
    // Nc = 0x1234 is written as 00 34 12.
    if (iNc == 0 || iNc >= 0xFFFF)
        return 0;
    if (iNc <= 0xFF) {
        p[0] = static_cast<unsigned char>(iNc);
        return 1;
    }
    // Extended Lc: 00, then the length low byte first (the token's order, not ISO 7816-4's).
    p[0] = 0;
    p[1] = static_cast<unsigned char>(iNc & 0xFF);
    p[2] = static_cast<unsigned char>(iNc >> 8);
    return 3;
}

size_t SCard::EncodeAPDUNe(void* out, size_t iNe, size_t commandDataLength)
{
    auto* p = static_cast<unsigned char*>(out);
    // Up to 256 takes one byte; larger values up to 65536 take two or three. For example, Ne =
    // 0x200 with command data gives 00 00 02, and without data gives 00 02.
    if (iNe == 0 || iNe > 0x10000)
        return 0;
    if (iNe <= 0x100) {
        p[0] = static_cast<unsigned char>(iNe & 0xFF);  // 256 is coded 00
        return 1;
    }
    // Extended Le: low byte first, 00 00 for 65536, preceded by 00 when the command has data.
    size_t n = 0;
    if (commandDataLength != 0)
        p[n++] = 0;
    p[n++] = static_cast<unsigned char>(iNe & 0xFF);
    p[n++] = static_cast<unsigned char>((iNe >> 8) & 0xFF);
    return n;
}

// ---- SCardContext ----

std::unique_ptr<SCardContext> SCardContext::iGlobalInstancePtr_;

SCardContext::SCardContext(long handle, bool owned, PcscClient& client)
    : Handle<long>(handle, owned), calls_(std::make_shared<ContextCalls>(client, true)), client_(*calls_)
{
}

SCardContext::~SCardContext()
{
    long context = 0;
    if (Disown(context))
        client_.ReleaseContext(context);
}

tru::TResult SCardContext::Establish(std::unique_ptr<SCardContext>& out, unsigned long scope)
{
    PcscClient& client = PcscClient::Main();
    SCARDCONTEXT context = 0;
    const LONG rv = client.EstablishContext(scope, &context);
    if (rv != SCARD_S_SUCCESS)
        return ToResult(rv);
    // If allocation fails, the established context is released here because no object owns it yet.
    std::unique_ptr<SCardContext> fresh;
    try {
        fresh.reset(new SCardContext(context, true, client));
    } catch (const std::bad_alloc&) {
        client.ReleaseContext(context);
        return tru::ERROR_MEM;
    }
    out = std::move(fresh);
    return 0;
}

namespace {

// Constant-initialised and trivially destructible: nothing is registered at exit, and the contexts
// kept go with the process where no C_Finalize released them.
constexpr size_t kIdleKept = 8;
// Empty slots are null, and a slot's gIdleSince is meaningful only while it holds a context.
SCardContext* gIdle[kIdleKept] = {};
std::chrono::steady_clock::time_point gIdleSince[kIdleKept] = {};  // when each was kept
std::mutex gIdleMutex;  // gIdle, gIdleSince; taken under nothing of the library's, nothing under it

// Idle contexts kept at least this long are released by ReleaseStaleIdle.
constexpr int64_t kIdleBoundMs = 5000;
std::atomic<int64_t> gIdleBoundMs{kIdleBoundMs};

// Under gIdleMutex: moves the contexts kept past the bound to out, to be released outside it.
void TakeStale(SCardContext* (&out)[kIdleKept])
{
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::milliseconds bound(gIdleBoundMs.load());
    for (size_t i = 0; i < kIdleKept; ++i) {
        if (gIdle[i] != nullptr && now - gIdleSince[i] >= bound) {
            out[i] = gIdle[i];
            gIdle[i] = nullptr;
        }
    }
}

void Release(SCardContext* (&contexts)[kIdleKept])
{
    for (SCardContext* context : contexts) {
        delete context;
    }
}

}  // namespace

// Only a context built on the current main client is handed out; contexts from any other client
// stay in the table until a release call frees them.
std::unique_ptr<SCardContext> SCardContext::TakeIdle()
{
    PcscClient& main = PcscClient::Main();
    std::lock_guard<std::mutex> lock(gIdleMutex);
    for (SCardContext*& kept : gIdle) {
        if (kept != nullptr && &kept->client_.Client() == &main) {
            std::unique_ptr<SCardContext> taken(kept);
            kept = nullptr;
            return taken;
        }
    }
    return nullptr;
}

void SCardContext::KeepIdle(std::unique_ptr<SCardContext> context)
{
    // A context from another client, or one that finds all eight slots taken, is destroyed when
    // the parameter goes out of scope, after the lock is released.
    if (!context || &context->client_.Client() != &PcscClient::Main()) {
        return;  // released here, outside the lock
    }
    std::lock_guard<std::mutex> lock(gIdleMutex);
    for (size_t i = 0; i < kIdleKept; ++i) {
        if (gIdle[i] == nullptr) {
            gIdle[i] = context.release();
            gIdleSince[i] = std::chrono::steady_clock::now();
            return;
        }
    }
}

// The slots are emptied under the lock, and the contexts are deleted after it so their
// ReleaseContext calls never run while gIdleMutex is held.
void SCardContext::ReleaseIdle()
{
    SCardContext* released[kIdleKept] = {};
    {
        std::lock_guard<std::mutex> lock(gIdleMutex);
        for (size_t i = 0; i < kIdleKept; ++i) {
            released[i] = gIdle[i];
            gIdle[i] = nullptr;
        }
    }
    Release(released);
}

void SCardContext::ReleaseStaleIdle()
{
    SCardContext* stale[kIdleKept] = {};
    {
        std::lock_guard<std::mutex> lock(gIdleMutex);
        TakeStale(stale);
    }
    Release(stale);
}

void SCardContext::SetIdleBoundForTests(std::chrono::milliseconds bound)
{
    // A zero or negative bound restores the default of 5000 ms.
    gIdleBoundMs = bound.count() > 0 ? static_cast<int64_t>(bound.count()) : kIdleBoundMs;
}

void SCardContext::ForgetIdle()
{
    // The mutex is rebuilt in place whatever its prior state, and the kept pointers are dropped
    // without being deleted.
    new (&gIdleMutex) std::mutex;
    for (SCardContext*& kept : gIdle) {
        kept = nullptr;  // the parent's: neither used nor released here
    }
}

// Fails with ERROR_INTERNAL if an instance already exists, rather than replacing it.
tru::TResult SCardContext::CreateGlobalInstance(unsigned long scope)
{
    if (iGlobalInstancePtr_)
        return tru::ERROR_INTERNAL;
    return Establish(iGlobalInstancePtr_, scope);
}

// Establishes a user-scope context on first use and throws the TResult if that fails.
SCardContext& SCardContext::GetGlobalInstance()
{
    if (!iGlobalInstancePtr_) {
        const tru::TResult rv = Establish(iGlobalInstancePtr_, SCARD_SCOPE_USER);
        if (rv != 0)
            throw tru::Exception(rv);
    }
    return *iGlobalInstancePtr_;
}

SCardContext* SCardContext::GetGlobalInstancePtr() { return iGlobalInstancePtr_.get(); }

tru::TResult SCardContext::DestroyGlobalInstance()
{
    iGlobalInstancePtr_.reset();
    return 0;
}

namespace {

// The reader's card turns (null where the card takes no turns); false where memory ran out.
bool TurnsOfReader(const char* reader, std::shared_ptr<CardTurns>& turns)
{
    // Only allocation failure is caught; any other exception from ForReader reaches the caller.
    try {
        turns = CardTurns::ForReader(reader);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

// Both the set-up and the turn are held only for the Connect call itself, and are released before
// the SCard is built.
tru::TResult SCardContext::Connect(std::unique_ptr<SCard>& out, const char* reader, unsigned long shareMode,
                               unsigned long preferredProtocols, unsigned long* activeProtocol)
{
    std::shared_ptr<CardTurns> turns;
    if (!TurnsOfReader(reader, turns))
        return tru::ERROR_MEM;
    SCARDHANDLE card = 0;
    DWORD active = 0;
    LONG rv = SCARD_S_SUCCESS;
    {
        // PC/SC lets a connection in only while nobody holds the card in a transaction.
        CardTurns::SetUp setUp(turns.get());
        CardTurns::Turn turn(turns.get());
        rv = client_.Connect(handle_, reader, shareMode, preferredProtocols, &card, &active);
    }
    if (rv != SCARD_S_SUCCESS)
        return ToResult(rv);
    // If allocation fails, the new handle is disconnected leaving the card as it is, and out is
    // left unchanged.
    std::unique_ptr<SCard> fresh;
    try {
        fresh.reset(new SCard(card, active, true, calls_));
    } catch (const std::bad_alloc&) {
        client_.DisconnectLeavingCard(card);
        return tru::ERROR_MEM;
    }
    fresh->SetTurns(std::move(turns));
    if (activeProtocol)
        *activeProtocol = active;
    out = std::move(fresh);  // the old card, if owned, is disconnected only now
    return 0;
}

// Splits a multi-string of NUL-separated names and stops at the first empty name. A filter matches
// when name and filter agree over the shorter of the two lengths, so the filter "ABC" accepts both
// "ABCD" and "AB".
void SCardContext::SplitReaderNames(const char* names, size_t length, const char* filter,
                                    std::vector<std::string>& out)
{
    const size_t filterLength = filter ? std::strlen(filter) : 0;
    size_t pos = 0;
    while (names && pos < length) {
        // A name not terminated inside the reported length ends at the length.
        const char* name = names + pos;
        // strnlen bounds the scan to the bytes left. Stepping pos past a name that filled the rest
        // of the buffer ends the loop.
        const size_t nameLength = strnlen(name, length - pos);
        if (nameLength == 0)
            break;
        const size_t common = nameLength < filterLength ? nameLength : filterLength;
        if (!filter || std::strncmp(name, filter, common) == 0)
            out.emplace_back(name, nameLength);
        pos += nameLength + 1;
    }
}

}  // namespace nix
