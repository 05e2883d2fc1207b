/*
 * A GOST 28147 secret key stored on a token. It keeps the S-box in two forms: sBoxAttribute_ holds
 * it as supplied, and sBoxInUse_ holds the resolved DKE. The key value sits in a LazyData bound to
 * the key's data file. SetSBox first resolves named or inline S-boxes through UAGostUtl, then
 * falls back to the domain parameters registered on the token. When a key is read from storage
 * before its domain parameters, the S-box is held pending (sBoxPending_) with an empty DKE, and
 * ResolveSBoxIfPending retries it later. Copies are made through StartStoredCopy and then
 * RefreshFrom, with the refresh lock opened only around that call.
 */
#include "national/tok_ua_gost_secret_key.h"

#include <cstring>
#include <memory>

#include "ckbase/exception.h"
#include "driver/stored_key.h"
#include "driver/stored_object_utl.h"
#include "driver/token_storage.h"
#include "national/gost_errors.h"
#include "national/gost_token_access.h"
#include "national/ua_gost_utl.h"
#include "support/math.h"

namespace qel {

namespace {

// IsMechanismAllowed accepts only these five types. GetAllowedMechanisms returns the raw bytes of
// this array: 5 × sizeof(CK_MECHANISM_TYPE).
const CK_MECHANISM_TYPE kAllowedMechanisms[] = {CKM_GOST28147_ECB_NAT, CKM_GOST28147_CNT, CKM_GOST28147_CFB,
                                                CKM_GOST28147_MAC_NAT, CKM_GOST28147_WRAP};

}  // namespace

TokUAGostSecretKey::TokUAGostSecretKey() { InitDefaults(); }

void TokUAGostSecretKey::InitDefaults()
{
    // The default is DKE set 1: the attribute keeps the 66-byte DER form.
    const tru::Buffer& dke1 = UAGostUtl::GetInstance()->GetDKE(1);
    sBoxAttribute_ = dke1;
    // The two-byte DER header is skipped, so the in-use DKE is 66 − 2 = 64 bytes.
    const tru::TResult rc = sBoxInUse_.Set(dke1.Size() - 2, dke1.Data() + 2);
    if (rc != tru::SUCCESS) throw tru::Exception(rc);
}

void TokUAGostSecretKey::InitializeWithAttributes(zrck::ObjectToken* token, zrck::AttributeTemplate& attributes)
{
    zrck::TokUAGostSecretKey::InitializeWithAttributes(token, attributes);
    // The base attribute rules run first; a token without national support is then refused.
    if (!GostTokenAccess(&RequiredToken()).IsNationalSupported()) throw zrck::Exception(CKR_ATTRIBUTE_VALUE_INVALID);
}

CK_ULONG TokUAGostSecretKey::GetObjectSize()
{
    // Storage accounting plus the fixed per-key bytes.
    return GetStorageSize(StoredObjectUtl::StorageOf(*this)) + kKeyObjectSize;
}

tru::Buffer TokUAGostSecretKey::GetAllowedMechanisms() const
{
    return tru::Buffer(kAllowedMechanisms, sizeof kAllowedMechanisms);
}

bool TokUAGostSecretKey::IsMechanismAllowed(CK_MECHANISM_TYPE type) const
{
    for (CK_MECHANISM_TYPE allowed : kAllowedMechanisms) {
        if (allowed == type) return true;
    }
    return false;
}

void TokUAGostSecretKey::AddDefaultUsageAttributes()
{
    // Six usage flags are set; derive is not among them.
    for (CK_BBOOL* usage : {&flags_.encrypt, &flags_.decrypt, &flags_.wrap, &flags_.unwrap, &flags_.sign,
                            &flags_.verify}) {
        *usage = CK_TRUE;
    }
}

void TokUAGostSecretKey::SetSBox(const tru::Buffer& sBox)
{
    vdk::SafeBuffer dke;
    // ExtractSBox returns false only for a well-formed identifier outside the ten known ones;
    // every other case either fills dke or fails.
    const bool known = WithFrameworkErrors(
        [&] { return UAGostUtl::GetInstance()->ExtractSBox(sBox, dke, CKR_ATTRIBUTE_VALUE_INVALID); });
    if (!known) {
        vdk::SafeBuffer registered;
        // The exact supplied bytes are used as the CKA_ID to look up among the parameters
        // registered for CKK_GOST28147_NAT.
        if (!GostTokenAccess(&RequiredToken()).FindParam(sBox, CKK_GOST28147_NAT, registered)) {
            throw zrck::Exception(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        // A registered S-box is normally the DER OCTET STRING 04 40 DKE.
        const uint8_t* bytes = registered.Data();
        // For example, 66 bytes starting 04 40 become the 64 bytes after that header. Anything
        // else is kept whole, and a DKE that is not 64 bytes is refused later when a cipher
        // expands it.
        if (registered.Size() == 66 && bytes[0] == 0x04 && bytes[1] == 0x40) {
            StoredObjectUtl::CopyBuffer(dke, tru::Buffer(bytes + 2, 64));
        } else {
            StoredObjectUtl::CopyBuffer(dke, registered);
        }
    }
    // The state changes only after resolution succeeds, so a throw above leaves the previous S-box
    // in place.
    sBoxInUse_ = std::move(dke);
    sBoxAttribute_ = sBox;
    sBoxPending_ = false;
}

const tru::Buffer& TokUAGostSecretKey::GetValue() const { return StoredObjectUtl::ValueOf(value_, *this); }

void TokUAGostSecretKey::SetValue(const tru::Buffer& value)
{
    // For example, a 31-byte or 33-byte value is refused; there is no padding or truncation.
    if (value.Size() != VALUE_LENGTH) throw zrck::Exception(CKR_ATTRIBUTE_VALUE_INVALID);
    value_.SetData(value);
}

zrck::TokObject* TokUAGostSecretKey::GenerateCopy()
{
    std::unique_ptr<TokUAGostSecretKey> copy(new TokUAGostSecretKey());
    StartStoredCopy(*copy, *copy, *this, *this, CopyFiles::OwnLater);
    // RefreshFrom does nothing while the lock is set, so the lock is lifted only for this call and
    // restored afterwards.
    copy->SetRefreshLock(false);
    copy->RefreshFrom(*this);
    copy->SetRefreshLock(true);
    // The value and the generation date are carried over separately, beside the RefreshFrom call.
    CarryValueToCopy(copy->value_, value_, *this);
    copy->fields_.generationDate = fields_.generationDate;
    return copy.release();
}

bool TokUAGostSecretKey::RefreshFrom(TokenStoredObject& other)
{
    // Returns false with nothing copied when locked, when the other object is of another type, or
    // when it is this same object.
    if (IsRefreshLocked()) return false;
    auto* twin = dynamic_cast<TokUAGostSecretKey*>(&other);
    if (twin == nullptr || twin == this) return false;
    CopyAttributesFrom(*twin);
    bool changed = false;
    // The three S-box fields are copied only when either buffer differs, and the pending state
    // follows the twin's.
    if (sBoxAttribute_ != twin->sBoxAttribute_ || sBoxInUse_ != twin->sBoxInUse_) {
        sBoxAttribute_ = twin->sBoxAttribute_;
        sBoxInUse_ = twin->sBoxInUse_;
        sBoxPending_ = twin->sBoxPending_;
        changed = true;
    }
    value_.RefreshData(twin->value_);
    // CopyIdentityFrom is evaluated before the ||, so it runs even when changed is already true.
    changed = CopyIdentityFrom(*twin) || changed;
    RefreshStoredValues(*this, *twin);
    return changed;
}

void TokUAGostSecretKey::StoreAttributes()
{
    TokenStorage* storage = StoredObjectUtl::StorageOf(*this);
    // Files are reserved only on the first store; the value goes to the data file.
    StoredObjectUtl::ReserveFilesIfNone(*this, *this, UA_GOST_SECRET_KEY);
    value_.Store(*storage, GetObjectFile(), LazyData::Rebind::KeepLoaded);
    // The flags word carries no wrap-with-trusted bit: the flag is one-way true here anyway.
    const uint32_t flags = StoredSecretKeyFlags(flags_, fields_, IsModifiableStored(), IsCopyableStored(), false);
    // The S-box is stored as supplied, not as the resolved DKE, so reading it back resolves it
    // again.
    StoredKeyRecords(flags, fields_, GetLabelStored(), tokattr::kGostSboxes, &sBoxAttribute_)
        .WriteTo(*storage, GetAttributeFile());
}

void TokUAGostSecretKey::ApplyStoredSBox(zrck::AttributeTemplate& attributes)
{
    zrck::Attribute* entry = attributes.GetAttributeIfExists(CKA_GOST_SBOXES);
    // With no stored S-box, the DKE1 default from InitDefaults stays.
    if (entry == nullptr) return;
    // Marked processed so that the general attribute setup does not apply it a second time.
    entry->mProcessed = 1;
    const tru::Buffer stored(entry->GetValue(), static_cast<uint32_t>(entry->GetLength()));
    try {
        SetSBox(stored);
        sBoxPending_ = false;
    } catch (const zrck::Exception&) {
        // Named by domain parameters not read yet: kept as stored and resolved at first use,
        // never replaced by the default S-box.
        sBoxAttribute_ = stored;
        sBoxInUse_.Clear();
        sBoxPending_ = true;
    }
}

void TokUAGostSecretKey::ResolveSBoxIfPending()
{
    if (!sBoxPending_) return;
    // A copy is passed because giving SetSBox the member itself would alias the buffer it assigns.
    const vdk::SafeBuffer stored(sBoxAttribute_);
    try {
        // On failure sBoxPending_ stays true, so the next call retries.
        SetSBox(stored);
        sBoxPending_ = false;
    } catch (const zrck::Exception&) {
        // Still unknown: the ciphers refuse the empty S-box.
    }
}

void TokUAGostSecretKey::ReadAttributes()
{
    // The defaults are applied first; a session key stops here with DKE1.
    InitDefaults();
    if (GetLifeTime() != LIFETIME_TOKEN) return;
    // Only the storage location is bound here; the value is read when first asked for.
    value_.AssignStorageParams(GetObjectFile());
    StoredKeyReading how;
    how.mechanismAsULong = true;
    how.exactGenerationDate = true;
    // The S-box is applied before the remaining attributes are set up.
    how.beforeSetup = [this](zrck::AttributeTemplate& attributes) { ApplyStoredSBox(attributes); };
    ReadStoredKeyAttributes(*this, *this, CKO_SECRET_KEY,
                            {{CKA_ENCRYPT, false}, {CKA_DECRYPT, false}, {CKA_SIGN, false}, {CKA_VERIFY, false},
                             {CKA_TRUSTED, false}, {CKA_DERIVE, false}, {CKA_WRAP, false}},
                            how);
}

}  // namespace qel
