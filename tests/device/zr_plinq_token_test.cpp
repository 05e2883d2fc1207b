/*
 * Exercises ZrPlinqToken over a MediaZrSC medium whose device is a ScriptedCard: answers queued on
 * the card feed the token's reads, and the card's `sent` record shows the commands that reached
 * it. GetTokenInfo is checked for how it fills and pads the info fields and where it stops on
 * failure. Facade tests check that a token with no medium turns failures into devrc codes, and
 * that arguments land in the command in the medium's order. A last test checks the PC/SC code
 * returned when no service runs.
 */
#include "device/zr_plinq_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/device_results.h"
#include "device/media_zrsc.h"
#include "scripted_card.h"

using namespace devtest;

namespace {

// Takes exactly `width` bytes, padding included, without stopping at a NUL, so fixed-width fields
// compare whole.
std::string Text(const uint8_t* field, size_t width)
{
    return std::string(reinterpret_cast<const char*>(field), width);
}

// Framed as "01 00", one length byte, the value, then status 90 00; a 40-byte value gives length
// 0x28, and sizes above 255 do not fit the single byte.
std::string AttributeAnswer(const std::string& value)
{
    return "01 00 " + ToHex(Bytes{static_cast<uint8_t>(value.size())}) + " " +
           ToHex(reinterpret_cast<const uint8_t*>(value.data()), value.size()) + " 90 00";
}

class ZrPlinqTokenTest : public ::testing::Test {
protected:
    // Filling with 0xEE makes any field GetTokenInfo leaves untouched show up in the checks.
    ZrPlinqTokenTest() : token(std::make_unique<MediaZrSC>(card.MakeDevice())) { std::memset(&info, 0xEE, sizeof(info)); }

    ScriptedCard card;
    ZrPlinqToken token;
    _TokenInfo_Struct info;
};

TEST_F(ZrPlinqTokenTest, TokenInfoPadsTextAndSplitsVersionAndFlags)
{
    // Answers go in the order of the requests: label, manufacturer, model, serial, version word,
    // flags word.
    card.Queue(AttributeAnswer("Token"));
    card.Queue(AttributeAnswer("Maker"));
    card.Queue(AttributeAnswer("Model-2"));
    card.Queue(AttributeAnswer("0123456789ABCDEF"));
    card.Queue("01 00 04 04 00 0F 04 90 00");  // version word, bytes in wire order
    // Read little-endian, byte 01 sets bit 8 and byte 04 sets bit 18; the checks below tie bit 8
    // to tokenInitialized and bit 18 to userPinLocked.
    card.Queue("01 00 04 00 01 04 00 90 00");  // flags: bits 8 and 18
    ASSERT_EQ(token.GetTokenInfo(&info), 0u);

    // Text shorter than its field is padded with spaces to the full width; the 16-character serial
    // fills its field exactly.
    EXPECT_EQ(Text(info.label, 32), "Token" + std::string(27, ' '));
    EXPECT_EQ(Text(info.manufacturerID, 32), "Maker" + std::string(27, ' '));
    EXPECT_EQ(Text(info.model, 16), "Model-2" + std::string(9, ' '));
    EXPECT_EQ(Text(info.serialNumber, 16), "0123456789ABCDEF");
    EXPECT_EQ(info.versionMajor, 4);
    EXPECT_EQ(info.versionMinor, 15);
    EXPECT_EQ(info.tokenInitialized, 1);
    EXPECT_EQ(info.userPinInitialized, 0);
    EXPECT_EQ(info.userPinCountLow, 0);
    EXPECT_EQ(info.userPinFinalTry, 0);
    EXPECT_EQ(info.userPinLocked, 1);

    const std::string attributes[] = {"00", "05", "03", "01", "07", "08"};
    ASSERT_EQ(card.sent.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        // Each request differs from the others only in its attribute byte.
        EXPECT_EQ(card.SentHex(i), Hex("81 00 00 00 03 01 10 " + attributes[i] + " 00 16 05"));
    }
}

TEST_F(ZrPlinqTokenTest, TokenInfoStopsAtTheFirstFailingAttribute)
{
    // A 40-byte label cannot fit the 32-byte field, so the first request already fails and nothing
    // is written into info.
    card.Queue(AttributeAnswer(std::string(40, 'L')));
    EXPECT_EQ(token.GetTokenInfo(&info), devrc::kSize);
    EXPECT_EQ(card.sent.size(), 1u);
    EXPECT_EQ(info.manufacturerID[0], 0xEE);
    EXPECT_EQ(info.versionMajor, 0xEE);

    // A short flags word keeps its missing high bytes 0.
    card.sent.clear();
    for (const char* v : {"L", "M", "D", "S"}) {
        card.Queue(AttributeAnswer(v));
    }
    card.Queue("01 00 04 00 00 0F 05 90 00");
    // Only two flag bytes, 00 03: bits 8 and 9 set, so tokenInitialized and userPinInitialized are
    // 1 and userPinLocked is 0.
    card.Queue("01 00 02 00 03 90 00");
    ASSERT_EQ(token.GetTokenInfo(&info), 0u);
    EXPECT_EQ(info.tokenInitialized, 1);
    EXPECT_EQ(info.userPinInitialized, 1);
    EXPECT_EQ(info.userPinLocked, 0);

    card.Queue("01 29 90 00");
    EXPECT_EQ(token.GetTokenInfo(&info), devrc::kInvalidSession);
}

TEST(ZrPlinqTokenFacadeTest, FailuresBelowBecomeResultCodes)
{
    // Default-constructed, with no medium behind it.
    ZrPlinqToken token;
    uint8_t session[32] = {};
    EXPECT_EQ(token.OpenSession(session), devrc::kNoDevice);
    EXPECT_EQ(token.Reopen(), devrc::kNoDevice);
    uint32_t size = 7;
    EXPECT_EQ(token.GetFileSize(session, 1, &size), devrc::kNoDevice);
    // A failed call leaves the output value as it was.
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(token.Close(), 0u);
    EXPECT_EQ(token.ExportPublicKey(session, 1, nullptr, nullptr, nullptr), devrc::kNotSupported);
}

TEST(ZrPlinqTokenFacadeTest, ArgumentsReachTheMediumInItsOrder)
{
    ScriptedCard card;
    ZrPlinqToken token(std::make_unique<MediaZrSC>(card.MakeDevice()));
    const Bytes session = SessionBytes();
    const Bytes key = FromHex("AA"), data = FromHex("BB"), signature = FromHex("CC");
    EXPECT_EQ(token.VerifySignature(session.data(), key.data(), 1, DSTU4145_POLYNOMIAL_0, data.data(), 1,
                                    signature.data(), 1), 0u);
    // The command carries key AA, then signature CC, then data BB, not the order of the call's
    // arguments.
    EXPECT_EQ(card.SentHex(0), Hex("81 00 00 00 2C 01 A5" + ToHex(session) + "09 01 00 AA 01 00 CC 01 00 BB 00 16 05"));

    card.Queue("01 00 01 00 EE 90 00");
    uint8_t out[8];
    size_t length = sizeof(out);
    EXPECT_EQ(token.Encrypt(session.data(), key.data(), 1, DSA_ECP_SECP256R1, data.data(), 1, out, &length), 0u);
    EXPECT_EQ(card.SentHex(1), Hex("81 00 00 00 2B 01 A8" + ToHex(session) + "0F 01 00 AA 01 00 BB 00 00 00 16 05"));

    EXPECT_EQ(token.LoadKey(session.data(), RSA_sign_1024, TokenObject, key.data(), 1, 0xB6), 0u);
    EXPECT_EQ(card.SentHex(2), Hex("81 00 00 00 27 01 B0" + ToHex(session) + "06 01 00 AA B6 00 16 05"));
}

}  // namespace

namespace {

// Without a PC/SC service (see no_pcscd.cpp) the failed context set-up comes back as the PC/SC
// code instead of an exception.
TEST(ZrPlinqTokenNoServiceTest, ReaderOperationsReturnTheContextFailure)
{
    ZrPlinqToken token;
    std::vector<std::string> names{"stale"};
    // The list is cleared even when the call fails.
    EXPECT_EQ(token.ListReaders(names), 0x8010001Du);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(token.OpenReader("Reader 0", SCARD_SHARE_SHARED), 0x8010001Du);
}

}  // namespace
