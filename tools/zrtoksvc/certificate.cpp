/*
 * Locates the subject Name in a DER X.509 certificate and copies the bytes the reader reports for
 * it into subject. The certificate must be the only element in der, and its TBSCertificate must be
 * a SEQUENCE. An optional [0] version is skipped, and then serialNumber, signature, issuer,
 * validity and subject must carry the expected tags in order, or the result is false.
 */
#include "certificate.h"

#include "der_reader.h"

namespace zrsvc {

bool CertificateSubject(const tru::Buffer& der, tru::BufferDynamic& subject) {
    constexpr uint8_t kSequence = 0x30, kInteger = 0x02, kVersion = 0xA0;
    DerReader whole(der.Data(), der.Data() + der.Size());
    DerElement certificate, tbs, field;
    if (!whole.Next(certificate) || certificate.tag != kSequence || !whole.AtEnd() ||
        !DerReader(certificate).Next(tbs) || tbs.tag != kSequence)
        return false;
    DerReader fields(tbs);
    if (!fields.Next(field) || (field.tag == kVersion && !fields.Next(field)))
        return false;
    // serialNumber, signature, issuer, validity, subject
    const uint8_t tags[] = {kInteger, kSequence, kSequence, kSequence, kSequence};
    for (size_t i = 0; i < sizeof tags; ++i) {
        if ((i > 0 && !fields.Next(field)) || field.tag != tags[i])
            return false;
    }
    return subject.Set(static_cast<uint32_t>(field.end - field.begin), field.begin) == tru::SUCCESS;
}

}  // namespace zrsvc
