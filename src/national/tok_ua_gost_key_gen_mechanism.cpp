/*
 * Implements the GOST 28147 key-generation mechanism (CKM_GOST28147_KEY_GEN_NAT), which takes no
 * parameter. GenerateKey checks the caller's template, then draws a non-zero random value from the
 * token. It writes the class, key type and value into the caller's template and builds a
 * TokUAGostSecretKey from that template. The new key is marked local and given its generation
 * date, sensitive attributes and key-generation mechanism.
 */
#include "national/tok_ua_gost_key_gen_mechanism.h"

#include "ckbase/exception.h"
#include "cryptoki/names/ck_names.h"
#include "cryptoki/token.h"
#include "driver/template_value_detach.h"
#include "national/tok_ua_gost_secret_key.h"
#include "support/safe_buffer.h"

namespace qel {

namespace {

// These are objects rather than enumerators so that their addresses can be handed to SetupOwn.
const CK_OBJECT_CLASS kSecretKeyClass = CKO_SECRET_KEY;
const CK_KEY_TYPE kGostKeyType = CKK_GOST28147_NAT;

void CheckTemplate(const zrck::AttributeTemplate& attributes)
{
    // Only four attribute types are examined; every other type passes through to the key's own
    // rules.
    for (CK_ULONG i = 0; i < attributes.GetCount(); ++i) {
        const zrck::Attribute& entry = attributes[i];
        switch (entry.GetType()) {
            case CKA_CLASS:
                if (entry.GetAsULong() != CKO_SECRET_KEY) throw zrck::Exception(CKR_TEMPLATE_INCONSISTENT);
                break;
            case CKA_TOKEN:
            // These are only read as booleans; their values are not restricted here.
            case CKA_PRIVATE: entry.GetAsBool(); break;
            // The value always comes from the generator, so any value in the caller's template is
            // refused.
            case CKA_VALUE: throw zrck::Exception(CKR_ATTRIBUTE_TYPE_INVALID);
            case CKA_KEY_TYPE:
                if (entry.GetAsULong() != CKK_GOST28147_NAT) throw zrck::Exception(CKR_ATTRIBUTE_VALUE_INVALID);
                break;
            default: break;
        }
    }
}

// An empty buffer counts as all zero; the value here is always VALUE_LENGTH bytes.
bool IsAllZero(const tru::Buffer& value)
{
    for (uint32_t i = 0; i < value.Size(); ++i) {
        if (value.Data()[i] != 0) return false;
    }
    return true;
}

}  // namespace

TokUAGostKeyGenMechanism::TokUAGostKeyGenMechanism()
{
    // The minimum and maximum are equal, so exactly one key size is advertised.
    SetMechanismType(CKM_GOST28147_KEY_GEN_NAT);
    SetFlags(CKF_GENERATE);
    SetMinKeySize(TokUAGostSecretKey::VALUE_LENGTH);
    SetMaxKeySize(TokUAGostSecretKey::VALUE_LENGTH);
}

zrck::TokMechanism* TokUAGostKeyGenMechanism::Clone() const
{
    auto* clone = new TokUAGostKeyGenMechanism();
    clone->AssignAttributes(*this);
    return clone;
}

zrck::TokMechanism::KeyPointer TokUAGostKeyGenMechanism::CreateSecretKey()
{
    return KeyPointer(new TokUAGostSecretKey());
}

zrck::TokMechanism::KeyPointer TokUAGostKeyGenMechanism::GenerateKey(zrck::MechanismSession& session,
                                                                     const zrck::MechanismParameter& parameter,
                                                                     zrck::AttributeTemplate& attributes)
{
    // The parameter must name this same mechanism; any other type gives CKR_MECHANISM_INVALID.
    if (parameter.GetType() != GetMechanismType()) throw zrck::Exception(CKR_MECHANISM_INVALID);
    EnsureParameterEmpty(parameter);
    CheckTemplate(attributes);

    zrck::ObjectToken* token = &RequiredToken();
    // The template keeps pointing at the value until the key has taken its copy.
    vdk::SafeBuffer value(TokUAGostSecretKey::VALUE_LENGTH);
    // The test comes before each draw with a post-increment, so exactly kMaxRandomDraws draws are
    // tried. With a limit of 2, draws 1 and 2 run, and the third pass throws. A limit of 0 would
    // fail before any draw.
    unsigned draws = 0;
    do {
        if (draws++ == kMaxRandomDraws) throw zrck::Exception(CKR_FUNCTION_FAILED);
        token->GenerateUserRandom(value);
    } while (IsAllZero(value));

    zrck::Attribute supplied[3];
    // These three entries override whatever class, key type or value the caller supplied.
    supplied[0].SetupOwn(CKA_CLASS, &kSecretKeyClass, sizeof kSecretKeyClass);
    supplied[1].SetupOwn(CKA_KEY_TYPE, &kGostKeyType, sizeof kGostKeyType);
    supplied[2].SetupOwn(CKA_VALUE, value.Data(), value.Size());
    attributes.AddOrReplaceAttributes(supplied, 3);
    // Cleared so that the key's initialization treats every attribute, including the three just
    // added, as not yet handled.
    attributes.ResetProcessed();
    const TemplateValueDetach detach(attributes, CKA_VALUE, value.Data());

    KeyPointer key = CreateSecretKey();
    // A reference dynamic_cast throws std::bad_cast if CreateSecretKey returns another type.
    auto& gostKey = dynamic_cast<zrck::TokUAGostSecretKey&>(*key);
    gostKey.SetLocal(CK_TRUE);
    // This dispatches to the override, which also refuses a token without national support.
    gostKey.InitializeWithAttributes(token, attributes);
    gostKey.SetGenerationDate(zrck::GetCurrentDateTimeAsZR());
    gostKey.AddGeneratedSensitiveAttributes(session);
    gostKey.SetKeyGenMechanism(CKM_GOST28147_KEY_GEN_NAT);
    return key;
}

}  // namespace qel
