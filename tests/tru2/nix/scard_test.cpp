/*
 * Checks the APDU length encoders and the reader-name splitter of nix::SCard and nix::SCardContext
 * as pure functions, then the PC/SC wrappers when no daemon can be reached. The encoders write
 * into an 8-byte buffer prefilled with 0xEE, so a byte written one past the returned count shows
 * up. The daemonless tests check that each failing call returns the PC/SC code unchanged and
 * leaves every out parameter as the caller set it.
 */
#include "tru2/nix/scard.h"

#include "tru2/buffer.h"
#include "tru2/exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Returns the bytes EncodeAPDUNc wrote. For 300 it returns 3 with 00 2C 01, and out[3] must still
// be 0xEE.
std::vector<unsigned char> Nc(size_t iNc)
{
    unsigned char out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const size_t n = nix::SCard::EncodeAPDUNc(out, iNc);
    EXPECT_EQ(out[n], 0xEE) << "wrote past the returned count";
    return std::vector<unsigned char>(out, out + n);
}

// Like Nc, but for Le. dataLength decides whether an extended Le is led by a 00.
std::vector<unsigned char> Ne(size_t iNe, size_t dataLength)
{
    unsigned char out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const size_t n = nix::SCard::EncodeAPDUNe(out, iNe, dataLength);
    EXPECT_EQ(out[n], 0xEE) << "wrote past the returned count";
    return std::vector<unsigned char>(out, out + n);
}

using Bytes = std::vector<unsigned char>;

TEST(ApduLengthTest, LcTakesOneByteOrExtendedLowByteFirst)
{
    // 0 writes nothing and 1..255 write one byte. 256..65534 write 00 and then the count low byte
    // first: 300 = 0x012C gives 00 2C 01. 65535 and above write nothing.
    struct Case { size_t nc; Bytes expected; } cases[] = {
        {0, {}},
        {1, {0x01}},
        {255, {0xFF}},
        {256, {0x00, 0x00, 0x01}},
        {300, {0x00, 0x2C, 0x01}},
        {65534, {0x00, 0xFE, 0xFF}},
        {65535, {}},
        {100000, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Nc(c.nc), c.expected) << "Nc " << c.nc;
}

TEST(ApduLengthTest, LeExtendedFormCarriesLeadingZeroOnlyWithCommandData)
{
    // 256 fits the short form as a single 00. From 257, two bytes go low byte first, led by 00
    // only when command data is present: 1302 = 0x0516 gives 16 05, or 00 16 05 with data. 65536
    // is carried as 00 00, and 65537 writes nothing.
    struct Case { size_t ne; size_t data; Bytes expected; } cases[] = {
        {0, 4, {}},
        {1, 0, {0x01}},
        {255, 4, {0xFF}},
        {256, 0, {0x00}},
        {256, 4, {0x00}},
        {257, 0, {0x01, 0x01}},
        {1302, 0, {0x16, 0x05}},
        {1302, 4, {0x00, 0x16, 0x05}},
        {65535, 1, {0x00, 0xFF, 0xFF}},
        {65536, 0, {0x00, 0x00}},
        {65536, 4, {0x00, 0x00, 0x00}},
        {65537, 4, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ne(c.ne, c.data), c.expected) << "Ne " << c.ne << " data " << c.data;
}

TEST(SCardTest, ControlStructureFollowsActiveProtocol)
{
    // Only the single protocols 1 (T0) and 2 (T1) map to a control structure. 0, 4 and the
    // combination 3 all give null.
    struct Case { unsigned long protocol; const SCARD_IO_REQUEST* expected; } cases[] = {
        {0, nullptr}, {1, SCARD_PCI_T0}, {2, SCARD_PCI_T1}, {4, nullptr}, {3, nullptr},
    };
    for (const auto& c : cases) {
        nix::SCard card(0, c.protocol, false);
        EXPECT_EQ(card.GetIORequestPtr(), c.expected) << "protocol " << c.protocol;
    }
}

TEST(SCardTest, ReaderNamesFromMultiStringWithFilter)
{
    // The empty entry after "Other" ends the list, so "Hidden" is never reported. sizeof counts
    // the literal's own closing null.
    const char names[] = "Virtual PCD 00 00\0Virtual PCD 00 01\0Other\0\0Hidden\0";
    const size_t length = sizeof names;
    // A name passes when it and the filter agree up to the shorter of the two. A null or empty
    // filter keeps every name.
    struct Case { const char* filter; std::vector<std::string> kept; } cases[] = {
        {nullptr, {"Virtual PCD 00 00", "Virtual PCD 00 01", "Other"}},
        {"Virtual PCD 00 01", {"Virtual PCD 00 01"}},
        {"Virtual", {"Virtual PCD 00 00", "Virtual PCD 00 01"}},
        {"Oth", {"Other"}},
        {"Other reader", {"Other"}},  // a shorter name equal to the filter's beginning passes
        {"", {"Virtual PCD 00 00", "Virtual PCD 00 01", "Other"}},
        {"X", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out;
        nix::SCardContext::SplitReaderNames(names, length, c.filter, out);
        EXPECT_EQ(out, c.kept) << (c.filter ? c.filter : "(null)");
    }
    // A last name cut off by the reported length ends there.
    std::vector<std::string> out;
    // Length 6 stops inside "CDEF", which yields "CDE".
    nix::SCardContext::SplitReaderNames("AB\0CDEF", 6, nullptr, out);
    EXPECT_EQ(out, (std::vector<std::string>{"AB", "CDE"}));
}

// Without a daemon: point the PC/SC client at a socket nobody listens on. The client caches
// the socket name on its first call, so this must run before any other PC/SC call here.
class NoDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/zr-no-pcscd.comm", 1); }
};

TEST_F(NoDaemonTest, EstablishFailsWithNoServiceAndLeavesOutUntouched)
{
    // The caller's object must survive a failed Establish, so out still points to the sentinel
    // afterwards.
    nix::SCardContext* sentinel = new nix::SCardContext(0x1234, false);
    std::unique_ptr<nix::SCardContext> out(sentinel);
    EXPECT_EQ(nix::SCardContext::Establish(out, SCARD_SCOPE_USER), static_cast<tru::TResult>(SCARD_E_NO_SERVICE));
    EXPECT_EQ(out.get(), sentinel);

    // A failed creation leaves no global instance. The throwing getter reports the same code, and
    // destroying nothing returns 0.
    EXPECT_EQ(nix::SCardContext::CreateGlobalInstance(SCARD_SCOPE_USER), static_cast<tru::TResult>(SCARD_E_NO_SERVICE));
    EXPECT_EQ(nix::SCardContext::GetGlobalInstancePtr(), nullptr);
    try {
        nix::SCardContext::GetGlobalInstance();
        ADD_FAILURE() << "no exception";
    } catch (const tru::Exception& e) {
        EXPECT_EQ(e.GetCode(), static_cast<tru::TResult>(SCARD_E_NO_SERVICE));
    }
    EXPECT_EQ(nix::SCardContext::GetGlobalInstancePtr(), nullptr);
    EXPECT_EQ(nix::SCardContext::DestroyGlobalInstance(), 0u);
}

TEST_F(NoDaemonTest, CallsOnUnknownHandlesReturnPcscCodeAndKeepOutValues)
{
    // Protocol 4 has no control structure: PC/SC itself refuses the null one.
    nix::SCard card(0x7777, 4, false);
    unsigned char send[] = {0x00, 0xA4, 0x00, 0x00};
    unsigned char receive[16];
    unsigned receiveLength = sizeof receive;
    // Protocol 4 gives a null control structure, which PC/SC rejects before it looks at the
    // handle.
    EXPECT_EQ(card.Transmit(sizeof send, send, receiveLength, receive), static_cast<tru::TResult>(SCARD_E_INVALID_PARAMETER));
    EXPECT_EQ(receiveLength, sizeof receive);
    // Handle 0x7777 was never connected, so the T1 call fails on the handle.
    nix::SCard t1(0x7777, 2, false);
    EXPECT_EQ(t1.Transmit(sizeof send, send, receiveLength, receive), static_cast<tru::TResult>(SCARD_E_INVALID_HANDLE));
    EXPECT_EQ(receiveLength, sizeof receive);
    tru::BufferDynamic answer(16);
    // The buffer overload must not resize the answer on failure.
    EXPECT_EQ(t1.Transmit(tru::Buffer(send, sizeof send), answer), static_cast<tru::TResult>(SCARD_E_INVALID_HANDLE));
    EXPECT_EQ(answer.Size(), 16u);

    char name[256];
    unsigned nameLength = sizeof name, atrLength = 32;
    unsigned long state = 99, protocol = 99;
    unsigned char atr[32];
    // Every out value keeps its preset (99, 32, sizeof name) after the failure.
    EXPECT_NE(card.GetStatus(name, nameLength, state, protocol, atr, atrLength), 0u);
    EXPECT_EQ(nameLength, sizeof name);
    EXPECT_EQ(atrLength, 32u);
    EXPECT_EQ(state, 99u);
    EXPECT_EQ(protocol, 99u);

    nix::SCardContext context(0x5555, false);
    std::unique_ptr<nix::SCard> out;
    unsigned long active = 42;
    // A failed Connect creates no SCard and leaves the active protocol at 42.
    EXPECT_NE(context.Connect(out, "Reader 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &active), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(active, 42u);

    EXPECT_NE(card.Reconnect(SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &active), 0u);
    // A failed Reconnect keeps the protocol the card was built with.
    EXPECT_EQ(card.GetProtocol(), 4u);
    EXPECT_EQ(active, 42u);
}

}  // namespace
