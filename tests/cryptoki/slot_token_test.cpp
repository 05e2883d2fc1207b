// Slot list, slot and token information, mechanisms, token initialisation.
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace {

class SlotTokenTest : public ModuleTest {
protected:
    // Asks for the count with a null buffer, then fills a vector of that size; the second call
    // rewrites the count, and the resize trims the vector to it. Because both calls come from one
    // thread, the list request reuses the scan the count query made.
    std::vector<CK_SLOT_ID> SlotList(CK_BBOOL present) {
        CK_ULONG count = 0;
        EXPECT_EQ(CKR_OK, p11->C_GetSlotList(present, nullptr, &count));
        std::vector<CK_SLOT_ID> ids(count);
        EXPECT_EQ(CKR_OK, p11->C_GetSlotList(present, ids.data(), &count));
        ids.resize(count);
        return ids;
    }
};

TEST_F(SlotTokenTest, SlotListWithAndWithoutTokens) {
    // The expectations read the mask as bit i set meaning slot i holds a token: 0b101 puts tokens
    // in slots 0 and 2 and leaves slot 1 empty.
    Configure(3, 0b101);
    Initialize();
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 1, 2}), SlotList(CK_FALSE));
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 2}), SlotList(CK_TRUE));
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 2}), SlotList(2));  // any non-zero byte means true
    // Removing the token takes slot 2 out of the present-only list but would leave it in the full
    // list.
    module.removeToken(2);
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0}), SlotList(CK_TRUE));
}

TEST_F(SlotTokenTest, ListRequestAfterASizeQueryReadsTheSlotsOnce) {
    Initialize();
    CK_SLOT_ID ids[4];
    CK_ULONG count = 4;
    ASSERT_EQ(CKR_OK, p11->C_GetSlotList(CK_FALSE, nullptr, &count));
    // A count query rescans the slots.
    EXPECT_EQ(1u, module.slotRefreshes());
    ASSERT_EQ(CKR_OK, p11->C_GetSlotList(CK_FALSE, ids, &count));
    // The list request right after the count query reuses that scan.
    EXPECT_EQ(1u, module.slotRefreshes());
    ASSERT_EQ(CKR_OK, p11->C_GetSlotList(CK_FALSE, ids, &count));
    // A second list request has no count query before it, so it rescans.
    EXPECT_EQ(2u, module.slotRefreshes());
}

// A count query spares the list request of its own thread the rescan: a list request of another
// thread in between rescans (it asked no count) and leaves the count query's mark in place.
TEST_F(SlotTokenTest, AListRequestSkipsTheRescanOnlyAfterACountQueryOfItsThread) {
    Initialize();
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, p11->C_GetSlotList(CK_FALSE, nullptr, &count));
    std::thread([&] {
        CK_SLOT_ID ids[4];
        CK_ULONG capacity = 4;
        EXPECT_EQ(CKR_OK, p11->C_GetSlotList(CK_FALSE, ids, &capacity));
    }).join();
    // Trace: this thread's count query makes 1 refresh, and the other thread's list request makes
    // 2, since it asked no count of its own.
    EXPECT_EQ(2u, module.slotRefreshes()) << "another thread's list request";
    CK_SLOT_ID ids[4];
    count = 4;
    ASSERT_EQ(CKR_OK, p11->C_GetSlotList(CK_FALSE, ids, &count));
    // Still 2: this thread's count mark survived the other thread's request, so its list request
    // skips the rescan.
    EXPECT_EQ(2u, module.slotRefreshes()) << "the list request after this thread's count query";
}

TEST_F(SlotTokenTest, ShortSlotListKeepsTheFirstIdsAndReportsTheCount) {
    Configure(3, 0b111);
    Initialize();
    CK_SLOT_ID ids[1] = {99};
    CK_ULONG count = 1;
    // Three slots don't fit in one entry: the call reports all 3 in count and still writes the
    // first id, replacing 99 with 0.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11->C_GetSlotList(CK_FALSE, ids, &count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(0u, ids[0]);
}

TEST_F(SlotTokenTest, SlotInfo) {
    Initialize();
    CK_SLOT_INFO info;
    ASSERT_EQ(CKR_OK, p11->C_GetSlotInfo(0, &info));
    EXPECT_EQ(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, info.flags);
    EXPECT_EQ("Fake reader 0", Trimmed(info.slotDescription, sizeof info.slotDescription));
    // The description is padded with spaces to its full 64 bytes, with no terminating NUL.
    EXPECT_EQ(' ', info.slotDescription[63]);
    EXPECT_EQ("ZR Test", Trimmed(info.manufacturerID, sizeof info.manufacturerID));
    ASSERT_EQ(CKR_OK, p11->C_GetSlotInfo(1, &info));
    // Slot 1 holds no token in the default configuration, so only the device flags remain.
    EXPECT_EQ(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, info.flags);
    EXPECT_EQ(CKR_SLOT_ID_INVALID, p11->C_GetSlotInfo(7, &info));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_GetSlotInfo(0, nullptr));
}

TEST_F(SlotTokenTest, TokenInfo) {
    Initialize();
    CK_TOKEN_INFO info = TokenInfo(0);
    EXPECT_EQ("Fake token", Trimmed(info.model, sizeof info.model));
    EXPECT_EQ(6u, info.ulMinPinLen);
    EXPECT_EQ(80u, info.ulMaxPinLen);
    EXPECT_EQ(0u, info.ulSessionCount);
    // Open with no flags makes the read-write session; the serial-only one below is read-only, so
    // two sessions give one read-write count.
    CK_SESSION_HANDLE rw = Open(0);
    Open(0, CKF_SERIAL_SESSION);
    info = TokenInfo(0);
    EXPECT_EQ(2u, info.ulSessionCount);
    EXPECT_EQ(1u, info.ulRwSessionCount);
    EXPECT_EQ(CKR_OK, p11->C_CloseSession(rw));
    EXPECT_EQ(0u, TokenInfo(0).ulRwSessionCount);
    EXPECT_EQ(CKR_SLOT_ID_INVALID, p11->C_GetTokenInfo(7, &info));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, p11->C_GetTokenInfo(1, &info));
}

TEST_F(SlotTokenTest, MechanismListAndInfo) {
    Initialize();
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, p11->C_GetMechanismList(0, nullptr, &count));
    ASSERT_EQ(9u, count);  // three digest-like mechanisms and six toys
    CK_MECHANISM_TYPE list[9] = {0};
    CK_ULONG shortCount = 2;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11->C_GetMechanismList(0, list, &shortCount));
    EXPECT_EQ(9u, shortCount);
    // Unlike the slot list, a short mechanism list gets no entries written, only the full count of
    // 9.
    EXPECT_EQ(0u, list[0]);  // nothing written to a short list
    ASSERT_EQ(CKR_OK, p11->C_GetMechanismList(0, list, &count));
    EXPECT_EQ(CKM_SHA_1, list[0]);
    EXPECT_EQ(CKM_SHA_1_HMAC, list[2]);
    CK_MECHANISM_INFO info;
    ASSERT_EQ(CKR_OK, p11->C_GetMechanismInfo(0, CKM_SHA_1_HMAC, &info));
    EXPECT_EQ(16u, info.ulMinKeySize);
    EXPECT_EQ(64u, info.ulMaxKeySize);
    EXPECT_EQ(CKF_SIGN | CKF_VERIFY, info.flags);
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11->C_GetMechanismInfo(0, CKM_RSA_PKCS, &info));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_GetMechanismList(0, list, nullptr));
}

TEST_F(SlotTokenTest, MechanismsNeedAnInitializedUserPin) {
    // With the last flag false, the token reports no initialised user PIN, and both mechanism
    // queries refuse with that code.
    Configure(1, 1, 100, 100, false, false);
    Initialize();
    CK_ULONG count = 0;
    CK_MECHANISM_INFO info;
    EXPECT_EQ(CKR_USER_PIN_NOT_INITIALIZED, p11->C_GetMechanismList(0, nullptr, &count));
    EXPECT_EQ(CKR_USER_PIN_NOT_INITIALIZED, p11->C_GetMechanismInfo(0, CKM_SHA_1, &info));
}

TEST_F(SlotTokenTest, InitToken) {
    Initialize();
    CK_UTF8CHAR label[32];
    std::fill(std::begin(label), std::end(label), ' ');
    label[0] = 'N';
    std::string so = ZR_FAKE_SO_PIN;
    auto* soPin = reinterpret_cast<CK_UTF8CHAR_PTR>(&so[0]);
    // Checks run in this order: a null PIN or label is refused first, then an open session, then
    // the PIN length.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_InitToken(0, nullptr, 8, label));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11->C_InitToken(0, soPin, 8, nullptr));
    CK_SESSION_HANDLE session = Open(0);
    EXPECT_EQ(CKR_SESSION_EXISTS, p11->C_InitToken(0, soPin, 8, label));
    EXPECT_EQ(CKR_OK, p11->C_CloseSession(session));
    // A length of 5 is below the token's minimum of 6 shown in its token info.
    EXPECT_EQ(CKR_PIN_LEN_RANGE, p11->C_InitToken(0, soPin, 5, label));
    EXPECT_EQ(CKR_OK, p11->C_InitToken(0, soPin, 8, label));
    // The label is space-padded to 32 bytes, so trimming leaves just "N".
    EXPECT_EQ("N", Trimmed(TokenInfo(0).label, 32));
}

}  // namespace
