/*
 * Implements in-memory test doubles of the driver's library, slot factory, slots and tokens, so
 * tests can reach them through the real C_ functions. FakeLibrary::Initialize installs a
 * FakeSlotFactory built from the static NextConfig. The factory creates one FakeSlot per
 * configured slot, with presence taken from a bitmask. A slot's token is created lazily by
 * CheckAndInitToken under the slot's init mutex, and that token's mechanisms become slot objects.
 * Token PIN and login state is changed under the token's operation mutex. The process-wide hooks
 * NextConfig, GetInfoThrow and TokenExtension are read at initialization, at GetInfo or at token
 * construction, so tests set them beforehand.
 */
#include "fake_framework.h"

#include <cstring>
#include <stdexcept>

#include "ckbase/exception.h"
#include "cryptoki/user.h"
#include "fake_objects.h"
#include "tru2/exception.h"

namespace zrtest {

namespace {

// Fills a fixed-width Cryptoki text field: it blanks every byte first, then copies at most width
// bytes of text, so longer text is cut and no NUL terminator is ever written. For example, width
// 32 and "ZR Test" give 7 characters followed by 25 spaces.
void CopyPadded(CK_UTF8CHAR* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Copies the buffer's bytes verbatim, including embedded NULs, so the PIN comparisons below are
// byte-exact and sensitive to length.
std::string AsString(const tru::Buffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

}  // namespace

// ---- FakeToken ----

FakeToken::FakeToken(FakeSlot* slot, const ZrFakeConfig& config)
    : zrck::Token(slot), mpFakeSlot(slot), mConfig(config), mUserPinInitialized(config.userPinInitialized != CK_FALSE) {
    // The built-in mechanisms come first, so anything an extension appends follows them, and
    // FillMechanismList reports them in this order.
    mMechanisms.push_back(std::make_shared<ToyMechanism>(CKM_SHA_1, CKF_DIGEST, 0, 0));
    mMechanisms.push_back(std::make_shared<ToyMechanism>(CKM_SHA256, CKF_DIGEST, 0, 0));
    mMechanisms.push_back(std::make_shared<ToyMechanism>(CKM_SHA_1_HMAC, CKF_SIGN | CKF_VERIFY, 16, 64));
    // The hook is read once per construction, so a hook installed later affects only tokens
    // created afterwards. It gets the list by non-const reference and can add to it before the
    // back-pointers are set.
    if (Extension extend = TokenExtension().load()) extend(*this, mMechanisms);
    // Back-pointers are set after the extension has run, so mechanisms the extension added get
    // them too.
    for (const auto& mechanism : mMechanisms) mechanism->SetTokenPtr(this);
}

// A function-local static gives one hook for the whole process, shared by every FakeToken; null
// means no extension.
std::atomic<FakeToken::Extension>& FakeToken::TokenExtension() {
    static std::atomic<Extension> extension{nullptr};
    return extension;
}

// Presence is the slot's flag, which FakeSlot::Remove and Insert toggle; the token object itself
// has no say.
bool FakeToken::IsTokenPresent() { return mpFakeSlot->IsTokenPresent(); }

// Both bounds are inclusive. With this token's limits of 6 and 80, a 6-byte PIN passes, while 5 or
// 81 bytes throw CKR_PIN_LEN_RANGE.
void FakeToken::CheckPinLength(const tru::Buffer& pin) const {
    if (pin.Size() < GetMinPasswordLen() || pin.Size() > GetMaxPasswordLen()) throw zrck::Exception(CKR_PIN_LEN_RANGE);
}

// The length check runs before the comparison, so a PIN of the wrong length reports
// CKR_PIN_LEN_RANGE rather than CKR_PIN_INCORRECT. Only the label changes; PINs and login flags
// stay as they are.
void FakeToken::InitializeSO(const tru::Buffer& soPin, CK_UTF8CHAR_PTR label) {
    vdk::MutexIntf::Guard guard(GetOperationMutex(), "InitializeSO");
    CheckPinLength(soPin);
    if (AsString(soPin) != mSoPin) throw zrck::Exception(CKR_PIN_INCORRECT);
    // Reads exactly 32 bytes from label, which is the width of CK_TOKEN_INFO's label field, so the
    // caller must pass a full 32-byte buffer. FillTokenInfo copies the label back unchanged.
    mLabel.assign(reinterpret_cast<const char*>(label), 32);
}

void FakeToken::FillTokenInfo(CK_TOKEN_INFO_PTR info) {
    vdk::MutexIntf::Guard guard(GetOperationMutex(), "FillTokenInfo");
    CopyPadded(info->label, sizeof info->label, mLabel);
    CopyPadded(info->manufacturerID, sizeof info->manufacturerID, "ZR Test");
    CopyPadded(info->model, sizeof info->model, "Fake token");
    // The serial number is "000" followed by the slot ID, so slot 1 gives "0001", padded with
    // spaces.
    CopyPadded(info->serialNumber, sizeof info->serialNumber, "000" + std::to_string(GetSlot()->GetSlotID()));
    // CKF_TOKEN_INITIALIZED and CKF_LOGIN_REQUIRED are always set. The user-PIN flag follows the
    // atomic member, and the write-protect flag follows the config's readOnlyToken.
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED |
                  (IsUserPinInitialized() ? CKF_USER_PIN_INITIALIZED : 0) | (IsReadOnly() ? CKF_WRITE_PROTECTED : 0);
    info->ulMaxSessionCount = GetMaxSessionsCount();
    info->ulSessionCount = GetSessionCount();
    info->ulMaxRwSessionCount = GetMaxRwSessionsCount();
    info->ulRwSessionCount = GetRwSessionCount();
    info->ulMaxPinLen = GetMaxPasswordLen();
    info->ulMinPinLen = GetMinPasswordLen();
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = CK_VERSION{1, 0};
    info->firmwareVersion = CK_VERSION{1, 0};
    // utcTime is all blanks, and CKF_CLOCK_ON_TOKEN is not among the flags above.
    std::memset(info->utcTime, ' ', sizeof info->utcTime);
}

// Returns the required count in every case. When length is too small, list is not written, so a
// return value greater than length tells the caller to retry with a larger buffer. For example,
// with only the three built-ins, length 2 writes nothing and returns 3.
CK_ULONG FakeToken::FillMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG length) {
    if (length < mMechanisms.size()) return mMechanisms.size();
    for (size_t i = 0; i < mMechanisms.size(); ++i) list[i] = mMechanisms[i]->GetMechanismType();
    return mMechanisms.size();
}

// An unknown type becomes CKR_MECHANISM_INVALID; for a known type, the mechanism object fills the
// info itself.
void FakeToken::FillMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    zrck::TokMechanism* mechanism = GetMechanismIfSupported(type);
    if (mechanism == nullptr) throw zrck::Exception(CKR_MECHANISM_INVALID);
    mechanism->FillMechanismInfo(info);
}

// Linear search in list order, so if an extension adds a duplicate type, the first entry wins. The
// pointer returned is borrowed from mMechanisms.
zrck::TokMechanism* FakeToken::GetMechanismIfSupported(CK_MECHANISM_TYPE type) {
    for (const auto& mechanism : mMechanisms) {
        if (mechanism->GetMechanismType() == type) return mechanism.get();
    }
    return nullptr;
}

// Checks the PIN without touching the login state.
void FakeToken::VerifyUserPassword(const tru::Buffer& pin) {
    vdk::MutexIntf::Guard guard(GetOperationMutex(), "VerifyUserPassword");
    CheckPinLength(pin);
    if (AsString(pin) != mUserPin) throw zrck::Exception(CKR_PIN_INCORRECT);
}

// The checks run in a fixed order, and the first one that fails decides the error: user type, an
// existing login, read-only sessions (SO only), PIN initialization (user only), and finally the
// PIN itself. The PIN length is not checked here, so a short PIN fails as CKR_PIN_INCORRECT.
void FakeToken::Login(CK_USER_TYPE userType, const tru::Buffer& pin) {
    vdk::MutexIntf::Guard guard(GetOperationMutex(), "Login");
    if (userType != CKU_SO && userType != CKU_USER) throw zrck::Exception(CKR_USER_TYPE_INVALID);
    if (IsSOLogged() || IsUserLogged()) {
        // same is true when the requested role matches the one already logged in. An SO login over
        // an SO login gives CKR_USER_ALREADY_LOGGED_IN; a user login over an SO login gives
        // CKR_USER_ANOTHER_ALREADY_LOGGED_IN.
        const bool same = (userType == CKU_SO) == IsSOLogged();
        throw zrck::Exception(same ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    }
    // The SO may log in only when every open session is read-write. For example, three sessions of
    // which two are read-write give 3 != 2, so the login is refused.
    if (userType == CKU_SO && GetSessionCount() != GetRwSessionCount()) {
        throw zrck::Exception(CKR_SESSION_READ_ONLY_EXISTS);
    }
    if (userType == CKU_USER && !IsUserPinInitialized()) throw zrck::Exception(CKR_USER_PIN_NOT_INITIALIZED);
    if (AsString(pin) != (userType == CKU_SO ? mSoPin : mUserPin)) throw zrck::Exception(CKR_PIN_INCORRECT);
    if (userType == CKU_SO) {
        SetSOLogged(true);
    } else {
        SetUserLogged(true);
    }
}

// Clears both roles unconditionally, so there is no error path when nobody is logged in.
void FakeToken::Logout() {
    {
        vdk::MutexIntf::Guard guard(GetOperationMutex(), "Logout");
        SetSOLogged(false);
        SetUserLogged(false);
    }
    // Called after the inner scope has released the operation mutex, so whatever SignalLogout
    // triggers runs without that mutex held.
    SignalLogout();
}

// Only the SO may set the user PIN. The new PIN replaces any previous one and marks the PIN
// initialized, which is what a later user Login requires.
void FakeToken::InitPin(const tru::Buffer& pin) {
    vdk::MutexIntf::Guard guard(GetOperationMutex(), "InitPin");
    if (!IsSOLogged()) throw zrck::Exception(CKR_USER_NOT_LOGGED_IN);
    CheckPinLength(pin);
    mUserPin = AsString(pin);
    SetUserPinInitialized(true);
}

// Both PINs are length-checked before the old one is compared. The SO's PIN changes when the SO is
// logged in; otherwise the user's PIN changes.
void FakeToken::ChangePin(const tru::Buffer& oldPin, const tru::Buffer& newPin) {
    vdk::MutexIntf::Guard guard(GetOperationMutex(), "ChangePin");
    if (!IsLogged()) throw zrck::Exception(CKR_USER_NOT_LOGGED_IN);
    CheckPinLength(oldPin);
    CheckPinLength(newPin);
    // A reference into the member, so the assignment below updates the stored PIN in place.
    std::string& current = IsSOLogged() ? mSoPin : mUserPin;
    if (AsString(oldPin) != current) throw zrck::Exception(CKR_PIN_INCORRECT);
    current = AsString(newPin);
}

void FakeToken::GenerateUserRandom(tru::Buffer& output) {
    vdk::MutexIntf::Guard guard(GetOperationMutex(), "GenerateUserRandom");
    // Deterministic fill: byte i is i*7+1 truncated to 8 bits, giving 1, 8, 15, 22 and so on.
    // Index 36 gives 253, and index 37 gives 260, which wraps to 4.
    for (uint32_t i = 0; i < output.Size(); ++i) output.Data()[i] = static_cast<uint8_t>(i * 7 + 1);
}

// ---- FakeSlot ----

FakeSlot::FakeSlot(zrck::LibraryFrame* library, CK_SLOT_ID slotID, const ZrFakeConfig& config, bool present)
    : zrck::Slot(library, slotID),
      mConfig(config),
      mPresent(present),
      mSlotMutex(zrck::CreateNamedMutex("MutexForSlot")) {}

// Builds a new token on each call while the slot is present. Its mechanisms are added as slot
// objects before SetToken publishes the token, so they are in place by the time IsInitialized
// turns true.
CK_RV FakeSlot::InitializeToken() {
    if (!mPresent.load()) return CKR_TOKEN_NOT_PRESENT;
    auto token = std::make_shared<FakeToken>(this, mConfig);
    for (const auto& mechanism : token->GetMechanisms()) AddObject(mechanism);
    SetToken(token);
    return CKR_OK;
}

CK_RV FakeSlot::TestTokenPresence() {
    zrck::TokenPtr token = GetToken();
    // Fast path: a token is attached and the slot still reports presence.
    if (token && mPresent.load()) return CKR_OK;
    // No token means it was never created or an earlier call already dropped it, so the result is
    // CKR_TOKEN_NOT_PRESENT rather than a second CKR_DEVICE_REMOVED.
    if (!token) return CKR_TOKEN_NOT_PRESENT;
    // Only the caller that drops the token closes the sessions; no lock is held meanwhile,
    // since those sessions may be inside calls that test presence themselves.
    if (!DropToken(token)) return CKR_TOKEN_NOT_PRESENT;
    // Cleanup order: sessions first, then the slot's memory objects, and the slot event is raised
    // last.
    CloseAllSessions();
    DeleteAllSlotMemoryObjects();
    SetSlotEvent();
    return CKR_DEVICE_REMOVED;
}

// Lengths up to 1024 bytes pass; 1025 bytes or more give CKR_ARGUMENTS_BAD.
void FakeSlot::VerifyStringArgument(const tru::Buffer& argument) {
    if (argument.Size() >= 1025) throw zrck::Exception(CKR_ARGUMENTS_BAD);
}

// Each attribute is checked on its own, so a single value longer than 65536 bytes rejects the
// whole template. A value of exactly 65536 bytes is accepted.
void FakeSlot::VerifyTemplateArgument(const zrck::AttributeTemplate& attributes) {
    for (CK_ULONG i = 0; i < attributes.GetCount(); ++i) {
        if (attributes[i].GetLength() > 65536) throw zrck::Exception(CKR_ARGUMENTS_BAD);
    }
}

// Handle registration goes through the library's user object. The slot's library must be a
// zrck::Library, because the cast result is dereferenced.
CK_SESSION_HANDLE FakeSlot::CreateRegisteredSession() {
    auto* library = dynamic_cast<zrck::Library*>(GetLibrary());
    zrck::User* user = library->GetUser();
    return user->RegisterSession(*CreateUnregisteredSession());
}

// The session is bound to whichever token is attached at the moment of the call.
zrck::SessionFrame* FakeSlot::CreateUnregisteredSession() { return new zrck::Session(GetToken()); }

// Under the slot mutex, when one exists, the token is dropped only if it is still the attached one
// and has no sessions. A stale or null token gives CKR_TOKEN_NOT_PRESENT, and CKR_SESSION_EXISTS
// leaves the token attached.
CK_RV FakeSlot::DetachToken(const zrck::TokenPtr& token) {
    vdk::MutexIntf::GuardIfAvailable guard(mSlotMutex.get(), "DetachToken");
    if (!token || GetToken() != token) return CKR_TOKEN_NOT_PRESENT;
    if (token->GetSessionCount() != 0) return CKR_SESSION_EXISTS;
    return DropToken(token) ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

// ---- FakeSlotFactory ----

FakeSlotFactory::FakeSlotFactory(zrck::LibraryFrame* library, const ZrFakeConfig& config) {
    // Slot IDs run from 0 to slotCount-1 and equal their vector index, which GetFakeSlot relies
    // on. Presence is bit id of the mask: with two slots, mask 0b01 makes slot 0 present and slot
    // 1 empty.
    for (CK_SLOT_ID id = 0; id < config.slotCount; ++id) {
        mSlots.push_back(std::make_shared<FakeSlot>(library, id, config, (config.tokenPresentMask >> id) & 1));
    }
}

// Double-checked initialization. The unlocked test skips the mutex on the common path, and the
// second test under the init mutex stops two threads from both creating a token. The static_cast
// assumes a FakeSlot, which every slot in mSlots is.
CK_RV FakeSlotFactory::CheckAndInitToken(zrck::SlotFrame& slot) {
    if (slot.IsInitialized()) return CKR_OK;
    auto& fake = static_cast<FakeSlot&>(slot);
    std::lock_guard<std::mutex> lock(fake.InitMutex());
    if (slot.IsInitialized()) return CKR_OK;
    const CK_RV rv = slot.InitializeToken();
    // PostInit runs only after success, so a failed attempt such as CKR_TOKEN_NOT_PRESENT leaves
    // the slot uninitialized and the next call tries again.
    if (rv == CKR_OK) slot.PostInit();
    return rv;
}

// Uses the non-throwing variant and counts a slot only when initialization returned CKR_OK and the
// slot still reports presence; failing slots are skipped.
CK_ULONG FakeSlotFactory::GetSlotTokenPresentCount() {
    CK_ULONG count = 0;
    for (const auto& slot : mSlots) {
        if (CheckAndInitTokenNoEx(*slot) == CKR_OK && slot->IsTokenPresent()) ++count;
    }
    return count;
}

// Lists every slot, whether or not a token is present.
std::vector<CK_SLOT_ID> FakeSlotFactory::GetSlotList() {
    std::vector<CK_SLOT_ID> ids;
    for (const auto& slot : mSlots) ids.push_back(slot->GetSlotID());
    return ids;
}

// An unknown ID throws ObjNotFoundException with CKR_SLOT_ID_INVALID. A known slot whose token
// cannot be created throws that return code, for example CKR_TOKEN_NOT_PRESENT for an empty slot.
zrck::SlotPtr FakeSlotFactory::GetSlotByID(CK_SLOT_ID slotID) {
    zrck::SlotPtr slot = FindSlotByID(slotID);
    if (!slot) throw zrck::ObjNotFoundException(CKR_SLOT_ID_INVALID);
    const CK_RV rv = CheckAndInitToken(*slot);
    if (rv != CKR_OK) throw zrck::Exception(rv);
    return slot;
}

zrck::SlotPtr FakeSlotFactory::FindSlotByID(CK_SLOT_ID slotID) { return GetFakeSlot(slotID); }

// IDs double as indices; an out-of-range ID yields an empty pointer instead of throwing.
std::shared_ptr<FakeSlot> FakeSlotFactory::GetFakeSlot(CK_SLOT_ID slotID) const {
    return slotID < mSlots.size() ? mSlots[slotID] : std::shared_ptr<FakeSlot>();
}

// ---- FakeLibrary ----

void FakeLibrary::Create() { globalLibraryPtr.store(new FakeLibrary()); }

// Process-wide config, read by each Initialize; tests edit it before C_Initialize to shape the
// next library.
ZrFakeConfig& FakeLibrary::NextConfig() {
    static ZrFakeConfig config = {2, 1, 100, 100, CK_FALSE, CK_TRUE};
    return config;
}

// Process-wide selector for the failure GetInfo injects; ZR_FAKE_THROW_NONE lets GetInfo run
// normally.
std::atomic<int>& FakeLibrary::GetInfoThrow() {
    static std::atomic<int> kind{ZR_FAKE_THROW_NONE};
    return kind;
}

// The factory is built inside InitializeLibrary's callback, and slots and tokens keep their own
// copies of NextConfig. An edit made after initialization therefore takes effect only at the next
// one.
CK_RV FakeLibrary::Initialize(CK_C_INITIALIZE_ARGS_PTR pInitArgs) {
    return InitializeLibrary(pInitArgs, [this] { SetSlotFactory(std::make_unique<FakeSlotFactory>(this, NextConfig())); });
}

// The empty callback adds no fake-specific teardown; all the work is left to FinalizeLibrary.
CK_RV FakeLibrary::Finalize(CK_VOID_PTR) {
    return FinalizeLibrary([] {});
}

// The injected throw comes before the readiness check, so it fires even when the library is not
// initialized. The cases throw different kinds of exception: zrck and tru exceptions,
// std::runtime_error and a bare int.
CK_RV FakeLibrary::GetInfo(CK_INFO_PTR pInfo) {
    switch (GetInfoThrow().load()) {
        case ZR_FAKE_THROW_CK_CODE_0: throw zrck::Exception(CKR_OK);
        case ZR_FAKE_THROW_CK_PIN_LOCKED: throw zrck::Exception(CKR_PIN_LOCKED);
        case ZR_FAKE_THROW_BASE: throw tru::Exception(87);
        case ZR_FAKE_THROW_STD: throw std::runtime_error("fake");
        case ZR_FAKE_THROW_OTHER: throw 42;
        case ZR_FAKE_THROW_BUFFER_TOO_SMALL: throw zrck::BufferTooSmallException();
        default: break;
    }
    // Once past the injected throws, an uninitialized library answers with a return code rather
    // than an exception.
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    pInfo->cryptokiVersion = CK_VERSION{ZR_CRYPTOKI_VERSION_MAJOR, ZR_CRYPTOKI_VERSION_MINOR};
    CopyPadded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "ZR Test");
    pInfo->flags = 0;
    CopyPadded(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Fake token module");
    pInfo->libraryVersion = CK_VERSION{0, 1};
    return CKR_OK;
}

// Returns -1 when no callback is registered; otherwise returns the callback's CK_RV narrowed to
// int.
int FakeLibrary::GetExternalRandom(tru::Buffer& output) {
    CK_RV (*callback)(CK_BYTE_PTR, CK_ULONG) = GetExternalRandomCallback();
    if (callback == nullptr) return -1;
    return static_cast<int>(callback(output.Data(), output.Size()));
}

// The counter goes up only while slow digests are switched on. The base operation runs either way,
// after the count.
void FakeLibrary::RunStorageOperation(zrck::Token& token, const char* name, const std::function<void()>& body) {
    if (ToySlowDigests().load() != 0) ++ToyStorageWhileInUse();
    zrck::Library::RunStorageOperation(token, name, body);
}

// Tri-state result: -1 when there is no config text, 1 when "key=true" appears anywhere in it, and
// 0 otherwise. For example, key "fast" gives 1 for "fast=true" and 0 for "fast=false".
int FakeLibrary::GetConfigFlag(const char* key) const {
    const std::string& text = GetConfigText();
    if (text.empty()) return -1;
    return text.find(std::string(key) + "=true") != std::string::npos ? 1 : 0;
}

}  // namespace zrtest
