/*
 * Lists the ECDSA mechanisms and stored key classes of a token and hands them to
 * RegisterTokenTables during static initialization. The mechanism rows and the stored class rows
 * are each built once, on the first call to their getter, and kept for the process.
 * RegisterECDsaClasses picks which key classes new EC keys of a token are made as. It uses the
 * host key classes when the token's storage has a non-zero model flag, and the device key classes
 * otherwise.
 */
#include "ecdsa/ecdsa_token_rows.h"

#include "driver/qel_token.h"
#include "driver/token_storage.h"
#include "ecdsa/tok_ecdsa_hw_mechanisms.h"
#include "ecdsa/tok_ecdsa_stored_keys.h"
#include "tru2/nix/per_process.h"

namespace qel {

const std::vector<MechanismRow>& ECDsaMechanismRows()
{
    // Each row pairs a mechanism type with the condition NotModel and a factory for one of the
    // device mechanism classes.
    static const nix::Lasting<std::vector<MechanismRow>> rows(std::vector<MechanismRow>{
        {CKM_EC_KEY_PAIR_GEN, TokenCondition::NotModel, &MakeMechanism<TokECDsaHWKeyPairGenMechanism>},
        {CKM_ECDSA, TokenCondition::NotModel, &MakeMechanism<TokECDsaHWSignMechanism>},
        {CKM_ECDSA_SHA1, TokenCondition::NotModel, &MakeMechanism<TokECDsaHWSignWithSha1Mechanism>},
        {CKM_ECDSA_SHA224, TokenCondition::NotModel, &MakeMechanism<TokECDsaHWSignWithSha224Mechanism>},
        {CKM_ECDSA_SHA256, TokenCondition::NotModel, &MakeMechanism<TokECDsaHWSignWithSha256Mechanism>},
        {CKM_ECDSA_SHA384, TokenCondition::NotModel, &MakeMechanism<TokECDsaHWSignWithSha384Mechanism>},
        {CKM_ECDSA_SHA512, TokenCondition::NotModel, &MakeMechanism<TokECDsaHWSignWithSha512Mechanism>},
    });
    return *rows;
}

const std::vector<StoredClassRow>& ECDsaStoredClassRows()
{
    // Maps each stored item type to the factory of the key class read back from it: host item
    // types to host key classes, device item types to device key classes.
    static const nix::Lasting<std::vector<StoredClassRow>> rows(std::vector<StoredClassRow>{
        {kECDsaHostPrivateKeyItemType, &MakeStored<TokECDsaPrivateKey>},
        {kECDsaHostPublicKeyItemType, &MakeStored<TokECDsaPublicKey>},
        {kECDsaDevicePrivateKeyItemType, &MakeStored<TokECDsaHWPrivateKey>},
        {kECDsaDevicePublicKeyItemType, &MakeStored<TokECDsaHWPublicKey>},
    });
    return *rows;
}

void RegisterECDsaClasses(Token* token)
{
    TokenStorage* storage = token->GetStorage();
    // A token without storage gets the device classes, as does a model flag of 0. So a template
    // for CKO_PRIVATE_KEY or CKO_PUBLIC_KEY with CKK_EC becomes a host key only on a storage whose
    // model flag is non-zero.
    if (storage != nullptr && storage->GetModelFlag() != 0) {
        RegisterCreationClass<TokECDsaPrivateKey>(token, CKO_PRIVATE_KEY, CKK_EC);
        RegisterCreationClass<TokECDsaPublicKey>(token, CKO_PUBLIC_KEY, CKK_EC);
    } else {
        RegisterCreationClass<TokECDsaHWPrivateKey>(token, CKO_PRIVATE_KEY, CKK_EC);
        RegisterCreationClass<TokECDsaHWPublicKey>(token, CKO_PUBLIC_KEY, CKK_EC);
    }
}

namespace {
// Runs while namespace-scope variables are initialized; the third entry of the table set is left
// null.
const bool tablesRegistered =
    RegisterTokenTables({&ECDsaMechanismRows, &ECDsaStoredClassRows, nullptr, &RegisterECDsaClasses});
} // namespace

// Returns the result RegisterTokenTables gave when this file's tables were handed over.
bool ECDsaTokenTablesRegistered() { return tablesRegistered; }

} // namespace qel
