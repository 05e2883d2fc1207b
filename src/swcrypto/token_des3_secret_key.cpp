/*
 * The token-stored Triple-DES key on top of mbt::TokDES3SecretKey. Creation binds a token and
 * makes a sensitive token key private. A value is parity-corrected when set and read lazily from
 * the object's data file otherwise. StoreAttributes and ReadAttributes move the value and the
 * attribute records to and from storage. GenerateCopy builds a copy by refreshing it from this key
 * while its refresh lock is lifted, and RefreshFrom keeps such a twin in step.
 */
#include "swcrypto/token_des3_secret_key.h"

#include <memory>

#include "ckbase/exception.h"
#include "driver/stored_key.h"
#include "driver/stored_object_utl.h"
#include "driver/token_storage.h"
#include "support/math.h"
#include "support/safe_buffer.h"
#include "swcrypto/des3_engine.h"

namespace qel {

namespace {

const CK_MECHANISM_TYPE kAllowedMechanisms[] = {CKM_DES3_CBC, CKM_DES3_CBC_PAD};

// File numbers below this are the public range. Number 0 means no file has been reserved yet.
const long kFirstPrivateFile = 128;

}  // namespace

void TokDES3SecretKey::InitializeWithAttributes(zrck::ObjectToken* token, zrck::AttributeTemplate& attributes)
{
    mbt::TokDES3SecretKey::InitializeWithAttributes(token, attributes);
    RequiredToken();
    // The value of a sensitive key never goes to a public file.
    if (GetIsSensitive() && IsTokenObject()) SetVisibility(VISIBILITY_PRIVATE);
}

void TokDES3SecretKey::SetIsSensitive(CK_BBOOL value)
{
    // Only a change from not sensitive to sensitive is refused, and only once a public file
    // exists. For example, file 40 is refused, while file 0 (none yet) or file 130 passes.
    // Clearing the flag is never refused here.
    if (value && !GetIsSensitive() && GetObjectFile() != 0 && GetObjectFile() < kFirstPrivateFile) {
        throw zrck::Exception(CKR_ATTRIBUTE_READ_ONLY, "SENSITIVE");
    }
    mbt::TokDES3SecretKey::SetIsSensitive(value);
}

CK_ULONG TokDES3SecretKey::GetObjectSize()
{
    // The storage size of the stored data plus the fixed 48 bytes of a key object.
    return GetStorageSize(StoredObjectUtl::StorageOf(*this)) + kKeyObjectSize;
}

tru::Buffer TokDES3SecretKey::GetAllowedMechanisms() const
{
    // The raw bytes of the table: two mechanism types, so the length is 2 ×
    // sizeof(CK_MECHANISM_TYPE).
    return tru::Buffer(kAllowedMechanisms, sizeof kAllowedMechanisms);
}

bool TokDES3SecretKey::IsMechanismAllowed(CK_MECHANISM_TYPE type) const
{
    for (CK_MECHANISM_TYPE allowed : kAllowedMechanisms) {
        if (allowed == type) return true;
    }
    return false;
}

const tru::Buffer& TokDES3SecretKey::GetValue() const
{
    // A value already read or set in memory is returned as it is; otherwise it is read through the
    // object's storage.
    if (value_.IsLoaded() || value_.IsSet()) return value_.GetBuffer();
    return value_.GetData(StoredObjectUtl::StorageOf(*this));
}

void TokDES3SecretKey::SetValue(const tru::Buffer& value)
{
    // A copy of the caller's bytes takes the parity correction, so the input is left as it was.
    vdk::SafeBuffer corrected(value);
    mbt::TokDES3Utl::CorrectKeyValue(corrected);
    value_.SetData(corrected);
}

zrck::TokObject* TokDES3SecretKey::GenerateCopy()
{
    std::unique_ptr<TokDES3SecretKey> copy(new TokDES3SecretKey());
    StartStoredCopy(*copy, *copy, *this, *this, CopyFiles::OwnLater);
    // Unlocked so that RefreshFrom, which returns false at once on a locked object, copies the
    // attributes; it is locked again right after.
    copy->SetRefreshLock(false);
    copy->RefreshFrom(*this);
    copy->SetRefreshLock(true);
    CarryValueToCopy(copy->value_, value_, *this);
    copy->SetGenerationDate(*GetGenerationDate());
    return copy.release();
}

bool TokDES3SecretKey::RefreshFrom(TokenStoredObject& other)
{
    // Also false for another class of object, or for the object itself, and then nothing is
    // copied.
    if (IsRefreshLocked()) return false;
    auto* twin = dynamic_cast<TokDES3SecretKey*>(&other);
    if (twin == nullptr || twin == this) return false;
    CopyAttributesFrom(*twin);
    value_.RefreshData(twin->value_);
    const bool changed = CopyIdentityFrom(*twin);
    RefreshStoredValues(*this, *twin);
    // The modifiable flag follows the twin both ways.
    SetModifiableStored(twin->IsModifiableStored());
    return changed;
}

void TokDES3SecretKey::StoreAttributes()
{
    TokenStorage* storage = StoredObjectUtl::StorageOf(*this);
    StoredObjectUtl::ReserveFilesIfNone(*this, *this, DES3_SECRET_KEY);
    // The value goes to the object file; KeepLoaded leaves it in memory after the store.
    value_.Store(*storage, GetObjectFile(), LazyData::Rebind::KeepLoaded);
    const uint32_t flags = StoredSecretKeyFlags(flags_, fields_, IsModifiableStored(), IsCopyableStored(), true);
    StoredKeyRecords(flags, fields_, GetLabelStored()).WriteTo(*storage, GetAttributeFile());
}

void TokDES3SecretKey::ReadAttributes()
{
    InitDefaults();
    // An object that is not a token object has no files, so only the defaults apply.
    if (GetLifeTime() != LIFETIME_TOKEN) return;
    value_.AssignStorageParams(GetObjectFile());
    StoredKeyReading how;
    how.exactGenerationDate = true;
    how.token = GetTokenPtr();
    ReadStoredKeyAttributes(*this, *this, CKO_SECRET_KEY,
                            {{CKA_ENCRYPT, false}, {CKA_DECRYPT, false}, {CKA_SIGN, false}, {CKA_VERIFY, false},
                             {CKA_TRUSTED, false}, {CKA_DERIVE, false}, {CKA_WRAP, false}},
                            how);
}

}  // namespace qel
