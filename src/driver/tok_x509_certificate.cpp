/*
 * Stores an X.509 certificate in two token files: the DER value in a data file read on first use,
 * and every other attribute as a record of the attribute file. StoreAttributes reserves files when
 * there are none, writes the value, then one flags word and the records. ReadAttributes resets
 * defaults, binds the lazy value to the files and passes each record read back through
 * ApplyStored. RefreshFrom takes every stored field over from a twin, and GenerateCopy reuses it
 * to fill a copy.
 */
#include "driver/tok_x509_certificate.h"

#include <memory>

#include "ckbase/exception.h"
#include "driver/stored_key.h"
#include "driver/stored_object_utl.h"
#include "driver/token_storage.h"
#include "objects/attribute_value.h"
#include "support/math.h"

namespace qel {

namespace {

// Category, security domain: 4 bytes on the token, little-endian.
CK_ULONG ReadWord(const zrck::Attribute& entry) {
    // A value of native CK_ULONG size is taken as it is; where CK_ULONG is 4 bytes this test
    // already catches the stored form.
    if (entry.GetLength() == sizeof(CK_ULONG)) return entry.GetAsULong();
    // Any other length but 4 fails with CKR_ATTRIBUTE_VALUE_INVALID.
    if (entry.GetLength() != 4) throw zrck::Exception(CKR_ATTRIBUTE_VALUE_INVALID);
    // Little-endian, so the bytes 01 00 00 00 read as 1.
    return vdk::Math::GetUInt(vdk::Math::LITTLE_ENDIAN_ORDER, entry.GetValue());
}

}  // namespace

// Both dates start blank, so a date never set writes no record.
TokX509Certificate::TokX509Certificate() : startDate_(zrck::BlankDate()), endDate_(zrck::BlankDate()) {}

void TokX509Certificate::SetCheckValue(const tru::Buffer& value) { StoredObjectUtl::CopyBuffer(checkValue_, value); }
void TokX509Certificate::SetSubject(const tru::Buffer& subject) { StoredObjectUtl::CopyBuffer(subject_, subject); }
void TokX509Certificate::SetKeyID(const tru::Buffer& id) { StoredObjectUtl::CopyBuffer(keyId_, id); }
void TokX509Certificate::SetIssuer(const tru::Buffer& issuer) { StoredObjectUtl::CopyBuffer(issuer_, issuer); }
void TokX509Certificate::SetSerialNumber(const tru::Buffer& serial) { StoredObjectUtl::CopyBuffer(serialNumber_, serial); }
void TokX509Certificate::SetSubjectPublicKeyHash(const tru::Buffer& hash) { StoredObjectUtl::CopyBuffer(subjectKeyHash_, hash); }
void TokX509Certificate::SetIssuerPublicKeyHash(const tru::Buffer& hash) { StoredObjectUtl::CopyBuffer(issuerKeyHash_, hash); }
void TokX509Certificate::SetUrl(const tru::Buffer& url) { StoredObjectUtl::CopyBuffer(url_, url); }

const tru::Buffer& TokX509Certificate::GetValue() const { return StoredObjectUtl::ValueOf(value_, *this); }

CK_ULONG TokX509Certificate::GetObjectSize() { return GetStorageSize(StoredObjectUtl::StorageOf(*this)); }

void TokX509Certificate::StoreAttributes() {
    TokenStorage* storage = StoredObjectUtl::StorageOf(*this);
    StoredObjectUtl::ReserveFilesIfNone(*this, *this, CERTIFICATE);
    SetObjectFile(value_.StoreReplacing(*storage, GetObjectFile(), GetAttributeFile(), GetTokenIndexType()));
    StoredRecords records;
    // CKA_TRUSTED has no record of its own here: it is folded into the flags word at position 2,
    // next to the shared storage flags.
    records.AddU32(tokattr::kFlags, StoredObjectUtl::StorageFlags(*this) |
                                        StoredObjectUtl::FlagWord({{trusted_ != CK_FALSE, 2}}));
    // Zero, the field's initial value, is written as no record.
    if (category_ != 0) records.AddU32(CKA_CERTIFICATE_CATEGORY, static_cast<uint32_t>(category_));
    if (midpDomain_ != 0) records.AddU32(CKA_JAVA_MIDP_SECURITY_DOMAIN, static_cast<uint32_t>(midpDomain_));
    records.AddIfAny(CKA_LABEL, GetLabelStored());
    records.AddIfAny(CKA_CHECK_VALUE, checkValue_);
    records.AddDateIfSet(CKA_START_DATE, startDate_);
    records.AddDateIfSet(CKA_END_DATE, endDate_);
    // The byte-string records, written in this order by one loop.
    const std::pair<uint16_t, const tru::Buffer*> buffers[] = {
        {CKA_SUBJECT, &subject_},
        {CKA_ID, &keyId_},
        {CKA_ISSUER, &issuer_},
        {CKA_SERIAL_NUMBER, &serialNumber_},
        {CKA_URL, &url_},
        {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, &subjectKeyHash_},
        {CKA_HASH_OF_ISSUER_PUBLIC_KEY, &issuerKeyHash_},
    };
    for (const auto& item : buffers) records.AddIfAny(item.first, *item.second);
    records.WriteTo(*storage, GetAttributeFile());
}

void TokX509Certificate::ApplyStored(const zrck::Attribute& entry) {
    // Records shared by all stored objects are handled by the helper first.
    if (StoredObjectUtl::ApplyStorageRecord(*this, entry)) return;
    switch (entry.GetType()) {
        // Any true value is kept as CK_TRUE.
        case CKA_TRUSTED: SetIsTrusted(entry.GetAsBool() ? CK_TRUE : CK_FALSE); break;
        case CKA_CERTIFICATE_CATEGORY: category_ = ReadWord(entry); break;
        case CKA_JAVA_MIDP_SECURITY_DOMAIN: midpDomain_ = ReadWord(entry); break;
        case CKA_CHECK_VALUE: SetCheckValue(zrck::ReadBytes(entry)); break;
        case CKA_START_DATE: startDate_ = zrck::ReadDate(entry); break;
        case CKA_END_DATE: endDate_ = zrck::ReadDate(entry); break;
        case CKA_SUBJECT: SetSubject(zrck::ReadBytes(entry)); break;
        case CKA_ID: SetKeyID(zrck::ReadBytes(entry)); break;
        case CKA_ISSUER: SetIssuer(zrck::ReadBytes(entry)); break;
        case CKA_SERIAL_NUMBER: SetSerialNumber(zrck::ReadBytes(entry)); break;
        case CKA_URL: SetUrl(zrck::ReadBytes(entry)); break;
        case CKA_HASH_OF_SUBJECT_PUBLIC_KEY: SetSubjectPublicKeyHash(zrck::ReadBytes(entry)); break;
        case CKA_HASH_OF_ISSUER_PUBLIC_KEY: SetIssuerPublicKeyHash(zrck::ReadBytes(entry)); break;
        default: break;
    }
}

void TokX509Certificate::ReadAttributes() {
    InitDefaults();
    if (GetLifeTime() != LIFETIME_TOKEN) return;
    // Bound before the records are read, so the first GetValue reads from these files.
    value_.AssignStorageParams(GetObjectFile(), GetAttributeFile(), GetTokenIndexType());
    std::vector<storage::AttributeBuff> records;
    zrck::AttributeTemplate attributes;
    StoredObjectUtl::ReadTemplate(*this, *this, CKO_CERTIFICATE, records, attributes);
    // Read directly, not through the creation rules: those would read the lazy value and
    // refuse a trusted certificate to anyone but the security officer.
    trusted_ = CK_FALSE;
    for (CK_ULONG i = 0; i < attributes.GetCount(); ++i) ApplyStored(attributes[i]);
}

bool TokX509Certificate::RefreshFrom(TokenStoredObject& other) {
    // Under the refresh lock nothing is taken over and the result is false.
    if (IsRefreshLocked()) return false;
    auto* twin = dynamic_cast<TokX509Certificate*>(&other);
    // Only another certificate of this class can serve as a twin.
    if (twin == nullptr) return false;
    bool changed = false;
    // The copy call stands left of `||`, so it runs even when an earlier field already changed.
    changed = StoredObjectUtl::CopyIfDifferent(subject_, twin->subject_) || changed;
    changed = StoredObjectUtl::CopyIfDifferent(keyId_, twin->keyId_) || changed;
    changed = StoredObjectUtl::CopyIfDifferent(issuer_, twin->issuer_) || changed;
    changed = StoredObjectUtl::CopyIfDifferent(serialNumber_, twin->serialNumber_) || changed;
    // The certificate value is refreshed but does not count towards the result.
    value_.RefreshData(twin->value_);
    changed = StoredObjectUtl::CopyIfDifferent(subjectKeyHash_, twin->subjectKeyHash_) || changed;
    changed = StoredObjectUtl::CopyIfDifferent(url_, twin->url_) || changed;
    RefreshStoredValues(*this, *twin);
    // Dates, domain, trust and category are assigned outright and do not count towards the result.
    startDate_ = twin->startDate_;
    endDate_ = twin->endDate_;
    midpDomain_ = twin->midpDomain_;
    // Every stored field is taken over, so copies and refreshed certificates lose nothing.
    trusted_ = twin->trusted_;
    category_ = twin->category_;
    // Check value and issuer key hash are copied without counting towards the result.
    StoredObjectUtl::CopyIfDifferent(checkValue_, twin->checkValue_);
    StoredObjectUtl::CopyIfDifferent(issuerKeyHash_, twin->issuerKeyHash_);
    return changed;
}

zrck::TokObject* TokX509Certificate::GenerateCopy() {
    std::unique_ptr<TokX509Certificate> copy(new TokX509Certificate());
    // The copy takes every value now and gets files of its own when it is stored.
    StartStoredCopy(*copy, *copy, *this, *this, CopyFiles::OwnLater);
    // RefreshFrom does nothing under the lock, so the lock is lifted for the copy's own refresh
    // and set again afterwards, leaving the copy locked against later refreshes.
    copy->SetRefreshLock(false);
    copy->RefreshFrom(*this);
    copy->SetRefreshLock(true);
    // The value is carried only after the other fields.
    CarryValueToCopy(copy->value_, value_, *this);
    return copy.release();
}

std::string TokX509Certificate::ToString() const {
    // The text names the object by its key ID.
    return StoredObjectUtl::ObjectText(*this, *this, "KeyID", keyId_);
}

}  // namespace qel
