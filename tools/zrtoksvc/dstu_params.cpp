/*
 * Finds m of a DSTU 4145 binary curve from the DER of its parameters. The outer SEQUENCE's first
 * element is either a named-curve OID, whose last arc indexes a table of degrees, or an explicit
 * curve SEQUENCE, whose field SEQUENCE begins with m. Anything else yields 0, which callers treat
 * as an unknown degree.
 */
#include "dstu_params.h"

#include "der_reader.h"

#include <cstring>

namespace zrsvc {

namespace {

constexpr uint8_t kSequence = 0x30, kOid = 0x06, kInteger = 0x02, kVersionTag = 0xA0;

// 1.2.804.2.1.1.1.1.3.1.1.2, the arc of the named curves; the last arc picks the curve.
constexpr uint8_t kNamedCurveArc[] = {0x2A, 0x86, 0x24, 0x02, 0x01, 0x01, 0x01, 0x01, 0x03, 0x01, 0x01, 0x02};
constexpr unsigned kNamedCurveDegree[] = {163, 167, 173, 179, 191, 233, 257, 307, 367, 431};

unsigned NamedCurveDegree(const DerElement& oid) {
    // The content must be the twelve arc bytes plus exactly one byte for the last arc. A last arc
    // of 5 gives 233, and one above 9 gives 0.
    if (oid.Length() != sizeof kNamedCurveArc + 1 || std::memcmp(oid.content, kNamedCurveArc, sizeof kNamedCurveArc) != 0)
        return 0;
    const uint8_t last = oid.content[sizeof kNamedCurveArc];
    return last < sizeof kNamedCurveDegree / sizeof kNamedCurveDegree[0] ? kNamedCurveDegree[last] : 0;
}

// ECBinary: [0] version (optional), then the field SEQUENCE { m INTEGER, ... }.
unsigned ExplicitCurveDegree(const DerElement& curve) {
    DerReader fields(curve);
    DerElement field, m;
    // An optional [0] version is skipped, so the field SEQUENCE may be the first or the second
    // element.
    if (!fields.Next(field) || (field.tag == kVersionTag && !fields.Next(field)) || field.tag != kSequence)
        return 0;
    // m takes one or two content bytes with the top bit clear. For example, 0x01 0x01 gives 257,
    // so at most 32767 is read.
    if (!DerReader(field).Next(m) || m.tag != kInteger || m.Length() == 0 || m.Length() > 2 ||
        (m.content[0] & 0x80) != 0)
        return 0;
    unsigned degree = 0;
    for (const uint8_t* at = m.content; at != m.end; ++at)
        degree = (degree << 8) | *at;
    return degree;
}

}  // namespace

unsigned DstuFieldDegree(const uint8_t* der, size_t size) {
    if (der == nullptr)
        return 0;
    DerElement params, curve;
    if (!DerReader(der, der + size).Next(params) || params.tag != kSequence || !DerReader(params).Next(curve))
        return 0;
    if (curve.tag == kOid)
        return NamedCurveDegree(curve);
    return curve.tag == kSequence ? ExplicitCurveDegree(curve) : 0;
}

}  // namespace zrsvc
