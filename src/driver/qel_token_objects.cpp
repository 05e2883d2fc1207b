#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "ckbase/exception.h"
#include "driver/lazy_data.h"
#include "driver/qel_slot.h"
#include "driver/qel_token.h"
#include "driver/qel_token_tables.h"
#include "driver/so_token_properties.h"
#include "driver/stored_identity.h"
#include "driver/token_stored_object.h"
#include "objects/tok_domain_params.h"
#include "objects/tok_mechanism.h"
#include "support/math.h"
#include "support/test_point.h"

namespace qel {

namespace {

// Bits of the flags word (token attribute 0x8EFF) after CKA_MODIFIABLE (0) and CKA_COPYABLE (1).
struct FlagBit {
    unsigned bit;
    CK_ATTRIBUTE_TYPE type;
};
const FlagBit kFlagBits[] = {
    {2, CKA_TRUSTED},           {3, CKA_DERIVE},         {4, CKA_ENCRYPT},
    {5, CKA_VERIFY},            {6, CKA_VERIFY_RECOVER}, {7, CKA_WRAP},
    {9, CKA_DECRYPT},           {10, CKA_SIGN},          {11, CKA_SIGN_RECOVER},
    {12, CKA_UNWRAP},           {13, CKA_EXTRACTABLE},   {14, CKA_ALWAYS_SENSITIVE},
    {15, CKA_NEVER_EXTRACTABLE}, {16, CKA_WRAP_WITH_TRUSTED}, {17, CKA_ALWAYS_AUTHENTICATE},
};
const unsigned kLocalBit = 18;
const unsigned kSensitiveBit = 8;

bool IsKeyClass(CK_OBJECT_CLASS objectClass) {
    return objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
}

const zrck::TokObject::ObjectLifeTimeEnum kNoLifeTime = static_cast<zrck::TokObject::ObjectLifeTimeEnum>(0);

// The value kept in the object's data file, which may tell it from another object.
LazyData* FileValue(TokenStoredObject& stored) {
    if (LazyData* fixed = stored.FixedValue()) return fixed;
    return stored.ChangeableValue();
}

// The value the object's data file must hold for the object to be the one its handle names: one
// no call can change, or a data object's while its pairing with its files rests on it.
LazyData* IdentityValue(TokenStoredObject& stored) {
    if (LazyData* fixed = stored.FixedValue()) return fixed;
    return stored.IsIdentityInDoubt() ? stored.ChangeableValue() : nullptr;
}

// Whether the card offers a table row of that condition.
bool IsOffered(TokenCondition condition, TokenStorage& storage) {
    switch (condition) {
        case TokenCondition::Always: break;
        case TokenCondition::NotModel: return storage.GetModelFlag() == 0;
        case TokenCondition::DH: return storage.IsDHSupportedM();
        case TokenCondition::DSTU431: return storage.IsDSTU_431Supported();
    }
    return true;
}

}  // namespace

// ---- mechanism table ----

void Token::CreateMechanisms() {
    // Made aside and put in the table in one step: a caller finds the table before or after,
    // whole, never one being filled.
    std::map<CK_MECHANISM_TYPE, CK_OBJECT_HANDLE> table;
    try {
        for (const MechanismRow& row : MechanismRows()) {
            if (!IsOffered(row.condition, *storage_)) continue;
            zrck::TokMechanism* mechanism = row.make(*this);
            if (mechanism == nullptr) continue;
            const CK_MECHANISM_TYPE type = mechanism->GetMechanismType();
            // A later row of the type takes its place.
            CK_OBJECT_HANDLE replaced = AddMechanismObject(mechanism);
            std::swap(table[type], replaced);
            if (replaced != 0) slot_->DeleteSlotMemoryObject(replaced);
        }
    } catch (...) {
        for (const auto& entry : table) slot_->DeleteSlotMemoryObject(entry.second);
        throw;
    }
    ZR_TEST_POINT("Token::MechanismsBuilt");
    {
        std::lock_guard<vdk::RankedMutex> lock(mechanismsMutex_);
        mechanisms_.swap(table);
    }
    // The replaced table's objects leave the slot; a call that holds one keeps it.
    for (const auto& entry : table) slot_->DeleteSlotMemoryObject(entry.second);
}

void Token::AddMechanism(zrck::TokMechanism* mechanism) {
    const CK_MECHANISM_TYPE type = mechanism->GetMechanismType();
    // In the slot before the table names it, and the one it replaces named until then.
    CK_OBJECT_HANDLE replaced = AddMechanismObject(mechanism);
    {
        std::lock_guard<vdk::RankedMutex> lock(mechanismsMutex_);
        std::swap(mechanisms_[type], replaced);
    }
    if (replaced != 0) slot_->DeleteSlotMemoryObject(replaced);
}

CK_OBJECT_HANDLE Token::AddMechanismObject(zrck::TokMechanism* mechanism) {
    std::shared_ptr<zrck::TokMechanism> owned(mechanism);
    owned->SetTokenPtr(this);
    return slot_->AddObject(owned);
}

void Token::ClearMechanisms() {
    std::lock_guard<vdk::RankedMutex> lock(mechanismsMutex_);
    mechanisms_.clear();
}

CK_OBJECT_HANDLE Token::MechanismHandle(CK_MECHANISM_TYPE type) const {
    ZR_TEST_POINT("Token::MechanismLookup");
    CK_OBJECT_HANDLE handle = 0;
    {
        std::lock_guard<vdk::RankedMutex> lock(mechanismsMutex_);
        auto found = mechanisms_.find(type);
        if (found != mechanisms_.end()) handle = found->second;
    }
    if (handle == 0) RequireInSlot();
    return handle;
}

void Token::RequireInSlot() const {
    // The mechanisms and objects of a token that left went with it: a call begun on it answers
    // the removal, not that the token lacks what it looked for.
    if (cardLost_.load() || !slot_->Holds(*this)) throw zrck::Exception(CKR_DEVICE_REMOVED);
}

CK_ULONG Token::GetMechanismCount() {
    std::lock_guard<vdk::RankedMutex> lock(mechanismsMutex_);
    return mechanisms_.size();
}

bool Token::IsMechanismSupported(CK_MECHANISM_TYPE type) {
    return MechanismHandle(type) != 0;
}

zrck::TokMechanism* Token::GetMechanismIfSupported(CK_MECHANISM_TYPE type) {
    // The registry keeps the object alive until the token drops its objects.
    return HoldMechanismIfSupported(type).get();
}

std::shared_ptr<zrck::TokMechanism> Token::HoldMechanismIfSupported(CK_MECHANISM_TYPE type) {
    zrck::TokObjectPtr object = BlockTableMechanism(type);
    if (!object) return nullptr;
    slot_->ReleaseObject(object);
    if (object->GetClass() != CKO_MECHANISM) return nullptr;
    return std::shared_ptr<zrck::TokMechanism>(object, static_cast<zrck::TokMechanism*>(object.get()));
}

zrck::TokObjectPtr Token::BlockTableMechanism(CK_MECHANISM_TYPE type) {
    for (CK_OBJECT_HANDLE handle = MechanismHandle(type); handle != 0;) {
        if (zrck::TokObjectPtr object = slot_->GetBlockObjectIfExists(handle)) return object;
        // Gone from the slot: a table put in since replaced it (look again), or the token left.
        const CK_OBJECT_HANDLE now = MechanismHandle(type);
        if (now == handle) {
            RequireInSlot();
            return nullptr;
        }
        handle = now;
    }
    return nullptr;
}

bool Token::IsTableMechanism(const zrck::TokObject& object) const {
    auto* mechanism = dynamic_cast<const zrck::TokMechanism*>(&object);
    if (mechanism == nullptr) return false;
    std::lock_guard<vdk::RankedMutex> lock(mechanismsMutex_);
    auto found = mechanisms_.find(mechanism->GetMechanismType());
    return found != mechanisms_.end() && found->second == object.GetHandle();
}

CK_ULONG Token::FillMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG length) {
    std::lock_guard<vdk::RankedMutex> lock(mechanismsMutex_);
    if (mechanisms_.size() > length) return mechanisms_.size();
    // Only the entries reported: the caller's count may be larger than its buffer.
    CK_ULONG i = 0;
    for (const auto& entry : mechanisms_) list[i++] = entry.first;
    return i;
}

void Token::FillMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    zrck::TokObjectPtr object = BlockTableMechanism(type);
    if (!object) throw zrck::Exception(CKR_MECHANISM_INVALID);
    struct Release {
        Slot& slot;
        const zrck::TokObjectPtr& object;
        ~Release() { slot.ReleaseObject(object); }
    } release{*slot_, object};
    auto* mechanism = dynamic_cast<zrck::TokMechanism*>(object.get());
    if (mechanism == nullptr) throw zrck::Exception(CKR_FUNCTION_FAILED);
    mechanism->FillMechanismInfo(info);
}

void Token::DestroyAllObjects() {
    vdk::MutexIntf::Guard guard(GetOperationMutex(), "DestroyAllObjects");
    slot_->DropAllObjects();
    ClearMechanisms();
    publicListed_ = false;
    privateListed_ = false;
    objectsInitialized_.store(false);
}

void Token::DropCardObjects() {
    // All but the token's own mechanisms and fixed objects, which the card does not keep.
    DropObjects([](zrck::TokObject& object) {
        const zrck::TokObject::ObjectLifeTimeEnum lifeTime = object.GetLifeTime();
        return lifeTime != zrck::TokObject::LIFETIME_FIXED && lifeTime != zrck::TokObject::LIFETIME_MECHANISM;
    });
}

void Token::DropObjects(const std::function<bool(zrck::TokObject&)>& gone) {
    std::vector<CK_OBJECT_HANDLE> drop;
    slot_->zrck::Slot::EnumerateObjects(
        [&](zrck::TokObject& object, zrck::Slot::ObjEnumerationData*) {
            if (gone(object)) drop.push_back(object.GetHandle());
            return true;
        },
        nullptr);
    for (CK_OBJECT_HANDLE handle : drop) {
        zrck::TokObjectPtr object = slot_->GetBlockObjectIfExists(handle);
        if (!object) continue;
        // Whoever still holds it finds it gone.
        object->SetLifeTime(kNoLifeTime);
        slot_->ReleaseObject(object);
        slot_->DeleteSlotMemoryObject(handle);
    }
}

// ---- fixed objects ----

bool Token::IsHWObjectExists(CK_HW_FEATURE_TYPE featureType) {
    bool found = false;
    slot_->zrck::Slot::EnumerateObjects(
        [&](zrck::TokObject& object, zrck::Slot::ObjEnumerationData*) {
            auto* feature = dynamic_cast<zrck::TokHWFeature*>(&object);
            found = object.GetClass() == CKO_HW_FEATURE && feature != nullptr && feature->GetFeatureType() == featureType;
            return !found;
        },
        nullptr);
    return found;
}

bool Token::IsDMObjectExists(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, const char* label) {
    const tru::Buffer wanted(label, static_cast<uint32_t>(std::strlen(label)));
    bool found = false;
    slot_->zrck::Slot::EnumerateObjects(
        [&](zrck::TokObject& object, zrck::Slot::ObjEnumerationData*) {
            auto* params = dynamic_cast<zrck::TokDomainParams*>(&object);
            found = object.GetClass() == objectClass && params != nullptr && params->GetKeyType() == keyType &&
                    params->GetLabel() == wanted;
            return !found;
        },
        nullptr);
    return found;
}

void Token::SetInfiniteOptions(zrck::TokDomainParams* params) {
    params->SetTokenPtr(this);
    params->SetLocal(CK_TRUE);
    params->SetVisibility(zrck::TokObject::VISIBILITY_PUBLIC);
    params->SetModifiable(false);
    params->SetLifeTime(zrck::TokObject::LIFETIME_FIXED);
}

int Token::AddTemporaryPreliminaryObjects() {
    int added = 0;
    if (storage_->IsEcDsaSupportedM() && !IsHWObjectExists(CKH_ZR_SO_PROPERTIES)) {
        auto properties = std::make_shared<SOTokenProperties>();
        properties->SetTokenPtr(this);
        slot_->AddObject(properties);
        ++added;
    }
    for (const FixedDomainParamsRow& row : FixedDomainParamsRows()) {
        if (!IsOffered(row.condition, *storage_) || IsDMObjectExists(CKO_DOMAIN_PARAMETERS, row.keyType, row.label))
            continue;
        std::shared_ptr<zrck::TokDomainParams> params(row.make(*this, row.label));
        SetInfiniteOptions(params.get());
        slot_->AddObject(params);
        ++added;
    }
    return added;
}

// ---- objects kept in token files ----

std::shared_ptr<zrck::TokObject> Token::ReadObject(const storage::IndexFileRecord& record) {
    const std::vector<StoredClassRow> rows = StoredClassRows();
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const StoredClassRow& candidate) { return candidate.itemType == record.itemType; });
    if (row == rows.end()) return std::shared_ptr<zrck::TokObject>();
    std::shared_ptr<zrck::TokObject> object(row->make());
    auto* stored = dynamic_cast<TokenStoredObject*>(object.get());
    if (stored == nullptr) return std::shared_ptr<zrck::TokObject>();
    object->SetTokenPtr(this);
    stored->SetObjectFile(record.objectFile);
    stored->SetAttributeFile(record.attributeFile);
    stored->SetStorageID(static_cast<uint32_t>(record.attributeFile) << 16 | record.objectFile);
    object->SetVisibility(record.objectFile > 0x7F ? zrck::TokObject::VISIBILITY_PRIVATE
                                                   : zrck::TokObject::VISIBILITY_PUBLIC);
    object->SetLifeTime(zrck::TokObject::LIFETIME_TOKEN);
    try {
        stored->ReadAttributes();
    } catch (const MissingStoreFile&) {
        // A record left by an interrupted deletion: no object; its IDs are freed later.
        storage_->NoteBrokenRecord(record);
        return std::shared_ptr<zrck::TokObject>();
    } catch (const StoreFileUnread&) {
        // Nothing is known of this object: the listing fails rather than show it half read.
        throw;
    } catch (const zrck::Exception&) {
        // Damaged: kept with what could be read, the object stays visible and deletable. Its
        // file's records are known only if they were read whole.
    }
    StoredRecordList records;
    if (storage_->KnownAttributeRecords(record.attributeFile, records)) stored->SetStoredRecords(records);
    return object;
}

void Token::RefreshObjects(zrck::Slot::ObjEnumerationData* data) {
    if (!storage_) return;
    // One object read from the token.
    struct Read {
        storage::IndexFileRecord record;
        uint32_t storageId;
        std::shared_ptr<zrck::TokObject> object;
    };
    // The listing is read whole in one token transaction, with the revision it is current with:
    // no other process changes the files between the index and the attribute files it names.
    // It is matched with the registry in the same storage guard, the one this process's writers
    // of the objects' files and records hold: no thread sees an object half matched.
    TokenStorage::BusyGuard busy(*storage_, "Token::RefreshObjects");
    TokenStorage::TokenTransaction transaction(*storage_);
    std::vector<Read> read;
    // Attribute records of every file as this process knew them before this listing: the
    // records of an object that does not hold its own (a copy filed by the library).
    std::map<long, StoredRecordList> knownFiles;
    bool publicRefreshed = false;
    bool privateRefreshed = false;
    CK_RV privateFailure = CKR_OK;
    std::unique_ptr<RemovalLog::Reading> reading;
    uint32_t revision = 0;
    {
        reading = std::make_unique<RemovalLog::Reading>(removals_);
        const bool changed = storage_->IsTokenDataChangedM();
        revision = storage_->GetTokenDataRevision();
        std::vector<storage::IndexFileRecord> records;
        if (!publicListed_ || changed || publicListRevision_ != revision) {
            storage_->ListObjectsM(PublicObject, 0, records);
            publicRefreshed = true;
        }
        const zrck::Slot::SearchAccelerator* filter = data != nullptr ? data->accelerator : nullptr;
        if (filter == nullptr || filter->visibility == 2 || filter->visibility == 3) {
            const bool current = privateListed_ && privateListRevision_ == revision;
            if (!current) {
                try {
                    if (IsUserSession() || privateListed_) {
                        storage_->ListObjectsM(PrivateObject, 0, records);
                        privateRefreshed = true;
                    }
                } catch (const zrck::Exception& e) {
                    privateFailure = e.GetCode() != CKR_OK ? e.GetCode() : CKR_GENERAL_ERROR;
                }
            }
        }
        // Before this listing's reads, which update them.
        knownFiles = storage_->KnownAttributeRecords();
        for (const storage::IndexFileRecord& record : records) {
            if (record.itemType == TOKEN_DATA) continue;
            std::shared_ptr<zrck::TokObject> created = ReadObject(record);
            if (!created) continue;
            read.push_back({record, static_cast<uint32_t>(record.attributeFile) << 16 | record.objectFile, created});
        }
    }

    // Token objects of the slot, held while they are matched.
    struct Held {
        Slot& slot;
        zrck::TokObjectPtr object;
        TokenStoredObject* stored;
        bool blocked;  // taken with GetBlock...: released when done
        ~Held() {
            if (object && blocked) slot.ReleaseObject(object);
        }
    };
    // Every token object of a listed visibility, each of which a record may still show: by its
    // handle, or (its deletion under way) by its files, since the deletion checks it with this
    // listing and deletes the files it moved to. One that holds its refresh lock keeps its
    // record, if listed, and is re-paired with no other.
    std::vector<std::pair<CK_OBJECT_HANDLE, uint32_t>> listedVisibility;
    std::map<uint32_t, CK_OBJECT_HANDLE> locked;
    slot_->zrck::Slot::EnumerateObjects(
        [&](zrck::TokObject& object, zrck::Slot::ObjEnumerationData*) {
            auto* stored = dynamic_cast<TokenStoredObject*>(&object);
            const bool isPrivate = object.GetVisibility() == zrck::TokObject::VISIBILITY_PRIVATE;
            if (object.GetLifeTime() != zrck::TokObject::LIFETIME_TOKEN || stored == nullptr ||
                !(isPrivate ? privateRefreshed : publicRefreshed)) {
                return true;
            }
            if (stored->IsRefreshLocked()) {
                locked[stored->GetStorageID()] = object.GetHandle();
            } else {
                listedVisibility.emplace_back(object.GetHandle(), stored->GetStorageID());
            }
            return true;
        },
        nullptr);
    std::vector<std::unique_ptr<Held>> held;
    for (const auto& [handle, storageId] : listedVisibility) {
        auto entry = std::make_unique<Held>(Held{*slot_, slot_->GetBlockObjectIfExists(handle), nullptr, true});
        if (!entry->object) {
            zrck::TokObjectPtr leaving = slot_->GetObjectByID(storageId);
            if (!leaving || leaving->GetHandle() != handle) continue;
            entry->object = std::move(leaving);
            entry->blocked = false;
        }
        entry->stored = dynamic_cast<TokenStoredObject*>(entry->object.get());
        if (entry->stored != nullptr && !entry->stored->IsRefreshLocked()) held.push_back(std::move(entry));
    }

    // The identity rule (ClaimOf): a record is taken for an object only where what this process
    // last read or wrote of that object shows it in the files; one record, one handle (PairClaims).
    // Each record's attribute records (none when its file was not read whole), and the records
    // that keep each file.
    std::vector<StoredRecordList> after(read.size());
    std::map<long, std::vector<size_t>> byFile;
    for (size_t i = 0; i < read.size(); ++i) {
        auto* fresh = dynamic_cast<TokenStoredObject*>(read[i].object.get());
        if (fresh == nullptr || locked.count(read[i].storageId) != 0 || !fresh->GetStoredRecords(after[i])) continue;
        byFile[read[i].record.objectFile].push_back(i);
        if (read[i].record.attributeFile != read[i].record.objectFile) byFile[read[i].record.attributeFile].push_back(i);
    }
    std::vector<StoredRecordList> before(held.size());
    std::vector<RecordClaim> claims;
    for (size_t h = 0; h < held.size(); ++h) {
        const Held& existing = *held[h];
        HeldObject known{existing.stored->GetTokenIndexType(), existing.stored->GetObjectFile(),
                         existing.stored->GetAttributeFile()};
        if (existing.stored->GetStoredRecords(before[h])) {
            known.records = &before[h];
        } else {
            // A copy filed by the library holds no records of its own: its file's as known.
            const auto file = knownFiles.find(existing.stored->GetAttributeFile());
            if (file != knownFiles.end()) {
                before[h] = file->second;
                known.records = &before[h];
            }
        }
        const LazyData* value = FileValue(*existing.stored);
        known.valueKnown = value != nullptr && value->IsFileValueKnown();
        known.identityInDoubt = existing.stored->IsIdentityInDoubt();
        std::set<size_t> sharing;
        for (const long file : {known.objectFile, known.attributeFile}) {
            const auto found = byFile.find(file);
            if (found != byFile.end()) sharing.insert(found->second.begin(), found->second.end());
        }
        for (const size_t i : sharing) {
            const Claim claim = ClaimOf(known, read[i].record, after[i]);
            if (claim == Claim::None || existing.object->GetClass() != read[i].object->GetClass() ||
                std::strcmp(existing.object->GetObjectClassName(), read[i].object->GetObjectClassName()) != 0) {
                continue;
            }
            claims.push_back({h, i, claim});
        }
    }
    // Competing claims resting on a value are settled by reading it, in this transaction.
    std::set<size_t> valueFound;
    auto checkValue = [&](const RecordClaim& claim) {
        const bool found = FileValue(*held[claim.held]->stored)->HoldsKnownValue(*storage_);
        if (found) valueFound.insert(claim.held);
        return found;
    };
    std::vector<const RecordClaim*> pairing(read.size(), nullptr);
    const std::vector<RecordClaim> paired = PairClaims(claims, checkValue);
    std::set<size_t> pairedHeld;
    for (const RecordClaim& claim : paired) {
        pairing[claim.record] = &claim;
        pairedHeld.insert(claim.held);
    }

    std::set<CK_OBJECT_HANDLE> kept;
    for (size_t i = 0; i < read.size(); ++i) {
        const Read& entry = read[i];
        const auto lockedHolder = locked.find(entry.storageId);
        if (lockedHolder != locked.end()) {
            kept.insert(lockedHolder->second);
            continue;
        }
        if (pairing[i] == nullptr) {
            // The object that stood for these files is another one (or not known to be the
            // same): its handle stops naming anything. One removed since the index was read is
            // gone and does not come back.
            for (size_t h = 0; h < held.size(); ++h) {
                if (pairedHeld.count(h) != 0 || held[h]->stored->GetStorageID() != entry.storageId) continue;
                held[h]->object->SetLifeTime(kNoLifeTime);
                slot_->DeleteSlotMemoryObject(held[h]->object->GetHandle());
            }
            if (!reading->Removed(entry.storageId)) kept.insert(slot_->AddObject(entry.object));
            continue;
        }
        const RecordClaim& claim = *pairing[i];
        Held& existing = *held[claim.held];
        zrck::TokObject& object = *existing.object;
        kept.insert(object.GetHandle());
        if (existing.stored->GetObjectFile() != entry.record.objectFile ||
            existing.stored->GetAttributeFile() != entry.record.attributeFile) {
            slot_->UnregisterObject(object);
            existing.stored->MoveToFiles(entry.record.objectFile, entry.record.attributeFile);
            slot_->RegisterObject(object);
        }
        auto* fresh = dynamic_cast<TokenStoredObject*>(entry.object.get());
        existing.stored->RefreshFrom(*fresh);
        DoubtFixedValue(*existing.stored);
        StoredRecordList records;
        if (fresh->GetStoredRecords(records)) existing.stored->SetStoredRecords(records);
        if (claim.claim == Claim::ByValue) {
            existing.stored->SetIdentityInDoubt(true);
        } else if (valueFound.count(claim.held) != 0) {
            existing.stored->SetIdentityInDoubt(false);
        }
    }
    held.clear();
    // Current with the revision only once every object file it names was read and the slot
    // matched with it (a failed read of a value the matching compares leaves it to be listed again).
    if (publicRefreshed) {
        publicListed_ = true;
        publicListRevision_ = revision;
    }
    if (privateRefreshed) {
        privateListed_ = true;
        privateListRevision_ = revision;
    }
    if (privateFailure != CKR_OK) throw zrck::Exception(privateFailure);
    if (!publicRefreshed && !privateRefreshed) return;

    DropObjects([&](zrck::TokObject& object) {
        auto* stored = dynamic_cast<TokenStoredObject*>(&object);
        const bool isPrivate = object.GetVisibility() == zrck::TokObject::VISIBILITY_PRIVATE;
        const bool listed = isPrivate ? privateRefreshed : publicRefreshed;
        return object.GetLifeTime() == zrck::TokObject::LIFETIME_TOKEN && listed && stored != nullptr &&
               !stored->IsRefreshLocked() && kept.count(object.GetHandle()) == 0;
    });
}

void Token::UseObjects(const std::vector<UsedObject>& objects, ObjectUse when, const std::function<bool()>& body) {
    std::vector<const UsedObject*> stored;
    for (const UsedObject& used : objects) {
        auto* kept = dynamic_cast<TokenStoredObject*>(used.object);
        // Read before the storage guard is taken: the flag is atomic (see TokenStoredObject).
        if (kept == nullptr || kept->IsRefreshLocked()) continue;
        // An object of another token, or of this one once retired, is not this token's to use.
        const zrck::ObjectToken* owner = used.object->GetTokenPtr();
        if (used.object->IsTokenGone() || (owner != nullptr && owner != this)) throw zrck::Exception(used.invalid);
        const zrck::TokObject::ObjectLifeTimeEnum lifeTime = used.object->GetLifeTime();
        if (lifeTime == kNoLifeTime) throw zrck::Exception(used.invalid);
        if (lifeTime == zrck::TokObject::LIFETIME_TOKEN) stored.push_back(&used);
    }
    if (!storage_ || stored.empty()) {
        body();
        return;
    }
    auto check = [&] {
        storage_->ReadTokenDataRevision();
        const uint32_t revision = storage_->GetTokenDataRevision();
        bool current = true;
        for (const UsedObject* used : stored) {
            const bool isPrivate = used->object->GetVisibility() == zrck::TokObject::VISIBILITY_PRIVATE;
            current = current && (isPrivate ? privateListed_ && privateListRevision_ == revision
                                            : publicListed_ && publicListRevision_ == revision);
        }
        if (!current) RefreshObjects(nullptr);
        for (const UsedObject* used : stored) {
            if (used->object->GetLifeTime() != zrck::TokObject::LIFETIME_TOKEN) throw zrck::Exception(used->invalid);
            if (!IsFixedValueConfirmed(*used->object)) throw zrck::Exception(used->invalid);
        }
    };
    ZR_TEST_POINT("Token::UseObjects");
    TokenStorage::BusyGuard busy(*storage_, "Token::UseObjects");
    // Retired while the call waited for the storage: its objects went with it.
    if (IsRetired()) throw zrck::Exception(CKR_DEVICE_REMOVED);
    ZR_TEST_POINT("Token::UseObjectsGuarded");
    TokenStorage::TokenTransaction transaction(*storage_);
    if (when == ObjectUse::Now) {
        check();
        body();
        return;
    }
    bool checked = false;
    TokenStorage::CommandCheck armed(*storage_, [&] {
        checked = true;
        check();
    });
    if (body() && !checked && when == ObjectUse::BeforeItsCommands) check();
}

void Token::DoubtFixedValue(TokenStoredObject& stored) {
    if (LazyData* value = stored.FixedValue()) value->DoubtFileValue();
}

bool Token::IsFixedValueConfirmed(zrck::TokObject& object) {
    auto* stored = dynamic_cast<TokenStoredObject*>(&object);
    LazyData* value = stored != nullptr ? IdentityValue(*stored) : nullptr;
    if (value == nullptr) return true;
    if (value->ConfirmFileValue(*storage_)) {
        stored->SetIdentityInDoubt(false);
        return true;
    }
    ForgetReplaced(object);
    return false;
}

bool Token::ConfirmFound(zrck::TokObject& object) {
    auto* stored = dynamic_cast<TokenStoredObject*>(&object);
    LazyData* value = stored != nullptr ? IdentityValue(*stored) : nullptr;
    if (value == nullptr || stored->IsRefreshLocked() || object.GetLifeTime() != zrck::TokObject::LIFETIME_TOKEN) {
        return true;
    }
    if (stored->IsIdentityInDoubt() && stored->FixedValue() == nullptr) {
        // Its pairing rests on the value: only the value this process knows keeps it.
        try {
            if (value->ConfirmFileValue(*storage_)) {
                stored->SetIdentityInDoubt(false);
                return true;
            }
        } catch (const DamagedStoreFile&) {
        }
        ForgetReplaced(object);
        return false;
    }
    // A private key's value is read where it is used: one never read is left to its use, whose
    // key records (with their generation date) tell it from another key in its files.
    const bool readUnknown = object.GetClass() != CKO_PRIVATE_KEY;
    try {
        if (value->BindFileValue(*storage_, readUnknown)) return true;
    } catch (const MissingStoreFile&) {
        // Its data file is gone: so is the object.
    } catch (const DamagedStoreFile&) {
        // A value never known is handed out as it stands, visible and deletable (only a read of
        // it fails); one known is not in the file any more.
        if (!value->IsFileValueInDoubt()) return true;
    }
    ForgetReplaced(object);
    return false;
}

void Token::ForgetReplaced(zrck::TokObject& object) {
    // Another object in the files (a listing cannot tell without reading the value): the old
    // handle stops naming anything, and the next listing gives the files' object a handle.
    object.SetLifeTime(kNoLifeTime);
    slot_->DeleteSlotMemoryObject(object.GetHandle());
    ForgetListing(object);
}

void Token::ForgetListing(const zrck::TokObject& object) {
    (object.GetVisibility() == zrck::TokObject::VISIBILITY_PRIVATE ? privateListed_ : publicListed_) = false;
}

void Token::Update(bool) {
    if (!storage_) return;
    TokenStorage::BusyGuard busy(*storage_, "Token::Update");
    IndexCache& cache = storage_->GetIndexCache();
    if (cache.ReserveSize() == 0 && !cache.IsChanged()) return;
    uint32_t found = 0;
    if (!storage_->CheckAndUpdateRevision(&found)) return;
    // A listing made at the revision file 0 held just before this change is current with it:
    // what this process changed is already in the slot. Comparing with the revision found,
    // not with a cached one plus 1, also covers a first change (0 becomes a random value),
    // and any other process's change in between still forces the next listing.
    const uint32_t after = storage_->GetTokenDataRevision();
    if (publicListed_ && publicListRevision_ == found) publicListRevision_ = after;
    if (privateListed_ && privateListRevision_ == found) privateListRevision_ = after;
}

void Token::SetDirty(zrck::TokObject* object, zrck::AttributeTemplate*) {
    if (object == nullptr || object->GetLifeTime() != zrck::TokObject::LIFETIME_TOKEN) return;
    auto* stored = dynamic_cast<TokenStoredObject*>(object);
    if (stored == nullptr) return;
    const long objectFile = stored->GetObjectFile();
    const long attributeFile = stored->GetAttributeFile();
    stored->StoreAttributes();
    stored->SetAttributeFile(storage_->TakeMovedAttributeFile(stored->GetAttributeFile()));
    StoredRecordList written;
    if (storage_->KnownAttributeRecords(stored->GetAttributeFile(), written)) stored->SetStoredRecords(written);
    if (objectFile != 0 && objectFile == stored->GetObjectFile() && attributeFile == stored->GetAttributeFile()) {
        return;
    }
    // New files, or files replaced by new ones: index the object under them at once, so a
    // re-read of the index finds it instead of adding a twin.
    if (objectFile != 0) {
        // Listings read before the move must not bring the old files back as an object.
        removals_.Note(stored->GetStorageID());
        slot_->UnregisterObject(*object);
    }
    stored->SetStorageID(static_cast<uint32_t>(stored->GetAttributeFile()) << 16 |
                         static_cast<uint32_t>(stored->GetObjectFile()));
    if (object->GetHandle() != 0) slot_->RegisterObject(*object);
}

void Token::DeleteObject(TokenStoredObject* stored) {
    auto* object = dynamic_cast<zrck::TokObject*>(stored);
    if (object == nullptr || object->GetLifeTime() != zrck::TokObject::LIFETIME_TOKEN) return;
    // The files as the check leaves them: a listing may have followed the object to new ones.
    auto remove = [&] {
        const storage::IndexFileRecord record{stored->GetTokenIndexType(),
                                              static_cast<uint16_t>(stored->GetObjectFile()),
                                              static_cast<uint16_t>(stored->GetAttributeFile())};
        removals_.Note(stored->GetStorageID());
        bool deleted = false;
        try {
            deleted = storage_->DeleteStorageObject(record, true);
        } catch (const AnswerLost&) {
            // Whether the record left the index is in doubt: the object stays until the index
            // is read again, before its next use. (A refusal leaves the record whole.)
            ForgetListing(*object);
            throw;
        }
        if (!deleted) throw zrck::Exception(CKR_OBJECT_HANDLE_INVALID);
        return true;
    };
    TokenStorage::BusyGuard busy(*storage_, "Token::DeleteObject");
    // An object of the running call, not filed yet, cannot have been changed by anyone else.
    if (storage_->GetIndexCache().IsReserved(stored->GetObjectFile())) {
        remove();
    } else {
        UseObject(*object, CKR_OBJECT_HANDLE_INVALID, ObjectUse::Now, remove);
    }
    // Whoever still holds the object finds it gone, as after another process's deletion.
    object->SetLifeTime(kNoLifeTime);
}

void Token::ConvertAttributesFromToken(CK_OBJECT_CLASS objectClass, const std::vector<storage::AttributeBuff>& records,
                                       zrck::AttributeTemplate& attributes, const zrck::TokObject* target) {
    std::vector<zrck::Attribute> converted;
    auto addBool = [&](CK_ATTRIBUTE_TYPE type, bool value) {
        for (zrck::Attribute& entry : converted) {
            if (entry.GetType() == type) {
                entry.SetupOwnBool(type, value);
                return;
            }
        }
        converted.emplace_back();
        converted.back().SetupOwnBool(type, value);
    };
    auto addValue = [&](CK_ATTRIBUTE_TYPE type, const vdk::SafeBuffer& value) {
        for (zrck::Attribute& entry : converted) {
            if (entry.GetType() == type) {
                entry.SetupOwn(type, value.Data(), value.Size());
                return;
            }
        }
        converted.emplace_back();
        converted.back().SetupOwn(type, value.Data(), value.Size());
    };
    for (const storage::AttributeBuff& record : records) {
        if (!record.value) continue;
        switch (record.id) {
            case tokattr::kGostSboxes: addValue(CKA_GOST_SBOXES, *record.value); break;
            case tokattr::kKeyGenerationDate: addValue(CKA_ZR_KEY_GENERATION_DATE, *record.value); break;
            case tokattr::kFlags: {
                if (record.value->Size() != 4) throw zrck::Exception(CKR_GENERAL_ERROR);
                const uint32_t flags = vdk::Math::GetUInt(vdk::Math::LITTLE_ENDIAN_ORDER, record.value->Data());
                addBool(CKA_MODIFIABLE, (flags & 1u) != 0);
                addBool(CKA_COPYABLE, (flags & 2u) != 0);
                for (const FlagBit& flag : kFlagBits) {
                    const bool set = (flags & (1u << flag.bit)) != 0;
                    // A cleared flag is given only to an object that answers it.
                    if (set || (target != nullptr && target->IsMyAttributeType(flag.type))) addBool(flag.type, set);
                }
                if (IsKeyClass(objectClass) || objectClass == CKO_DOMAIN_PARAMETERS) {
                    const bool local = (flags & (1u << kLocalBit)) != 0;
                    if (local || (target != nullptr && target->IsMyAttributeType(CKA_LOCAL))) addBool(CKA_LOCAL, local);
                }
                if (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY) {
                    addBool(CKA_SENSITIVE, (flags & (1u << kSensitiveBit)) != 0);
                }
                break;
            }
            default: addValue(record.id, *record.value); break;
        }
    }
    attributes.AddOrReplaceAttributes(converted.data(), static_cast<CK_ULONG>(converted.size()));
}

}  // namespace qel
