/*
 * A token-stored GOST 28147 domain-parameter object: it pairs an identifier (CKA_ID) with an S-box
 * value and registers that pair with the token's parameter storage through
 * GostTokenAccess::AddParam. The pair is registered both when the object is created and when it is
 * read back from storage. Secret keys later find an S-box by that identifier. Both setters check
 * that their input decodes as its ASN.1 type before copying it. Storage uses only an attribute
 * file, holding a flags word, the S-box, and the label and ID when they are set.
 */
#include "national/tok_ua_gost_domain_params.h"

#include <cstring>
#include <vector>

#include "asn1/asn1_codec.h"
#include "ckbase/exception.h"
#include "driver/stored_object_utl.h"
#include "driver/token_storage.h"
#include "national/gost_token_access.h"
#include "support/math.h"
#include "zrasn1/SBoxOID.h"
#include "zrasn1/SBoxValue.h"

namespace qel {

namespace {

constexpr uint32_t kStoredLocal = 0x40000;

// An untrusted value must be exactly one BER value of the type.
void RequireDecodable(asn_TYPE_descriptor_t& type, const tru::Buffer& value)
{
    // An empty value skips decoding, so an empty ID or S-box is accepted and stored as empty.
    if (value.Empty()) return;
    if (!asn1::Decode<void>(type, value.Data(), value.Size())) throw zrck::Exception(CKR_ATTRIBUTE_VALUE_INVALID);
}

}  // namespace

// Refused whatever value is given, so CKA_COPYABLE can never be changed on this class.
void TokUAGostDomainParams::SetCopyable(bool) { throw zrck::Exception(CKR_ATTRIBUTE_READ_ONLY); }

void TokUAGostDomainParams::SetID(const tru::Buffer& id)
{
    RequireDecodable(asn_DEF_SBoxOID, id);
    StoredObjectUtl::CopyBuffer(id_, id);
}

void TokUAGostDomainParams::SetSBox(const tru::Buffer& sBox)
{
    RequireDecodable(asn_DEF_SBoxValue, sBox);
    StoredObjectUtl::CopyBuffer(sBox_, sBox);
}

void TokUAGostDomainParams::InitializeWithAttributes(zrck::ObjectToken* token, zrck::AttributeTemplate& attributes)
{
    zrck::TokUAGostDomainParams::InitializeWithAttributes(token, attributes);
    // The base rules run first; registration happens only after the national check passes, so a
    // refused object leaves nothing registered.
    const GostTokenAccess owner(&RequiredToken());
    if (!owner.IsNationalSupported()) throw zrck::Exception(CKR_ATTRIBUTE_VALUE_INVALID);
    // Registered under CKK_GOST28147_NAT, the key type TokUAGostSecretKey::SetSBox passes to
    // FindParam when it looks up an S-box by this ID.
    owner.AddParam(id_, CKK_GOST28147_NAT, sBox_);
}

CK_ULONG TokUAGostDomainParams::GetObjectSize()
{
    // Unlike the secret key, no fixed per-object bytes are added, because there is no data file to
    // count.
    return GetStorageSize(StoredObjectUtl::StorageOf(*this));
}

void TokUAGostDomainParams::StoreAttributes()
{
    TokenStorage* storage = StoredObjectUtl::StorageOf(*this);
    // Domain parameters have no data file: their attribute file tells whether they are stored.
    if (GetAttributeFile() == 0) {
        // Runs only while no attribute file exists; once ReserveFilesIfNone has reserved one,
        // later stores skip this block.
        SetObjectFile(0);
        StoredObjectUtl::ReserveFilesIfNone(*this, *this, UA_GOST_DOMAIN_PARAMS);
    }
    uint8_t flags[4];
    // Written as 4 little-endian bytes, whatever the host byte order.
    vdk::Math::PutUInt(vdk::Math::LITTLE_ENDIAN_ORDER, kStoredLocal, flags);
    std::vector<storage::Attribute> records;
    // The flags and the S-box are always written, even an empty S-box; the label and ID are left
    // out when empty, so they read back as absent.
    records.push_back(StoredObjectUtl::Record(tokattr::kFlags, flags, sizeof flags));
    records.push_back(StoredObjectUtl::Record(tokattr::kGostSboxes, sBox_));
    if (!GetLabelStored().Empty()) records.push_back(StoredObjectUtl::Record(CKA_LABEL, GetLabelStored()));
    if (!id_.Empty()) records.push_back(StoredObjectUtl::Record(CKA_ID, id_));
    storage->WriteAttributeFile(GetAttributeFile(), records.data(), static_cast<unsigned>(records.size()));
}

void TokUAGostDomainParams::ReadAttributes()
{
    // A session object has nothing stored, so it keeps only these defaults.
    InitDefaults();
    if (GetLifeTime() != LIFETIME_TOKEN) return;
    std::vector<storage::AttributeBuff> records;
    zrck::AttributeTemplate attributes;
    StoredObjectUtl::ReadTemplate(*this, *this, CKO_DOMAIN_PARAMETERS, records, attributes);
    // Fixed for this class: the stored flags are not applied (CKA_COPYABLE would be refused).
    for (CK_ATTRIBUTE_TYPE fixed : {CKA_LOCAL, CKA_MODIFIABLE, CKA_COPYABLE}) {
        if (zrck::Attribute* entry = attributes.GetAttributeIfExists(fixed)) entry->mProcessed = 1;
    }
    SetupAttributes(nullptr, attributes);
    // Registering after a read lets keys read earlier resolve a pending S-box through
    // ResolveSBoxIfPending.
    GostTokenAccess(&RequiredToken()).AddParam(id_, CKK_GOST28147_NAT, sBox_);
}

}  // namespace qel
