// The PC/SC side of a token connection: context, reader list, connection, status, attributes,
// transactions.
#include <PCSC/pcsclite.h>

#include "device/device_results.h"
#include "device/zr_scard.h"
#include "tru2/exception.h"
#include "tru2/nix/pcsc_client.h"
#include "tru2/nix/reader_looks.h"

namespace {

constexpr uint32_t kReaderNameCapacity = 256;
constexpr uint32_t kAtrCapacity = MAX_ATR_SIZE;  // 33: the longest ATR ISO 7816-3 allows

// Establishing with system scope fails with these when the caller may not use the system scope.
bool RetryWithUserScope(uint32_t rc)
{
    return rc == SCARD_E_NO_ACCESS || rc == SCARD_E_NO_SERVICE || rc == 5;
}

// The protocol an existing connection runs (an application's handle may run T=0); T=1 when
// there is no connection yet or the card cannot say.
unsigned long ActiveProtocol(SCARDHANDLE handle)
{
    if (handle == 0) {
        return SCARD_PROTOCOL_T1;
    }
    nix::SCard probe(static_cast<long>(handle), SCARD_PROTOCOL_T1, false, nix::PcscClient::Linked());
    char name[kReaderNameCapacity];
    uint8_t atr[kAtrCapacity];
    unsigned nameLength = sizeof(name);
    unsigned atrLength = sizeof(atr);
    unsigned long state = 0;
    unsigned long protocol = 0;
    if (probe.GetStatus(name, nameLength, state, protocol, atr, atrLength) != 0 ||
        (protocol != SCARD_PROTOCOL_T0 && protocol != SCARD_PROTOCOL_T1)) {
        return SCARD_PROTOCOL_T1;
    }
    return protocol;
}

}  // namespace

// An application's handle belongs to the client the application is linked with, in a forked child
// too.
ZrSCard::ZrSCard(SCARDHANDLE handle, bool owned)
    : card_(std::make_unique<nix::SCard>(static_cast<long>(handle), ActiveProtocol(handle), owned,
                                         nix::PcscClient::Linked()))
{
}

ZrSCard::ZrSCard(std::unique_ptr<nix::SCard> card) : card_(std::move(card)) {}

// The context is kept for the next connection (a mute, silent or refusing card is tried again by a
// new connection each time); one found lost was released already.
ZrSCard::~ZrSCard()
{
    card_.reset();
    nix::SCardContext::KeepIdle(std::move(context_));
}

void ZrSCard::SetupCardContext()
{
    if (context_) {
        return;
    }
    context_ = nix::SCardContext::TakeIdle();
    if (context_) {
        return;
    }
    uint32_t rc = nix::SCardContext::Establish(context_, SCARD_SCOPE_SYSTEM);
    if (RetryWithUserScope(rc)) {
        rc = nix::SCardContext::Establish(context_, SCARD_SCOPE_USER);
    }
    if (rc != 0) {
        throw tru::Exception(rc);
    }
}

uint32_t ZrSCard::ReleaseCardContext()
{
    context_.reset();
    return devrc::kSuccess;
}

uint32_t ZrSCard::ListAllReaders(std::vector<std::string>& names)
{
    // Through the process's one asking context: a listing makes no context of its own.
    const LONG rc = nix::AskingContext::OfProcess().ListReaders(names);
    if (rc == SCARD_S_SUCCESS) {
        nix::ReaderLooks::Listed(names);
    } else if (rc == SCARD_E_NO_READERS_AVAILABLE) {
        nix::ReaderLooks::Listed({});
    }
    return static_cast<uint32_t>(rc);
}

uint32_t ZrSCard::OpenReader(const std::string& reader, uint32_t shareMode)
{
    uint32_t rc = Connect(reader, shareMode);
    if (nix::pcsc::ContextLost(static_cast<LONG>(rc))) {
        // A context left over from a restarted PC/SC service: once more through a fresh one (those
        // kept idle are the old service's too).
        ReleaseCardContext();
        nix::SCardContext::ReleaseIdle();
        rc = Connect(reader, shareMode);
    }
    return rc;
}

uint32_t ZrSCard::Connect(const std::string& reader, uint32_t shareMode)
{
    SetupCardContext();
    std::unique_ptr<nix::SCard> card;
    unsigned long protocol = 0;
    uint32_t rc = context_->Connect(card, reader.c_str(), shareMode, SCARD_PROTOCOL_T1, &protocol);
    if (rc == SCARD_E_PROTO_MISMATCH) {
        rc = context_->Connect(card, reader.c_str(), shareMode, SCARD_PROTOCOL_T0, &protocol);
    }
    // A card refused both (one offering neither, or one the service keeps without an ATR) is left
    // to the service as it is, never powered down or reset, and tried again later. A handle of ours
    // from before serves nothing now: kept, it would count with the service as a connection to the
    // card, which the service then never powers down (a card another program left raw stays so).
    if (rc == SCARD_E_PROTO_MISMATCH) {
        card_.reset();
    }
    if (rc == 0) {
        card_ = std::move(card);
    }
    return rc;
}

uint32_t ZrSCard::Reopen(uint32_t shareMode)
{
    if (!card_) {
        return devrc::kNoDevice;
    }
    // As in OpenReader, a card that speaks only T=0 is asked again for T=0; the card keeps the
    // recorded protocol in step with what it came back with. No context is needed: an
    // application's handle is reconnected through the client it belongs to.
    uint32_t rc = card_->Reconnect(shareMode, SCARD_PROTOCOL_T1, nullptr);
    if (rc == SCARD_E_PROTO_MISMATCH) {
        rc = card_->Reconnect(shareMode, SCARD_PROTOCOL_T0, nullptr);
    }
    return rc;
}

uint32_t ZrSCard::ReadCardStatus(tru::BufferDynamic& readerName, uint32_t& state, tru::BufferDynamic& atr)
{
    if (!card_) {
        return devrc::kNoDevice;
    }
    uint32_t rc = readerName.Alloc(kReaderNameCapacity);
    if (rc == 0) {
        rc = atr.Alloc(kAtrCapacity);
    }
    if (rc != 0) {
        return rc;
    }
    unsigned nameLength = readerName.Size();
    unsigned atrLength = atr.Size();
    unsigned long cardState = 0;
    unsigned long protocol = 0;
    rc = card_->GetStatus(reinterpret_cast<char*>(readerName.Data()), nameLength, cardState, protocol, atr.Data(),
                          atrLength);
    if (rc != 0) {
        return rc;
    }
    rc = readerName.Realloc(std::min<unsigned>(nameLength, kReaderNameCapacity));
    if (rc == 0) {
        rc = atr.Realloc(std::min<unsigned>(atrLength, kAtrCapacity));
    }
    state = static_cast<uint32_t>(cardState);
    return rc;
}

uint32_t ZrSCard::GetSlotAttr(uint32_t attributeId, uint8_t* out, size_t& length)
{
    if (!card_) {
        return devrc::kNoDevice;
    }
    unsigned capacity = static_cast<unsigned>(std::min<size_t>(length, 0xFFFFFFFFu));
    const uint32_t rc = card_->GetAttrib(attributeId, out, capacity);
    if (rc == 0) {
        length = capacity;
    }
    return rc;
}

uint32_t ZrSCard::BeginTransaction()
{
    return card_ ? card_->BeginTransaction() : devrc::kNoDevice;
}

uint32_t ZrSCard::EndTransaction()
{
    return card_ ? card_->EndTransaction() : devrc::kNoDevice;
}

std::shared_ptr<nix::CardTurns> ZrSCard::Turns() const
{
    return card_ ? card_->Turns() : nullptr;
}

SCARDHANDLE ZrSCard::GetHandle() const
{
    return card_ ? static_cast<SCARDHANDLE>(card_->GetHandle()) : 0;
}
