/*
 * Stores a CKO_DATA object in two token files: CKA_VALUE in a data file held by a LazyData, and
 * the flags, label, application and object ID as records of an attribute file. StoreAttributes
 * reserves files when there are none, writes the value, then the records, while ReadAttributes
 * binds the lazy value to the files before applying the records. RefreshFrom takes the values over
 * from a twin read again, and GenerateCopy seeds a copy that gets files of its own once stored.
 */
#include "driver/tok_data_object.h"

#include <memory>

#include "ckbase/exception.h"
#include "driver/qel_token.h"
#include "driver/stored_key.h"
#include "driver/stored_object_utl.h"
#include "driver/token_storage.h"
#include "objects/attribute_value.h"
#include "support/math.h"

namespace qel {

void TokData::SetApplication(const tru::Buffer& application) { StoredObjectUtl::CopyBuffer(application_, application); }

void TokData::SetObjectID(const tru::Buffer& objectId) { StoredObjectUtl::CopyBuffer(objectId_, objectId); }

const tru::Buffer& TokData::GetValue() const { return StoredObjectUtl::ValueOf(value_, *this); }

CK_ULONG TokData::GetObjectSize() { return GetStorageSize(StoredObjectUtl::StorageOf(*this)); }

void TokData::StoreAttributes() {
    TokenStorage* storage = StoredObjectUtl::StorageOf(*this);
    // The files must exist first: StoreReplacing and WriteTo both use the object and attribute
    // file numbers.
    StoredObjectUtl::ReserveFilesIfNone(*this, *this, DATA);
    // StoreReplacing hands back the data file that now holds the value, so the object file can
    // change on every store.
    SetObjectFile(value_.StoreReplacing(*storage, GetObjectFile(), GetAttributeFile(), GetTokenIndexType()));
    StoredRecords records;
    records.AddU32(tokattr::kFlags, StoredObjectUtl::StorageFlags(*this));
    records.AddIfAny(CKA_LABEL, GetLabelStored());
    records.AddIfAny(CKA_APPLICATION, application_);
    records.AddIfAny(CKA_OBJECT_ID, objectId_);
    records.WriteTo(*storage, GetAttributeFile());
}

void TokData::ReadAttributes() {
    InitDefaults();
    // A session object has no files, so only the defaults apply.
    if (GetLifeTime() != LIFETIME_TOKEN) return;
    // Bound before the records are read, so the first GetValue reads from these files.
    value_.AssignStorageParams(GetObjectFile(), GetAttributeFile(), GetTokenIndexType());
    std::vector<storage::AttributeBuff> records;
    zrck::AttributeTemplate attributes;
    StoredObjectUtl::ReadTemplate(*this, *this, CKO_DATA, records, attributes);
    for (CK_ULONG i = 0; i < attributes.GetCount(); ++i) {
        const zrck::Attribute& entry = attributes[i];
        // Records shared by all stored objects are applied by the helper and skipped here.
        if (StoredObjectUtl::ApplyStorageRecord(*this, entry)) continue;
        switch (entry.GetType()) {
            case CKA_APPLICATION: SetApplication(zrck::ReadBytes(entry)); break;
            case CKA_OBJECT_ID: SetObjectID(zrck::ReadBytes(entry)); break;
            default: break;  // records a data object does not answer are passed over
        }
    }
}

bool TokData::RefreshFrom(TokenStoredObject& other) {
    if (IsRefreshLocked()) return false;
    auto* twin = dynamic_cast<TokData*>(&other);
    if (twin == nullptr) return false;
    // Each copy call stands left of `||`, so it always runs and `changed` only gathers the
    // results.
    bool changed = StoredObjectUtl::CopyIfDifferent(application_, twin->application_);
    changed = StoredObjectUtl::CopyIfDifferent(objectId_, twin->objectId_) || changed;
    // The value is refreshed but does not count towards the result.
    value_.RefreshData(twin->value_);
    // Once a twin says no, this object can no longer be changed or copied.
    RefreshStoredValues(*this, *twin);
    return changed;
}

zrck::TokObject* TokData::GenerateCopy() {
    std::unique_ptr<TokData> copy(new TokData());
    StartStoredCopy(*copy, *copy, *this, *this, CopyFiles::OwnLater);
    copy->SetApplication(application_);
    copy->SetObjectID(objectId_);
    CarryValueToCopy(copy->value_, value_, *this);
    return copy.release();
}

std::string TokData::ToString() const { return StoredObjectUtl::ObjectText(*this, *this, "ID", objectId_); }

// Rebinds the lazy value to the new files, so later reads and stores go there and not to the old
// ones.
void TokData::MoveToFiles(long objectFile, long attributeFile) {
    TokenStoredObject::MoveToFiles(objectFile, attributeFile);
    value_.AssignStorageParams(objectFile, attributeFile, DATA);
}

}  // namespace qel
