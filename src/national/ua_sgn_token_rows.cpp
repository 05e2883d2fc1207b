/*
 * Publishes the DSTU 4145 tables the token framework reads: the mechanisms with the TokenCondition
 * each row carries, the two stored key classes, four fixed curve parameter sets keyed by their
 * OIDs, and a function that registers the creatable object classes. Each table is built on its
 * first call and held in a nix::Lasting. RegisterTokenTables receives all four entries during this
 * unit's static initialization, and UASgnTokenTablesRegistered reports the value it returned.
 */
#include "national/ua_sgn_token_rows.h"

#include "driver/qel_token.h"
#include "national/tok_ua_dh_derive.h"
#include "national/tok_ua_sgn_domain_params.h"
#include "national/tok_ua_sgn_key_pair_gen.h"
#include "national/tok_ua_sgn_keys.h"
#include "national/tok_ua_sgn_mechanisms.h"
#include "tru2/nix/per_process.h"

#include <cstring>

namespace qel {

namespace {

// The token and text arguments are ignored. Each instantiation builds the domain parameters of one
// fixed set, so its address can fill the factory column of a curve row.
template <EParamSet Set>
zrck::TokDomainParams* MakeCurve(Token&, const char*)
{
    return TokUASgnDomainParams::CreateForParamset(Set);
}

} // namespace

const std::vector<MechanismRow>& UASgnMechanismRows()
{
    // Each row gives a mechanism type, the TokenCondition stored with it, and the factory for its
    // mechanism object. Only the cofactor-derive row carries TokenCondition::DH.
    static const nix::Lasting<std::vector<MechanismRow>> rows(std::vector<MechanismRow>{
        {CKM_DSTU4145, TokenCondition::Always, &MakeMechanism<TokUASgnMechanism>},
        {CKM_GOST34311_DSTU4145, TokenCondition::Always, &MakeMechanism<TokUASgnHashMechanism>},
        {CKM_DSTU4145_KEY_PAIR_GEN, TokenCondition::Always, &MakeMechanism<TokUASgnKeyPairGenMechanism>},
        {CKM_DSTUDH_COFACTOR_DERIVE, TokenCondition::DH, &MakeMechanism<TokUADHCofactorDeriveMechanism>},
    });
    return *rows;
}

const std::vector<StoredClassRow>& UASgnStoredClassRows()
{
    static const nix::Lasting<std::vector<StoredClassRow>> rows(std::vector<StoredClassRow>{
        {kUASgnPrivateKeyItemType, &MakeStored<TokUASgnPrivateKey>},
        {kUASgnPublicKeyItemType, &MakeStored<TokUASgnPublicKey>},
    });
    return *rows;
}

const std::vector<FixedDomainParamsRow>& UASgnFixedDomainParamsRows()
{
    // All four rows share CKK_DSTU4145 and differ in OID, condition and factory. Sets 0 and 4
    // carry NotModel, set 6 carries Always and set 9 carries DSTU431.
    static const nix::Lasting<std::vector<FixedDomainParamsRow>> rows(std::vector<FixedDomainParamsRow>{
        {CKK_DSTU4145, UASgnParamsetOid(DSTU4145_POLYNOMIAL_0), TokenCondition::NotModel,
         &MakeCurve<DSTU4145_POLYNOMIAL_0>},
        {CKK_DSTU4145, UASgnParamsetOid(DSTU4145_POLYNOMIAL_4), TokenCondition::NotModel,
         &MakeCurve<DSTU4145_POLYNOMIAL_4>},
        {CKK_DSTU4145, UASgnParamsetOid(DSTU4145_POLYNOMIAL_6), TokenCondition::Always,
         &MakeCurve<DSTU4145_POLYNOMIAL_6>},
        {CKK_DSTU4145, UASgnParamsetOid(DSTU4145_POLYNOMIAL_9), TokenCondition::DSTU431,
         &MakeCurve<DSTU4145_POLYNOMIAL_9>},
    });
    return *rows;
}

// Registers the domain-parameter, private-key and public-key classes, all under key type
// CKK_DSTU4145.
void RegisterUASgnClasses(Token* token)
{
    RegisterCreationClass<TokUASgnDomainParams>(token, CKO_DOMAIN_PARAMETERS, CKK_DSTU4145);
    RegisterCreationClass<TokUASgnPrivateKey>(token, CKO_PRIVATE_KEY, CKK_DSTU4145);
    RegisterCreationClass<TokUASgnPublicKey>(token, CKO_PUBLIC_KEY, CKK_DSTU4145);
}

namespace {
// Runs during this unit's static initialization. Its result is the only value
// UASgnTokenTablesRegistered returns.
const bool tablesRegistered = RegisterTokenTables(
    {&UASgnMechanismRows, &UASgnStoredClassRows, &UASgnFixedDomainParamsRows, &RegisterUASgnClasses});
} // namespace

bool UASgnTokenTablesRegistered() { return tablesRegistered; }

} // namespace qel

