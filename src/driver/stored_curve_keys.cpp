/*
 * Gives curve-based private and public keys their token-file behaviour, as class templates over a
 * key base class compiled here for the ECDSA and national signature key types. Each key reads its
 * attributes from its files only when it lives on the token, and writes them back as
 * StoredKeyRecords. A copy is built empty and filled by refreshing it from the source. Refreshing
 * takes values only from a stored object of exactly the same dynamic type. The key value sits in
 * lazily loaded file data: the private key's may be absent, while the public key's point is always
 * kept.
 */
#include "driver/stored_curve_keys.h"

#include "ckbase/exception.h"
#include "driver/stored_object_utl.h"
#include "driver/token_storage.h"
#include "objects/tok_ecdsa_keys.h"
#include "objects/tok_ua_sgn_objects.h"

#include <memory>
#include <typeinfo>

namespace qel {

// ---- private key ----

template <class Base>
TokenStorage& StoredCurvePrivateKey<Base>::Storage() const
{
    return *StoredObjectUtl::StorageOf(*this);
}

template <class Base>
zrck::TokObject* StoredCurvePrivateKey<Base>::GenerateCopy()
{
    std::unique_ptr<StoredCurvePrivateKey> copy(MakeEmpty());
    StartStoredCopy(*copy, *copy, *this, *this);
    // RefreshFrom answers false at once while the lock is set, so it is opened just for this copy
    // of values and closed again afterwards.
    copy->SetRefreshLock(false);
    copy->RefreshFrom(*this);
    copy->SetRefreshLock(true);
    if (LazyData* value = DataFileValue()) copy->DataFileValue()->CopyData(*value, StorageIfToken(*this));
    // Set after the refresh, so the copy holds the source's date whatever the refresh copied.
    copy->fields_.generationDate = this->fields_.generationDate;
    return copy.release();
}

template <class Base>
CK_ULONG StoredCurvePrivateKey<Base>::GetObjectSize()
{
    // A fixed 16 bytes on top of what the storage reports; the public key reports the storage size
    // alone.
    return this->GetStorageSize(&Storage()) + 16;
}

template <class Base>
void StoredCurvePrivateKey<Base>::AddDefaultUsageAttributes()
{
    this->flags_.sign = CK_TRUE;
    this->fields_.derive = CK_TRUE;
}

template <class Base>
void StoredCurvePrivateKey<Base>::ReserveFiles()
{
    // Only private objects get files here: a private key not marked private is refused with
    // CKR_ATTRIBUTE_VALUE_INVALID before anything is reserved.
    if (!this->IsPrivateObject()) throw zrck::Exception(CKR_ATTRIBUTE_VALUE_INVALID);
    long objectFile = 0;
    long attributeFile = 0;
    // Both file numbers start at 0 and are filled in by the storage, which reserves them in the
    // private area under the key's index type.
    Storage().ReserveNewObject(this->GetTokenIndexType(), PrivateObject, objectFile, attributeFile);
    this->SetObjectFile(objectFile);
    this->SetAttributeFile(attributeFile);
}

template <class Base>
void StoredCurvePrivateKey<Base>::StoreAttributes()
{
    // A key with no object file yet (0) reserves its files first, so the first store of a new key
    // also creates them.
    if (this->GetObjectFile() == 0) ReserveFiles();
    TokenStorage& storage = Storage();
    // The value, when there is one, goes into the object file before the attribute records go into
    // the attribute file.
    if (LazyData* value = DataFileValue()) value->Store(storage, this->GetObjectFile());
    StoredKeyRecords(this->FlagsWord(), this->fields_, this->GetLabelStored(), static_cast<uint16_t>(CKA_EC_PARAMS),
                     &this->ecParams_)
        .WriteTo(storage, this->GetAttributeFile());
}

template <class Base>
void StoredCurvePrivateKey<Base>::ReadAttributes()
{
    this->InitDefaults();
    // Session objects have nothing in storage: they keep the defaults just set.
    if (this->GetLifeTime() != zrck::TokObject::LIFETIME_TOKEN) return;
    if (LazyData* value = DataFileValue()) value->AssignStorageParams(this->GetObjectFile());
    ReadStoredKeyAttributes(*this, *this, CKO_PRIVATE_KEY,
                            {{CKA_SENSITIVE, true}, {CKA_ALWAYS_SENSITIVE, true}, {CKA_EXTRACTABLE, false},
                             {CKA_NEVER_EXTRACTABLE, true}, {CKA_DECRYPT, false}, {CKA_SIGN, false},
                             {CKA_DERIVE, false}, {CKA_UNWRAP, false}, {CKA_WRAP_WITH_TRUSTED, false},
                             {CKA_ALWAYS_AUTHENTICATE, false}});
}

template <class Base>
bool StoredCurvePrivateKey<Base>::RefreshFrom(TokenStoredObject& other)
{
    if (this->IsRefreshLocked()) return false;
    auto* source = dynamic_cast<StoredCurvePrivateKey*>(&other);
    // A null cast, a refresh from itself or a source of another concrete class all answer false,
    // meaning nothing changed.
    if (source == nullptr || source == this || typeid(*source) != typeid(*this)) return false;
    this->fields_.CopyPlainValues(source->fields_);
    this->flags_ = source->flags_;
    // changed collects whether the parameters, buffers or stored values differed; plain values,
    // flags and the lazy value are copied without counting.
    bool changed = StoredObjectUtl::CopyIfDifferent(this->ecParams_, source->ecParams_);
    changed = this->fields_.RefreshBuffers(source->fields_) || changed;
    if (LazyData* value = DataFileValue()) value->RefreshData(*source->DataFileValue());
    changed = RefreshStoredValues(*this, *source) || changed;
    return changed;
}

// ---- public key ----

template <class Base>
TokenStorage& StoredCurvePublicKey<Base>::Storage() const
{
    return *StoredObjectUtl::StorageOf(*this);
}

template <class Base>
zrck::TokObject* StoredCurvePublicKey<Base>::GenerateCopy()
{
    std::unique_ptr<StoredCurvePublicKey> copy(MakeEmpty());
    // A token copy gets files of its own when it is stored: the source's stay the source's.
    StartStoredCopy(*copy, *copy, *this, *this, CopyFiles::OwnLater);
    copy->SetRefreshLock(false);
    copy->RefreshFrom(*this);
    copy->SetRefreshLock(true);
    // A point never read is read now: the copy must carry it.
    copy->ecPoint_.CopyData(ecPoint_, StorageIfToken(*this));
    copy->fields_.generationDate = this->fields_.generationDate;
    return copy.release();
}

template <class Base>
CK_ULONG StoredCurvePublicKey<Base>::GetObjectSize()
{
    return this->GetStorageSize(&Storage());
}

template <class Base>
const tru::Buffer& StoredCurvePublicKey<Base>::GetECPoint() const
{
    this->RequiredToken();
    return ecPoint_.GetData(&Storage());
}

template <class Base>
void StoredCurvePublicKey<Base>::StoreAttributes()
{
    TokenStorage& storage = Storage();
    // Unlike the private key, the public key reserves files through the shared helper, with no
    // check that the object is private.
    StoredObjectUtl::ReserveFilesIfNone(*this, *this, this->GetTokenIndexType());
    ecPoint_.Store(storage, this->GetObjectFile());
    // Empty parameters are written only where StoresEmptyParams says so; otherwise nullptr leaves
    // the CKA_EC_PARAMS record out.
    const bool writeParams = StoresEmptyParams() || !this->ecParams_.Empty();
    StoredKeyRecords(this->FlagsWord(), this->fields_, this->GetLabelStored(), static_cast<uint16_t>(CKA_EC_PARAMS),
                     writeParams ? &this->ecParams_ : nullptr)
        .WriteTo(storage, this->GetAttributeFile());
}

template <class Base>
void StoredCurvePublicKey<Base>::ReadAttributes()
{
    this->InitDefaults();
    if (this->GetLifeTime() != zrck::TokObject::LIFETIME_TOKEN) return;
    ecPoint_.AssignStorageParams(this->GetObjectFile());
    ReadStoredKeyAttributes(*this, *this, CKO_PUBLIC_KEY,
                            {{CKA_ENCRYPT, false}, {CKA_VERIFY, false}, {CKA_TRUSTED, false}, {CKA_DERIVE, false},
                             {CKA_WRAP, false}});
}

template <class Base>
bool StoredCurvePublicKey<Base>::RefreshFrom(TokenStoredObject& other)
{
    if (this->IsRefreshLocked()) return false;
    auto* source = dynamic_cast<StoredCurvePublicKey*>(&other);
    if (source == nullptr || source == this || typeid(*source) != typeid(*this)) return false;
    this->fields_.CopyPlainValues(source->fields_);
    this->flags_ = source->flags_;
    bool changed = StoredObjectUtl::CopyIfDifferent(this->ecParams_, source->ecParams_);
    changed = this->fields_.RefreshBuffers(source->fields_) || changed;
    // The point refresh does not count towards changed.
    ecPoint_.RefreshData(source->ecPoint_);
    changed = RefreshStoredValues(*this, *source) || changed;
    return changed;
}

// Only these four combinations get their members compiled in this file.
template class StoredCurvePrivateKey<zrck::TokECDsaPrivateKey>;
template class StoredCurvePrivateKey<zrck::TokUASgnPrivateKey>;
template class StoredCurvePublicKey<zrck::TokECDsaPublicKey>;
template class StoredCurvePublicKey<zrck::TokUASgnPublicKey>;

} // namespace qel
