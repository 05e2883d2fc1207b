// Login, PIN and SO commands, random data, token information, capability tests and the token
// data revision.
#include <cstring>

#include "ckbase/exception.h"
#include "driver/token_storage_internal.h"
#include "support/entropy.h"
#include "support/math.h"
#include "support/test_point.h"

namespace qel {

using namespace detail;

namespace {

// Hands a buffer's bytes to the device calls, which take a raw pointer with the length passed
// beside it from Size().
const uint8_t* Bytes(const tru::Buffer& b)
{
    return b.Data();
}

// Random fields longer than this are not what any token asks for.
constexpr uint32_t kMaxRandomField = 4096;

}  // namespace

// ---- login and PINs ----

void TokenStorage::CheckPinResult(uint32_t result)
{
    // Only the two PIN results are handled here. Caches are dropped before the throw so the next
    // read asks the card again. Any other code returns to the caller, which then passes it to
    // CheckDeviceError.
    if (result == devrc::kPinIncorrect || result == devrc::kPinLocked) {
        InvalidateCaches();
        throw zrck::Exception(result == devrc::kPinIncorrect ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED);
    }
}

// A command sent with the kept SO PIN: a PIN the card refuses was changed elsewhere (another
// process), and the officer's login ends here too instead of spending a try with each call.
void TokenStorage::CheckKeptSoPinResult(uint32_t result)
{
    // The kept PIN is dropped before CheckPinResult throws, so no later call sends it again.
    // CheckDeviceError is reached only when the result is not a PIN error.
    if (result == devrc::kPinIncorrect || result == devrc::kPinLocked) {
        DropSoPin();
        CheckPinResult(result);
    }
    CheckDeviceError(result);
}

// Logging in as the user first ends any kept officer login, even when the user's PIN then turns
// out wrong.
void TokenStorage::LoginUserM(const tru::Buffer& pin)
{
    BusyGuard guard(*this, "LoginUserM");
    CheckForLostSessions(serial_);
    DropSoPin();
    LoginUserD(pin);
}

// With the NewSession rule, a session the card no longer knows is reopened and the login repeated,
// at most kMaxSessionRenewals times. The login flag and its time stamp are set only after both
// checks pass, so a refused PIN leaves the earlier state as it was.
void TokenStorage::LoginUserD(const tru::Buffer& pin)
{
    OpenDevSessionInt();
    const uint32_t rc =
        Run([&] { return device_->Login(session_, Bytes(pin), pin.Size()); }, OnInvalidSession::NewSession);
    CheckPinResult(rc);
    CheckDeviceError(rc);
    userLogged_ = true;
    loginStateTime_ = CacheClock::Now();
}

// The SO PIN is checked by the card without a session handle. The PIN is kept only after the card
// accepted it, and the user's login flag is cleared because the two logins exclude each other
// here.
void TokenStorage::LoginSoM(const tru::Buffer& pin)
{
    BusyGuard guard(*this, "LoginSoM");
    OpenDevSessionInt();
    const uint32_t rc = Run([&] { return device_->CheckSOPIN(Bytes(pin), pin.Size()); }, OnInvalidSession::NewSession);
    CheckPinResult(rc);
    CheckDeviceError(rc);
    userLogged_ = false;
    loginStateTime_ = CacheClock::Now();
    KeepSoPin(pin);
}

// Asks the card whether the PIN is right without changing the login flags or the kept SO PIN.
void TokenStorage::VerifyUserPassword(const tru::Buffer& pin)
{
    BusyGuard guard(*this, "VerifyUserPassword");
    const uint32_t rc =
        Run([&] { return device_->CheckUserPIN(Bytes(pin), pin.Size()); }, OnInvalidSession::NewSession);
    CheckPinResult(rc);
    CheckDeviceError(rc);
}

// The user logout runs first; the kept SO PIN goes even when that logout throws only if it returns
// normally.
void TokenStorage::LogoutUserM()
{
    BusyGuard guard(*this, "LogoutM");
    CheckForLostSessions(serial_);
    LogoutUserD();
    DropSoPin();
}

// The flag and stamp are set before the device call, so the storage counts as logged out even if
// the call fails. The Success rule makes a session the card has already lost count as a finished
// logout.
void TokenStorage::LogoutUserD()
{
    userLogged_ = false;
    loginStateTime_ = CacheClock::Now();
    if (!sessionOpen_) {
        return;  // nobody is logged in on a session that does not exist
    }
    CheckDeviceError(Run([&] { return device_->Logout(session_); }, OnInvalidSession::Success));
}

// Re-reads the login state from the card. A missing local session, or one the card calls invalid,
// counts as logged out rather than as an error.
void TokenStorage::ReadDeviceLoggedM()
{
    BusyGuard guard(*this, "ReadDeviceLoggedM");
    if (!sessionOpen_) {
        userLogged_ = false;
        return;
    }
    uint32_t state = 0;
    const uint32_t rc = Run([&] { return device_->GetSessionState(session_, &state); }, OnInvalidSession::Check);
    if (rc == kInvalidSession) {
        userLogged_ = false;
        loginStateTime_ = CacheClock::Now();
        return;
    }
    CheckDeviceError(rc);
    // Only the user-logged-in bit of the session state is looked at.
    userLogged_ = (state & kSessionStateUserLoggedIn) != 0;
    loginStateTime_ = CacheClock::Now();
}

// Needs an officer login kept by LoginSoM; the kept SO PIN is sent with the new user PIN, and the
// device session is closed first.
void TokenStorage::InitPIN(const tru::Buffer& userPin)
{
    if (!IsSoPinKept()) {
        throw zrck::Exception(CKR_USER_NOT_LOGGED_IN);
    }
    CheckForLostSessions(serial_);
    ClearDevSessionInt();
    CheckKeptSoPinResult(Run(
        [&] { return device_->InitUserPIN(soPin_.Data(), soPin_.Size(), Bytes(userPin), userPin.Size()); },
        OnInvalidSession::Check));
    // Resets the token information's time stamp, because the card's PIN state has just changed.
    infoTime_.store({});
    // The card took the PIN: the call is done. The revision step that tells other processes is
    // owed to the card when cut short, and made when the card is next connected.
    try {
        // Logs in with the new PIN, bumps the revision, logs out and closes the session, in that
        // order.
        LoginUserD(userPin);
        IncTokenDataRevision();
        LogoutUserD();
        ClearDevSessionInt();
    } catch (const zrck::Exception&) {
        // Records the owed revision step under this token's serial, to be made when the card is
        // next connected.
        OweRevisionStep(serial_);
        // A user's login left on a card still here ends with the device session it was made on,
        // as the uncut step ends it.
        if (sessionOpen_ && !cardLeft_) {
            // Errors from the close are swallowed so the original failure is not replaced and the
            // flags below are still reset.
            zrck::Quietly([this] { ClearDevSessionInt(); });
        }
        userLogged_ = false;
        infoTime_.store({});
    }
}

// Erases the token: the kept SO PIN and the session go first. The card's random field length comes
// from its attribute and is capped at kMaxRandomField before it sizes a buffer; a length of 0
// skips the host's random callback.
void TokenStorage::InitializeSO(const tru::Buffer& soPin, const tru::Buffer& label)
{
    DropSoPin();
    ClearDevSessionInt();
    CheckForLostSessions(serial_);
    const uint32_t n = ReadAttributeWord(AttrRandomLength);
    if (n > kMaxRandomField) {
        throw zrck::Exception(CKR_DEVICE_ERROR);
    }
    vdk::SafeBuffer random(n);
    if (n != 0) {
        host_.GetExternalRandom(random);
    }
    CheckDeviceError(Run(
        [&] {
            return device_->InitSOPIN(Bytes(soPin), soPin.Size(), random.Data(), random.Size(), Bytes(label),
                                      label.Size());
        },
        OnInvalidSession::Check));
    // Nobody is logged in on the erased card: the officer logs in to act as one.
    revision_ = 0;  // a new token has no file 0
    revisionTime_ = CacheClock::Now();
    infoTime_.store({});
}

// A user PIN change needs host random data sized by the card's attribute, the same way as
// InitializeSO. An officer change needs a kept SO login and then keeps the new PIN, so later
// officer commands send it.
void TokenStorage::ChangePIN(bool officer, const tru::Buffer& oldPin, const tru::Buffer& newPin)
{
    if (!officer) {
        const uint32_t n = ReadAttributeWord(AttrRandomLength);
        if (n > kMaxRandomField) {
            throw zrck::Exception(CKR_DEVICE_ERROR);
        }
        vdk::SafeBuffer random(n);
        if (n != 0) {
            host_.GetExternalRandom(random);
        }
        CheckDeviceError(Run(
            [&] {
                return device_->ChangeUserPIN(Bytes(oldPin), oldPin.Size(), Bytes(newPin), newPin.Size(),
                                              random.Data(), random.Size());
            },
            OnInvalidSession::Check));
        return;
    }
    if (!IsSoPinKept()) {
        throw zrck::Exception(CKR_USER_NOT_LOGGED_IN);
    }
    CheckDeviceError(Run(
        [&] { return device_->ChangeSOPIN(Bytes(oldPin), oldPin.Size(), Bytes(newPin), newPin.Size()); },
        OnInvalidSession::Check));
    KeepSoPin(newPin);
}

// Sends the kept SO PIN with the new count. A refused PIN ends the officer's kept login through
// CheckKeptSoPinResult.
void TokenStorage::SetUserAuthMaxCountM(uint32_t count)
{
    BusyGuard guard(*this, "SetUserAuthMaxCountM");
    if (!IsSoPinKept()) {
        throw zrck::Exception(CKR_USER_NOT_LOGGED_IN);
    }
    CheckKeptSoPinResult(
        Run([&] { return device_->SetMaxAuthCtr(soPin_.Data(), soPin_.Size(), count); }, OnInvalidSession::Check));
}

uint32_t TokenStorage::GetUserAuthMaxCountM()
{
    BusyGuard guard(*this, "GetUserAuthMaxCountM");
    return ReadAttributeWord(AttrMaxUserPinTries);
}

// ---- random data ----

void TokenStorage::RequireUserLoggedForRandom()
{
    if (!userLogged_) {
        throw zrck::Exception(CKR_USER_NOT_LOGGED_IN);
    }
    if (IsFresh(loginStateTime_)) {
        return;
    }
    ReadDeviceLoggedM();
    if (!userLogged_) {
        throw zrck::Exception(CKR_USER_NOT_LOGGED_IN);
    }
}

// Bytes left over from earlier card blocks are served first. For example, with 10 bytes pooled and
// 50 wanted: the 10 are used, then a block gives 32 (done = 42), then a block gives 8, and its
// other 24 bytes become the new pool.
void TokenStorage::GenerateUserRandomM(tru::Buffer& out)
{
    BusyGuard guard(*this, "GenerateUserRandomM");
    OpenDevSessionInt();
    if (!present_) {
        throw zrck::Exception(CKR_DEVICE_REMOVED);
    }
    const uint32_t wanted = out.Size();
    uint8_t* pool = randomPool_.Data();
    const uint32_t fromPool = std::min(randomFill_, wanted);
    if (fromPool != 0) {
        std::memcpy(out.Data(), pool, fromPool);
        // Moves the unused pool bytes to the front and wipes the tail they left, so the pool
        // always holds randomFill_ bytes at its start.
        std::memmove(pool, pool + fromPool, randomFill_ - fromPool);
        randomFill_ -= fromPool;
        tru::Buffer::Wipe(randomPool_.Size() - randomFill_, pool + randomFill_);
    }
    uint32_t done = fromPool;
    while (done < wanted) {
        // The login check runs once for each card block. Bytes already in the pool are handed out
        // without it.
        RequireUserLoggedForRandom();
        uint8_t blockBytes[32];
        vdk::SafeStaticBuffer block(blockBytes, sizeof(blockBytes));
        const uint32_t rc =
            Run([&] { return device_->GetRandom(session_, blockBytes, sizeof(blockBytes), nullptr, 0); },
                OnInvalidSession::Check);
        // A lost session ends the user's login, so the caller gets not-logged-in rather than a
        // device error.
        if (rc == kInvalidSession) {
            MarkSessionClosed();
            throw zrck::Exception(CKR_USER_NOT_LOGGED_IN);
        }
        CheckDeviceError(rc);
        const uint32_t n = std::min<uint32_t>(sizeof(blockBytes), wanted - done);
        std::memcpy(out.Data() + done, blockBytes, n);
        // Only the last block can be cut short, so the pool is empty whenever this refill runs.
        if (n < sizeof(blockBytes)) {
            randomFill_ = sizeof(blockBytes) - n;
            std::memcpy(pool, blockBytes + n, randomFill_);
        }
        done += n;
    }
}

// The seed goes to the card with a random request. At most 64 bytes of it are sent, and the 32
// bytes the card returns are not used.
void TokenStorage::SeedUserRandomM(const tru::Buffer& seed)
{
    BusyGuard guard(*this, "SeedUserRandomM");
    OpenDevSessionInt();
    if (!present_) {
        throw zrck::Exception(CKR_DEVICE_REMOVED);
    }
    RequireUserLoggedForRandom();
    uint8_t discardBytes[32];
    vdk::SafeStaticBuffer discard(discardBytes, sizeof(discardBytes));
    const size_t seedLength = std::min<size_t>(seed.Size(), 64);
    const uint32_t rc = Run(
        [&] { return device_->GetRandom(session_, discardBytes, sizeof(discardBytes), seed.Data(), seedLength); },
        OnInvalidSession::Check);
    if (rc == kInvalidSession) {
        MarkSessionClosed();
        throw zrck::Exception(CKR_USER_NOT_LOGGED_IN);
    }
    CheckDeviceError(rc);
}

// Fills a 64-byte buffer from the host's random source; an allocation failure is thrown as a
// tru::Exception.
void TokenStorage::PrepareExtRandomness()
{
    const tru::TResult rc = extRandomness_.Alloc(64);
    if (rc != tru::SUCCESS) {
        throw tru::Exception(rc);
    }
    host_.GetExternalRandom(extRandomness_);
}

// ---- token information and capabilities ----

uint32_t TokenStorage::GetAttrD(uint8_t attributeId, uint8_t* out, size_t& length, bool quiet)
{
    const uint32_t rc = Run([&] { return device_->GetAttr(attributeId, out, &length); }, OnInvalidSession::Check);
    if (quiet) {
        return rc;
    }
    CheckDeviceError(rc);
    return 0;
}

// The word starts zeroed and is read little-endian. A card that reports an error throws before the
// value is used.
uint32_t TokenStorage::ReadAttributeWord(uint8_t attributeId)
{
    uint8_t word[4] = {};
    size_t length = sizeof(word);
    GetAttrD(attributeId, word, length, false);
    return vdk::Math::GetUInt(vdk::Math::LITTLE_ENDIAN_ORDER, word);
}

// The serial buffer is padded with spaces first, so the part the card does not fill stays blank.
// True means the read succeeded.
bool TokenStorage::ReadSerialQuiet(tru::Buffer& serial)
{
    std::memset(serial.Data(), ' ', serial.Size());
    size_t length = serial.Size();
    return GetAttrD(AttrSerialNumber, serial.Data(), length, true) == 0;
}

void TokenStorage::GetTokenSerialNumInt(tru::Buffer& serial)
{
    std::memset(serial.Data(), ' ', serial.Size());
    size_t length = serial.Size();
    GetAttrD(AttrSerialNumber, serial.Data(), length, false);
}

// The card is asked outside the lock; only the copy into tokenInfo_ is made under infoMutex_, so
// GetTokenInfo never waits on the device.
void TokenStorage::ReadTokenInfoD()
{
    _TokenInfo_Struct info;
    CheckDeviceError(Run([&] { return device_->GetTokenInfo(&info); }, OnInvalidSession::Check));
    std::lock_guard<std::mutex> lock(infoMutex_);
    tokenInfo_ = info;
}

_TokenInfo_Struct TokenStorage::GetTokenInfo() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return tokenInfo_;
}

void TokenStorage::ReadTokenInternalInfoM()
{
    BusyGuard guard(*this, "ReadTokenInternalInfoM");
    if (!recognized_) {
        throw zrck::Exception(CKR_TOKEN_NOT_RECOGNIZED);
    }
    ReadTokenInfoD();
    label_.assign(reinterpret_cast<const char*>(tokenInfo_.label), sizeof(tokenInfo_.label));
    infoTime_.store(CacheClock::Now());
}

// The label is read from the card only while none is cached. It keeps the full fixed width of the
// info field, padding included.
std::string TokenStorage::GetTokenLabelM()
{
    BusyGuard guard(*this, "GetTokenLabelM");
    if (label_.empty()) {
        ReadTokenInfoD();
        label_.assign(reinterpret_cast<const char*>(tokenInfo_.label), sizeof(tokenInfo_.label));
        infoTime_.store(CacheClock::Now());
    }
    return label_;
}

// 0 means not yet known. The value is checked again under the busy guard so two threads read it
// once. A card that reports 0 is asked again on each call.
uint32_t TokenStorage::VersionWord()
{
    // Known from the connection's token information: a mechanism query never waits for another
    // thread's commands for it.
    const uint32_t known = versionWord_.load();
    if (known != 0) return known;
    BusyGuard guard(*this, "VersionWord");
    if (versionWord_.load() == 0) versionWord_.store(ReadAttributeWord(AttrVersion));
    return versionWord_.load();
}

// The version word keeps major in its top byte and minor in the next, so 4.15 becomes 0x040F, and
// 5.0 (0x0500) also passes.
bool TokenStorage::IsRSA512Supported()
{
    if (modelFlag_ != 0) {
        return false;
    }
    // (major, minor) from 4.15 on: 5.0 supports it too.
    const uint32_t majorMinor = VersionWord() >> 16;
    return majorMinor >= (4u << 8 | 15u);
}

bool TokenStorage::IsEcDsaSupportedM()
{
    if (modelFlag_ != 0) {
        return false;
    }
    return (VersionWord() >> 24) >= 5;
}

bool TokenStorage::IsDSTU_431Supported()
{
    if (modelFlag_ != 0) {
        return false;
    }
    // (major, minor) from 4.14 on: 5.0 supports it too.
    const uint32_t majorMinor = VersionWord() >> 16;
    return majorMinor >= (4u << 8 | 14u);
}

// Non-zero model flags always support DH; otherwise only major versions 2, 4 and 5 do.
bool TokenStorage::IsDHSupportedM()
{
    if (modelFlag_ != 0) {
        return true;
    }
    const uint32_t major = VersionWord() >> 24;
    return major == 2 || major == 4 || major == 5;
}

// ---- token data revision ----

void TokenStorage::ReadTokenDataRevision()
{
    // A session opened only for this read is closed again, also when the read fails.
    struct TemporarySession {
        // Set only when this call opened the session. The destructor then closes it on every exit
        // and swallows close errors.
        TokenStorage* storage = nullptr;
        ~TemporarySession()
        {
            if (storage) {
                try {
                    storage->ClearDevSessionInt();
                } catch (...) {
                }
            }
        }
    } temporary;
    if (!sessionOpen_) {
        OpenDevSessionMicroIntD();
        temporary.storage = this;
    }
    // Four bytes read straight away: no size query. A shorter file (an empty one is
    // revision 0) answers "invalid offset" and is then read whole to be judged.
    uint8_t bytes[4] = {};
    const uint32_t rc = Run([&] { return device_->ReadFileAt(session_, fileid::kRevision, 0, bytes, sizeof bytes); },
                            OnInvalidSession::NewSession);
    // Remembered so IncTokenDataRevision creates the file before its first write.
    revisionFileMissing_ = rc == devrc::kFileNotFound;
    if (rc == devrc::kFileNotFound) {
        revision_ = 0;
    } else if (rc == devrc::kInvalidOffset) {
        tru::BufferDynamic file;
        ReadFileD(fileid::kRevision, file);
        if (file.Empty()) {
            revision_ = 0;
        } else if (file.Size() == 4) {
            revision_ = vdk::Math::GetUInt(vdk::Math::LITTLE_ENDIAN_ORDER, file.Data());
        } else {
            // Files of one to three bytes, or longer than four, are not a revision this store
            // writes.
            throw zrck::Exception(CKR_FUNCTION_FAILED);
        }
    } else {
        CheckDeviceError(rc);
        revision_ = vdk::Math::GetUInt(vdk::Math::LITTLE_ENDIAN_ORDER, bytes);
    }
    revisionTime_ = CacheClock::Now();
}

// A revision read within kCacheLifetime is returned without asking the card.
uint32_t TokenStorage::GetTokenDataRevision()
{
    if (IsFresh(revisionTime_)) {
        return revision_;
    }
    ReadTokenDataRevision();
    return revision_;
}

// Compares against the cached revision, so the first call after a change elsewhere reports it
// once.
bool TokenStorage::IsTokenDataChangedM()
{
    BusyGuard guard(*this, "IsTokenDataChangedM");
    // A listing follows: the session opened here serves its index reads too, instead of a
    // session opened and closed for this read alone.
    OpenDevSessionInt();
    const uint32_t before = revision_;
    ReadTokenDataRevision();
    return revision_ != before;
}

// Writes the revision as four little-endian bytes at offset 0.
void TokenStorage::SaveTokenDataRevision()
{
    OpenDevSessionInt();
    uint8_t bytes[4];
    vdk::Math::PutUInt(vdk::Math::LITTLE_ENDIAN_ORDER, revision_, bytes);
    WriteFileD(fileid::kRevision, 0, bytes, sizeof(bytes));
    revisionTime_ = CacheClock::Now();
}

// Always re-reads the card before bumping. A revision of 0 (missing, empty or new file) is
// replaced by a random 32-bit start; any other is increased by one, and 0xFFFFFFFF wraps to 0.
// Returns the value read.
uint32_t TokenStorage::IncTokenDataRevision()
{
    ReadTokenDataRevision();
    ZR_TEST_POINT("TokenStorage::RevisionRead");
    const uint32_t previous = revision_;
    if (revision_ != 0) {
        ++revision_;
    } else {
        uint32_t random = 0;
        vdk::GetEntropySlow(&random, sizeof(random));
        revision_ = random;
    }
    if (revisionFileMissing_) {
        CreateFileD(fileid::kRevision, TokenObject);  // the first change of this token
    }
    SaveTokenDataRevision();
    indexCache_.ClearChanged();
    return previous;
}

// Nothing is bumped and the result is false when the index cache cannot reserve its store. The
// previous revision is written only when a pointer is given.
bool TokenStorage::CheckAndUpdateRevision(uint32_t* previous)
{
    if (!indexCache_.StoreReserve()) {
        return false;
    }
    const uint32_t before = IncTokenDataRevision();
    if (previous != nullptr) {
        *previous = before;
    }
    return true;
}

}  // namespace qel
