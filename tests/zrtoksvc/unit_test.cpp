// The utility's converters, word tables, -attr templates, stopwatch and external random source.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "certificate.h"
#include "converters.h"
#include "der_reader.h"
#include "dstu_params.h"
#include "lib_parameters.h"
#include "printing.h"
#include "support/vdk_exception.h"
#include "words.h"

namespace {

// A file of its own name under the temporary folder, holding the bytes.
std::string TempFileWith(const std::string& bytes) {
    // TempDir's path ends in a separator, and mkstemp creates the file under a unique name before
    // it is rewritten by name. The caller removes it.
    std::string path = ::testing::TempDir() + "zrtoksvc-unit-XXXXXX";
    const int fd = mkstemp(&path[0]);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

}  // namespace

using namespace zrsvc;

namespace {

// One StringToInt row: when ok is false the call must throw, and value is unused.
struct IntCase {
    const char* text;
    bool ok;
    int value;
};

// Leading blanks are skipped and text after the digits is ignored ("42abc" gives 42, "3x" gives
// 3). Input with no digits throws, and the message quotes the input, so "" gives empty quotes.
TEST(Converters, StringToIntTable) {
    const IntCase cases[] = {{" 42", true, 42}, {"42abc", true, 42}, {"-7", true, -7},
                             {"abc", false, 0},  {"", false, 0},      {"3x", true, 3}};
    for (const IntCase& c : cases) {
        if (c.ok) {
            EXPECT_EQ(vdk::Converters::StringToInt(c.text), c.value) << c.text;
        } else {
            try {
                vdk::Converters::StringToInt(c.text);
                ADD_FAILURE() << c.text;
            } catch (const vdk::Exception& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Unable to parse int from \"") + c.text + "\"");
            }
        }
    }
}

// A minus sign is refused for sizes and counts even after a blank, instead of wrapping to a huge
// unsigned value.
TEST(Converters, SizesAndCountsRefuseALeadingMinus) {
    EXPECT_EQ(vdk::Converters::StringToSize("2048"), 2048u);
    for (const char* text : {"-1", " -5", "abc", ""})
        EXPECT_THROW(vdk::Converters::StringToSize(text), vdk::Exception) << text;
    EXPECT_EQ(vdk::Converters::StringToCount("3"), 3);
    EXPECT_THROW(vdk::Converters::StringToCount("-3"), vdk::Exception);
}

// The default is returned only for empty or all-blank text; "x1" gives 0, not 17, and does not
// throw.
TEST(Converters, DefaultForms) {
    EXPECT_EQ(vdk::Converters::StringToInt("", 17), 17);
    EXPECT_EQ(vdk::Converters::StringToInt("  ", 17), 17);
    EXPECT_EQ(vdk::Converters::StringToInt("x1", 17), 0);
    EXPECT_EQ(vdk::Converters::StringToUInt("12", 1), 12u);
    EXPECT_EQ(vdk::Converters::StringToUnsignedLong("", 9), 9ul);
}

// Worked row: 3723500 ms is 3600000 + 120000 + 3500, which is 1 h, 2 min and 3.500 s, shown as
// "1:02:03.500". Hours are unpadded, minutes and seconds take two digits and milliseconds three.
TEST(Stopwatch, ExactMillisecondsAndMisuse) {
    const struct {
        int64_t ms;
        const char* text;
    } cases[] = {{1001, "0:00:01.001"}, {3723500, "1:02:03.500"}, {750, "0:00:00.750"}, {0, "0:00:00.000"},
                 {59999, "0:00:59.999"}};
    for (const auto& c : cases) EXPECT_EQ(vdk::TimeCounterValue(c.ms).GetAsStr(), c.text) << c.ms;
    // HasRun turns true only after a completed Stop. A second Start while running throws, and a
    // Stop with nothing running throws "TimeCounter not started".
    vdk::TimeCounter watch;
    EXPECT_FALSE(watch.HasRun());
    watch.Start();
    EXPECT_THROW(watch.Start(), vdk::Exception);
    watch.Stop();
    EXPECT_TRUE(watch.HasRun());
    try {
        watch.Stop();
        ADD_FAILURE();
    } catch (const vdk::Exception& e) {
        EXPECT_STREQ(e.what(), "TimeCounter not started");
    }
}

// With the second argument false, an unknown word gives the table's none value, as "Rsa" gives
// KT_NONE. With true it throws std::runtime_error, though an empty encryption mode is still
// accepted as EM_NONE. For the token, KT_GOST and KT_NONE both map to kNoKeyType.
TEST(Words, KindTables) {
    EXPECT_EQ(ConvertObjectTypeFromStr("priv_key", false), OT_PRIVATE_KEYS);
    EXPECT_EQ(ConvertObjectTypeFromStr("hardware_features", false), OT_HW_FEATURES);
    EXPECT_EQ(ConvertKeyTypeFromStr("gost89", false), KT_GOST);
    EXPECT_EQ(ConvertKeyTypeFromStr("Rsa", false), KT_NONE);
    EXPECT_EQ(ConvertHashTypeFromStr("gost", false), HT_GOST);
    EXPECT_EQ(ConvertEncrModeFromStr("cfb", false), EM_CFB);
    EXPECT_EQ(ConvertEncrModeFromStr("", true), EM_NONE);
    try {
        ConvertKeyTypeFromStr("Rsa", true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown key type");
    }
    EXPECT_THROW(ConvertObjectTypeFromStr("foo", true), std::runtime_error);
    EXPECT_THROW(ConvertHashTypeFromStr("md5", true), std::runtime_error);
    EXPECT_THROW(ConvertEncrModeFromStr("ofb", true), std::runtime_error);
    EXPECT_EQ(ConvertKeyTypeForToken(KT_DSTU4145), CKK_DSTU4145);
    EXPECT_EQ(ConvertKeyTypeForToken(KT_DSTU28147), CKK_GOST28147_NAT);
    EXPECT_EQ(ConvertKeyTypeForToken(KT_ECDSA), CKK_EC);
    EXPECT_EQ(ConvertKeyTypeForToken(KT_GOST), kNoKeyType);
    EXPECT_EQ(ConvertKeyTypeForToken(KT_NONE), kNoKeyType);
}

// Only the listed spellings are true. "True" counts as false even with a true default, and the
// default is used only for empty text.
TEST(Words, TruthValues) {
    for (const char* yes : {"1", "true", "TRUE", "yes", "YES"}) EXPECT_TRUE(convertBooleanArg(yes, false)) << yes;
    for (const char* no : {"0", "no", "false", "True"}) EXPECT_FALSE(convertBooleanArg(no, true)) << no;
    EXPECT_TRUE(convertBooleanArg("", true));
}

// "-identity" does not match "id", because the whole name must match. At index 3, "-id" takes the
// next argument "4142" and moves index to 4. The "-id=" form takes its value from after the equals
// sign, here empty. At index 4 no argument follows, so the match fails.
TEST(Words, NamedParameterMatchesWholeName) {
    char a0[] = "zrtoksvc", a1[] = "-identity", a2[] = "0102", a3[] = "-id", a4[] = "4142";
    char* argv[] = {a0, a1, a2, a3, a4};
    std::string value;
    int index = 1;
    EXPECT_FALSE(testForParam(argv[1], "id", value, 5, argv, index));
    index = 3;
    EXPECT_TRUE(testForParam(argv[3], "id", value, 5, argv, index));
    EXPECT_EQ(value, "4142");
    EXPECT_EQ(index, 4);
    index = 1;
    EXPECT_TRUE(testForParam("-id=", "id", value, 5, argv, index));
    EXPECT_EQ(value, "");
    index = 4;
    EXPECT_FALSE(testForParam("-id", "id", value, 5, argv, index));  // no value follows
}

// Bare text for id is read as hexadecimal, so "4142" becomes "AB". A "hex:" prefix does the same
// for label, and "file:" loads the raw file, zero byte included.
TEST(Words, ByteValuesResolve) {
    tru::BufferDynamic bytes;
    bytes.Set(std::string("4142"));
    LoadFileIfNeeded("id", bytes);
    EXPECT_EQ(bytes.ToString(), "AB");
    std::string label = "hex:414243";
    LoadFileIfNeeded("label", label);
    EXPECT_EQ(label, "ABC");
    const std::string path = TempFileWith(std::string("\x01\x00\x02", 3));
    bytes.Set("file:" + path);
    LoadFileIfNeeded("id", bytes);
    EXPECT_EQ(bytes.ToHex(), "010002");
    std::remove(path.c_str());
}

struct BadValue {
    const char* text;
    const char* message;
};

// A bad value prints its message to standard output and throws ExitStatus with status 1 instead of
// ending the process, so both can be checked here. An odd-length "hex:4" counts as not
// hexadecimal.
TEST(Words, BadValuesEndTheRunWithStatusOne) {
    const BadValue cases[] = {{"xyz", "Parameter id should be hexadecimal string\n"},
                              {"hex:4", "Parameter id should be hexadecimal string\n"},
                              {"file:/nonexistent/zr", "Parameter id: error 0x6E while loading file \"/nonexistent/zr\"\n"}};
    for (const BadValue& c : cases) {
        tru::BufferDynamic bytes;
        bytes.Set(std::string(c.text));
        testing::internal::CaptureStdout();
        try {
            LoadFileIfNeeded("id", bytes);
            ADD_FAILURE() << c.text;
        } catch (const ExitStatus& e) {
            EXPECT_EQ(e.status, 1);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    }
}

// An empty expected list means the text must be refused, except for empty text.
struct AttrCase {
    const char* text;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::string>> expected;  // empty: refused
};

// A bare name sets a Boolean to one byte 01 and ":FALSE" sets one zero byte; binary attributes
// take hexadecimal, and a bare ID also becomes 01. Names match case-insensitively by prefix,
// duplicates are kept in order, and a trailing comma adds nothing.
TEST(Attr, Table) {
    const AttrCase cases[] = {
        {"SIGN,VERIFY:FALSE,ID:0102", {{CKA_SIGN, "\x01"}, {CKA_VERIFY, std::string(1, '\0')}, {CKA_ID, "\x01\x02"}}},
        {"sign,", {{CKA_SIGN, "\x01"}}},
        {"copiable:true", {{CKA_COPYABLE, "\x01"}}},
        {"LABEL:hex:4142", {{CKA_LABEL, "AB"}}},
        {"ID", {{CKA_ID, "\x01"}}},
        // A name is matched by its beginning, the first row of the table winning.
        {"S", {{CKA_SENSITIVE, "\x01"}}},
        {"SIG,sig:FALSE", {{CKA_SIGN, "\x01"}, {CKA_SIGN, std::string(1, '\0')}}},
        {"SER:01,SU:02,I:03,D", {{CKA_SERIAL_NUMBER, "\x01"}, {CKA_SUBJECT, "\x02"}, {CKA_ID, "\x03"}, {CKA_DECRYPT, "\x01"}}},
        {"cop", {{CKA_COPYABLE, "\x01"}}},
        {",SIGN", {{CKA_MODIFIABLE, "\x01"}, {CKA_SIGN, "\x01"}}},  // an empty name begins the first row
        // Any other value of a Boolean is bytes, as for the binary attributes.
        {"SIGN:00,VERIFY:01,ENCRYPT:hex:00", {{CKA_SIGN, std::string(1, '\0')}, {CKA_VERIFY, "\x01"}, {CKA_ENCRYPT, std::string(1, '\0')}}},
        {"", {}},
        {"copyable", {}},      // the lower-case spelling is "copiable"
        {"SIGNX", {}},
        {"FOO,SIGN", {}},
        {"SIGN:yes", {}},      // no hexadecimal
        {"ID:xyz", {}},
    };
    for (const AttrCase& c : cases) {
        // Room for four entries covers the longest expected row, the one with four items.
        CK_ATTRIBUTE entries[4] = {};
        CK_ULONG n = 0;
        bool refused = false;
        // A refusal prints its message before throwing, so standard output is captured and must be
        // non-empty for every refused row.
        testing::internal::CaptureStdout();
        try {
            n = AddAttr(c.text, entries, 4);
        } catch (const ExitStatus& e) {
            refused = e.status == 1;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        // Empty text is not refused. It falls through to the checks below, which expect zero
        // entries.
        if (c.expected.empty() && std::strlen(c.text) != 0) {
            EXPECT_TRUE(refused) << c.text;
            EXPECT_FALSE(out.empty()) << c.text;
            continue;
        }
        ASSERT_FALSE(refused) << c.text << out;
        ASSERT_EQ(n, c.expected.size()) << c.text;
        for (CK_ULONG i = 0; i < n; ++i) {
            EXPECT_EQ(entries[i].type, c.expected[i].first) << c.text;
            EXPECT_EQ(std::string(static_cast<char*>(entries[i].pValue), entries[i].ulValueLen), c.expected[i].second)
                << c.text;
        }
    }
}

// Three items with room for two throw ExitStatus, while exactly two fit. The captured message is
// discarded.
TEST(Attr, MoreItemsThanRoomAreRefused) {
    CK_ATTRIBUTE entries[2] = {};
    testing::internal::CaptureStdout();
    EXPECT_THROW(AddAttr("SIGN,VERIFY,DERIVE", entries, 2), ExitStatus);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(AddAttr("SIGN,VERIFY", entries, 2), 2u);
}

// The first unknown item aborts the whole list, even though a valid SIGN follows it.
TEST(Attr, UnsupportedNameMessage) {
    CK_ATTRIBUTE entries[2] = {};
    testing::internal::CaptureStdout();
    EXPECT_THROW(AddAttr("FOO,SIGN", entries, 2), ExitStatus);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: unsupported attribute name \"FOO\"\n");
}

// 0x2801 is 0x2000 | 0x0800 | 0x0001, so three named flags print, lowest bit first. No flags, or a
// bit outside the printed names, gives an empty string.
TEST(Printing, MechanismFlags) {
    EXPECT_EQ(GetMechanismFlagsStr(0x2801), "CKF_HW, CKF_SIGN, CKF_VERIFY");
    EXPECT_EQ(GetMechanismFlagsStr(0), "");
    EXPECT_EQ(GetMechanismFlagsStr(0x80000000UL), "");
}

// Worked rows, assuming an 8-byte CK_ULONG. CKK_DSTU4145 is 0x80424131, so its little-endian bytes
// are 31 41 42 80 00 00 00 00, or 2151809329. The bits value 0x1234500000400 is stored as 00 04 00
// 00 45 23 01 00, and only its low four bytes, 0x400 = 1024, are printed. The unavailable length
// prints as 2^64 - 1.
TEST(Printing, AttributeTexts) {
    CK_ULONG keyType = CKK_DSTU4145;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 0x1234500000400ULL;  // low four bytes only
    const char label[] = "my key";
    const unsigned char id[] = {0x01, 0xAB};
    const struct {
        CK_ATTRIBUTE attribute;
        const char* shortText;
        const char* longText;
    } cases[] = {
        {{CKA_KEY_TYPE, &keyType, sizeof keyType}, "CKK_DSTU4145",
         "\t        type: 0x100, len: 8, value: 3101428000000000 1.B..... : 2151809329 (CKK_DSTU4145)"},
        {{CKA_SIGN, &yes, 1}, "TRUE", "\t        type: 0x108, len: 1, value: 01 . : TRUE"},
        {{CKA_MODULUS_BITS, &bits, sizeof bits}, "1024",
         "\t        type: 0x121, len: 8, value: 0004000045230100 ....E#.. : 1024"},
        {{CKA_LABEL, const_cast<char*>(label), 6}, "my key (attribute size: 6)",
         "\t        type: 0x3, len: 6, value: \"my key\""},
        {{CKA_ID, const_cast<unsigned char*>(id), 2}, "hex: 01AB (attribute size: 2)",
         "\t        type: 0x102, len: 2, value: 01ab .."},
        {{CKA_VALUE, nullptr, CK_UNAVAILABLE_INFORMATION}, "<attribute unaccessible>",
         "\t        type: 0x11, len: 18446744073709551615"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetAttrShortPrintString(c.attribute), c.shortText);
        EXPECT_EQ(GetAttrPrintString(c.attribute), c.longText);
    }
}

// The file holds bytes 0 to 99. Without a loaded library, setup only prints a message, but the
// data is still served in order. Three 32-byte rounds use 96 bytes; a 32-byte request with 4 left
// fails with 1 and consumes nothing, so a 4-byte request then gets 96 to 99.
TEST(ExternalRandom, ServedInOrderAndNeverTwice) {
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i);
    const std::string path = TempFileWith(bytes);
    testing::internal::CaptureStderr();
    SetupExtRandomCallback(path);  // no library loaded: only the message
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Using external random data from file impossible: can't find C_SetLibraryAttributes.\n");
    CK_BYTE out[32];
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(GetExternalRandomCallback(out, 32), CKR_OK);
        EXPECT_EQ(out[0], round * 32);
        EXPECT_EQ(out[31], round * 32 + 31);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetExternalRandomCallback(out, 32), 1u);  // 4 bytes left: never start over
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Not enough random data loaded from file: loaded 4, but library need 32 bytes of random data.\n"
              "Operation aborted!\n");
    EXPECT_EQ(GetExternalRandomCallback(out, 4), CKR_OK);
    EXPECT_EQ(out[3], 99);
    // Empties the file, so after setup again even a 1-byte request fails. A missing file makes
    // setup throw.
    std::ofstream(path, std::ios::binary | std::ios::trunc);
    testing::internal::CaptureStderr();
    SetupExtRandomCallback(path);
    EXPECT_EQ(GetExternalRandomCallback(out, 1), 1u);
    testing::internal::GetCapturedStderr();
    std::remove(path.c_str());
    EXPECT_THROW(SetupExtRandomCallback("/nonexistent/zr-random"), tru::Exception);
}

}  // namespace

namespace {

// A minimal certificate: version 3, serial 1, issuer CN=i, subject CN=x.
const std::string kCertHex =
    "3055304ba0030201020201013003060100300c310a300806035504030c0169301e170d3235303130313030303030305a170d32363031"
    "30313030303030305a300c310a300806035504030c017830003003060100030100";

// Turns hexadecimal text into raw bytes, two digits a byte, in a buffer of exactly that size.
std::string FromHexText(const std::string& hex) {
    tru::BufferDynamic b(static_cast<uint32_t>(hex.size() / 2));
    b.FromHex(hex.c_str());
    return b.ToString();
}

}  // namespace

// Each row's bytes sit in a block of exactly their size, so an over-read shows under ASan.
TEST(DerReader, ElementsInsideTheRangeOnly) {
    // Each row gives hexadecimal input, the "tag:length" of every element read in order, and
    // whether the reader consumed all the input. The row "048180" + 256 'A' is one length byte
    // 0x80 followed by 128 content bytes. "huge length" claims 0xFFFFFFFF bytes with one present.
    // "good then cut" reads its first element and stops before the second, which is short.
    const struct {
        const char* name;
        std::string hex;
        const char* read;  // "tag:length" of each element read, in order
        bool atEnd;
    } cases[] = {
        {"short form", "020105", "02:1", true},
        {"two in a row", "05000401AA", "05:0 04:1", true},
        {"one length byte", "048180" + std::string(256, 'A'), "04:128", true},
        {"four length bytes", "048400000001AA", "04:1", true},
        {"five length bytes", "04850000000001AA", "", false},
        {"indefinite length", "30800000", "", false},
        {"content past the end", "0402AA", "", false},
        {"length bytes past the end", "048201", "", false},
        {"huge length", "0484FFFFFFFF00", "", false},
        {"high tag number", "1F010100", "", false},
        {"lone tag byte", "30", "", false},
        {"empty", "", "", true},
        {"good then cut", "05000402AA", "05:0", false},
    };
    for (const auto& c : cases) {
        const std::string bytes = FromHexText(c.hex);
        const std::vector<uint8_t> block(bytes.begin(), bytes.end());
        zrsvc::DerReader reader(block.data(), block.data() + block.size());
        std::string read;
        zrsvc::DerElement e;
        while (reader.Next(e)) {
            char item[16];
            // Formats one entry, such as " 04:128", with a leading space for every entry after the
            // first; 16 bytes is enough for a tag, a colon and the lengths used here.
            std::snprintf(item, sizeof item, "%s%02X:%zu", read.empty() ? "" : " ", e.tag, e.Length());
            read += item;
            // Each element read must end exactly where its content plus length ends.
            EXPECT_EQ(e.content + e.Length(), e.end) << c.name;
        }
        EXPECT_EQ(read, c.read) << c.name;
        EXPECT_EQ(reader.AtEnd(), c.atEnd) << c.name;
    }
}

// The outer sequence holds only the first INTEGER, and the second INTEGER follows outside it. A
// reader built on the sequence must yield one element and then stop at the sequence's end, even
// though the block goes on.
TEST(DerReader, InsideAnElementStopsAtItsEnd) {
    const std::string bytes = FromHexText("3003020105020106");
    const std::vector<uint8_t> block(bytes.begin(), bytes.end());
    zrsvc::DerReader outer(block.data(), block.data() + block.size());
    zrsvc::DerElement sequence, inner;
    ASSERT_TRUE(outer.Next(sequence));
    zrsvc::DerReader inside(sequence);
    ASSERT_TRUE(inside.Next(inner));
    // The inner element begins right after the sequence's two header bytes.
    EXPECT_EQ(inner.begin, block.data() + 2);
    EXPECT_EQ(inner.content[0], 0x05);
    EXPECT_FALSE(inside.Next(inner));
    EXPECT_TRUE(inside.AtEnd());
    EXPECT_EQ(inner.content[0], 0x05);  // a failed read leaves the element as it was
}

// The subject is returned as its stored DER bytes. A truncated input or one with a trailing byte
// is refused, so the input must be exactly one complete element.
TEST(Certificate, SubjectAsStoredOrNothing) {
    const std::string cert = FromHexText(kCertHex);
    std::string noVersion = cert;  // the version is optional
    // Removes the five-byte version element that follows the two outer headers. Both enclosing
    // short-form lengths then drop by the same five, so the shorter input is still well-formed.
    noVersion.erase(4, 5);
    noVersion[1] = static_cast<char>(noVersion[1] - 5);
    noVersion[3] = static_cast<char>(noVersion[3] - 5);
    const struct {
        const char* name;
        std::string der;
        std::string subject;  // hex; empty: refused
    } cases[] = {
        {"whole", cert, "300C310A300806035504030C0178"},
        {"without version", noVersion, "300C310A300806035504030C0178"},
        {"truncated", cert.substr(0, cert.size() - 1), ""},
        {"trailing bytes", cert + std::string(1, '\0'), ""},
        {"text", "not a certificate\n", ""},
        {"empty", "", ""},
        {"huge length", std::string("\x30\x84\xFF\xFF\xFF\xFF\x30\x00", 8), ""},
        {"subject missing", FromHexText("3009300702010130023000"), ""},
    };
    for (const auto& c : cases) {
        tru::BufferDynamic der;
        der.Set(c.der);
        tru::BufferDynamic subject;
        const bool found = zrsvc::CertificateSubject(der, subject);
        EXPECT_EQ(found, !c.subject.empty()) << c.name;
        if (found) {
            EXPECT_EQ(subject.ToHex(), c.subject) << c.name;
        }
    }
}

// Each row's expected field degree is 0 when the parameters are not understood. For a named curve
// the arc byte picks the degree from a table. Without the trailing S-box element, arc 05 is still
// read as 233, while arc 0a gives 0.
TEST(DstuParams, FieldDegreeOfTheCurve) {
    // Named curve 1.2.804.2.1.1.1.1.3.1.1.2.<arc> with the DKE1 S-box, as the token reports it.
    const std::string dke = "0440a9d6eb45f13c708280c4967b231f5eadf658eba4c037291d38d96bf025ca4e17f8e9720dc615b43a28975f0bc1"
                            "dea36438b564ea2c179fd0123e6db8fac57904";
    // Builds a named-curve SEQUENCE from a fixed prefix, one arc byte and the S-box element.
    const auto named = [&](const char* arc) { return FromHexText("3051060d2a8624020101010103010102" + std::string(arc) + dke); };
    // Explicit curves: the field SEQUENCE { m, k } after an optional [0] version.
    const struct {
        const char* name;
        std::string der;
        unsigned degree;  // 0: not understood
    } cases[] = {
        {"m163", named("00"), 163},
        {"m191", named("04"), 191},
        {"m257", named("06"), 257},
        {"m431", named("09"), 431},
        {"arc outside the table", named("0a"), 0},
        {"named without dke", FromHexText("300f060d2a86240201010101030101020a"), 0},
        {"named m233 without dke", FromHexText("300f060d2a862402010101010301010205"), 233},
        {"explicit", FromHexText("3011300f30070202010102010c020101040101"), 257},
        {"explicit with version", FromHexText("30163014a00302010030070202010102010c020101040101"), 257},
        {"explicit long lengths", FromHexText("30818c3081893007020200bf0201090201010401010478" + std::string(240, '1')), 191},
        {"other identifier", FromHexText("300a06082a8648ce3d030107"), 0},
        {"truncated", named("04").substr(0, 40), 0},
        {"not a sequence", FromHexText("0400"), 0},
        {"empty", std::string(), 0},
    };
    // Takes the bytes as a pointer and a size. An empty string passes size 0 and must give 0. In
    // "explicit" the degree INTEGER 0101 is 257, and in "explicit long lengths" 00BF is 191 behind
    // long-form lengths.
    for (const auto& c : cases)
        EXPECT_EQ(zrsvc::DstuFieldDegree(reinterpret_cast<const uint8_t*>(c.der.data()), c.der.size()), c.degree) << c.name;
}
