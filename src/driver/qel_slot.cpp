#include "driver/qel_slot.h"

#include <cstring>
#include <optional>

#include "ckbase/exception.h"
#include "cryptoki/session.h"
#include "cryptoki/user.h"
#include "driver/qel_brand.h"
#include "driver/qel_library.h"
#include "driver/qel_token.h"
#include "driver/token_stored_object.h"
#include "support/test_point.h"

namespace qel {

namespace {

// attribute file << 16 | object file; 0 for an object without files.
uint32_t StorageIdOf(const TokenStoredObject& stored) {
    if (stored.GetStorageID() != 0) return stored.GetStorageID();
    return static_cast<uint32_t>(stored.GetAttributeFile()) << 16 | static_cast<uint32_t>(stored.GetObjectFile() & 0xFFFF);
}

std::string Padded(const std::string& text, size_t width) {
    std::string field(width, ' ');
    field.replace(0, std::min(width, text.size()), text, 0, std::min(width, text.size()));
    return field;
}

}  // namespace

Slot::Slot(zrck::LibraryFrame* library, CK_SLOT_ID slotID, const std::string& readerName, bool placeholder)
    : zrck::Slot(library, slotID),
      readerName_(readerName),
      placeholder_(placeholder),
      mutex_(zrck::CreateNamedMutex("MutexForSlot")) {}

Slot::~Slot() {
    std::lock_guard<std::mutex> lock(indexMutex_);
    storedObjects_.clear();
}

std::shared_ptr<Token> Slot::GetDriverToken() const { return std::dynamic_pointer_cast<Token>(GetToken()); }

Library* Slot::GetDriverLibrary() const { return dynamic_cast<Library*>(GetLibrary()); }

uint32_t Slot::GetBrand() const {
    Library* library = GetDriverLibrary();
    return library != nullptr ? library->GetBrand() : kBrandZorvane;
}

std::string Slot::GetReaderName() const {
    std::lock_guard<std::mutex> lock(readerNameMutex_);
    return readerName_;
}

bool Slot::HasAttachedCardLost() const {
    if (!GetReaderName().empty()) return false;
    std::shared_ptr<Token> token = GetDriverToken();
    return token && token->HasLostCard();
}

bool Slot::IsInitialized() {
    std::shared_ptr<Token> token = GetDriverToken();
    return token && token->IsObjectsInitialized();
}

CK_RV Slot::InitializeToken() {
    std::shared_ptr<Token> token = GetDriverToken();
    // A token whose card left is retired here too, by callers that only look at the slot.
    if (token && token->HasLostCard()) {
        if (RetireToken(token)) tokenSeen_.store(false);
        token = GetDriverToken();
    }
    // An attached slot has no reader to connect to: its token comes only with a card handle. The
    // placeholder has none either.
    if (!token && (GetReaderName().empty() || placeholder_)) return CKR_TOKEN_NOT_PRESENT;
    if (token) return token->InitializeReaderStorage();
    // A new token is set up whole before the slot shows it: callers wait for it under the slot
    // lock (SlotFactory::CheckAndInitToken) or find no token, never one without its mechanisms
    // and objects. One without a usable card is shown as it is, and set up once one comes.
    auto fresh = std::make_shared<Token>(this);
    fresh->CreateReaderStorage();
    const CK_RV rv = fresh->InitializeReaderStorage();
    bool setUp = false;
    try {
        setUp = rv == CKR_OK && SetUp(*fresh);
    } catch (...) {
        SetToken(fresh);
        throw;
    }
    SetToken(fresh);
    if (setUp) SetSlotEvent();
    return rv;
}

void Slot::PostInit() {
    std::shared_ptr<Token> token = GetDriverToken();
    if (token && !token->IsObjectsInitialized() && SetUp(*token)) SetSlotEvent();
}

// Marks the token as the one the slot sets up and, if the slot shows it already (its card was
// away or not usable when it was first looked at), takes it out of the slot until the set-up
// ends: a caller finds no token and waits for the slot lock.
class Slot::UnseenSetUp {
public:
    UnseenSetUp(Slot& slot, Token& token) : slot_(slot), previous_(slot.unseen_.exchange(&token)) {
        std::shared_ptr<Token> shown = slot_.GetDriverToken();
        if (shown.get() == &token && slot_.DropToken(shown)) hidden_ = shown;
    }
    ~UnseenSetUp() {
        if (hidden_) slot_.SetToken(hidden_);
        slot_.unseen_.store(previous_);
    }
    UnseenSetUp(const UnseenSetUp&) = delete;
    UnseenSetUp& operator=(const UnseenSetUp&) = delete;

private:
    Slot& slot_;
    const Token* const previous_;
    std::shared_ptr<Token> hidden_;
};

bool Slot::SetUp(Token& token) {
    UnseenSetUp unseen(*this, token);
    if (!token.IsTokenPresent()) return false;
    tokenSeen_.store(true);
    // The presence test may have set up a card it found back.
    if (!token.IsObjectsInitialized()) token.PostInit();
    KeepReaderAttributes(token);
    return true;
}

void Slot::KeepReaderAttributes(Token& token) {
    if (token.GetStorage() == nullptr) return;
    const bool attached = GetReaderName().empty();
    for (uint32_t attributeId : {kAttrVendorName, kAttrVendorIfdVersion, kAttrFriendlyName}) {
        if (attributeId == kAttrFriendlyName && !attached) continue;
        {
            std::lock_guard<std::mutex> lock(readerNameMutex_);
            if (readerAttributes_.count(attributeId) != 0) continue;
        }
        try {
            std::string value;
            ReadAndKeepReaderAttribute(token, attributeId, value, true);
        } catch (const std::exception&) {
        }
    }
}

void Slot::SetUpUnseen(Token& token) {
    UnseenSetUp unseen(*this, token);
    token.PostInit();
}

bool Slot::Holds(const Token& token) const { return GetToken().get() == &token || unseen_.load() == &token; }

bool Slot::IsTokenPresent() {
    ZR_TEST_POINT("Slot::IsTokenPresent");
    std::shared_ptr<Token> token = GetDriverToken();
    // Only asking calls come here: a set-up of a card found back that fails shows no token, as
    // the calls that use the card treat it (IsPresentQuietly), rather than a code they may not give.
    try {
        return token && token->IsTokenPresentForAsking();
    } catch (const zrck::Exception&) {
        return false;
    }
}

bool Slot::IsCardInReader() {
    const std::string reader = GetReaderName();
    if (reader.empty()) return IsTokenPresent();
    if (placeholder_) return false;
    ZR_TEST_POINT("Slot::IsCardInReader");
    // The watch takes the reader on and looks at it in one step, under its own lock.
    return readerWatch_.ReaderHoldsCard(reader);
}

bool Slot::IsConnectingToken() const {
    std::shared_ptr<Token> token = GetDriverToken();
    return token && !token->IsObjectsInitialized() && token->IsBusy();
}

bool Slot::IsShownTokenUnconnected() const {
    std::shared_ptr<Token> token = GetDriverToken();
    return token && !token->IsObjectsInitialized() && !token->HasLostCard() && !token->IsRetired() &&
           !GetReaderName().empty() && token->GetStorage() != nullptr && !token->GetStorage()->IsPresent();
}

bool Slot::ConnectShownToken(bool wait) {
    std::shared_ptr<Token> token = GetDriverToken();
    if (!token || token->IsObjectsInitialized() || GetReaderName().empty() || !IsCardInReader()) return true;
    return token->ConnectUnsetStorage(wait);
}

bool Slot::IsPresentQuietly(Token& token) {
    try {
        return token.IsTokenPresent();
    } catch (const zrck::Exception&) {
        return false;
    }
}

CK_RV Slot::TestTokenPresence() {
    ZR_TEST_POINT("Slot::TestTokenPresence");
    std::shared_ptr<Token> token = GetDriverToken();
    ZR_TEST_POINT("Slot::TokenToTest");
    if (token && IsPresentQuietly(*token)) return CKR_OK;
    // Only the caller that retires the token reports the removal; the others go on with the
    // token set up since, when the card is back.
    switch (RetireUnlessPresent(token)) {
        case Retirement::StillPresent: return CKR_OK;
        case Retirement::RetiredElsewhere: return SetUpAgain(token) ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
        case Retirement::Retired: break;
    }
    const bool seen = tokenSeen_.exchange(false);
    // The card may be back already (pulled and put back since the last call): its sessions
    // and objects went with the old token, and the call goes on with the token set up now.
    // So does a caller that found no token at all, once another thread retired it: the removal
    // was reported there, and nobody else would set the returned card up.
    if (SetUpAgain(token)) return CKR_OK;
    return seen ? CKR_DEVICE_REMOVED : CKR_TOKEN_NOT_PRESENT;
}

bool Slot::SetUpAgain(const std::shared_ptr<Token>& retired) {
    Library* library = GetDriverLibrary();
    if (library == nullptr || library->GetSlotFactory() == nullptr || GetReaderName().empty()) return false;
    if (library->GetSlotFactory()->CheckAndInitTokenNoEx(*this) != CKR_OK) return false;
    std::shared_ptr<Token> fresh = GetDriverToken();
    return fresh && fresh != retired && IsPresentQuietly(*fresh);
}

Slot::Retirement Slot::RetireUnlessPresent(const std::shared_ptr<Token>& token) {
    ZR_TEST_POINT("Slot::RetireUnlessPresent");
    SlotMutexGuard guard(*this, "RetireUnlessPresent");
    if (token && GetDriverToken() == token && IsPresentQuietly(*token)) return Retirement::StillPresent;
    return RetireToken(token) ? Retirement::Retired : Retirement::RetiredElsewhere;
}

bool Slot::RetireToken(const std::shared_ptr<Token>& token) {
    // Whole under the slot lock: a successor is set up only after its predecessor's sessions
    // and objects are gone, and never twice at once (SlotFactory::CheckAndInitToken).
    SlotMutexGuard guard(*this, "RetireToken");
    // Only the token the caller saw: a caller that saw none retires nothing, not even a token
    // another thread has set up since.
    if (!token || !DropToken(token)) return false;
    {
        // An attached slot's reader is its token's card handle's: nothing kept of it outlives the
        // token (a reader slot's attributes are the reader's own and stay).
        std::lock_guard<std::mutex> lock(readerNameMutex_);
        if (readerName_.empty()) readerAttributes_.clear();
    }
    // From here no object of the token is handed out, and none is registered any more; one
    // still held elsewhere finds no token behind it (its link reads the token's mark).
    token->Retire();
    try {
        CloseAllSessions();
    } catch (const zrck::Exception&) {
    }
    DropAllObjects();
    return true;
}

void Slot::UpdateTokenPresence() {
    std::shared_ptr<Token> token = GetDriverToken();
    if (token && IsPresentQuietly(*token)) {
        if (token->GetStorage() != nullptr) token->GetStorage()->ResetDeviceCache();
        return;
    }
    if (RetireUnlessPresent(token) == Retirement::StillPresent) return;
    tokenSeen_.store(false);
}

void Slot::UpdateReaderName(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(readerNameMutex_);
        if (readerName_ == name) return;
        readerName_ = name;
        readerAttributes_.clear();
    }
    RetireToken(GetDriverToken());
}

void Slot::DropAllObjects() {
    DeleteAllSlotMemoryObjects();
    std::lock_guard<std::mutex> lock(indexMutex_);
    storedObjects_.clear();
}

void Slot::ResetToken() { SetToken(zrck::TokenPtr()); }

bool Slot::ReadSlotAttribute(Token* token, uint32_t attributeId, tru::BufferDynamic& value, bool wait, bool& busy) {
    busy = false;
    if (!token || token->GetStorage() == nullptr) return false;
    TokenStorage& storage = *token->GetStorage();
    const bool given = wait ? storage.GetSlotAttr(attributeId, value, &busy)
                            : storage.GetSlotAttrUnlessBusy(attributeId, value, busy);
    return given && !value.Empty();
}

std::string Slot::GetDescription() {
    const std::string reader = GetReaderName();
    if (!reader.empty()) return Padded(reader, 64);
    // An attached slot: the reader's friendly name, as its set-up kept it or read without waiting
    // for the slot or the card; else the brand's stem and the slot ID.
    std::shared_ptr<Token> failed;
    std::string name;
    if (ReadReaderAttribute(kAttrFriendlyName, name, failed)) return Padded(name, 64);
    if (failed) RetireToken(failed);
    std::shared_ptr<Token> token = GetDriverToken();
    if (failed || !token || token->HasLostCard()) return std::string(64, ' ');
    const BrandTexts& texts = GetBrandTexts(GetBrand());
    const bool model = token->GetStorage() != nullptr && token->GetStorage()->GetModelFlag() != 0;
    return Padded(std::string(model ? texts.attachedStemModel : texts.attachedStem) + std::to_string(GetSlotID()), 64);
}

bool Slot::ReadReaderAttribute(uint32_t attributeId, std::string& value, std::shared_ptr<Token>& failed) {
    // An attached slot knows its reader only through its token's card: a card found gone tells
    // nothing of it, though the token is retired only by the next call that sets the slot up.
    if (HasAttachedCardLost()) return false;
    {
        std::lock_guard<std::mutex> lock(readerNameMutex_);
        auto known = readerAttributes_.find(attributeId);
        if (known != readerAttributes_.end()) {
            value = known->second;
            return !value.empty();
        }
    }
    // Never waits for the slot lock, nor for the storage: a set-up holds the one, a connection to
    // the card the other, while the card answers other processes first.
    vdk::MutexIntf::TryGuard guard(GetSlotMutex());
    std::shared_ptr<Token> token = GetDriverToken();
    if (!guard.Owns() || !token) return false;
    try {
        return ReadAndKeepReaderAttribute(*token, attributeId, value, false);
    } catch (const std::exception&) {
        failed = token;
        return false;
    }
}

bool Slot::ReadAndKeepReaderAttribute(Token& token, uint32_t attributeId, std::string& value, bool wait) {
    tru::BufferDynamic read;
    bool busy = false;
    const bool given = ReadSlotAttribute(&token, attributeId, read, wait, busy);
    value = given ? std::string(reinterpret_cast<const char*>(read.Data()), read.Size()) : std::string();
    // A storage found busy, or a card another application held, gave no answer of the reader's: a
    // later call reads it.
    if (!busy && token.IsObjectsInitialized()) {
        std::lock_guard<std::mutex> lock(readerNameMutex_);
        readerAttributes_[attributeId] = value;
    }
    return given;
}

std::string Slot::GetManufacturerId() {
    std::shared_ptr<Token> failed;
    std::string vendor;
    if (ReadReaderAttribute(kAttrVendorName, vendor, failed)) return Padded(vendor, 32);
    if (failed) RetireToken(failed);
    const std::string reader = GetReaderName();
    return Padded(reader.empty() ? GetBrandTexts(GetBrand()).manufacturer : reader, 32);
}

std::string Slot::GetHWSerial() {
    std::shared_ptr<Token> token = GetDriverToken();
    tru::BufferDynamic serial;
    bool busy = false;
    try {
        if (ReadSlotAttribute(token.get(), kAttrVendorIfdSerial, serial, true, busy)) {
            return std::string(reinterpret_cast<const char*>(serial.Data()), serial.Size());
        }
    } catch (const std::exception&) {
    }
    return std::string();
}

CK_VERSION Slot::GetHardwareVersion() {
    std::shared_ptr<Token> failed;
    CK_VERSION version = ReadHardwareVersion(failed);
    if (failed) RetireToken(failed);
    return version;
}

CK_VERSION Slot::ReadHardwareVersion(std::shared_ptr<Token>& failed) {
    CK_VERSION version{0, 0};
    std::string value;
    if (!ReadReaderAttribute(kAttrVendorIfdVersion, value, failed) || value.size() != 4) return version;
    uint32_t word = 0;
    std::memcpy(&word, value.data(), sizeof word);  // host order, as the reader driver reports it
    version.major = static_cast<CK_BYTE>(word >> 24);
    version.minor = static_cast<CK_BYTE>((word >> 16) & 0xFF);
    const std::string prefix = GetBrandTexts(GetBrand()).readerPrefix;
    if (version.major == 0 && version.minor == 0 && GetReaderName().compare(0, prefix.size(), prefix) == 0) {
        version.major = 1;
    }
    return version;
}

void Slot::VerifyStringArgument(const tru::Buffer& argument) {
    if (argument.Size() > kMaxStringArgument) throw zrck::Exception(CKR_ARGUMENTS_BAD);
}

void Slot::VerifyTemplateArgument(const zrck::AttributeTemplate& attributes) {
    for (CK_ULONG i = 0; i < attributes.GetCount(); ++i) {
        const CK_ATTRIBUTE* record = attributes[i].GetRecord();
        if (record->pValue != nullptr && record->ulValueLen > kMaxAttributeValue) {
            throw zrck::Exception(CKR_ARGUMENTS_BAD);
        }
    }
}

CK_SESSION_HANDLE Slot::CreateRegisteredSession() {
    auto* library = dynamic_cast<zrck::Library*>(GetLibrary());
    if (library == nullptr || library->GetUserIfExists() == nullptr) throw zrck::Exception(CKR_CRYPTOKI_NOT_INITIALIZED);
    return library->GetUserIfExists()->RegisterSession(*CreateUnregisteredSession());
}

zrck::SessionFrame* Slot::CreateUnregisteredSession() {
    zrck::TokenPtr token = GetToken();
    if (!token) throw zrck::Exception(CKR_TOKEN_NOT_PRESENT);
    return new zrck::Session(token);
}

void Slot::AttachToken(SCARDHANDLE cardHandle) {
    SlotMutexGuard guard(*this, "AttachToken");
    if (IsInitialized()) throw zrck::Exception(CKR_FUNCTION_FAILED);
    ShowAttached(cardHandle);
}

void Slot::ReattachToken(SCARDHANDLE cardHandle) {
    SlotMutexGuard guard(*this, "ReattachToken");
    if (!GetDriverToken()) throw zrck::Exception(CKR_DEVICE_REMOVED);
    if (!IsInitialized()) throw zrck::Exception(CKR_FUNCTION_FAILED);
    ShowAttached(cardHandle);
}

void Slot::ShowAttached(SCARDHANDLE cardHandle) {
    // The handle's own token, set up whole before the slot shows it: other threads read its
    // storage without the slot lock. A handle the token cannot be set up on changes nothing; the
    // token the slot showed goes, with its sessions and objects, once the new one's card answers
    // and before the new one's objects come.
    auto fresh = std::make_shared<Token>(this);
    fresh->InitializeStorage(cardHandle);
    RetireToken(GetDriverToken());
    {
        // The handle may be another reader's: nothing kept of the last one stays.
        std::lock_guard<std::mutex> lock(readerNameMutex_);
        readerAttributes_.clear();
    }
    try {
        // A card that left meanwhile leaves the slot empty.
        if (!SetUp(*fresh)) throw zrck::Exception(CKR_TOKEN_NOT_PRESENT);
    } catch (...) {
        fresh->MarkRetired();
        DropAllObjects();
        throw;
    }
    SetToken(fresh);
    SetSlotEvent();
}

CK_RV Slot::DetachToken(const zrck::TokenPtr& token) {
    // Under the slot lock, which session opening takes too.
    SlotMutexGuard guard(*this, "DetachToken");
    std::shared_ptr<Token> shown = GetDriverToken();
    if (!token || shown != token) return CKR_TOKEN_NOT_PRESENT;
    if (token->GetSessionCount() != 0) return CKR_SESSION_EXISTS;
    ZR_TEST_POINT("Slot::DetachToken");
    RetireToken(shown);
    return CKR_OK;
}

void Slot::DeleteStoredObject(zrck::Token& owner, zrck::TokObject& object) {
    auto* stored = dynamic_cast<TokenStoredObject*>(&object);
    if (stored == nullptr || object.GetLifeTime() != zrck::TokObject::LIFETIME_TOKEN) return;
    // Only through the call's own token: a retired one's card is gone, and the card in the
    // reader now belongs to another token.
    auto* token = dynamic_cast<Token*>(&owner);
    if (token == nullptr || token->GetStorage() == nullptr) throw zrck::Exception(CKR_FUNCTION_FAILED);
    const zrck::ObjectToken* objectToken = object.GetTokenPtr();
    if (token->IsRetired() || object.IsTokenGone() || (objectToken != nullptr && objectToken != token)) {
        throw zrck::Exception(CKR_DEVICE_REMOVED);
    }
    // Inside the caller's storage guard; the check, the deletion and the revision step share
    // this transaction.
    TokenStorage::BusyGuard busy(*token->GetStorage(), "Slot::DeleteStoredObject");
    TokenStorage::TokenTransaction transaction(*token->GetStorage());
    token->DeleteObject(stored);
    token->Update(true);
}

bool Slot::EnumerateObjects(const ObjectCallback& callback, ObjEnumerationData* data) {
    std::shared_ptr<Token> token = GetDriverToken();
    // A search walks the token its call began on; once the slot holds another, that card left.
    if (data != nullptr && data->caller != nullptr && data->caller != static_cast<const zrck::Token*>(token.get())) {
        throw zrck::Exception(CKR_DEVICE_REMOVED);
    }
    const SearchAccelerator* filter = data != nullptr ? data->accelerator : nullptr;
    // Mechanisms, hardware features and vendor classes are never kept in token files.
    const bool storedWanted =
        token && token->GetStorage() != nullptr && filter != nullptr && filter->tokenObjectsWanted &&
        !(filter->classGiven && (filter->objectClass > CKO_DOMAIN_PARAMETERS || filter->objectClass == CKO_HW_FEATURE));
    // The registry as the refresh leaves it: this process's threads add, drop and refresh token
    // objects under the storage guard, so the walk never meets one half matched or between its
    // old and new self.
    std::optional<TokenStorage::BusyGuard> busy;
    // The walk shares the listing's token transaction: what it hands out is what the files hold.
    std::optional<TokenStorage::TokenTransaction> transaction;
    bool replaced = false;
    // The hook refers to this frame: it leaves with it, however the walk ends.
    struct HookCleared {
        ObjEnumerationData* data;
        ~HookCleared() {
            if (data != nullptr) data->confirmFound = nullptr;
        }
    } hookCleared{data};
    if (storedWanted) {
        busy.emplace(*token->GetStorage(), "Slot::EnumerateObjects");
        transaction.emplace(*token->GetStorage());
        token->RefreshObjects(data);
        if (data != nullptr) {
            data->confirmFound = [&token, &replaced](zrck::TokObject& object) {
                if (token->ConfirmFound(object)) return true;
                replaced = true;
                return false;
            };
        }
    }
    // The callback may read an object's value from the token: walk a snapshot so the registry
    // lock is never held across it (see TokenStorage).
    auto walk = [&] {
        for (const zrck::TokObjectPtr& object : mObjects.Snapshot()) {
            if (object->IsTokenGone()) continue;
            // A search for session objects walks without the storage guard, under which alone a
            // token object's label and flags are read: it never matches one, so never reads one.
            if (!storedWanted && filter != nullptr && !filter->tokenObjectsWanted &&
                object->GetLifeTime() == zrck::TokObject::LIFETIME_TOKEN) {
                continue;
            }
            // Only the walked token's objects: another set up meanwhile is not this search's.
            const zrck::ObjectToken* owner = object->GetTokenPtr();
            if (token && owner != nullptr && owner != token.get()) continue;
            // Only the mechanisms of the token's table: one made for a table not put in yet, or
            // replaced, is not offered.
            if (token && object->GetClass() == CKO_MECHANISM && !token->IsTableMechanism(*object)) continue;
            // A token object is matched under the storage guard above, a session object under the
            // registry lock.
            if (!WithSessionObjectState(*object, [&] { return callback(*object, data); })) return false;
        }
        return true;
    };
    bool completed = walk();
    // An object found replaced in its files was dropped: listed again (in the same transaction,
    // so once), the files' object comes under a handle of its own.
    if (completed && replaced) {
        replaced = false;
        token->RefreshObjects(data);
        completed = walk();
    }
    return completed;
}

void Slot::RegisterObject(zrck::TokObject& object) {
    auto* stored = dynamic_cast<TokenStoredObject*>(&object);
    if (stored == nullptr) return;
    const uint32_t id = StorageIdOf(*stored);
    if (id == 0) return;
    {
        std::lock_guard<std::mutex> lock(indexMutex_);
        storedObjects_[id] = object.GetHandle();
    }
    // Callers hold the token's storage guard, as every writer of the object's stored state.
    stored->SetRefreshLock(false);
}

void Slot::UnregisterObject(zrck::TokObject& object) {
    auto* stored = dynamic_cast<TokenStoredObject*>(&object);
    if (stored == nullptr) return;
    const uint32_t id = StorageIdOf(*stored);
    std::lock_guard<std::mutex> lock(indexMutex_);
    auto found = storedObjects_.find(id);
    // Only the object's own entry goes: a replacement may already stand under the ID.
    if (found != storedObjects_.end() && found->second == object.GetHandle()) storedObjects_.erase(found);
}

CK_OBJECT_HANDLE Slot::HandleOfStorageId(uint32_t storageId) {
    std::lock_guard<std::mutex> lock(indexMutex_);
    auto found = storedObjects_.find(storageId);
    return found == storedObjects_.end() ? 0 : found->second;
}

zrck::TokObjectPtr Slot::GetBlockObjectIfExistsByID(uint32_t storageId) {
    const CK_OBJECT_HANDLE handle = HandleOfStorageId(storageId);
    return handle != 0 ? GetBlockObjectIfExists(handle) : zrck::TokObjectPtr();
}

zrck::TokObjectPtr Slot::GetObjectByID(uint32_t storageId) {
    const CK_OBJECT_HANDLE handle = HandleOfStorageId(storageId);
    return handle != 0 ? mObjects.GetIfExists(handle) : zrck::TokObjectPtr();
}

}  // namespace qel
