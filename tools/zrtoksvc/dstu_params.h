// The field of a DSTU 4145 curve from its DER parameters (CKA_EC_PARAMS of a DSTU 4145 key).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zrsvc {

// The smallest field degree DSTU 4145 curves have.
constexpr unsigned kDstuSmallestFieldDegree = 163;

// m of the curve's field GF(2^m): from a named curve's identifier (1.2.804.2.1.1.1.1.3.1.1.2.0
// to .9) or from the m of an explicit curve's field; 0 when the bytes are neither.
unsigned DstuFieldDegree(const uint8_t* der, size_t size);

}  // namespace zrsvc
