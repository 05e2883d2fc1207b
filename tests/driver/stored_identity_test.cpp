// The identity rule over attribute records: what C_SetAttributeValue may change may differ,
// anything else makes another object.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ckbase/zr_pkcs11.h"
#include "driver/stored_identity.h"

namespace {

using qel::StoredRecordList;
namespace storage = qel::storage;

// Makes one attribute record under the given id from the string's bytes. The size comes from the
// string, so an empty string gives a zero-length value, and two records compared later differ only
// by id and these bytes.
storage::AttributeBuff Record(uint16_t id, const std::string& bytes)
{
    return {id, std::make_shared<vdk::SafeBuffer>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  static_cast<uint32_t>(bytes.size()))};
}

// Packs the flags word low byte first, as the stored flags record keeps it: kSign | kLocal is
// 0x00040400 and becomes the bytes 00 04 04 00.
storage::AttributeBuff Flags(uint32_t word)
{
    // Shift binds tighter than &, so word >> 8 & 0xFF is (word >> 8) & 0xFF, the second byte.
    const std::string bytes = {char(word & 0xFF), char(word >> 8 & 0xFF), char(word >> 16 & 0xFF),
                               char(word >> 24 & 0xFF)};
    return Record(qel::tokattr::kFlags, bytes);
}

// Bits of the stored flags word that the cases below set and clear. Each bit is judged by its own
// rule, not by the word as a whole.
constexpr uint32_t kSign = 1u << 10;
constexpr uint32_t kSensitive = 1u << 8;
constexpr uint32_t kExtractable = 1u << 13;
constexpr uint32_t kAlwaysSensitive = 1u << 14;
constexpr uint32_t kLocal = 1u << 18;
constexpr uint32_t kCopyable = 1u << 1;

// The table expects these rules. Label, ID and the sign bit may change. Sensitive may only be set
// and extractable only cleared, while always-sensitive and local may not move. A data object's
// copyable bit may only be cleared, and its application and object ID may change or appear. A
// certificate's serial number may change but not its subject. A public key's subject may change
// but a secret key's may not. The generation date, curve and modulus may neither change nor
// vanish.
TEST(StoredIdentity, OnlyWhatCSetAttributeValueMayChangeDiffers)
{
    const uint16_t date = qel::tokattr::kKeyGenerationDate;
    // Most cases start from this key. "made sensitive, extractable cleared" also drops its label
    // and ID records and is still the same object, so a missing changeable record does not count
    // as a difference, while a missing generation date does.
    const StoredRecordList key = {Flags(kSign | kLocal | kExtractable), Record(CKA_LABEL, "k1"), Record(CKA_ID, "1"),
                                  Record(date, "20261211101010"), Record(CKA_EC_PARAMS, "curve")};
    // before and after are the records as stored then and now, for an object of itemType; same is
    // the expected answer.
    struct Case {
        const char* name;
        uint16_t itemType;
        StoredRecordList before;
        StoredRecordList after;
        bool same;
    } cases[] = {
        {"unchanged", qel::UA_SGN_PRIVATE_KEY, key, key, true},
        {"label, ID and usage flag changed", qel::UA_SGN_PRIVATE_KEY, key,
         {Flags(kLocal | kExtractable), Record(CKA_LABEL, "k2"), Record(CKA_ID, "2"), Record(date, "20261211101010"),
          Record(CKA_EC_PARAMS, "curve")},
         true},
        {"generated a second later", qel::UA_SGN_PRIVATE_KEY, key,
         {Flags(kSign | kLocal | kExtractable), Record(CKA_LABEL, "k1"), Record(CKA_ID, "1"),
          Record(date, "20261211101011"), Record(CKA_EC_PARAMS, "curve")},
         false},
        {"generation date gone", qel::UA_SGN_PRIVATE_KEY, key,
         {Flags(kSign | kLocal | kExtractable), Record(CKA_LABEL, "k1"), Record(CKA_EC_PARAMS, "curve")}, false},
        {"other curve", qel::UA_SGN_PRIVATE_KEY, key,
         {Flags(kSign | kLocal | kExtractable), Record(date, "20261211101010"), Record(CKA_EC_PARAMS, "other")},
         false},
        {"no longer local", qel::UA_SGN_PRIVATE_KEY, key,
         {Flags(kSign | kExtractable), Record(date, "20261211101010"), Record(CKA_EC_PARAMS, "curve")}, false},
        {"made sensitive, extractable cleared", qel::UA_SGN_PRIVATE_KEY, key,
         {Flags(kSign | kLocal | kSensitive), Record(date, "20261211101010"), Record(CKA_EC_PARAMS, "curve")}, true},
        {"sensitive cleared", qel::UA_SGN_PRIVATE_KEY, {Flags(kSensitive)}, {Flags(0)}, false},
        {"extractable set", qel::UA_SGN_PRIVATE_KEY, {Flags(0)}, {Flags(kExtractable)}, false},
        {"always sensitive set", qel::UA_SGN_PRIVATE_KEY, {Flags(0)}, {Flags(kAlwaysSensitive)}, false},
        {"copyable cleared", qel::DATA, {Flags(kCopyable)}, {Flags(0)}, true},
        {"copyable set", qel::DATA, {Flags(0)}, {Flags(kCopyable)}, false},
        {"data object's application", qel::DATA, {Flags(0), Record(CKA_APPLICATION, "a")},
         {Flags(0), Record(CKA_APPLICATION, "b"), Record(CKA_OBJECT_ID, "o")}, true},
        {"usage bit of a data object", qel::DATA, {Flags(0)}, {Flags(kSign)}, false},
        {"certificate's serial number", qel::CERTIFICATE, {Flags(0), Record(CKA_SERIAL_NUMBER, "1")},
         {Flags(0), Record(CKA_SERIAL_NUMBER, "2")}, true},
        {"certificate's subject", qel::CERTIFICATE, {Flags(0), Record(CKA_SUBJECT, "a")},
         {Flags(0), Record(CKA_SUBJECT, "b")}, false},
        {"public key's subject", qel::RSA_PUBLIC_KEY, {Flags(0), Record(CKA_SUBJECT, "a")},
         {Flags(0), Record(CKA_SUBJECT, "b")}, true},
        {"secret key's subject", qel::UA_GOST_SECRET_KEY, {Flags(0), Record(CKA_SUBJECT, "a")},
         {Flags(0), Record(CKA_SUBJECT, "b")}, false},
        {"RSA modulus", qel::RSA_PRIVATE_KEY, {Flags(0), Record(CKA_MODULUS, "n1")}, {Flags(0), Record(CKA_MODULUS, "n2")},
         false},
    };
    // The case name goes into the failure message, so a failing row names itself.
    for (const Case& c : cases) {
        EXPECT_EQ(qel::IsSameStoredObject(c.itemType, c.before, c.after), c.same) << c.name;
    }
}

// A record is taken for a held object only where what this process knows of the object shows it.
TEST(StoredIdentity, ARecordIsClaimedOnlyWhereTheFilesShowTheObject)
{
    // The same data object before and after a relabel; the flags word 3 and the application record
    // stay.
    const StoredRecordList data = {Flags(3), Record(CKA_LABEL, "a"), Record(CKA_APPLICATION, "app")};
    const StoredRecordList relabelled = {Flags(3), Record(CKA_LABEL, "b"), Record(CKA_APPLICATION, "app")};
    // A certificate and the same one relabelled; its subject stays "s" in both.
    const StoredRecordList certificate = {Flags(0), Record(CKA_LABEL, "c"), Record(CKA_SUBJECT, "s")};
    const StoredRecordList certificateRelabelled = {Flags(0), Record(CKA_LABEL, "d"), Record(CKA_SUBJECT, "s")};
    using qel::Claim;
    // Each case describes one held object on files 10 and 11, plus one index record with the
    // records read for it now.
    struct Case {
        const char* name;
        uint16_t itemType;
        const StoredRecordList* known;  // null: not known
        // With valueKnown false, no case gets ByValue.
        bool valueKnown;
        // With identityInDoubt set, a moved object file no longer gives Proven.
        bool identityInDoubt;
        qel::storage::IndexFileRecord record;  // the held object was in 10 and 11
        StoredRecordList after;
        Claim claim;
    } cases[] = {
        {"same files, untouched", qel::DATA, &data, false, false, {qel::DATA, 10, 11}, data, Claim::Proven},
        {"same files, relabelled, value known", qel::DATA, &data, true, false, {qel::DATA, 10, 11}, relabelled,
         Claim::ByValue},
        {"same files, relabelled, value not known", qel::DATA, &data, false, false, {qel::DATA, 10, 11}, relabelled,
         Claim::None},
        {"value moved, attribute file untouched", qel::DATA, &data, false, false, {qel::DATA, 12, 11}, data,
         Claim::Proven},
        {"value moved while the pairing rests on it", qel::DATA, &data, true, true, {qel::DATA, 12, 11}, data,
         Claim::None},
        {"value moved and relabelled", qel::DATA, &data, true, false, {qel::DATA, 12, 11}, relabelled, Claim::None},
        {"attribute file replaced, value known", qel::DATA, &data, true, false, {qel::DATA, 10, 12}, relabelled,
         Claim::ByValue},
        {"attribute file replaced, value not known", qel::DATA, &data, false, false, {qel::DATA, 10, 12}, relabelled,
         Claim::None},
        {"attribute file replaced, usage bit set", qel::DATA, &data, true, false, {qel::DATA, 10, 12},
         {Flags(3 | kSign), Record(CKA_LABEL, "a")}, Claim::None},
        {"no file kept", qel::DATA, &data, true, false, {qel::DATA, 12, 13}, data, Claim::None},
        {"another item type", qel::DATA, &data, true, false, {qel::CERTIFICATE, 10, 11}, data, Claim::None},
        {"records not known", qel::DATA, nullptr, true, false, {qel::DATA, 10, 11}, data, Claim::None},
        {"certificate relabelled", qel::CERTIFICATE, &certificate, false, false, {qel::CERTIFICATE, 10, 11},
         certificateRelabelled, Claim::Proven},
        {"certificate's attribute file replaced", qel::CERTIFICATE, &certificate, false, false,
         {qel::CERTIFICATE, 10, 12}, certificateRelabelled, Claim::Proven},
        {"certificate's attribute file taken by another", qel::CERTIFICATE, &certificate, true, false,
         {qel::CERTIFICATE, 12, 11}, certificate, Claim::None},
        {"another subject", qel::CERTIFICATE, &certificate, true, false, {qel::CERTIFICATE, 10, 11},
         {Flags(0), Record(CKA_LABEL, "c"), Record(CKA_SUBJECT, "t")}, Claim::None},
    };
    // For a data object, the expected outcomes are these. With the object file kept, changed
    // records or a replaced attribute file give ByValue where the value is known and every change
    // is an allowed one, else None. A moved object file gives Proven only with unchanged records
    // and no doubt. Neither file kept, another item type or unknown records give None. A
    // relabelled certificate stays Proven even with a new attribute file, but not when another
    // object's file took its place or its subject differs.
    for (const Case& c : cases) {
        // The held object is built on files 10 and 11 in every case, and the record numbers in the
        // table are read against them.
        qel::HeldObject held{c.itemType, 10, 11, c.known, c.valueKnown, c.identityInDoubt};
        EXPECT_EQ(qel::ClaimOf(held, c.record, c.after), c.claim) << c.name;
    }
}

// One record, one handle: competing claims resting on a value are settled by reading it, and
// claims still competing take nothing.
TEST(StoredIdentity, EachRecordGoesToOneHandleAtMost)
{
    using qel::Claim;
    using qel::RecordClaim;
    // claims are (held, record, claim) triples. valueThere lists the held objects whose value a
    // read finds in the record. paired is the expected (held, record) result in order, and reads
    // is the expected number of reads.
    struct Case {
        const char* name;
        std::vector<RecordClaim> claims;
        std::set<size_t> valueThere;  // held objects whose value the claimed record holds
        std::vector<std::pair<size_t, size_t>> paired;
        size_t reads;
    } cases[] = {
        {"one claim each", {{0, 0, Claim::Proven}, {1, 1, Claim::ByValue}}, {}, {{0, 0}, {1, 1}}, 0},
        {"a proven claim beside one resting on another value",
         {{0, 0, Claim::Proven}, {1, 0, Claim::ByValue}}, {}, {{0, 0}}, 1},
        {"an object with a proven claim and one resting on its value elsewhere",
         {{0, 0, Claim::Proven}, {0, 1, Claim::ByValue}}, {}, {{0, 0}}, 1},
        {"both objects alive, each value elsewhere",
         {{0, 0, Claim::Proven}, {0, 1, Claim::ByValue}, {1, 0, Claim::ByValue}}, {}, {{0, 0}}, 2},
        {"the value found: two proven claims on one record",
         {{0, 0, Claim::Proven}, {1, 0, Claim::ByValue}}, {1}, {}, 1},
        {"two proven claims on one record", {{0, 0, Claim::Proven}, {1, 0, Claim::Proven}}, {}, {}, 0},
        {"two proven claims of one object", {{0, 0, Claim::Proven}, {0, 1, Claim::Proven}}, {}, {}, 0},
        {"no claim", {{0, 0, Claim::None}, {1, 0, Claim::ByValue}}, {}, {{1, 0}}, 0},
    };
    // Trace of "both objects alive". Object 0's ByValue claim on record 1 and object 1's on record
    // 0 are each read once. Neither finds its value, so only (0, 0) stands after two reads. Had
    // object 1's value been there, as in "the value found", record 0 would carry two Proven claims
    // and go to nobody.
    for (const Case& c : cases) {
        size_t reads = 0;
        // The reader counts each read and answers from valueThere by the claim's held index. The
        // zero counts of the uncontested cases show that PairClaims calls it only to settle a
        // ByValue claim that competes.
        const std::vector<RecordClaim> paired = qel::PairClaims(c.claims, [&](const RecordClaim& claim) {
            ++reads;
            return c.valueThere.count(claim.held) != 0;
        });
        std::vector<std::pair<size_t, size_t>> pairs;
        // Pairs are compared in the order PairClaims returns them.
        for (const RecordClaim& claim : paired) pairs.emplace_back(claim.held, claim.record);
        EXPECT_EQ(pairs, c.paired) << c.name;
        EXPECT_EQ(reads, c.reads) << c.name;
    }
}

}  // namespace
