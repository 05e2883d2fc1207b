// The utility's DER readers (certificate subject, DSTU 4145 curve parameters) fed arbitrary bytes.
#include <cstdint>
#include <vector>

#include "certificate.h"
#include "der_reader.h"
#include "dstu_params.h"

namespace {

// Every element, constructed ones (bit 0x20) read inside too, as deep as the bytes go.
void Walk(zrsvc::DerReader reader, int depth) {
    zrsvc::DerElement e;
    while (depth < 32 && reader.Next(e)) {
        if (e.content + e.Length() != e.end)
            __builtin_trap();
        if (e.tag & 0x20)
            Walk(zrsvc::DerReader(e), depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);  // exactly sized: an over-read shows
    Walk(zrsvc::DerReader(bytes.data(), bytes.data() + bytes.size()), 0);
    zrsvc::DstuFieldDegree(bytes.data(), bytes.size());
    tru::BufferDynamic der, subject;
    der.Set(static_cast<uint32_t>(size), data);
    zrsvc::CertificateSubject(der, subject);
    return 0;
}
