#include "driver/token_storage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "ckbase/exception.h"
#include "cryptoki/slot.h"
#include "driver/atr_acceptors.h"
#include "driver/token_storage_internal.h"
#include "driver/token_storage_utl.h"
#include "support/test_point.h"
#include "tru2/nix/card_turns.h"
#include "tru2/nix/pcsc_client.h"
#include "tru2/nix/per_process.h"

namespace qel {

using namespace detail;

namespace {

constexpr uint32_t kAttrAtrString = 0x90303;  // SCARD_ATTR_ATR_STRING

bool IsPcscCode(uint32_t result) { return (result & 0xFFFF0000u) == 0x80100000u; }

// The device status of a malformed answer or an unlisted status: the card did answer.
constexpr uint32_t kMalformedAnswer = 31;

// Reader attribute results that mean "not available" rather than a failure.
constexpr uint32_t kSlotAttrNotAvailable[] = {0x80070032, 7, 1200, 0x80100017, 0x8010001F, 0x8010000B, 0x80100001};

// A revision step owed to the card with that serial; `paying` while a storage makes it, `again`
// when it was owed once more meanwhile (the step being made may come before that change).
struct OwedRevision {
    std::array<uint8_t, 16> serial;
    bool paying;
    bool again;
};

// The process-wide list of device sessions that could not be closed (and of revision steps owed
// to cards); its mutex is a leaf of the lock order. One list per process: the sessions a fork's
// parent lost are its own to close. Held by a static object, not a heap one, so unloading the
// library frees it. It is built while the library loads, before any library object exists, so it
// is destroyed after anything that may still close a storage at exit; after that the list answers
// as empty and a session lost then is dropped with the process.
struct LostSessionList {
    std::mutex mutex;
    std::vector<TokenStorage::LostSession> sessions;
    // Cards owed a revision step (under the same mutex).
    std::vector<OwedRevision> owedRevisions;
};

// Constant-initialised and trivially destroyed: readable at any point of the shutdown.
std::atomic<bool> lostSessionListGone{false};

struct LostSessionLists : nix::PerProcess<LostSessionList> {
    ~LostSessionLists() { lostSessionListGone = true; }
};

LostSessionList* LostSessions()
{
    static LostSessionLists lists;
    return lostSessionListGone ? nullptr : &lists.Get();
}

[[maybe_unused]] const bool lostSessionListBuilt = LostSessions() != nullptr;

std::vector<OwedRevision>::iterator FindOwed(LostSessionList& list, const uint8_t* serial)
{
    return std::find_if(list.owedRevisions.begin(), list.owedRevisions.end(), [serial](const OwedRevision& owed) {
        return std::memcmp(owed.serial.data(), serial, owed.serial.size()) == 0;
    });
}

bool AllBytes(const uint8_t* data, size_t size, uint8_t value)
{
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != value) {
            return false;
        }
    }
    return true;
}

constexpr size_t kMaxAtrLength = 33;  // ISO 7816-3; the PC/SC service's ATR buffer

// Whether the bytes have the length their own structure gives (ISO 7816-3: TS, T0, the
// interface bytes T0 and each TDi announce, the historical bytes, TCK unless only T=0 is
// indicated).
bool AtrLengthFits(const tru::Buffer& atr)
{
    const uint8_t* bytes = atr.Data();
    const size_t size = atr.Size();
    if (size < 2) {
        return false;
    }
    size_t at = 2;
    unsigned present = bytes[1] >> 4;
    bool checkByte = false;
    for (;;) {
        at += (present & 1) + ((present >> 1) & 1) + ((present >> 2) & 1);
        if ((present & 8) == 0) {
            break;
        }
        if (at >= size) {
            return false;
        }
        const uint8_t td = bytes[at++];
        checkByte = checkByte || (td & 0x0F) != 0;
        present = td >> 4;
    }
    return at + (bytes[1] & 0x0F) + (checkByte ? 1 : 0) == size;
}

}  // namespace

// ---- guards ----

TokenStorage::BusyGuard::BusyGuard(TokenStorage& storage, const char*) : storage_(storage)
{
    ++storage_.waiting_;
    try {
        storage_.Lock();
    } catch (...) {
        --storage_.waiting_;
        throw;
    }
    --storage_.waiting_;
    ++storage_.busy_;
}

TokenStorage::BusyGuard::BusyGuard(TokenStorage& storage, const char*, std::try_to_lock_t)
    : storage_(storage), owns_(storage.TryLock())
{
    if (owns_) {
        ++storage_.busy_;
    }
}

TokenStorage::BusyGuard::~BusyGuard()
{
    if (!owns_) {
        return;
    }
    unsigned pending = 0;
    const unsigned connection = storage_.connections_.load();
    if (--storage_.busy_ == 0) {
        pending = storage_.pendingNotifications_;
        storage_.pendingNotifications_ = 0;
        storage_.GiveKeptTurn(storage_.waiting_.load() != 0);
        storage_.EndSetUp();
    }
    storage_.Unlock();
    // Delivered with the storage mutex released: the host takes slot locks.
    try {
        if (pending & kNotifyConnected) {
            ZR_TEST_POINT("TokenStorage::ConnectedNotice");
            storage_.host_.OnTokenConnected(connection);
        }
        if (pending & kNotifySlotEvent) {
            storage_.host_.OnSlotEvent();
        }
    } catch (...) {
    }
}

TokenStorage::TokenTransaction::TokenTransaction(TokenStorage& storage) : storage_(storage)
{
    if (++storage_.transactionDepth_ == 1) {
        try {
            storage_.BeginTransactionD();
        } catch (...) {
            --storage_.transactionDepth_;
            throw;
        }
    }
}

TokenStorage::TokenTransaction::~TokenTransaction()
{
    if (--storage_.transactionDepth_ == 0) {
        storage_.EndTransactionD();
    }
}

TokenStorage::GlobalBusyGuard::GlobalBusyGuard(TokenStorage& storage, const char* operation)
    : busy_(storage, operation), transaction_(storage), storage_(storage)
{
    storage.indexCache_.ClearReserve();
    if (storage_.globalDepth_++ == 0) {
        storage_.indexImages_.clear();
        storage_.movedAttributeFiles_.clear();
    }
}

TokenStorage::GlobalBusyGuard::~GlobalBusyGuard()
{
    if (--storage_.globalDepth_ == 0) {
        storage_.indexImages_.clear();
    }
}

TokenStorage::CommandCheck::CommandCheck(TokenStorage& storage, std::function<void()> check)
    : storage_(storage), previous_(std::move(storage.commandCheck_))
{
    storage_.commandCheck_ = std::move(check);
}

TokenStorage::CommandCheck::~CommandCheck()
{
    storage_.commandCheck_ = std::move(previous_);
}

void TokenStorage::RunCommandCheck()
{
    if (commandCheck_) {
        const std::function<void()> check = std::move(commandCheck_);
        commandCheck_ = nullptr;
        check();
    }
}

void TokenStorage::Lock()
{
    if (mutex_) {
        mutex_->Lock();
    }
}

bool TokenStorage::TryLock()
{
    return !mutex_ || mutex_->TryLock();
}

void TokenStorage::Unlock()
{
    if (mutex_) {
        mutex_->Unlock();
    }
}

void TokenStorage::QueueNotification(unsigned notification)
{
    pendingNotifications_ |= notification;
    if (busy_.load() == 0) {
        // Called outside any guard: nothing of ours is locked.
        const unsigned pending = pendingNotifications_;
        pendingNotifications_ = 0;
        if (pending & kNotifyConnected) {
            host_.OnTokenConnected(connections_.load());
        }
        if (pending & kNotifySlotEvent) {
            host_.OnSlotEvent();
        }
    }
}

// ---- construction ----

TokenStorage::TokenStorage(TokenStorageHost& host, std::string readerName)
    : host_(host), readerName_(std::move(readerName)), indexCache_(*this)
{
    Construct();
}

TokenStorage::TokenStorage(TokenStorageHost& host, SCARDHANDLE cardHandle)
    : host_(host), cardHandle_(cardHandle), handleMode_(true), indexCache_(*this)
{
    Construct();
}

void TokenStorage::Construct()
{
    vdk::MutexFactory& factory = vdk::MutexFactory::Instance();
    if (factory.GetGenerator() != nullptr) {
        mutex_ = vdk::MutexFactory::NewMutex("StorageMutex");
    }
    std::memset(serial_.Data(), ' ', serial_.Size());
    const tru::TResult rc = randomPool_.Alloc(32);
    if (rc != tru::SUCCESS) {
        throw tru::Exception(rc);
    }
}

TokenStorage::~TokenStorage()
{
    if (sessionOpen_ && device_) {
        try {
            CloseSessionD(true);
        } catch (...) {
        }
    }
    std::memset(session_, 0, sizeof(session_));
    sessionOpen_ = false;
    GiveKeptTurn(false);
    EndSetUp();
    try {
        DropSoPin();
        extRandomness_.Clear();
        device_.reset();  // disconnects with SCARD_LEAVE_CARD when the connection is ours
        mutex_.reset();
    } catch (...) {
    }
}

void TokenStorage::InitData()
{
    present_ = false;
    recognized_ = false;
    sessionOpen_ = false;
    std::memset(session_, 0, sizeof(session_));
    device_.reset(new ZrPlinqToken());
    randomFill_ = 0;
    randomPool_.WipeData();
    label_.clear();
    revision_ = 0;
    revisionTime_ = {};
    loginStateTime_ = {};
    infoTime_.store({});
    presenceTime_ = {};
    userLogged_ = false;
    versionWord_ = 0;
    extRandomness_.Clear();
}

// ---- device command loop and error conversion ----

bool TokenStorage::CheckDeviceError(uint32_t result, uint32_t tolerated)
{
    if (result == 0) {
        return true;
    }
    uint32_t effective = result;
    if (result == kInvalidSession) {
        ResetDevice();
    } else if (result == kCardReset && device_) {
        effective = device_->Reopen();
    }
    if (effective == tolerated && effective != 0) {
        return false;
    }
    InvalidateCaches();
    CK_RV rv = TokenStorageUtl::ConvertDeviceError(result);
    // A transmission cut off by the card leaving: the card, not the device, is the matter. A
    // reset card that could not be reconnected is only looked at.
    if (rv == CKR_DEVICE_ERROR && IsPcscCode(result) &&
        (watch_.CardGone() || (result != kCardReset && device_ && ConnectedCardLeft()))) {
        rv = CKR_DEVICE_REMOVED;
    }
    // Once a call is told "removed", no presence check of another thread answers "present"
    // from what it saw before (the reader state it looks at may lag behind): a card that left
    // stays gone until it is connected again, and after an answer that may be a cut-off one
    // (a card pulled mid-command, or a malformed answer) the token is asked again.
    if (rv == CKR_DEVICE_REMOVED) {
        if (result == kMalformedAnswer) {
            presenceInDoubt_ = true;
        } else {
            cardLeft_ = true;
        }
    }
    if (IsPcscCode(result) || result == kMalformedAnswer) {
        throw AnswerLost(rv);
    }
    throw zrck::Exception(rv);
}

bool TokenStorage::ConnectedCardLeft()
{
    // One command, sent at once: the PC/SC service notices a pull only at its next poll of the
    // reader, and a card put back before that looks to it as if it never left.
    uint32_t rc = 0;
    tru::BufferStatic<16> serial;
    if (sessionOpen_) {
        uint32_t state = 0;
        rc = Run([&] { return device_->GetSessionState(session_, &state); }, OnInvalidSession::Check);
    } else {
        std::memset(serial.Data(), ' ', serial.Size());
        size_t length = serial.Size();
        rc = GetAttrD(AttrSerialNumber, serial.Data(), length, true);
    }
    // No answer: the card is out. Our device session gone: it lost power, pulled and put back.
    // Another serial: another card.
    const bool left = (IsPcscCode(rc) && rc != kCardReset) || rc == kInvalidSession ||
                      (rc == 0 && !sessionOpen_ && !AllBytes(serial_.Data(), serial_.Size(), ' ') && serial != serial_);
    if (rc == kInvalidSession) {
        MarkSessionClosed();  // nothing left on the card to close
    }
    if (left) {
        watch_.MarkLeft();
    }
    return left;
}

void TokenStorage::InvalidateCaches()
{
    indexImages_.clear();
    revisionTime_ = {};
    loginStateTime_ = {};
    infoTime_.store({});
    presenceTime_ = {};
}

void TokenStorage::DropSoPin()
{
    soPinKept_ = false;
    soPin_.Clear();
}

void TokenStorage::KeepSoPin(const tru::Buffer& pin)
{
    soPin_ = pin;
    soPinKept_ = !soPin_.Empty();
}

// ---- connection ----

void TokenStorage::ConnectToken()
{
    if (ConnectsNoMore()) {
        return;
    }
    errorMark_ = 0;
    if (!handleMode_ && !watch_.ReaderOffersCard(readerName_)) {
        // An empty reader (or one the service cannot tell of) is not connected to: no context and
        // no connection attempt for a slot that waits for its card; nor is a card that could not
        // be used (mute, refused, not set up) again before the next poll or a card event.
        watch_.Disarm();
        present_ = false;
        return;
    }
    if (handleMode_) {
        SetUpOfferedCard();
        return;
    }
    // However the set-up ends (an exception too, as a silent card's first command throws), the
    // process's looks are told: a card that could not be set up is tried again only once a poll of
    // the service, or after a card event in its reader, and its slot shows no token meanwhile. A
    // token let go says nothing of the card.
    try {
        SetUpOfferedCard();
    } catch (...) {
        if (!retired_ && !keptToCard_) {
            watch_.SetUpEnded(false);
        }
        throw;
    }
    if (!retired_ && !keptToCard_) {
        watch_.SetUpEnded(present_);
    }
}

void TokenStorage::SetUpOfferedCard()
{
    if (!device_) {
        device_.reset(new ZrPlinqToken());
    }
    const unsigned era = nix::AskingContext::OfProcess().Era();
    const uint32_t rc = handleMode_ ? device_->OpenByHandle(cardHandle_)
                                    : device_->OpenReader(readerName_, SCARD_SHARE_SHARED);
    if (rc != 0) {
        if (handleMode_) {
            watch_.Disarm();
        } else {
            watch_.ConnectionFailed(rc);
        }
        present_ = false;
        return;
    }
    MarkSetUp();
    if (!handleMode_) {
        watch_.Arm(readerName_, era);
    } else {
        // The application's handle names its reader only in the card's status.
        tru::BufferDynamic reader;
        tru::BufferDynamic atr;
        uint32_t state = 0;
        if (device_->ReadCardStatus(reader, &state, atr) == 0) {
            watch_.Arm(std::string(reinterpret_cast<const char*>(reader.Data()),
                                   strnlen(reinterpret_cast<const char*>(reader.Data()), reader.Size())),
                       era);
        } else {
            watch_.Disarm();
        }
    }
    Recognition recognition = Recognition::kNoAtr;
    try {
        recognition = TryToRecognizeToken();
    } catch (const zrck::Exception&) {
        // The card went while it was being looked at.
        present_ = false;
        return;
    }
    if (recognition == Recognition::kNoAtr) {
        // An ATR that could not be read says the card is leaving, not that it is foreign.
        present_ = false;
        return;
    }
    if (recognition == Recognition::kForeign) {
        // Only a card still in the reader is called foreign, never one leaving it.
        present_ = !watch_.CardGone();
        return;
    }

    ZR_TEST_POINT("TokenStorage::ConnectRecognized");
    // The token may be let go while it connects (Token::Retire takes no storage lock): asked
    // again before each step that sends the card a command or calls it present.
    if (ConnectsNoMore()) {
        return;
    }
    // One read of the information block gives the serial, the label and the version too.
    ReadTokenInfoD();
    tru::BufferStatic<16> serial;
    std::memcpy(serial.Data(), tokenInfo_.serialNumber, 16);

    if (sessionOpen_ && serial != serial_) {
        // The session belonged to the card that was in the reader before.
        SaveLostSession(serial_, session_);
        MarkSessionClosed();
    }
    serial_ = serial;
    ZR_TEST_POINT("TokenStorage::ConnectInfoRead");
    if (ConnectsNoMore()) {
        return;
    }
    CheckForLostSessions(serial_);
    // A card connected again was out of the reader: no login survived on it.
    userLogged_ = false;
    DropSoPin();
    InvalidateCaches();
    label_.assign(reinterpret_cast<const char*>(tokenInfo_.label), sizeof(tokenInfo_.label));
    versionWord_ = static_cast<uint32_t>(tokenInfo_.versionMajor) << 24 |
                   static_cast<uint32_t>(tokenInfo_.versionMinor) << 16;
    infoTime_.store(CacheClock::Now());
    presenceTime_ = infoTime_.load();  // its serial was just read
    ZR_TEST_POINT("TokenStorage::ConnectDone");
    if (ConnectsNoMore()) {
        return;
    }
    present_ = true;
    cardLeft_ = false;
    presenceInDoubt_ = false;
    // Only on a card set up as present, so that a pull during the step stays noticed.
    PayOwedRevisionStep();
    ++connections_;
    setUpDone_ = true;
    QueueNotification(kNotifyConnected);
}

bool TokenStorage::ConnectsNoMore()
{
    if (!retired_ && !keptToCard_) {
        return false;
    }
    // The card of the token set up here is gone, or the token was let go: calls under way
    // answer the removal.
    present_ = false;
    cardLeft_ = true;
    return true;
}

void TokenStorage::ConnectTokenM()
{
    BusyGuard guard(*this, "ConnectTokenM");
    ConnectToken();
}

TokenStorage::Recognition TokenStorage::TryToRecognizeToken()
{
    // Published only once decided: other threads read these flags without the storage lock.
    tru::BufferDynamic atr;
    if (!GetCardATR(atr)) {
        // No ATR: the card left the reader while it was being connected.
        recognized_ = false;
        present_ = false;
        return Recognition::kNoAtr;
    }
    bool recognized = false;
    uint32_t modelFlag = 0;
    const AtrAcceptor* table = nullptr;
    switch (host_.GetBrand()) {
    case 0:
        table = ZorvaneKeyAcceptors;
        break;
    case 1:
        table = UlmarKeyAcceptors;
        break;
    default:
        throw zrck::Exception(CKR_GENERAL_ERROR);
    }
    for (const AtrAcceptor* a = table; a->length != 0; ++a) {
        if (zrck::Slot::IsATRAcceptable(atr, a->pattern, a->mask, a->length)) {
            recognized = true;
            modelFlag = a->modelFlag;
            break;
        }
    }
    modelFlag_ = modelFlag;
    recognized_ = recognized;
    return recognized ? Recognition::kGenuine : Recognition::kForeign;
}

bool TokenStorage::GetCardATR(tru::BufferDynamic& atr)
{
    if (GetSlotAttr(kAttrAtrString, atr) && !atr.Empty()) {
        return true;
    }
    // The reader cannot give the ATR attribute: take the card status's. After a power-up the
    // card did not answer (it is leaving), the service reports its whole ATR buffer, old bytes
    // and all: that is no ATR, where a shorter one that does not fit its structure is a foreign
    // card's.
    tru::BufferDynamic reader;
    uint32_t state = 0;
    ReadCardStatusD(reader, state, atr);
    return !atr.Empty() && (atr.Size() != kMaxAtrLength || AtrLengthFits(atr));
}

void TokenStorage::ReadCardStatusD(tru::BufferDynamic& readerName, uint32_t& state, tru::BufferDynamic& atr)
{
    CheckDeviceError(
        Run([&] { return device_->ReadCardStatus(readerName, &state, atr); }, OnInvalidSession::Check));
}

void TokenStorage::CloseDeviceD()
{
    if (device_) {
        device_->Close();
    }
}

bool TokenStorage::GetSlotAttr(uint32_t attributeId, tru::BufferDynamic& value, bool* held)
{
    // The card connection is replaced under this guard when a shown token connects.
    BusyGuard guard(*this, "GetSlotAttr");
    return ReadSlotAttrLocked(attributeId, value, held);
}

bool TokenStorage::GetSlotAttrUnlessBusy(uint32_t attributeId, tru::BufferDynamic& value, bool& busy)
{
    BusyGuard guard(*this, "GetSlotAttrUnlessBusy", std::try_to_lock);
    busy = !guard.Owns();
    if (busy) {
        return false;
    }
    const bool given = ReadSlotAttrLocked(attributeId, value, &busy);
    return given && !busy;
}

bool TokenStorage::ReadSlotAttrLocked(uint32_t attributeId, tru::BufferDynamic& value, bool* held)
{
    tru::TResult alloc = value.Alloc(256);
    if (alloc != tru::SUCCESS) {
        throw tru::Exception(alloc);
    }
    size_t length = value.Size();
    const uint32_t rc = device_->GetSlotAttr(attributeId, value.Data(), &length);
    if (rc == SCARD_E_SHARING_VIOLATION && held != nullptr) {
        *held = true;
    }
    for (uint32_t na : kSlotAttrNotAvailable) {
        if (rc == na) {
            value.Alloc(0);
            return false;
        }
    }
    CheckDeviceError(rc);
    alloc = value.Realloc(static_cast<uint32_t>(std::min<size_t>(length, value.Size())));
    if (alloc != tru::SUCCESS) {
        throw tru::Exception(alloc);
    }
    return true;
}

// ---- presence ----

bool TokenStorage::IsTokenPresentM()
{
    // Busy in another thread says nothing about the reader: answer what was last seen.
    if (IsBusy() && MayAnswerWhileBusy()) {
        return present_ && !IsCardGone();
    }
    BusyGuard guard(*this, "IsTokenPresentM");
    if (present_ && IsCardGone()) {
        // The next check connects to whatever the reader holds then.
        present_ = false;
        InvalidateCaches();
        return false;
    }
    if (present_ && !recognized_) {
        return true;
    }
    if (IsFresh(presenceTime_) && !presenceInDoubt_) {
        return present_;
    }
    if (!present_) {
        try {
            ConnectToken();
        } catch (const zrck::Exception&) {
            present_ = false;
        }
        // A card that left while it was connected (a pull during the owed revision step) is
        // answered gone at once: nothing sets it up.
        return present_ && !IsCardGone();
    }
    try {
        // After an answer that may have been cut off by a pull, a card put back before the PC/SC
        // service saw it go answers its serial as before but has lost our device session and
        // the login with its power: that is a removal too.
        if (presenceInDoubt_ && sessionOpen_ && ConnectedCardLeft()) {
            present_ = false;
            cardLeft_ = true;
            InvalidateCaches();
            return false;
        }
        ZR_TEST_POINT("TokenStorage::SerialCheck");
        const tru::BufferStatic<16> before = serial_;
        tru::BufferStatic<16> serial;
        GetTokenSerialNumInt(serial);
        presenceTime_ = CacheClock::Now();
        if (serial == before) {
            presenceInDoubt_ = false;
            return true;
        }
        // Another token in the reader: take it over, but report this one gone.
        ConnectToken();
        if (!present_) {
            return false;
        }
        GetTokenSerialNumInt(serial);
        presenceTime_ = CacheClock::Now();
        if (serial != before) {
            present_ = false;
        }
    } catch (const zrck::Exception&) {
        present_ = false;
    }
    return present_;
}

CK_RV TokenStorage::VerifyTokenPresence()
{
    if (IsBusy()) {
        return CKR_OK;
    }
    BusyGuard guard(*this, "VerifyTokenPresence");
    return VerifyTokenPresenceLocked();
}

bool TokenStorage::VerifyTokenPresenceUnlessBusy()
{
    BusyGuard guard(*this, "VerifyTokenPresenceUnlessBusy", std::try_to_lock);
    if (!guard.Owns()) {
        return false;
    }
    VerifyTokenPresenceLocked();
    return true;
}

CK_RV TokenStorage::VerifyTokenPresenceLocked()
{
    if (present_ && IsCardGone()) {
        present_ = false;
        InvalidateCaches();
        QueueNotification(kNotifySlotEvent);
        return CKR_DEVICE_REMOVED;
    }
    if (!present_) {
        try {
            ConnectToken();
        } catch (const zrck::Exception&) {
            present_ = false;
        }
        return CKR_OK;
    }
    if (!recognized_) {
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    tru::BufferStatic<16> serial;
    if (ReadSerialQuiet(serial)) {
        if (serial == serial_) {
            return CKR_OK;
        }
        try {
            ConnectToken();
        } catch (const zrck::Exception&) {
            present_ = false;
        }
    } else {
        present_ = false;
    }
    QueueNotification(kNotifySlotEvent);
    return CKR_DEVICE_REMOVED;
}

void TokenStorage::ResetDevice()
{
    vdk::MutexIntf::GuardIfAvailable lock(mutex_.get(), "ResetDevice");
    DropSoPin();
    if (sessionOpen_) {
        SaveLostSession(serial_, session_);
    }
    MarkSessionClosed();
    label_.clear();
    revisionTime_ = {};
    loginStateTime_ = {};
    infoTime_.store({});
    presenceTime_ = {};
}

void TokenStorage::ResetDeviceCache()
{
    InvalidateCaches();
}

// ---- device session ----

void TokenStorage::OpenDevSessionInt()
{
    if (sessionOpen_) {
        return;
    }
    if (!recognized_) {
        throw zrck::Exception(CKR_TOKEN_NOT_RECOGNIZED);
    }
    OpenDevSessionMicroIntD();
    // The kept SO PIN stays: the officer's login is the host's, not the device session's.
    // The revision is read by whatever needs it (a search reads it every time), not here.
}

void TokenStorage::OpenDevSessionMicroIntD()
{
    // Not on a connection whose card left: a session opened now would be one without the login
    // the calls under way rely on, on whatever card is in the reader.
    if (cardLeft_) {
        throw zrck::Exception(CKR_DEVICE_REMOVED);
    }
    uint8_t fresh[kDeviceSessionSize] = {};
    CheckDeviceError(Run([&] { return device_->OpenSession(fresh); }, OnInvalidSession::Check));
    std::memcpy(session_, fresh, sizeof(session_));
    sessionOpen_ = true;
    // A fresh device session carries no login.
    userLogged_ = false;
    loginStateTime_ = CacheClock::Now();
}

void TokenStorage::CloseSessionD(bool quiet)
{
    const uint32_t rc = Run([&] { return device_->CloseSession(session_); }, OnInvalidSession::Success);
    if (rc == 0) {
        return;
    }
    if (quiet) {
        SaveLostSession(serial_, session_);
        return;
    }
    CheckDeviceError(rc);
}

void TokenStorage::ClearDevSessionInt()
{
    if (sessionOpen_) {
        CloseSessionD(true);
        MarkSessionClosed();
    }
}

void TokenStorage::ClearDevSessionM()
{
    BusyGuard guard(*this, "ClearDevSessionM");
    ClearDevSessionInt();
}

void TokenStorage::CloseDevSessionInt()
{
    if (sessionOpen_) {
        CloseSessionD(true);
    }
    MarkSessionClosed();
    DropSoPin();
}

void TokenStorage::LoseLoggedSession()
{
    // The card first: a login check that finds the login gone then finds the card gone too.
    cardLeft_ = true;
    MarkSessionClosed();
    userLogged_ = false;
    DropSoPin();
    ZR_TEST_POINT("TokenStorage::LoseLoggedSession");
    InvalidateCaches();
    watch_.MarkLeft();
    throw zrck::Exception(CKR_DEVICE_REMOVED);
}

void TokenStorage::MarkSessionClosed()
{
    std::memset(session_, 0, sizeof(session_));
    sessionOpen_ = false;
}

// ---- lost sessions ----

void TokenStorage::SaveLostSession(const tru::Buffer& serial, const uint8_t* session)
{
    if (serial.Size() != 16 || AllBytes(session, kDeviceSessionSize, 0) || AllBytes(serial.Data(), 16, ' ')) {
        return;
    }
    LostSession lost;
    std::memcpy(lost.serial, serial.Data(), 16);
    std::memcpy(lost.session, session, kDeviceSessionSize);
    LostSessionList* list = LostSessions();
    if (list == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(list->mutex);
    list->sessions.push_back(lost);
}

void TokenStorage::CheckForLostSessions(const tru::Buffer& serial)
{
    if (serial.Size() != 16) {
        return;
    }
    LostSessionList* list = LostSessions();
    if (list == nullptr) {
        return;
    }
    std::vector<LostSession> mine;
    {
        std::lock_guard<std::mutex> lock(list->mutex);
        auto& all = list->sessions;
        for (auto it = all.begin(); it != all.end();) {
            if (std::memcmp(it->serial, serial.Data(), 16) == 0) {
                mine.push_back(*it);
                it = all.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const LostSession& lost : mine) {
        CloseLostSession(lost.session);
    }
}

size_t TokenStorage::LostSessionCount()
{
    LostSessionList* list = LostSessions();
    if (list == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(list->mutex);
    return list->sessions.size();
}

void TokenStorage::OweRevisionStep(const tru::Buffer& serial)
{
    LostSessionList* list = LostSessions();
    if (list == nullptr || serial.Size() != 16 || AllBytes(serial.Data(), 16, ' ')) {
        return;
    }
    std::lock_guard<std::mutex> lock(list->mutex);
    const auto found = FindOwed(*list, serial.Data());
    if (found != list->owedRevisions.end()) {
        if (found->paying) {
            found->again = true;
        }
        return;
    }
    OwedRevision owed{{}, false, false};
    std::memcpy(owed.serial.data(), serial.Data(), owed.serial.size());
    list->owedRevisions.push_back(owed);
}

void TokenStorage::PayOwedRevisionStep()
{
    LostSessionList* list = LostSessions();
    if (list == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(list->mutex);
        const auto found = FindOwed(*list, serial_.Data());
        if (found == list->owedRevisions.end() || found->paying) {
            return;
        }
        found->paying = true;
    }
    // Other processes learn of the change the card took from the revision: read and written in
    // one transaction, so that no step of another process's comes in between. A step that fails,
    // for whatever reason, stays owed; the connection goes on (a card that left meanwhile is
    // marked gone by the failing command).
    bool paid = false;
    try {
        TokenTransaction transaction(*this);
        IncTokenDataRevision();
        ClearDevSessionInt();
        paid = true;
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(list->mutex);
    const auto found = FindOwed(*list, serial_.Data());
    if (found == list->owedRevisions.end()) {
        return;
    }
    if (paid && !found->again) {
        list->owedRevisions.erase(found);
        return;
    }
    found->paying = false;
    found->again = false;
}

void TokenStorage::CloseLostSession(const uint8_t* session)
{
    Run([&] { return device_->CloseSession(session); }, OnInvalidSession::Success);
}

// ---- transactions and response delay ----

void TokenStorage::BeginTransactionD()
{
    CheckDeviceError(Run([&] { return device_->BeginTransaction(); }, OnInvalidSession::Check));
}

void TokenStorage::KeepTurnForWaitingCalls()
{
    if (keptTurn_ || waiting_.load() == 0) {
        return;
    }
    std::shared_ptr<nix::CardTurns> turns = device_ ? device_->Turns() : nullptr;
    if (turns && turns->KeepsTurn()) {
        turns->Take();  // held by the transaction: counted, never waited for
        keptTurn_ = std::move(turns);
    }
}

void TokenStorage::GiveKeptTurn(bool stillWanted)
{
    if (keptTurn_ && (!stillWanted || !keptTurn_->KeepsTurn())) {
        keptTurn_->Give();
        keptTurn_.reset();
    }
}

void TokenStorage::MarkSetUp()
{
    if (settingUp_) {
        return;
    }
    settingUp_ = device_->Turns();
    if (settingUp_) {
        settingUp_->BeginSetUp();
    }
}

void TokenStorage::EndSetUp()
{
    if (settingUp_) {
        settingUp_->EndSetUp(setUpDone_);
        settingUp_.reset();
    }
    setUpDone_ = false;
}

void TokenStorage::EndTransactionD()
{
    if (device_) {
        KeepTurnForWaitingCalls();
        Run([&] { return device_->EndTransaction(); }, OnInvalidSession::Success);
    }
}

void TokenStorage::SetupResponseDelay(uint16_t delay)
{
    uint32_t rc = 0;
    for (unsigned attempt = 0; attempt < kMaxResponseDelayAttempts; ++attempt) {
        rc = Run([&] { return device_->SetResponseDelay(delay); }, OnInvalidSession::Check);
        if (rc == 0) {
            return;
        }
    }
    CheckDeviceError(rc);
}

}  // namespace qel
