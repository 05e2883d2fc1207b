// A card put back in its reader is shown at once: to a process that only polls the slot after the
// PC/SC service restarted under it, and in the first list of slots with a token after a pull. A
// service going away shows no reader, without an error.
#include <string>
#include <thread>

#include "cryptoki_rig_fixture.h"
#include "driver/cache_clock.h"

using namespace librarytest;

namespace {

class ReturnedCardRig : public CryptokiRigTest {
protected:
    // No cached presence answer runs out: what the calls show comes from looks at the reader.
    struct ClockStopped {
        ClockStopped() { qel::CacheClock::Freeze(); }
        ~ClockStopped() { qel::CacheClock::Thaw(); }
    };

    // As a presence check polls: the slot list, then the slot's information.
    bool SlotShowsCard() {
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        EXPECT_EQ(C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
        CK_SLOT_INFO info{};
        EXPECT_EQ(C_GetSlotInfo(slotId, &info), CKR_OK);
        return (info.flags & CKF_TOKEN_PRESENT) != 0;
    }

    // The slot shows what the service shows: the first poll may be the one that notices the
    // earlier state's end, the second must agree.
    void ExpectShown(bool present, const char* what) {
        SlotShowsCard();
        EXPECT_EQ(SlotShowsCard(), present) << what;
    }
};

TEST_F(ReturnedCardRig, APollingProcessFollowsTheCardAcrossARestartOfTheService) {
    ClockStopped clock;
    ASSERT_TRUE(SlotShowsCard());
    rig->RestartPcscd();
    ExpectShown(true, "the card, seen by the new service");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rig->RemoveCard();
        ExpectShown(false, "the pull");
        rig->InsertCard();
        ExpectShown(true, "the card put back");
    }
    const CK_SESSION_HANDLE again = OpenSession();
    EXPECT_EQ(Login(again), CKR_OK);
}

TEST_F(ReturnedCardRig, ALoggedInSessionsCardIsFollowedAcrossARestartOfTheService) {
    // The storage's own watch was armed by the fixture's login, on the old service's context.
    ClockStopped clock;
    rig->RestartPcscd();
    rig->RemoveCard();
    CK_TOKEN_INFO token{};
    EXPECT_EQ(C_GetTokenInfo(slotId, &token), CKR_DEVICE_REMOVED) << "the pull";
    rig->InsertCard();
    const CK_SESSION_HANDLE again = OpenSession();
    EXPECT_EQ(Login(again), CKR_OK) << "a session opened at once on the card put back";
}

// The first list of slots with a token after a pull and a reinsertion the service has seen lists
// the card, whether the application asked for the count first or not; its count and its list agree.
TEST_F(ReturnedCardRig, TheFirstListOfSlotsWithATokenShowsTheCardPutBack) {
    for (bool countFirst : {false, true}) {
        SCOPED_TRACE(countFirst ? "count asked first" : "list asked at once");
        rig->RemoveCard();
        rig->InsertCard();
        if (countFirst) {
            CK_ULONG needed = 0;
            ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &needed), CKR_OK);
            EXPECT_EQ(needed, 1u);
        }
        CK_SLOT_ID slots[4] = {99, 99, 99, 99};
        CK_ULONG count = 4;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(slots[0], slotId);
        EXPECT_EQ(slots[1], 99u) << "one slot listed for a count of one";
    }
}

// The service restarts while a call waits for the card, and then once more at once: the call ends,
// and the card is shown and used again without C_Finalize.
TEST_F(ReturnedCardRig, ACallWaitingForTheCardAsTheServiceRestartsLeavesTheCardUsable) {
    ClockStopped clock;
    rig->Control(0).ResetCounters();
    rig->Control(0).SetDelayMs(400);
    std::thread caller([&] {
        CK_BYTE random[16];
        C_GenerateRandom(session, random, sizeof random);
    });
    while (rig->Control(0).Count("GetRand") == 0) std::this_thread::yield();
    rig->RestartPcscd();
    caller.join();
    rig->Control(0).ClearFaults();
    rig->RestartPcscd();
    ExpectShown(true, "the card, after two restarts");
    const CK_SESSION_HANDLE again = OpenSession();
    EXPECT_EQ(Login(again), CKR_OK);
    CK_BYTE random[16];
    EXPECT_EQ(C_GenerateRandom(again, random, sizeof random), CKR_OK);
    rig->RemoveCard();
    ExpectShown(false, "a pull after the restarts");
}

// A service going away hangs up on new connections before its socket goes: the slot lists answer
// what can be seen then (no reader: the placeholder slot, no token), and the card once the service
// is back.
TEST_F(ReturnedCardRig, ASlotListWhileTheServiceHangsUpShowsNoReader) {
    using HangUp = tokensim::rig::Rig::HangUp;
    for (HangUp when : {HangUp::AtOnce, HangUp::AfterRequest}) {
        SCOPED_TRACE(when == HangUp::AtOnce ? "hung up at once" : "hung up after the request");
        rig->HangUpService(when);
        for (CK_BBOOL present : {CK_FALSE, CK_TRUE}) {
            SCOPED_TRACE(present ? "slots with a token" : "all slots");
            const CK_ULONG shown = present ? 0 : 1;
            CK_ULONG count = 0;
            EXPECT_EQ(C_GetSlotList(present, nullptr, &count), CKR_OK);
            EXPECT_EQ(count, shown);
            CK_SLOT_ID slots[4];
            count = 4;
            EXPECT_EQ(C_GetSlotList(present, slots, &count), CKR_OK);
            EXPECT_EQ(count, shown);
        }
        rig->RestartPcscd();
        ExpectShown(true, "the card, with the service back");
    }
}

}  // namespace
