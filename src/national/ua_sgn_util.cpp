/*
 * Maps a DER CKA_EC_PARAMS value to one of four DSTU 4145 parameter sets and derives signature and
 * key sizes from that set. It also brings signatures to their verification size and adds, strips
 * or checks the 04 L header of EC points. Every lookup goes through the kCurves table. A named
 * curve is matched by its OID text. Explicit parameters are matched by field degree and then
 * compared field by field. Any DKE found in the value is copied into the caller's S-box buffer.
 * The four fixed named-parameter blocks are built during static initialization and published as
 * never-destroyed buffers. Every failure is thrown as a PKCS#11 code, either through Fail or as a
 * tru::Exception from buffer calls.
 */
#include "national/ua_sgn_util.h"

#include "asn1/asn1_codec.h"
#include "ckbase/exception.h"
#include "national/dke_tables.h"
#include "tru2/exception.h"
#include "zrasn1/DSTU4145Params.h"
#include "tru2/nix/per_process.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qel {

namespace {

// 30 51, the named-curve identifier 1.2.804.2.1.1.1.1.3.1.1.2.<last>, then DKE1 as OCTET STRING.
struct NamedParamsBlock {
    // By the static_assert, the layout is the 16 header bytes, one byte for the last OID arc, and
    // then kDkeDerSize bytes of DKE1, 83 bytes in all.
    uint8_t bytes[kUASgnNamedParamsSize];
    explicit NamedParamsBlock(uint8_t lastArc)
    {
        static const uint8_t head[] = {0x30, 0x51, 0x06, 0x0D, 0x2A, 0x86, 0x24, 0x02, 0x01,
                                       0x01, 0x01, 0x01, 0x03, 0x01, 0x01, 0x02};
        // Ties the two memcpy lengths and the arc byte to the array size, so a change to the
        // header or to kDkeDerSize fails to compile instead of overrunning bytes.
        static_assert(sizeof head + 1 + kDkeDerSize == kUASgnNamedParamsSize, "block layout");
        std::memcpy(bytes, head, sizeof head);
        bytes[sizeof head] = lastArc;
        std::memcpy(bytes + sizeof head + 1, glbDKE1, kDkeDerSize);
    }
};

// These are defined before the Undestroyed buffers in this same unit, so dynamic initialization
// fills them before those buffers are built from them.
const NamedParamsBlock ecOIDParams0(0x00);
const NamedParamsBlock ecOIDParams4(0x04);
const NamedParamsBlock ecOIDParams6(0x06);
const NamedParamsBlock ecOIDParams9(0x09);

enum PolyKind { kTrinomial, kPentanomial };

// One recommended curve: field, a, and b, n, base point in the byte forms explicit parameters
// carry them (b and the compressed base point least significant byte first, n as the DER
// INTEGER content).
struct CurveDef {
    EParamSet set;
    const char* oid;
    long m;
    PolyKind kind;
    long k, j, l;  // trinomial: k only
    long a;
    // CalcSignSize returns this value and CalcKeySize halves it. For example, a signSize of 42
    // gives a key size of 21.
    uint32_t signSize;
    const char* bHex;
    const char* nHex;
    const char* bpHex;
    bool bpTopByteCompared;  // the top byte of m = 163 and 191 is not compared
};

// Each curve is found by its set in CurveOfSet, by its OID text in SetOfNamedCurve, and by m in
// SetOfExplicitCurve. Every row has a distinct m, so a degree selects at most one row.
const CurveDef kCurves[] = {
    {DSTU4145_POLYNOMIAL_0, "1.2.804.2.1.1.1.1.3.1.1.2.0", 163, kPentanomial, 3, 6, 7, 1, 42,
     "215D45C1198A635E9203B40A21C82D2A460861FF05", "0400000000000000000002BEC12BE2262D39BCF14D",
     "BE2358F3A3F8DA297223C4A583E94CD75D5FF8E202", false},
    {DSTU4145_POLYNOMIAL_4, "1.2.804.2.1.1.1.1.3.1.1.2.4", 191, kTrinomial, 9, 0, 0, 1, 48,
     "03FCFE502748E027FF81496B8B0E89D5C42E9002216EC87B", "40000000000000000000000069A779CAC1DABC6788F7474F",
     "2871EBDA76FEFCC2B5B958ACD2A612794AFFF262B7144171", false},
    {DSTU4145_POLYNOMIAL_6, "1.2.804.2.1.1.1.1.3.1.1.2.6", 257, kTrinomial, 12, 0, 0, 0, 64,
     "10BEE3DB6AEA9E1F86578C45C12594FF942394A7D738F9187E6515017294F4CE01",
     "00800000000000000000000000000000006759213AF182E987D3E17714907D470D",
     "B60FD2D8DCE8A93423C6101BCA91C47A007E6C300B26CD556C9B0E7D20EF292A00", true},
    {DSTU4145_POLYNOMIAL_9, "1.2.804.2.1.1.1.1.3.1.1.2.9", 431, kPentanomial, 1, 3, 5, 1, 108,
     "F3CA40C669A4DA173149CA12C32DAE186B53AC6BC6365997DEAEAE8AD2D888F9BFD53401694EF9C4273D8CFE6DC28F706A0F4910CE03",
     "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFBA3175458009A8C0A724F02F81AA8A1FCBAF80D90C7A95110504CF",
     "7C857C94C5433BFD991E17C22684065850A9A249ED7BC249AE5A4E878689F872EF7AD524082EC3038E9AEDE7BA6BA13381D979BA621A",
     true},
};

// Curves of the standard the token does not offer.
const long kOtherStandardFields[] = {167, 173, 179, 233, 307, 367};

// Throws a zrck::Exception. Because it is marked noreturn, the lookup functions can end in Fail
// without a return value.
[[noreturn]] void Fail(CK_RV code) { throw zrck::Exception(code); }

// Linear search. It returns null for a set with no row, and CalcSignSize turns that null into
// CKR_FUNCTION_FAILED.
const CurveDef* CurveOfSet(EParamSet set)
{
    for (const CurveDef& curve : kCurves) {
        if (curve.set == set) return &curve;
    }
    return nullptr;
}

// The size must equal half the hex length, and only the first `compared` bytes are checked. For
// example, the m = 163 base point is 42 hex digits, or 21 bytes. With `compared` set to 20,
// bytes[20] is ignored; in least-significant-first order that is the top byte.
bool EqualsHex(const uint8_t* data, size_t size, const char* hex, size_t compared)
{
    const size_t expected = std::strlen(hex) / 2;
    if (size != expected) return false;
    for (size_t i = 0; i < compared; ++i) {
        unsigned value = 0;
        // Reads two hex digits at offset 2i. A parse failure counts as a mismatch.
        if (std::sscanf(hex + 2 * i, "%2X", &value) != 1 || data[i] != value) return false;
    }
    return true;
}

bool EqualsHex(const OCTET_STRING_t& value, const char* hex)
{
    // Compares every byte of the string.
    return EqualsHex(value.buf, value.size, hex, value.size);
}

// asn_INTEGER2long returns 0 on success and fails for a value that does not fit in a long.
bool ReadLong(const INTEGER_t& value, long& out) { return asn_INTEGER2long(&value, &out) == 0; }

// An absent or empty dke leaves sbox as it was. Otherwise the whole contents of sbox are replaced.
void CopyDke(const DSTU4145Params_t& params, tru::BufferDynamic& sbox)
{
    if (params.dke == nullptr || params.dke->size == 0) return;
    const tru::TResult result = sbox.Set(static_cast<uint32_t>(params.dke->size), params.dke->buf);
    if (result != 0) throw tru::Exception(result);
}

// An OID that cannot be turned into text clears text, so it fails in the same way as an unknown
// OID.
EParamSet SetOfNamedCurve(const OBJECT_IDENTIFIER_t& oid)
{
    std::string text;
    if (!asn1::OidToText(oid, text)) text.clear();
    for (const CurveDef& curve : kCurves) {
        if (text == curve.oid) return curve.set;
    }
    Fail(CKR_ATTRIBUTE_VALUE_INVALID);
}

// The polygon alternative must match the row's kind. A trinomial compares only k, while a
// pentanomial must match all three of k, j and l.
bool FieldMatches(const BinaryField_t& field, const CurveDef& curve)
{
    const auto* polygon = field.polygon;
    if (polygon == nullptr) return false;
    if (curve.kind == kTrinomial) {
        long k = 0;
        return polygon->present == BinaryField__polygon_PR_trinomial &&
               ReadLong(polygon->choice.trinomial, k) && k == curve.k;
    }
    if (polygon->present != BinaryField__polygon_PR_pentanomial) return false;
    long k = 0, j = 0, l = 0;
    const Pentanomial_t& p = polygon->choice.pentanomial;
    return ReadLong(p.k, k) && ReadLong(p.j, j) && ReadLong(p.l, l) && k == curve.k && j == curve.j &&
           l == curve.l;
}

// The version is optional but must be 0 when present. The field is checked for decodability before
// the curve rows are searched, and the DKE is copied before the comparison. As a result, sbox may
// already be replaced when the curve is then rejected.
EParamSet SetOfExplicitCurve(const DSTU4145Params_t& params, tru::BufferDynamic& sbox)
{
    const ECBinary_t& curve = params.params.choice.ecbinary;
    long version = 0;
    if (curve.version != nullptr && (!ReadLong(*curve.version, version) || version != 0)) {
        Fail(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    long m = 0;
    if (!ReadLong(curve.f.m, m) || curve.f.polygon == nullptr) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
    const auto* polygon = curve.f.polygon;
    long exponent = 0;
    if (polygon->present == BinaryField__polygon_PR_trinomial) {
        if (!ReadLong(polygon->choice.trinomial, exponent)) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
    } else if (polygon->present == BinaryField__polygon_PR_pentanomial) {
        const Pentanomial_t& p = polygon->choice.pentanomial;
        // These reads only check that each INTEGER decodes. Their values are compared against the
        // row later, in FieldMatches.
        if (!ReadLong(p.k, exponent) || !ReadLong(p.j, exponent) || !ReadLong(p.l, exponent)) {
            Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        }
    } else {
        Fail(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    CopyDke(params, sbox);

    // The first row with the same m decides the outcome. Any differing part of the curve fails at
    // once; no other row is tried.
    for (const CurveDef& def : kCurves) {
        if (def.m != m) continue;
        const bool bpPresent = curve.bp.present == ECBinary__bp_PR_bpval;
        const OCTET_STRING_t& bp = curve.bp.choice.bpval;
        const bool matches =
            FieldMatches(curve.f, def) && curve.a == def.a && EqualsHex(curve.b, def.bHex) &&
            EqualsHex(curve.n.buf, curve.n.size, def.nHex, curve.n.size) && bpPresent &&
            EqualsHex(bp.buf, bp.size, def.bpHex, def.bpTopByteCompared ? bp.size : (bp.size ? bp.size - 1 : 0));
        if (!matches) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        return def.set;
    }
    // The standard's other curves, and any field the standard does not define: the token
    // knows neither.
    (void)kOtherStandardFields;
    // Reached when no row has this field degree.
    Fail(CKR_ATTRIBUTE_VALUE_INVALID);
}

// Needs at least 12 bytes, a first byte of 0x04, and a second byte equal to the length minus 2.
// For example, a 35-byte buffer must carry 33 in bytes[1].
void CheckPointTag(const tru::Buffer& point, CK_RV code)
{
    const uint32_t length = point.Size();
    if (length < 12) Fail(code);
    const uint8_t* bytes = point.Data();
    if (bytes[0] != 0x04 || bytes[1] != length - 2) Fail(code);
}

} // namespace

// Never destroyed: a call may still read them as the process exits.
namespace {
nix::Undestroyed<tru::Buffer> kUaSgnParamset0OidDke1ValueHeld(ecOIDParams0.bytes, kUASgnNamedParamsSize);
nix::Undestroyed<tru::Buffer> kUaSgnParamset4OidDke1ValueHeld(ecOIDParams4.bytes, kUASgnNamedParamsSize);
nix::Undestroyed<tru::Buffer> kUaSgnParamset6OidDke1ValueHeld(ecOIDParams6.bytes, kUASgnNamedParamsSize);
nix::Undestroyed<tru::Buffer> kUaSgnParamset9OidDke1ValueHeld(ecOIDParams9.bytes, kUASgnNamedParamsSize);
}  // namespace

// Binds the names declared in the header to the held buffers' values.
const tru::Buffer& UA_SGN_PARAMSET_0_OID_DKE1_VALUE = kUaSgnParamset0OidDke1ValueHeld.value;
const tru::Buffer& UA_SGN_PARAMSET_4_OID_DKE1_VALUE = kUaSgnParamset4OidDke1ValueHeld.value;
const tru::Buffer& UA_SGN_PARAMSET_6_OID_DKE1_VALUE = kUaSgnParamset6OidDke1ValueHeld.value;
const tru::Buffer& UA_SGN_PARAMSET_9_OID_DKE1_VALUE = kUaSgnParamset9OidDke1ValueHeld.value;

// A decode failure, or an alternative other than the three handled, gives
// CKR_ATTRIBUTE_VALUE_INVALID. A value that decodes with no parameters chosen returns the fallback
// and leaves sbox untouched.
EParamSet UASgnUtl::ParseECParams(const tru::Buffer& ecParams, tru::BufferDynamic& sbox, EParamSet fallback)
{
    auto decoded = asn1::DecodeDstu4145Params(ecParams.Data(), ecParams.Size());
    if (!decoded) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
    switch (decoded->params.present) {
    case DSTU4145Params__params_PR_namedCurve: {
        // The set is resolved before the DKE is copied, so an unknown OID leaves sbox unchanged.
        const EParamSet set = SetOfNamedCurve(decoded->params.choice.namedCurve);
        CopyDke(*decoded, sbox);
        return set;
    }
    case DSTU4145Params__params_PR_ecbinary:
        return SetOfExplicitCurve(*decoded, sbox);
    case DSTU4145Params__params_PR_NOTHING:
        return fallback;
    default:
        Fail(CKR_ATTRIBUTE_VALUE_INVALID);
    }
}

uint32_t UASgnUtl::CalcSignSize(EParamSet paramSet)
{
    const CurveDef* curve = CurveOfSet(paramSet);
    if (curve == nullptr) Fail(CKR_FUNCTION_FAILED);
    return curve->signSize;
}

// Any DKE lands in scratch and is discarded; only the parameter set is used.
uint32_t UASgnUtl::CalcSignSize(const tru::Buffer& ecParams, EParamSet fallback)
{
    tru::BufferDynamic scratch;
    return CalcSignSize(ParseECParams(ecParams, scratch, fallback));
}

// For example, the m = 431 curve signs with 108 bytes, which gives 54.
uint32_t UASgnUtl::CalcKeySize(const tru::Buffer& ecParams, EParamSet fallback)
{
    return CalcSignSize(ecParams, fallback) / 2;
}

// Worked example for set 6, where size is 64. An 80-byte signature has half = 40 and keySize = 32.
// Bytes 32..39 and 72..79 must be zero. Bytes 40..71 then move to 32..63, and the buffer shrinks
// to 64.
void UASgnUtl::PrepareSign4Verify(EParamSet paramSet, tru::BufferDynamic& signature)
{
    const uint32_t size = CalcSignSize(paramSet);
    const uint32_t length = signature.Size();
    // Because all checks run before the memmove, a rejected signature keeps its bytes and its
    // length.
    if (length % 2 != 0 || length < size) Fail(CKR_SIGNATURE_LEN_RANGE);
    if (length == size) return;
    const uint32_t half = length / 2;
    const uint32_t keySize = size / 2;
    uint8_t* bytes = signature.Data();
    for (uint32_t i = keySize; i < half; ++i) {
        if (bytes[i] != 0 || bytes[half + i] != 0) Fail(CKR_SIGNATURE_INVALID);
    }
    std::memmove(bytes + keySize, bytes + half, keySize);
    const tru::TResult result = signature.Realloc(size);
    if (result != 0) throw tru::Exception(result);
}

void UASgnUtl::AddECPointAsnTag(tru::BufferDynamic& point)
{
    const uint32_t length = point.Size();
    // The length must fit a single short-form DER length byte.
    if (length > 127) Fail(CKR_GENERAL_ERROR);
    std::vector<uint8_t> tagged(length + 2);
    tagged[0] = 0x04;
    tagged[1] = static_cast<uint8_t>(length);
    // An empty point becomes just 04 00.
    if (length != 0) std::memcpy(tagged.data() + 2, point.Data(), length);
    const tru::TResult result = point.Set(static_cast<uint32_t>(tagged.size()), tagged.data());
    if (result != 0) throw tru::Exception(result);
}

void UASgnUtl::RemoveECPointAsnTag(tru::BufferDynamic& point)
{
    // After the header check, the body shifts down by two bytes and the buffer shrinks. For
    // example, 35 bytes become 33.
    CheckPointTag(point, CKR_GENERAL_ERROR);
    const uint32_t length = point.Size() - 2;
    std::memmove(point.Data(), point.Data() + 2, length);
    const tru::TResult result = point.Realloc(length);
    if (result != 0) throw tru::Exception(result);
}

// Uses the same rule as RemoveECPointAsnTag but reports a different code.
void UASgnUtl::VerifyECPointAsnTag(const tru::Buffer& point) { CheckPointTag(point, CKR_ATTRIBUTE_VALUE_INVALID); }

} // namespace qel
