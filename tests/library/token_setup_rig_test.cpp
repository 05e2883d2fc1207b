// A slot's token retired and set up again while other threads call in: a retire acts only on
// the token its caller saw, and callers see a token only once its mechanisms and objects are in
// place. Interleavings are made certain by parking threads at the library's test points.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../cryptoki/barrier.h"
#include "cryptoki_rig_fixture.h"
#include "driver/qel_slot.h"
#include "driver/qel_token.h"
#include "parked_point.h"

using namespace librarytest;

namespace {

// Joins a test's thread however the test ends; made before the points that park the thread, so
// that they let it go first.
struct Joined {
    std::thread& thread;
    ~Joined() {
        if (thread.joinable()) thread.join();
    }
};

class TokenSetUpRig : public CryptokiRigTest {
protected:
    std::shared_ptr<qel::Slot> DriverSlot() {
        zrck::SlotPtr slot = zrck::LibraryFrame::GetInstance()->GetSlotFactory()->FindSlotByID(slotId);
        return std::dynamic_pointer_cast<qel::Slot>(slot);
    }

    std::vector<CK_MECHANISM_TYPE> MechanismList() {
        CK_ULONG count = 0;
        EXPECT_EQ(C_GetMechanismList(slotId, nullptr, &count), CKR_OK);
        std::vector<CK_MECHANISM_TYPE> list(count);
        EXPECT_EQ(C_GetMechanismList(slotId, list.data(), &count), CKR_OK);
        list.resize(count);
        return list;
    }

    // The mechanisms of the list that C_GetMechanismInfo does not answer CKR_OK, with the answer.
    std::string MechanismFailures(const std::vector<CK_MECHANISM_TYPE>& list) {
        std::ostringstream failures;
        for (CK_MECHANISM_TYPE type : list) {
            CK_MECHANISM_INFO info{};
            const CK_RV rv = C_GetMechanismInfo(slotId, type, &info);
            if (rv != CKR_OK) failures << std::hex << " 0x" << type << ":0x" << rv;
        }
        return failures.str();
    }

    static CK_STATE SessionState(CK_SESSION_HANDLE handle, CK_RV* rv) {
        CK_SESSION_INFO info{};
        *rv = C_GetSessionInfo(handle, &info);
        return info.state;
    }

    qel::TokenStorage& Storage() {
        std::shared_ptr<qel::Token> token = DriverSlot()->GetDriverToken();
        if (!token || token->GetStorage() == nullptr) throw std::runtime_error("the slot has no token storage");
        return *token->GetStorage();
    }

    // Waits, bounded, until every counter has reached the mark.
    static ::testing::AssertionResult AwaitEach(const std::vector<std::atomic<unsigned>>& counters, unsigned mark,
                                                const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (const std::atomic<unsigned>& counter : counters) {
            while (counter.load() < mark) {
                if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << what;
                std::this_thread::yield();
            }
        }
        return ::testing::AssertionSuccess();
    }
};

// What a call on a session of a token that left answers.
const std::set<CK_RV> kRemovalAnswers = {CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED};

// A call finds the slot with no token (its token retired, the returned card not set up yet) and
// is held there while this thread sets the returned card up and opens sessions on it. When the
// call goes on it retires nothing: every mechanism still answers, every new session stays open.
TEST_F(TokenSetUpRig, ACallThatSawNoTokenRetiresNothing) {
    const std::vector<CK_MECHANISM_TYPE> whole = MechanismList();
    ASSERT_FALSE(whole.empty());
    Barrier go(2);
    CK_RV callerAnswer = CKR_OK;
    std::thread caller([&] {
        go.ArriveAndWait();
        CK_SESSION_INFO info{};
        callerAnswer = C_GetSessionInfo(session, &info);
    });
    Joined joined{caller};
    ParkedPoint atPresenceTest("Slot::TestTokenPresence", ParkedPoint::Thread(caller.get_id()));
    ParkedPoint beforeRetire("Slot::RetireUnlessPresent", ParkedPoint::Thread(caller.get_id()));
    go.ArriveAndWait();
    ASSERT_TRUE(atPresenceTest.AwaitParked()) << "the call never tested the token's presence";

    // The card is pulled and its token retired, as the thread that notices does.
    rig->RemoveCard();
    std::shared_ptr<qel::Slot> slot = DriverSlot();
    ASSERT_TRUE(slot->RetireToken(slot->GetDriverToken()));
    ASSERT_EQ(slot->GetDriverToken(), nullptr);
    atPresenceTest.Release();
    ASSERT_TRUE(beforeRetire.AwaitParked()) << "the call did not go on to retire the token it found gone";

    rig->InsertCard();
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u) << "the returned card was not set up";
    std::vector<CK_SESSION_HANDLE> opened;
    for (int i = 0; i < 4; ++i) opened.push_back(OpenSession());
    ASSERT_EQ(Login(opened[0]), CKR_OK);
    ASSERT_EQ(MechanismFailures(whole), "") << "before the held call went on";

    beforeRetire.Release();
    caller.join();
    EXPECT_TRUE(kRemovalAnswers.count(callerAnswer)) << "the held call answered 0x" << std::hex << callerAnswer;
    EXPECT_EQ(MechanismFailures(whole), "") << "after the held call went on";
    EXPECT_EQ(MechanismList(), whole);
    for (CK_SESSION_HANDLE handle : opened) {
        CK_RV rv = CKR_OK;
        const CK_STATE state = SessionState(handle, &rv);
        EXPECT_EQ(rv, CKR_OK) << "session " << handle << " opened on the returned card was closed";
        if (rv == CKR_OK) {
            EXPECT_EQ(state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
        }
    }
}

}  // namespace
