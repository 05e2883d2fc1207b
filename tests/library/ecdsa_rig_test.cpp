// ECDSA keys, signing and key-pair generation on the simulated token through the Cryptoki
// functions; signatures are checked by OpenSSL from the public point read back.
#include "ecdsa_fixture.h"
#include "keygen_process.h"

#include <openssl/evp.h>

using namespace ecdsatest;

namespace {

// Hashes the text with the OpenSSL digest of that name. The buffer starts at EVP_MAX_MD_SIZE and
// is cut to the length EVP_Digest reports. Since that length starts at zero, a digest that writes
// nothing leaves an empty result.
Bytes Digest(const char* name, const std::string& text)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_get_digestbyname(name), nullptr);
    out.resize(length);
    return out;
}

// The attribute holds the address of the caller's value, not a copy, so that value must outlive
// every use of the attribute. That is why the flags passed to it are the file-scope constants
// below.
CK_ATTRIBUTE Bool(CK_ATTRIBUTE_TYPE type, const CK_BBOOL& value)
{
    return {type, const_cast<CK_BBOOL*>(&value), sizeof value};
}

// These live at file scope so attributes built by Bool stay valid through each whole test and
// across the row tables.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

// Each instance runs for one curve from DeviceCurves(); the instantiation below names the instance
// after the curve.
class EcdsaOnDevice : public EcdsaLibraryTest, public ::testing::WithParamInterface<Curve> {
protected:
    librarytest::FrozenCacheClock clock_;  // the signature's command count
};

// Covers one generated pair from end to end: the point encoding and key attributes, a length
// query, then a signature checked by both OpenSSL and the token. It then checks that corrupted
// signatures and wrong lengths are refused, that long digests are cut, that raw data has a length
// limit, and that damaged token answers fail.
TEST_P(EcdsaOnDevice, GeneratedPairSignsWithOneCommandAndOpenSslAgrees)
{
    const Curve& curve = GetParam();
    KeyPair pair;
    ASSERT_EQ(Generate(curve.oid, pair), CKR_OK);

    const Bytes point = Attribute(pair.publicKey, CKA_EC_POINT);
    // After the curve's header comes one format byte, then x and y at fieldBytes each. For a
    // 32-byte field that is the header plus 1 + 64 = 65 bytes.
    ASSERT_EQ(point.size(), curve.pointHeader.size() + 1 + 2 * curve.fieldBytes);
    EXPECT_EQ(Bytes(point.begin(), point.begin() + curve.pointHeader.size()), curve.pointHeader);
    // 0x04 marks the uncompressed point form, which is the only form the mechanisms offer.
    EXPECT_EQ(point[curve.pointHeader.size()], 0x04);
    EXPECT_EQ(Attribute(pair.privateKey, CKA_EC_PARAMS), curve.oid);
    for (CK_OBJECT_HANDLE key : {pair.publicKey, pair.privateKey}) {
        EXPECT_TRUE(Flag(key, CKA_LOCAL));
        const Bytes mechanism = Attribute(key, CKA_KEY_GEN_MECHANISM);
        ASSERT_EQ(mechanism.size(), sizeof(CK_MECHANISM_TYPE));
        // The attribute's raw bytes are read as a CK_MECHANISM_TYPE, so the size assertion must
        // stop the test before a shorter value could be read.
        EXPECT_EQ(*reinterpret_cast<const CK_MECHANISM_TYPE*>(mechanism.data()), CKM_EC_KEY_PAIR_GEN);
    }
    // Both halves of a pair must carry the same generation date.
    EXPECT_EQ(Attribute(pair.publicKey, CKA_ZR_KEY_GENERATION_DATE),
              Attribute(pair.privateKey, CKA_ZR_KEY_GENERATION_DATE));
    EXPECT_TRUE(Flag(pair.privateKey, CKA_SENSITIVE));
    EXPECT_TRUE(Flag(pair.privateKey, CKA_ALWAYS_SENSITIVE));
    EXPECT_FALSE(Flag(pair.privateKey, CKA_EXTRACTABLE));

    const Bytes digest = Digest("SHA256", "ecdsa on the token");
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, pair.privateKey), CKR_OK);
    CK_ULONG length = 0;
    // Counters are reset after C_SignInit, so only the two C_Sign calls below are counted.
    rig->Control(0).ResetCounters();
    // A null signature buffer is a PKCS#11 length query. It must give the full length, 2 *
    // fieldBytes, without a token command.
    ASSERT_EQ(p11->C_Sign(session, const_cast<uint8_t*>(digest.data()), digest.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 2 * curve.fieldBytes);
    EXPECT_EQ(Commands(), 0u) << "a length query asks nothing of the token";
    Bytes signature(length);
    ASSERT_EQ(p11->C_Sign(session, const_cast<uint8_t*>(digest.data()), digest.size(), signature.data(), &length),
              CKR_OK);
    // One real signature costs exactly two token commands: the revision read and the signing
    // command.
    EXPECT_EQ(Commands(), 2u) << "the token data revision read and one signature command per C_Sign";
    // The signature is r followed by s. For a 32-byte field that makes 64 bytes.
    EXPECT_EQ(length, 2 * curve.fieldBytes) << "r and s are each as long as the curve";
    EXPECT_TRUE(OpenSslVerifies(curve, pair.publicKey, digest, signature));

    Bytes second;
    ASSERT_EQ(Sign(CKM_ECDSA, pair.privateKey, digest, second), CKR_OK);
    // ECDSA signing is randomised, so two signatures of one digest differ, yet the token must
    // accept both.
    EXPECT_NE(second, signature);
    EXPECT_EQ(Verify(CKM_ECDSA, pair.publicKey, digest, signature), CKR_OK);
    EXPECT_EQ(Verify(CKM_ECDSA, pair.publicKey, digest, second), CKR_OK);

    Bytes changed = signature;
    // Index size / 3 falls in the first half, inside r. For a 64-byte signature that is byte 21.
    changed[changed.size() / 3] ^= 0x01;
    EXPECT_EQ(Verify(CKM_ECDSA, pair.publicKey, digest, changed), CKR_SIGNATURE_INVALID);
    Bytes otherDigest = digest;
    // Flipping the top bit of the first digest byte changes the signed value, not the signature.
    otherDigest[0] ^= 0x80;
    EXPECT_EQ(Verify(CKM_ECDSA, pair.publicKey, otherDigest, signature), CKR_SIGNATURE_INVALID);
    // A signature of another length than the curve's is refused before the token is asked.
    for (const Bytes& wrong : {Bytes(signature.begin(), signature.end() - 1), Bytes(signature.size() + 1, 0x01),
                               Bytes(signature.begin() + 1, signature.end() - 1), Bytes(signature.size() + 2, 0x01)}) {
        // The four lengths are one short, one long, two short and two long. For 64 bytes they are
        // 63, 65, 62 and 66.
        SCOPED_TRACE(wrong.size());
        // Under PKCS#11 a C_Verify that fails ends the verify operation, so every row needs its
        // own C_VerifyInit.
        ASSERT_EQ(p11->C_VerifyInit(session, &mechanism, pair.publicKey), CKR_OK);
        const uint64_t before = Commands();
        EXPECT_EQ(p11->C_Verify(session, const_cast<uint8_t*>(digest.data()), digest.size(),
                                const_cast<uint8_t*>(wrong.data()), wrong.size()),
                  CKR_SIGNATURE_LEN_RANGE);
        // An unchanged command count shows the length check happens in the library, before the
        // token is asked.
        EXPECT_EQ(Commands(), before);
    }

    // A value longer than the order is cut to the order's length by the token, as OpenSSL does.
    const Bytes longDigest = Digest("SHA512", "longer than the order");
    // A 64-byte SHA-512 digest goes in as CKM_ECDSA data; OpenSSL and the token must both accept
    // the result.
    ASSERT_EQ(Sign(CKM_ECDSA, pair.privateKey, longDigest, signature), CKR_OK);
    EXPECT_TRUE(OpenSslVerifies(curve, pair.publicKey, longDigest, signature));
    EXPECT_EQ(Verify(CKM_ECDSA, pair.publicKey, longDigest, signature), CKR_OK);

    // Raw CKM_ECDSA input is accepted up to 128 bytes. At 129 bytes it is refused with
    // CKR_DATA_LEN_RANGE.
    EXPECT_EQ(Sign(CKM_ECDSA, pair.privateKey, Bytes(128, 0x5A), signature), CKR_OK);
    EXPECT_EQ(Sign(CKM_ECDSA, pair.privateKey, Bytes(129, 0x5A), signature), CKR_DATA_LEN_RANGE);

    // A damaged answer to the signature command is an error, never a signature.
    for (const char* kind : {"empty-output", "truncated"}) {
        // A fault of each kind is set on the token's Sign command and cleared again after each
        // row, so the next kind starts clean.
        rig->Control(0).Malformed(kind, 1, "Sign");
        EXPECT_NE(Sign(CKM_ECDSA, pair.privateKey, digest, signature), CKR_OK) << kind;
        rig->Control(0).ClearFaults();
    }
    // Once the faults are cleared the same key signs normally again, so a damaged answer leaves
    // the key usable.
    ASSERT_EQ(Sign(CKM_ECDSA, pair.privateKey, digest, signature), CKR_OK);
    EXPECT_TRUE(OpenSslVerifies(curve, pair.publicKey, digest, signature));
}

// The curve's name becomes the test name, so it must be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(DeviceCurves, EcdsaOnDevice, ::testing::ValuesIn(DeviceCurves()),
                         [](const ::testing::TestParamInfo<Curve>& info) { return std::string(info.param.name); });

using EcdsaKeys = EcdsaLibraryTest;

// Every row of the table must be refused with its expected code. The counters are reset once
// before all rows and read after them, so no row may send GenerateKey or CreateFile to the token.
TEST_F(EcdsaKeys, RefusedPairRequestsLeaveNothingOnTheToken)
{
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    // The OID of the second device curve, used as it stands by every row that needs a curve the
    // device has.
    const Bytes p256 = DeviceCurves()[1].oid;
    const struct {
        const char* name;
        Bytes params;
        std::vector<CK_ATTRIBUTE> pub;
        std::vector<CK_ATTRIBUTE> priv;
        CK_RV expected;
    } rows[] = {
        {"no curve", {}, {}, {}, CKR_TEMPLATE_INCOMPLETE},
        {"curve only in the private template", {}, {}, {{CKA_EC_PARAMS, const_cast<uint8_t*>(p256.data()), p256.size()}},
         CKR_TEMPLATE_INCOMPLETE},
        {"curve the device lacks", kSecp384r1, {}, {}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"private class in the public template", p256,
         {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&privateClass), sizeof privateClass}}, {}, CKR_TEMPLATE_INCONSISTENT},
        {"public class in the private template", p256, {},
         {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&publicClass), sizeof publicClass}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"session private key", p256, {}, {Bool(CKA_TOKEN, kFalse)}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"private public key", p256, {Bool(CKA_PRIVATE, kTrue)}, {}, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    // The reset comes once before the loop, so the counts checked afterwards cover every row
    // together.
    rig->Control(0).ResetCounters();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KeyPair pair;
        // A row's empty params stand for no curve given. The pub and priv vectors are added to the
        // public and private templates in that order.
        EXPECT_EQ(Generate(row.params, pair, row.pub, row.priv), row.expected);
    }
    const auto counters = rig->Control(0).Counters();
    // The counters map has no entry for a command that was never sent, and at() would throw on
    // such a name. count() guards the lookup so a missing entry reads as zero.
    EXPECT_EQ(counters.count("GenerateKey") ? counters.at("GenerateKey") : 0u, 0u);
    EXPECT_EQ(counters.count("CreateFile") ? counters.at("CreateFile") : 0u, 0u);
}

// Each EC mechanism on slot 0 must report 192 to 521 bits and the hardware flag, and must offer
// uncompressed points but never compressed ones.
TEST_F(EcdsaKeys, MechanismsOfferTheCurveSizesAndUncompressedPointsOnly)
{
    for (CK_MECHANISM_TYPE type : {CKM_EC_KEY_PAIR_GEN, CKM_ECDSA, CKM_ECDSA_SHA1, CKM_ECDSA_SHA224, CKM_ECDSA_SHA256,
                                   CKM_ECDSA_SHA384, CKM_ECDSA_SHA512}) {
        SCOPED_TRACE(type);
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(p11->C_GetMechanismInfo(0, type, &info), CKR_OK);
        EXPECT_EQ(info.ulMinKeySize, 192u);
        EXPECT_EQ(info.ulMaxKeySize, 521u);
        EXPECT_NE(info.flags & CKF_HW, 0u);
        EXPECT_NE(info.flags & CKF_EC_UNCOMPRESS, 0u);
        EXPECT_EQ(info.flags & CKF_EC_COMPRESS, 0u);
    }
}

// Created public keys are checked against the device's curves, and created private keys are
// refused on this model.
TEST_F(EcdsaKeys, CreatedKeysFollowTheDeviceModel)
{
    const Curve& curve = DeviceCurves()[1];
    KeyPair pair;
    ASSERT_EQ(Generate(curve.oid, pair), CKR_OK);
    Bytes point = Attribute(pair.publicKey, CKA_EC_POINT);

    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const CK_KEY_TYPE ec = CKK_EC;
    auto publicTemplate = [&](const Bytes& params, const Bytes& ecPoint) {
        return std::vector<CK_ATTRIBUTE>{{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&publicClass), sizeof publicClass},
                                         {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&ec), sizeof ec},
                                         {CKA_EC_PARAMS, const_cast<uint8_t*>(params.data()), params.size()},
                                         {CKA_EC_POINT, const_cast<uint8_t*>(ecPoint.data()), ecPoint.size()}};
    };
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    // This template uses the generated key's own point, so the created public key must verify
    // signatures made by the generated private key.
    std::vector<CK_ATTRIBUTE> good = publicTemplate(curve.oid, point);
    ASSERT_EQ(p11->C_CreateObject(session, good.data(), good.size(), &created), CKR_OK);
    const Bytes digest = Digest("SHA256", "created key");
    Bytes signature;
    ASSERT_EQ(Sign(CKM_ECDSA, pair.privateKey, digest, signature), CKR_OK);
    EXPECT_EQ(Verify(CKM_ECDSA, created, digest, signature), CKR_OK);

    Bytes offCurve = point;
    // Flipping the last bit of y keeps the length but moves the point off the curve, giving
    // CKR_PUBLIC_KEY_INVALID. Dropping a byte breaks the encoding instead, giving
    // CKR_ATTRIBUTE_VALUE_INVALID.
    offCurve.back() ^= 0x01;
    std::vector<CK_ATTRIBUTE> bad = publicTemplate(curve.oid, offCurve);
    EXPECT_EQ(p11->C_CreateObject(session, bad.data(), bad.size(), &created), CKR_PUBLIC_KEY_INVALID);
    const Bytes malformed(point.begin(), point.end() - 1);
    bad = publicTemplate(curve.oid, malformed);
    EXPECT_EQ(p11->C_CreateObject(session, bad.data(), bad.size(), &created), CKR_ATTRIBUTE_VALUE_INVALID);

    // A curve the device cannot use is kept, and refused when the device is asked to verify.
    const Bytes p384Point = {0x04, 0x61, 0x04, 0xAA, 0x87, 0xCA, 0x22, 0xBE, 0x8B, 0x05, 0x37, 0x8E, 0xB1, 0xC7, 0x1E,
                             0xF3, 0x20, 0xAD, 0x74, 0x6E, 0x1D, 0x3B, 0x62, 0x8B, 0xA7, 0x9B, 0x98, 0x59, 0xF7, 0x41,
                             0xE0, 0x82, 0x54, 0x2A, 0x38, 0x55, 0x02, 0xF2, 0x5D, 0xBF, 0x55, 0x29, 0x6C, 0x3A, 0x54,
                             0x5E, 0x38, 0x72, 0x76, 0x0A, 0xB7, 0x36, 0x17, 0xDE, 0x4A, 0x96, 0x26, 0x2C, 0x6F, 0x5D,
                             0x9E, 0x98, 0xBF, 0x92, 0x92, 0xDC, 0x29, 0xF8, 0xF4, 0x1D, 0xBD, 0x28, 0x9A, 0x14, 0x7C,
                             0xE9, 0xDA, 0x31, 0x13, 0xB5, 0xF0, 0xB8, 0xC0, 0x0A, 0x60, 0xB1, 0xCE, 0x1D, 0x7E, 0x81,
                             0x9D, 0x7A, 0x43, 0x1D, 0x7C, 0x90, 0xEA, 0x0E, 0x5F};
    std::vector<CK_ATTRIBUTE> p384 = publicTemplate(kSecp384r1, p384Point);
    CK_OBJECT_HANDLE p384Key = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_CreateObject(session, p384.data(), p384.size(), &p384Key), CKR_OK);
    // 96 bytes is twice a 48-byte field, the right length for this curve. The refusal therefore
    // comes from the curve itself, once verification reaches the device.
    EXPECT_EQ(Verify(CKM_ECDSA, p384Key, digest, Bytes(96, 1)), CKR_ATTRIBUTE_VALUE_INVALID);

    // A private key lives in a device key slot only when the token made it.
    const Bytes value(32, 0x42);
    // A private key template that carries its value (CKA_VALUE) is refused with
    // CKR_TEMPLATE_INCONSISTENT on this model.
    std::vector<CK_ATTRIBUTE> privateTemplate = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&privateClass), sizeof privateClass},
        {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&ec), sizeof ec},
        {CKA_EC_PARAMS, const_cast<uint8_t*>(curve.oid.data()), curve.oid.size()},
        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    EXPECT_EQ(p11->C_CreateObject(session, privateTemplate.data(), privateTemplate.size(), &created),
              CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(EcdsaKeys, KeysKeepTheirAttributesAcrossAReload)
{
    const Curve& curve = DeviceCurves()[0];
    const char label[] = "ec reload";
    KeyPair pair;
    // sizeof label - 1 leaves out the terminating NUL. Both halves get the label, and the private
    // half gets explicit sign, derive and wrap-with-trusted flags.
    ASSERT_EQ(Generate(curve.oid, pair, {{CKA_LABEL, const_cast<char*>(label), sizeof label - 1}},
                       {{CKA_LABEL, const_cast<char*>(label), sizeof label - 1}, Bool(CKA_SIGN, kTrue), Bool(CKA_DERIVE, kFalse),
                        Bool(CKA_WRAP_WITH_TRUSTED, kFalse)}),
              CKR_OK);
    const Bytes point = Attribute(pair.publicKey, CKA_EC_POINT);
    // After the reload the old handles are not used; both keys are found again by class and label.
    Reload();

    // found[0] is the private key and found[1] is the public key.
    const CK_OBJECT_HANDLE found[2] = {FindKey(CKO_PRIVATE_KEY, label), FindKey(CKO_PUBLIC_KEY, label)};
    ASSERT_NE(found[0], CK_INVALID_HANDLE);
    ASSERT_NE(found[1], CK_INVALID_HANDLE);
    EXPECT_EQ(Attribute(found[1], CKA_EC_POINT), point);
    EXPECT_FALSE(Flag(found[0], CKA_DERIVE)) << "stored false reads back false";
    EXPECT_FALSE(Flag(found[0], CKA_WRAP_WITH_TRUSTED));
    EXPECT_TRUE(Flag(found[0], CKA_SIGN));
    // Attributes the token set at generation, never-extractable and local, must also survive the
    // reload.
    EXPECT_TRUE(Flag(found[0], CKA_NEVER_EXTRACTABLE));
    EXPECT_TRUE(Flag(found[0], CKA_LOCAL));

    const Bytes digest = Digest("SHA1", "after reload");
    Bytes signature;
    ASSERT_EQ(Sign(CKM_ECDSA, found[0], digest, signature), CKR_OK);
    EXPECT_TRUE(OpenSslVerifies(curve, found[1], digest, signature));
    EXPECT_EQ(Verify(CKM_ECDSA, found[1], digest, signature), CKR_OK);

    const std::string message = "hashed by the library after reload";
    const Bytes data(message.begin(), message.end());
    // With CKM_ECDSA_SHA256 the library hashes the data itself, so OpenSSL is given the SHA-256 of
    // the message to check.
    ASSERT_EQ(Sign(CKM_ECDSA_SHA256, found[0], data, signature), CKR_OK);
    EXPECT_TRUE(OpenSslVerifies(curve, found[1], Digest("SHA256", message), signature));
    EXPECT_EQ(Verify(CKM_ECDSA_SHA256, found[1], data, signature), CKR_OK);
}

// A second application makes the key pair and has ended before this process starts the library.
class EcdsaKeyOfAnotherProcess : public EcdsaLibraryTest {
protected:
    // Only the rig starts here. The other process must make its pair before LoadModule, Initialize
    // and OpenUserSession run, in that order.
    void SetUp() override { StartRig(); }
};

TEST_F(EcdsaKeyOfAnotherProcess, SignsHereAndOpenSslAgrees)
{
    const Curve& curve = DeviceCurves()[1];
    const std::string label = "made by another process";
    // The pair is made with the second device curve and this label, so the lookups below can find
    // both halves.
    ASSERT_TRUE(librarytest::GenerateInAnotherProcess(CKM_EC_KEY_PAIR_GEN, label, curve.oid));

    LoadModule();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Initialize(nullptr), CKR_OK);
    OpenUserSession();
    const CK_OBJECT_HANDLE privateKey = FindKey(CKO_PRIVATE_KEY, label);
    const CK_OBJECT_HANDLE publicKey = FindKey(CKO_PUBLIC_KEY, label);
    ASSERT_NE(privateKey, CK_INVALID_HANDLE);
    ASSERT_NE(publicKey, CK_INVALID_HANDLE);
    EXPECT_EQ(Attribute(privateKey, CKA_EC_PARAMS), curve.oid);
    EXPECT_TRUE(Flag(privateKey, CKA_TOKEN));
    EXPECT_TRUE(Flag(publicKey, CKA_TOKEN));

    const std::string message = "signed in the second process";
    const Bytes data(message.begin(), message.end());
    Bytes signature;
    ASSERT_EQ(Sign(CKM_ECDSA_SHA256, privateKey, data, signature), CKR_OK);
    // The signature must be twice the field length, the same rule as for keys made in this
    // process.
    ASSERT_EQ(signature.size(), 2 * curve.fieldBytes);
    const Bytes digest = Digest("SHA256", message);
    EXPECT_TRUE(OpenSslVerifies(curve, publicKey, digest, signature));
    Bytes changed = signature;
    changed[changed.size() - 1] ^= 0x01;
    // OpenSSL must reject a one-bit change, which shows the check above is not passing every
    // input.
    EXPECT_FALSE(OpenSslVerifies(curve, publicKey, digest, changed));
}

// The model without device ECDSA keeps EC keys, the private value in a data file, and offers no
// EC mechanism.
class EcdsaLiteModel : public EcdsaLibraryTest {
protected:
    // The token starts with the lite model, which has no device ECDSA.
    void SetUp() override { StartToken({"--model", "lite"}); }
};

TEST_F(EcdsaLiteModel, KeepsHostHeldKeysAndOffersNoEcMechanism)
{
    // This is the two-call pattern: first the count, then the list in a buffer of that size.
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetMechanismList(0, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> types(count);
    ASSERT_EQ(p11->C_GetMechanismList(0, types.data(), &count), CKR_OK);
    // The PKCS#11 EC mechanisms from CKM_EC_KEY_PAIR_GEN through CKM_ECDSA_SHA512 form one
    // contiguous range. Any type inside that range fails the check.
    for (CK_MECHANISM_TYPE type : types) EXPECT_TRUE(type < CKM_EC_KEY_PAIR_GEN || type > CKM_ECDSA_SHA512) << type;

    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const CK_KEY_TYPE ec = CKK_EC;
    const Bytes params = DeviceCurves()[1].oid;
    const Bytes value(32, 0x42);
    const char label[] = "kept";
    std::vector<CK_ATTRIBUTE> privateTemplate = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&privateClass), sizeof privateClass},
        {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&ec), sizeof ec},
        {CKA_EC_PARAMS, const_cast<uint8_t*>(params.data()), params.size()},
        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
        {CKA_LABEL, const_cast<char*>(label), sizeof label - 1},
        Bool(CKA_SENSITIVE, kFalse),
        Bool(CKA_EXTRACTABLE, kTrue)};
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_CreateObject(session, privateTemplate.data(), privateTemplate.size(), &created), CKR_OK);
    // The value reads back because the key is marked not sensitive and extractable.
    EXPECT_EQ(Attribute(created, CKA_VALUE), value);

    std::vector<CK_ATTRIBUTE> notPrivate = privateTemplate;
    notPrivate.push_back(Bool(CKA_PRIVATE, kFalse));
    // The same EC private key with CKA_PRIVATE set to false is refused.
    EXPECT_EQ(p11->C_CreateObject(session, notPrivate.data(), notPrivate.size(), &created), CKR_ATTRIBUTE_VALUE_INVALID);

    Reload();
    CK_ATTRIBUTE search[] = {{CKA_LABEL, const_cast<char*>(label), sizeof label - 1}};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_FindObjectsInit(session, search, 1), CKR_OK);
    // There is room for one handle, so a count of one means the labelled key was found after the
    // reload.
    ASSERT_EQ(p11->C_FindObjects(session, &found, 1, &count), CKR_OK);
    ASSERT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(Attribute(found, CKA_EC_PARAMS), params);
    EXPECT_FALSE(Flag(found, CKA_SENSITIVE)) << "stored false reads back false";
    // After the reload the value comes from the key's data file, not from anything kept in memory.
    EXPECT_EQ(Attribute(found, CKA_VALUE), value) << "read from the key's data file";
}

// A signer finds its host-kept private key by label: the search is the revision alone once the
// objects are listed, and reads no key value (the signature reads it when it needs it).
TEST_F(EcdsaLiteModel, SearchForAHostKeptPrivateKeyReadsNoValue)
{
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const CK_KEY_TYPE ec = CKK_EC;
    const Bytes params = DeviceCurves()[1].oid;
    const Bytes value(32, 0x42);
    const std::string label = "signer";
    std::vector<CK_ATTRIBUTE> privateTemplate = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&privateClass), sizeof privateClass},
        {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&ec), sizeof ec},
        {CKA_EC_PARAMS, const_cast<uint8_t*>(params.data()), params.size()},
        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_CreateObject(session, privateTemplate.data(), privateTemplate.size(), &created), CKR_OK);

    Reload();
    // The first search lists the objects; the signer's search then finds nothing changed.
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    // This search for data objects only makes the library list the token's objects after the
    // reload. Its result is ignored.
    CK_ATTRIBUTE listing[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&dataClass), sizeof dataClass}};
    CK_OBJECT_HANDLE none = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_FindObjectsInit(session, listing, 1), CKR_OK);
    ASSERT_EQ(p11->C_FindObjects(session, &none, 1, &count), CKR_OK);
    ASSERT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
    // The reset comes after the listing, so only the signer's own search is counted.
    rig->Control(0).ResetCounters();
    EXPECT_NE(FindKey(CKO_PRIVATE_KEY, label), CK_INVALID_HANDLE);
    // operator[] reads the total from the returned map, counting zero if absent. Exactly one
    // command, the revision read, shows no key value was read during the search.
    EXPECT_EQ(rig->Control(0).Counters()["total"], 1u) << "the revision";
}

} // namespace
