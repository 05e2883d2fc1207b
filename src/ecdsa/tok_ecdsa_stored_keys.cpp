/*
 * Gives the ECDSA key classes kept in token files their value access and point checks. The device
 * private key can't be made from a template, and its value can't be read. The host private key
 * fetches its value through its token's storage. A stored public key's point is checked when the
 * key is created and each time the point is set.
 */
#include "ecdsa/tok_ecdsa_stored_keys.h"

#include "ckbase/exception.h"
#include "driver/stored_object_utl.h"
#include "swcrypto/tok_ecdsa_utl.h"

namespace qel {

namespace {
// Lists the mechanisms an ECDSA key may be used with. ECDsaAllowedMechanisms returns the same
// array as bytes, its length being sizeof the six CK_MECHANISM_TYPE values.
const CK_MECHANISM_TYPE kAllowedMechanisms[] = {CKM_ECDSA,        CKM_ECDSA_SHA1,   CKM_ECDSA_SHA224,
                                                CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512};
} // namespace

tru::Buffer ECDsaAllowedMechanisms() { return tru::Buffer(kAllowedMechanisms, sizeof kAllowedMechanisms); }

bool IsECDsaMechanismAllowed(CK_MECHANISM_TYPE type)
{
    for (CK_MECHANISM_TYPE allowed : kAllowedMechanisms) {
        if (allowed == type) return true;
    }
    return false;
}

void TokECDsaHWPrivateKey::InitializeWithAttributes(zrck::ObjectToken*, zrck::AttributeTemplate&)
{
    throw zrck::Exception(CKR_TEMPLATE_INCONSISTENT,
                          "an EC private key of this token is made by key-pair generation only");
}

const tru::Buffer& TokECDsaHWPrivateKey::GetValue() const { throw zrck::Exception(CKR_KEY_UNEXTRACTABLE); }

const tru::Buffer& TokECDsaPrivateKey::GetValue() const
{
    RequiredToken();
    // RequiredToken throws for a key without token; the lazy value then reads its data through the
    // key's storage.
    return value_.GetData(StoredObjectUtl::StorageOf(*this));
}

void StoredECDsaPublicKey::InitializeWithAttributes(zrck::ObjectToken* token, zrck::AttributeTemplate& attributes)
{
    zrck::TokECDsaPublicKey::InitializeWithAttributes(token, attributes);
    tru::BufferDynamic point;
    // Creation fails unless the DER point decodes and the bare point passes the check against the
    // key's own curve parameters.
    mbt::TokECDsaUtl::DecodeDerPublicKey(GetECPoint(), point);
    mbt::TokECDsaUtl::VerifyPublicKey(GetECParams(), point);
}

void StoredECDsaPublicKey::SetECPoint(const tru::Buffer& point)
{
    // A new point is kept only after its DER form passes the check; a failing point leaves the old
    // one in place.
    mbt::TokECDsaUtl::CheckDerPublicKey(point);
    KeepECPoint(point);
}

} // namespace qel
