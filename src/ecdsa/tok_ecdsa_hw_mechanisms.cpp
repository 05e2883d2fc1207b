/*
 * Runs ECDSA signing, verification and key-pair generation on the device behind a token's storage.
 * DeviceECDsa finds each key's storage and passes the device DER signatures and bare points. It
 * converts these to and from the forms the caller gives or gets. The key-pair mechanism first
 * checks the mechanism, the templates, the session and the curve. It then has the storage generate
 * the pair into files and builds the two device key objects over those files.
 */
#include "ecdsa/tok_ecdsa_hw_mechanisms.h"

#include "ckbase/exception.h"
#include "cryptoki/session_frame.h"
#include "cryptoki/token.h"
#include "driver/curve_key_pair.h"
#include "driver/qel_token.h"
#include "driver/stored_object_utl.h"
#include "driver/token_storage.h"
#include "driver/token_stored_object.h"
#include "ecdsa/tok_ecdsa_stored_keys.h"

namespace qel {

namespace {

// RequiredToken throws for a key without token before the storage pointer is looked up and
// dereferenced.
TokenStorage& StorageOfKey(const zrck::TokObject& key)
{
    key.RequiredToken();
    return *StoredObjectUtl::StorageOf(key);
}

} // namespace

// ---- the device as engine ----

void DeviceECDsa::RequireToken() const
{
    mechanism_.RequiredToken();
}

unsigned long DeviceECDsa::SignatureSize(zrck::TokCurvePrivateKey& key)
{
    RequireToken();
    key.RequiredToken();
    return mbt::TokECDsaUtl::CalcSignSize(key.GetECParams());
}

void DeviceECDsa::Sign(zrck::TokCurvePrivateKey& key, const tru::Buffer& value, tru::BufferDynamic& signature)
{
    // Only a key kept in token files has an object file the device can sign with; any other key
    // class is CKR_KEY_TYPE_INCONSISTENT.
    auto* stored = dynamic_cast<TokenStoredObject*>(&key);
    if (stored == nullptr) throw zrck::Exception(CKR_KEY_TYPE_INCONSISTENT);
    tru::BufferDynamic der;
    // The device signs with the key's object file and returns DER, which is decoded using the
    // key's curve parameters.
    StorageOfKey(key).GenerateSignatureM(stored->GetObjectFile(), value, der);
    mbt::TokECDsaUtl::DecodeDerSignatureForCurve(key.GetECParams(), der, signature);
}

bool DeviceECDsa::Verify(zrck::TokCurvePublicKey& key, const tru::Buffer& value, const tru::Buffer& signature)
{
    RequireToken();
    TokenStorage& storage = StorageOfKey(key);
    // A curve the device lacks first, then a signature of another length than the curve's.
    const EParamSet paramSet = TokECDsaUtl::ParseECParams(key.GetECParams());
    mbt::TokECDsaUtl::CheckSignSize(key.GetECParams(), signature);
    tru::BufferDynamic point;
    // The key's CKA_EC_POINT is DER-wrapped while the device takes the bare point; the caller's
    // signature is likewise turned back into DER for it.
    mbt::TokECDsaUtl::DecodeDerPublicKey(key.GetECPoint(), point);
    tru::BufferDynamic der;
    mbt::TokECDsaUtl::EncodeDerSignature(signature, der);
    return storage.VerifySignatureM(point, paramSet, value, der);
}

// ---- CKM_EC_KEY_PAIR_GEN ----

TokECDsaHWKeyPairGenMechanism::TokECDsaHWKeyPairGenMechanism()
{
    SetMechanismType(CKM_EC_KEY_PAIR_GEN);
    mbt::SetECDsaKeySizes(*this);
    // Marks the mechanism as hardware key-pair generation, adding the curve flags the host ECDSA
    // code declares.
    SetFlags(CKF_HW | CKF_GENERATE_KEY_PAIR | mbt::kECDsaCurveFlags);
}

zrck::TokMechanism::KeyPair TokECDsaHWKeyPairGenMechanism::GenerateKeyPair(zrck::MechanismSession& session,
                                                                          const zrck::MechanismParameter& parameter,
                                                                          zrck::AttributeTemplate& publicAttributes,
                                                                          zrck::AttributeTemplate& privateAttributes)
{
    // The order of the checks decides the error returned: mechanism type, then empty parameter,
    // then template attributes, then session, token and login, and last the curve.
    if (parameter.GetType() != CKM_EC_KEY_PAIR_GEN) throw zrck::Exception(CKR_MECHANISM_INVALID);
    EnsureParameterEmpty(parameter);
    const CurveTemplateFacts publicFacts = WalkPublicCurveTemplate(publicAttributes, CKK_EC, 0);
    const CurveTemplateFacts privateFacts = WalkPrivateCurveTemplate(privateAttributes, CKK_EC, 0);
    // The private key must be a private token object and the public key must not be private. For
    // example, a private template with CKA_TOKEN false is CKR_ATTRIBUTE_VALUE_INVALID even in a
    // read-write session of a logged-in user.
    if (!privateFacts.token || !privateFacts.isPrivate || publicFacts.isPrivate) {
        throw zrck::Exception(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    if (session.IsReadOnly()) throw zrck::Exception(CKR_SESSION_READ_ONLY);
    zrck::ObjectToken* token = session.GetOwnerToken();
    if (token == nullptr) throw zrck::Exception(CKR_DEVICE_REMOVED);
    if (!token->IsLogged()) throw zrck::Exception(CKR_USER_NOT_LOGGED_IN);
    // CKA_EC_PARAMS is taken from the public template only.
    if (publicFacts.ecParams == nullptr) throw zrck::Exception(CKR_TEMPLATE_INCOMPLETE);
    // The curve is copied: the template entries are replaced below.
    const tru::BufferDynamic curve(
        tru::Buffer(publicFacts.ecParams->GetValue(), static_cast<uint32_t>(publicFacts.ecParams->GetLength())));
    // A curve the device lacks fails here, before the storage is asked to generate anything.
    const EParamSet paramSet = TokECDsaUtl::ParseECParams(curve);

    TokenStorage& storage = *Token::ExtractStorage(token);
    tru::BufferDynamic point;
    GeneratedPairFiles files;
    // The private key is always a token object, while the public key is kept only when its
    // template has CKA_TOKEN true. The storage fills in the point and the key slot and file IDs.
    storage.GenerateKeyPairM(paramSet, TokenObject, publicFacts.token ? TokenObject : NotKeptObject, point,
                             files.keySlot, files.publicObjectFile, files.privateAttributeFile,
                             files.publicAttributeFile);
    // Once generated, the files are owned by no object until the pair is built. If getting the EC
    // utility or encoding the point throws, the files are removed and the error is rethrown.
    try {
        GetECDsaUtl();
        mbt::TokECDsaUtl::EncodeDerPublicKey(point);
    } catch (...) {
        RemoveGeneratedPair(storage, files);
        throw;
    }
    // The key objects come from this mechanism's factories, so they are the device key classes
    // bound to the generated files.
    return BuildGeneratedCurvePair(session, token, storage, files, CKK_EC, CKM_EC_KEY_PAIR_GEN, curve, point,
                                   publicFacts.token, publicAttributes, privateAttributes, CreatePrivateKey(),
                                   CreatePublicKey());
}

zrck::TokMechanism* TokECDsaHWKeyPairGenMechanism::Clone() const
{
    auto* clone = new TokECDsaHWKeyPairGenMechanism();
    // The constructor already sets the type, key sizes and flags; only the attributes of this
    // mechanism are copied over.
    clone->AssignAttributes(*this);
    return clone;
}

zrck::TokMechanism::KeyPointer TokECDsaHWKeyPairGenMechanism::CreatePublicKey()
{
    return KeyPointer(new TokECDsaHWPublicKey());
}

zrck::TokMechanism::KeyPointer TokECDsaHWKeyPairGenMechanism::CreatePrivateKey()
{
    return KeyPointer(new TokECDsaHWPrivateKey());
}

} // namespace qel
