/*
 * Supplies the RSA rows of the token's tables: eight mechanisms with their factories, two stored
 * item types with their object factories, and the creation classes for RSA private and public
 * keys. Each table is built once, on the first call to its function, and then kept. A
 * namespace-scope initializer hands the functions to RegisterTokenTables during static
 * initialization, and RsaTokenTablesRegistered reports its result.
 */
#include "rsa/rsa_token_rows.h"

#include "driver/qel_token.h"
#include "rsa/tok_rsa_key_pair_gen.h"
#include "rsa/tok_rsa_keys.h"
#include "rsa/tok_rsa_mechanisms.h"
#include "rsa/tok_sha_rsa_mechanisms.h"
#include "tru2/nix/per_process.h"

namespace qel {

const std::vector<MechanismRow>& RsaMechanismRows()
{
    // Every mechanism row carries TokenCondition::NotModel.
    static const nix::Lasting<std::vector<MechanismRow>> rows(std::vector<MechanismRow>{
        {CKM_RSA_PKCS_KEY_PAIR_GEN, TokenCondition::NotModel, &MakeMechanism<TokRsaKeyPairGenMechanism>},
        {CKM_RSA_X_509, TokenCondition::NotModel, &MakeMechanism<TokRsaX509Mechanism>},
        {CKM_RSA_PKCS, TokenCondition::NotModel, &MakeMechanism<TokRsaPkcs1v15Mechanism>},
        {CKM_SHA1_RSA_PKCS, TokenCondition::NotModel, &MakeMechanism<TokSha1RsaPkcsMechanism>},
        {CKM_SHA224_RSA_PKCS, TokenCondition::NotModel, &MakeMechanism<TokSha224RsaPkcsMechanism>},
        {CKM_SHA256_RSA_PKCS, TokenCondition::NotModel, &MakeMechanism<TokSha256RsaPkcsMechanism>},
        {CKM_SHA384_RSA_PKCS, TokenCondition::NotModel, &MakeMechanism<TokSha384RsaPkcsMechanism>},
        {CKM_SHA512_RSA_PKCS, TokenCondition::NotModel, &MakeMechanism<TokSha512RsaPkcsMechanism>},
    });
    return *rows;
}

const std::vector<StoredClassRow>& RsaStoredClassRows()
{
    // Stored records of item type 2 become private keys, and type 3 become public keys.
    static const nix::Lasting<std::vector<StoredClassRow>> rows(std::vector<StoredClassRow>{
        {kRsaPrivateKeyItemType, &MakeStored<TokRsaPrivateKey>},
        {kRsaPublicKeyItemType, &MakeStored<TokRsaPublicKey>},
    });
    return *rows;
}

void RegisterRsaClasses(Token* token)
{
    // Creation classes are keyed by object class together with CKK_RSA.
    RegisterCreationClass<TokRsaPrivateKey>(token, CKO_PRIVATE_KEY, CKK_RSA);
    RegisterCreationClass<TokRsaPublicKey>(token, CKO_PUBLIC_KEY, CKK_RSA);
}

namespace {
const bool tablesRegistered =
    RegisterTokenTables({&RsaMechanismRows, &RsaStoredClassRows, nullptr, &RegisterRsaClasses});
}  // namespace

bool RsaTokenTablesRegistered() { return tablesRegistered; }

}  // namespace qel
