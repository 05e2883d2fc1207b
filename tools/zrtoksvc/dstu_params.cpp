#include "dstu_params.h"

#include <cstring>

namespace zrsvc {

namespace {

// One DER element inside [at, end): its tag and contents.
struct Element {
    uint8_t tag = 0;
    const uint8_t* body = nullptr;
    size_t length = 0;
};

bool ReadElement(const uint8_t*& at, const uint8_t* end, Element& element) {
    if (end - at < 2)
        return false;
    element.tag = *at++;
    size_t length = *at++;
    if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 3 || static_cast<size_t>(end - at) < bytes)
            return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = (length << 8) | *at++;
    }
    if (static_cast<size_t>(end - at) < length)
        return false;
    element.body = at;
    element.length = length;
    at += length;
    return true;
}

constexpr uint8_t kSequence = 0x30, kOid = 0x06, kInteger = 0x02, kVersionTag = 0xA0;

// 1.2.804.2.1.1.1.1.3.1.1.2, the arc of the named curves; the last arc picks the curve.
constexpr uint8_t kNamedCurveArc[] = {0x2A, 0x86, 0x24, 0x02, 0x01, 0x01, 0x01, 0x01, 0x03, 0x01, 0x01, 0x02};
constexpr unsigned kNamedCurveDegree[] = {163, 167, 173, 179, 191, 233, 257, 307, 367, 431};

unsigned NamedCurveDegree(const Element& oid) {
    if (oid.length != sizeof kNamedCurveArc + 1 || std::memcmp(oid.body, kNamedCurveArc, sizeof kNamedCurveArc) != 0)
        return 0;
    const uint8_t last = oid.body[sizeof kNamedCurveArc];
    return last < sizeof kNamedCurveDegree / sizeof kNamedCurveDegree[0] ? kNamedCurveDegree[last] : 0;
}

// ECBinary: [0] version (optional), then the field SEQUENCE { m INTEGER, ... }.
unsigned ExplicitCurveDegree(const Element& curve) {
    const uint8_t* at = curve.body;
    const uint8_t* end = curve.body + curve.length;
    Element field;
    if (!ReadElement(at, end, field))
        return 0;
    if (field.tag == kVersionTag && !ReadElement(at, end, field))
        return 0;
    if (field.tag != kSequence)
        return 0;
    at = field.body;
    Element m;
    if (!ReadElement(at, field.body + field.length, m) || m.tag != kInteger || m.length == 0 || m.length > 2 ||
        (m.body[0] & 0x80) != 0)
        return 0;
    unsigned degree = 0;
    for (size_t i = 0; i < m.length; ++i)
        degree = (degree << 8) | m.body[i];
    return degree;
}

}  // namespace

unsigned DstuFieldDegree(const uint8_t* der, size_t size) {
    const uint8_t* at = der;
    Element params, curve;
    if (der == nullptr || !ReadElement(at, der + size, params) || params.tag != kSequence)
        return 0;
    at = params.body;
    if (!ReadElement(at, params.body + params.length, curve))
        return 0;
    if (curve.tag == kOid)
        return NamedCurveDegree(curve);
    return curve.tag == kSequence ? ExplicitCurveDegree(curve) : 0;
}

}  // namespace zrsvc
