// A call and an object stay bound to the token they began on: a call whose token was retired
// under it (the card pulled and put back, the new token set up by another thread) cleans up on
// its own token and never touches the new card; an object of a retired token is never reached
// through the new one; a retired token's logout touches neither the card nor the new token's
// sessions, and a session opened while a close ends the login is closed or shows no login; and a
// C_DestroyObject answered CKR_OK is done on the token even while another thread holds the object.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../cryptoki/barrier.h"

#include "cryptoki/library.h"
#include "cryptoki/session_frame.h"
#include "cryptoki/user.h"
#include "cryptoki_rig_fixture.h"
#include "driver/cache_clock.h"
#include "driver/qel_slot.h"
#include "driver/qel_token.h"
#include "ecdsa/ecdsa_token_rows.h"
#include "frozen_cache_clock.h"
#include "keygen_process.h"
#include "national/ua_gost_token_rows.h"
#include "parked_point.h"
#include "reader_view.h"
#include "rsa/rsa_token_rows.h"
#include "support/test_point.h"

using namespace librarytest;

namespace {

class TokenLifetimeRig : public CryptokiRigTest {
protected:
    // A new DSTU 4145 pair under the label and the memory object of its public key, held
    // without a use count as a call that read it before a pull still holds it.
    void GenerateAndHoldPublicKey(const std::string& label, zrck::TokObjectPtr& key) {
        CK_OBJECT_HANDLE privateKey = 0;
        ASSERT_EQ(GenerateSigningKey(session, label, &privateKey), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> found;
        ASSERT_EQ(Find(session, CKO_PUBLIC_KEY, label, found), CKR_OK);
        ASSERT_EQ(found.size(), 1u);
        key = DriverSlot()->GetBlockObjectIfExists(found[0]);
        ASSERT_TRUE(key);
        DriverSlot()->ReleaseObject(key);
    }

    // Another thread's slot calls, until one answers `wanted` (a few polls at most).
    void PollTokenInfoFromAnotherThread(bool wanted) {
        std::thread another([this, wanted] {
            CK_TOKEN_INFO info{};
            for (int poll = 0; poll < 3 && (C_GetTokenInfo(slotId, &info) == CKR_OK) != wanted; ++poll) {
            }
        });
        another.join();
    }

    // The card pulled and put back; another thread's slot calls retire the token and set up
    // the card's new one. Returns the new token.
    std::shared_ptr<qel::Token> PullPutBackAndSetUpAnew() {
        std::shared_ptr<qel::Token> old = DriverSlot()->GetDriverToken();
        rig->RemoveCard();
        if (old && old->GetStorage() != nullptr) old->GetStorage()->ResetDeviceCache();
        PollTokenInfoFromAnotherThread(false);
        rig->InsertCard();
        PollTokenInfoFromAnotherThread(true);
        std::shared_ptr<qel::Token> fresh = DriverSlot()->GetDriverToken();
        EXPECT_TRUE(fresh && fresh != old) << "no new token was set up";
        return fresh;
    }

    // A new session on the token there is now, logged in.
    CK_SESSION_HANDLE FreshSession() {
        const CK_SESSION_HANDLE fresh = OpenSession();
        EXPECT_EQ(Login(fresh), CKR_OK);
        return fresh;
    }

    // The failures of this process, on stderr for the parent of a child process.
    static void ReportFailures() {
        const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        for (int i = 0; i < result->total_part_count(); ++i) {
            const ::testing::TestPartResult& part = result->GetTestPartResult(i);
            if (part.failed()) std::cerr << part.file_name() << ":" << part.line_number() << ": " << part.summary() << "\n";
        }
    }
};

// ---- a call's clean-up goes to its own token ----

// Where a creation's step added by a test runs.
enum class Stage {
    Placed,  // the object has its handle and its files, not yet its index record
    Filed,   // its record is written and the revision moved
};

// C_CreateObject's body (the library's) on the token the call began on: the session's call lock,
// the storage guard of its token, the creation as a transaction whose failure is undone. `step`
// runs at `stage` with the new object's handle: one that throws fails the creation there, as a
// later write of the object, or the second object of a pair, may.
CK_RV CreateDataOn(zrck::SessionFrame& session, qel::Token& began, const std::string& label,
                   Stage stage = Stage::Filed, const std::function<void(CK_OBJECT_HANDLE)>& step = nullptr) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE entries[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                              {CKA_TOKEN, &yes, sizeof yes},
                              {CKA_PRIVATE, &yes, sizeof yes},
                              {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                              {CKA_VALUE, const_cast<char*>("value"), 5}};
    try {
        zrck::SessionFrame::CallGuard serial(session);
        qel::TokenStorage::GlobalBusyGuard guard(*began.GetStorage(), "C_CreateObject");
        zrck::AttributeTemplate attributes(entries, 5);
        zrck::SessionFrame::IncubatorGuard transaction(session);
        const CK_OBJECT_HANDLE created = session.CreateTokObject(attributes);
        if (step && stage == Stage::Placed) step(created);
        began.Update(true);
        if (step && stage == Stage::Filed) step(created);
        transaction.Clear();
    } catch (const zrck::Exception& e) {
        return e.GetCode();
    }
    return CKR_OK;
}

// The call began on the pulled card's token, its session already held; before it reaches the
// token, the card is back and another thread has set its new token up (closing the session once
// the call ends). The call's token storage has either seen the removal or not (its presence
// answer expired, as for a call that comes a while later). The call fails,
// its undo stays on its own token (the lock-order check ends the process if it takes the new
// token's storage lock inside the old one's), and the new card receives no command from it.
class CleanUpRig : public TokenLifetimeRig, public ::testing::WithParamInterface<bool> {};

TEST_P(CleanUpRig, AFailedCreationCleansUpOnTheTokenItBeganOn) {
    const bool presenceExpired = GetParam();
    const zrck::SessionPtr own = OwnSession(session);
    std::shared_ptr<qel::Token> began = DriverSlot()->GetDriverToken();
    ASSERT_TRUE(began);
    CK_RV rv = CKR_OK;
    std::shared_ptr<qel::Token> fresh;
    {
        const zrck::SessionFrame::CallGuard call(*own);
        fresh = PullPutBackAndSetUpAnew();
        ASSERT_TRUE(fresh);
        ASSERT_TRUE(own->IsClosed()) << "the retirement left the session open";
        if (presenceExpired) began->GetStorage()->ResetDeviceCache();
        rig->Control(0).ResetCounters();
        rv = CreateDataOn(*own, *began, "orphan");
    }
    // The call went on to its token: a session closed under a running call does not end it.
    EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) << "answered 0x" << std::hex << rv;
    EXPECT_EQ(TotalCommands(), 0u) << "the call of the pulled card's token reached the new card";
    EXPECT_EQ(DriverSlot()->GetDriverToken(), fresh);
    began.reset();
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(FreshSession(), CKO_DATA, "orphan", found), CKR_OK);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(FreshProcessFinds("orphan", 0));
}

INSTANTIATE_TEST_SUITE_P(Replaced, CleanUpRig, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "PresenceExpired" : "RemovalSeen");
                         });

// C_CreateObject begun on a card that is then pulled and put back (as pcscd sees it, or before
// pcscd saw it go), its token retired and the returned card set up by another thread's calls
// before the creation reaches the token; and C_CreateObject with the card pulled at each of its
// commands (the simulator's pull-after) and put back. Each creation answers the removal, sends
// the returned card nothing, and leaves nothing of it there. A clean-up that took the new token's
// storage lock inside the old one's would end the process by the lock-order check: the cases run
// in a child process, so that shows as a failure.
class CutCreationRig : public TokenLifetimeRig {
protected:
    static bool IsRemovalAnswer(CK_RV rv) {
        return rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_CLOSED || rv == CKR_SESSION_HANDLE_INVALID ||
               rv == CKR_TOKEN_NOT_PRESENT;
    }

    // Another thread's C_GetSlotList, C_OpenSession and C_GetTokenInfo, as an application's,
    // until `done` holds. Bounded: calls that wait for a held creation let it go and fail the
    // test instead of hanging it.
    bool SlotCallsFromAnotherThread(const std::function<bool()>& done, ParkedPoint* held) {
        auto calls = std::async(std::launch::async, [this, &done] {
            // A card whose set-up failed (the first command after the pull) is tried again only
            // after the service's next poll: bounded in time, not in calls.
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < bound) {
                CK_SLOT_ID slots[4];
                CK_ULONG count = 4;
                CK_SESSION_HANDLE opened = 0;
                CK_TOKEN_INFO info{};
                const CK_RV listed = C_GetSlotList(CK_TRUE, slots, &count);
                tokenInfoFailed_ = C_GetTokenInfo(slotId, &info) != CKR_OK;
                if (listed == CKR_OK && count == 1 &&
                    C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &opened) == CKR_OK) {
                    C_CloseSession(opened);
                }
                if (done()) return true;
            }
            return false;
        });
        if (calls.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "slot calls of another thread waited for the held creation";
            if (held != nullptr) held->Release();
            return false;
        }
        return calls.get();
    }

    // How the card leaves and comes back while a creation waits: as pcscd sees it, or put back
    // before pcscd saw it go (the simulator holds the removal from pcscd), so that the connection
    // of the token the creation began on still reaches the returned card.
    enum class Pull { kSeen, kUnseen };

    // Another thread's calls set up the returned card's new token.
    void SetUpByAnotherThread(const std::shared_ptr<qel::Token>& began, ParkedPoint* held) {
        const std::shared_ptr<qel::Slot> slot = DriverSlot();
        ASSERT_TRUE(SlotCallsFromAnotherThread(
            [&] {
                std::shared_ptr<qel::Token> now = slot->GetDriverToken();
                return now && now != began && now->IsTokenPresent();
            },
            held))
            << "the returned card was not set up";
    }

    // The pulled card is seen gone by another thread's calls, then put back and set up by them.
    void PutBackAndSetUpByAnotherThread(const std::shared_ptr<qel::Token>& began, ParkedPoint* held) {
        ASSERT_TRUE(rig->WaitCardPresent(0, false, std::chrono::seconds(15))) << "the card was never pulled";
        ASSERT_TRUE(SlotCallsFromAnotherThread([&] { return tokenInfoFailed_.load(); }, held))
            << "the pulled card's token still answered";
        rig->InsertCard();
        ASSERT_TRUE(rig->WaitCardPresent(0, true, std::chrono::seconds(15)));
        SetUpByAnotherThread(began, held);
    }

    // The card pulled and put back before pcscd saw it go: another thread's calls learn of the
    // removal from the card (their first command fails in transmission), and once the card
    // answers again (vpcd takes its connection back at its next poll) they set it up anew.
    void PullUnseenAndSetUpByAnotherThread(const std::shared_ptr<qel::Token>& began, ParkedPoint* held) {
        ReaderView reader(rig->ReaderName(0));
        ASSERT_TRUE(reader.Connect());
        rig->Control(0).HoldRemoval();
        rig->Control(0).Insert();
        ASSERT_TRUE(SlotCallsFromAnotherThread([&] { return tokenInfoFailed_.load(); }, held))
            << "the pulled card's token still answered";
        for (unsigned tries = 0; !reader.CardAnswers(); ++tries) {
            ASSERT_LT(tries, 1000000u) << "the card never answered again";
        }
        SetUpByAnotherThread(began, held);
    }

    void ExpectNothingOnTheNewCard(const std::string& label) {
        std::vector<CK_OBJECT_HANDLE> found;
        ASSERT_EQ(Find(FreshSession(), CKO_DATA, label, found), CKR_OK);
        EXPECT_TRUE(found.empty()) << "the creation's object is on the new card";
        EXPECT_TRUE(FreshProcessFinds(label, 0));
    }

    // The creation is held after it picked its token and before it takes that token's storage.
    void CreateBegunBeforeAPull(bool isPrivate, Pull pull) {
        SCOPED_TRACE(isPrivate ? "private object" : "public object");
        const std::string label = isPrivate ? "begun-private" : "begun-public";
        const CK_SESSION_HANDLE creating = FreshSession();
        const std::shared_ptr<qel::Token> began = DriverSlot()->GetDriverToken();
        ASSERT_TRUE(began);
        Barrier go(2);
        CK_RV rv = CKR_OK;
        std::thread creator([&] {
            go.ArriveAndWait();
            CK_OBJECT_HANDLE created = 0;
            rv = CreateData(creating, label, "value", isPrivate, &created);
        });
        Joined joined{creator};
        ParkedPoint storage("Library::RunStorageOperation", ParkedPoint::Thread(creator.get_id()));
        go.ArriveAndWait();
        ASSERT_TRUE(storage.AwaitParked()) << "the creation never reached its token's storage";
        if (pull == Pull::kSeen) {
            rig->RemoveCard();
            ASSERT_NO_FATAL_FAILURE(PutBackAndSetUpByAnotherThread(began, &storage));
        } else {
            ASSERT_NO_FATAL_FAILURE(PullUnseenAndSetUpByAnotherThread(began, &storage));
        }
        rig->Control(0).ResetCounters();
        // A creation that reaches the returned card has registered its object: the card refuses
        // its first file, so that its clean-up runs.
        rig->Control(0).ForceStatus(11, 1, "CreateFile");  // internal error
        storage.Release();
        creator.join();
        rig->Control(0).Request("clear-faults");
        EXPECT_TRUE(IsRemovalAnswer(rv)) << "the creation answered 0x" << std::hex << rv;
        EXPECT_EQ(TotalCommands(), 0u) << "the creation begun on the pulled card reached the new card";
        ExpectNothingOnTheNewCard(label);
    }

    // The creation with the card pulled at its command `cut`.
    // False when the creation needed no more than `cut` commands and so was not cut.
    bool CreateCutAt(unsigned cut) {
        SCOPED_TRACE("card pulled at command " + std::to_string(cut));
        const std::string label = "cut" + std::to_string(cut);
        const CK_SESSION_HANDLE creating = FreshSession();
        const std::shared_ptr<qel::Token> began = DriverSlot()->GetDriverToken();
        EXPECT_TRUE(began);
        if (!began) return false;
        rig->Control(0).PullAfter(cut);
        CK_OBJECT_HANDLE created = 0;
        const CK_RV rv = CreateData(creating, label, "value", true, &created);
        if (rv == CKR_OK) {
            rig->Control(0).Request("clear-faults");
            EXPECT_GE(cut, 1u) << "the creation sent no command";
            return false;
        }
        EXPECT_TRUE(IsRemovalAnswer(rv)) << "the creation answered 0x" << std::hex << rv;
        PutBackAndSetUpByAnotherThread(began, nullptr);
        if (HasFatalFailure()) return false;
        // A cut after the object's last write leaves it whole on the card: the clean-up would have
        // to act on the returned card's token, which it never does. Never half an object.
        std::vector<CK_OBJECT_HANDLE> found;
        const CK_SESSION_HANDLE fresh = FreshSession();
        EXPECT_EQ(Find(fresh, CKO_DATA, label, found), CKR_OK);
        EXPECT_LE(found.size(), 1u);
        if (found.size() == 1) {
            char value[16] = {};
            CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
            EXPECT_EQ(C_GetAttributeValue(fresh, found[0], &read, 1), CKR_OK);
            EXPECT_EQ(std::string(value, read.ulValueLen), "value");
        }
        return true;
    }

    // The public and the private creation begun before a pull of that kind, in a child process.
    void ExpectCreationsBegunBeforeAPullToCleanUp(Pull pull) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                for (bool isPrivate : {false, true}) {
                    if (!HasFailure()) CreateBegunBeforeAPull(isPrivate, pull);
                }
                ReportFailures();
                std::exit(HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    std::atomic<bool> tokenInfoFailed_{false};
};

TEST_F(CutCreationRig, ACreationWhoseCardWasPulledAndPutBackCleansUpOnTheTokenItBeganOn) {
    ExpectCreationsBegunBeforeAPullToCleanUp(Pull::kSeen);
}

// Put back before pcscd saw it go, the card still answers the connection of the token the
// creation began on: a creation that passes that token's storage guard after the new token was
// set up and fails on the card must clean up on its own token, never through the slot's new one.
TEST_F(CutCreationRig, ACreationWhoseCardWasPulledUnseenByPcscdCleansUpOnTheTokenItBeganOn) {
    ExpectCreationsBegunBeforeAPullToCleanUp(Pull::kUnseen);
}

// Cut at each of its commands, a creation answers the removal and leaves either nothing or its
// whole object on the returned card (a cut after its last write).
TEST_F(CutCreationRig, ACreationPulledAtEachCommandLeavesNothingHalfOnTheReturnedCard) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rig->Control(0).ResetCounters();
            CK_OBJECT_HANDLE whole = 0;
            const CK_RV rv = CreateData(FreshSession(), "whole", "value", true, &whole);
            const uint64_t commands = TotalCommands();
            EXPECT_EQ(rv, CKR_OK);
            EXPECT_GT(commands, 0u);
            for (unsigned cut = 0; cut <= commands && !HasFailure(); ++cut) {
                if (!CreateCutAt(cut)) break;
            }
            ReportFailures();
            std::exit(HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- no object reaches a retired token ----

// A public key of the pulled card's token that a call of that token registered after the token
// was retired (its listing ran late): once the old token is gone, a search of a session on the
// new token must not hand it out, and reading its point must not reach the old token.
TEST_F(TokenLifetimeRig, AnObjectOfARetiredTokenIsNeverReachedThroughTheNewOne) {
    zrck::TokObjectPtr lateKey;
    ASSERT_NO_FATAL_FAILURE(GenerateAndHoldPublicKey("pair", lateKey));

    PullPutBackAndSetUpAnew();
    // The old token's late registration; it may be refused.
    CK_OBJECT_HANDLE late = 0;
    try {
        late = DriverSlot()->AddObject(lateKey);
    } catch (const zrck::Exception&) {
    }
    lateKey.reset();  // the last holder of the old token's objects

    const CK_SESSION_HANDLE fresh = FreshSession();
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(fresh, CKO_PUBLIC_KEY, "pair", found), CKR_OK);
    ASSERT_EQ(found.size(), 1u) << "the old token's key was found beside the new one's";
    EXPECT_NE(found[0], late);
    std::vector<CK_BYTE> point(512);
    CK_ATTRIBUTE read{CKA_EC_POINT, point.data(), point.size()};
    EXPECT_EQ(C_GetAttributeValue(fresh, found[0], &read, 1), CKR_OK);
    if (late != 0) {
        read.ulValueLen = point.size();
        EXPECT_EQ(C_GetAttributeValue(fresh, late, &read, 1), CKR_OBJECT_HANDLE_INVALID);
    }
}

// Threads read the public keys' points, each search and read in a session they open again
// whenever the pull ended theirs, while the card is pulled and put back quickly; every read
// answers the value or a removal (under ASan: never a read of a freed token).
TEST_F(TokenLifetimeRig, PublicKeysReadAcrossQuickPulls) {
    constexpr int kKeys = 2, kThreads = 4, kRounds = 12;
    for (int k = 0; k < kKeys; ++k) {
        CK_OBJECT_HANDLE privateKey = 0;
        ASSERT_EQ(GenerateSigningKey(session, "read" + std::to_string(k), &privateKey), CKR_OK);
    }
    std::atomic<bool> stop{false};
    std::atomic<unsigned> reads{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            CK_SESSION_HANDLE mine = 0;
            while (!stop) {
                if (mine == 0 && C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &mine) != CKR_OK) {
                    mine = 0;
                    continue;
                }
                CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
                CK_ATTRIBUTE search{CKA_CLASS, &publicClass, sizeof publicClass};
                CK_OBJECT_HANDLE keys[8];
                CK_ULONG count = 0;
                CK_RV rv = C_FindObjectsInit(mine, &search, 1);
                if (rv == CKR_OK) rv = C_FindObjects(mine, keys, 8, &count);
                C_FindObjectsFinal(mine);
                for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) {
                    std::vector<CK_BYTE> point(512);
                    CK_ATTRIBUTE read{CKA_EC_POINT, point.data(), point.size()};
                    const CK_RV answer = C_GetAttributeValue(mine, keys[i], &read, 1);
                    ++reads;
                    if (answer != CKR_OK && answer != CKR_OBJECT_HANDLE_INVALID && answer != CKR_DEVICE_REMOVED &&
                        answer != CKR_SESSION_HANDLE_INVALID && answer != CKR_SESSION_CLOSED &&
                        answer != CKR_TOKEN_NOT_PRESENT) {
                        ADD_FAILURE() << "reading a point answered 0x" << std::hex << answer;
                        ++wrong;
                    }
                }
                if (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED || rv == CKR_DEVICE_REMOVED) {
                    C_CloseSession(mine);
                    mine = 0;
                }
            }
            if (mine != 0) C_CloseSession(mine);
        });
    }
    for (int round = 0; round < kRounds && wrong == 0; ++round) {
        const unsigned before = reads.load();
        while (reads.load() < before + 4) std::this_thread::yield();
        rig->Control(0).PullAfter(static_cast<unsigned>(round % 4));
        while (rig->Control(0).Request("status").find("inserted=1") != std::string::npos) std::this_thread::yield();
        EXPECT_TRUE(rig->WaitCardPresent(0, false, std::chrono::seconds(15)));
        rig->InsertCard();
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- a retired token stays retired ----

// The card is out, and the slot shows the token of an empty reader. A C_OpenSession takes that
// token to test its presence and is held there while another call retires it (it found no card)
// and the card comes back and is set up as a new token. The held call goes on with the new token:
// the retired one neither connects to the returned card nor sends it a command, then or later.
TEST_F(TokenLifetimeRig, ARetiredTokenNeverConnectsToTheReturnedCard) {
    struct ClockStopped {
        ClockStopped() { qel::CacheClock::Freeze(); }
        ~ClockStopped() { qel::CacheClock::Thaw(); }
    } clockStopped;
    rig->RemoveCard();
    CK_SESSION_HANDLE none = 0;
    EXPECT_NE(C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &none), CKR_OK);

    Barrier go(2);
    CK_RV heldAnswer = CKR_OK;
    CK_SESSION_HANDLE heldSession = 0;
    std::thread held([&] {
        go.ArriveAndWait();
        heldAnswer = C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &heldSession);
    });
    Joined joined{held};
    ParkedPoint atTest("Slot::TokenToTest", ParkedPoint::Thread(held.get_id()));
    go.ArriveAndWait();
    ASSERT_TRUE(atTest.AwaitParked()) << "the call never tested the token's presence";
    const std::shared_ptr<qel::Token> taken = DriverSlot()->GetDriverToken();
    ASSERT_TRUE(taken && taken->GetStorage() != nullptr);

    EXPECT_NE(C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &none), CKR_OK);
    ASSERT_TRUE(taken->IsRetired()) << "the token of the empty reader was not retired";
    rig->InsertCard();
    CK_SESSION_HANDLE fresh = 0;
    ASSERT_EQ(C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &fresh), CKR_OK);
    ASSERT_NE(DriverSlot()->GetDriverToken(), taken);

    rig->Control(0).ResetCounters();
    atTest.Release();
    held.join();
    EXPECT_EQ(heldAnswer, static_cast<CK_RV>(CKR_OK)) << "the held call did not go on with the new token";
    EXPECT_FALSE(taken->IsTokenPresent());
    EXPECT_FALSE(taken->GetStorage()->IsTokenPresentM()) << "the retired token's storage connected";
    EXPECT_FALSE(taken->GetStorage()->IsPresent()) << "the retired token connected to the returned card";
    EXPECT_EQ(TotalCommands(), 0u) << "the retired token sent the returned card commands";
}

// The slot shows the token of an empty reader; the card comes back and a presence test of that
// token connects its storage to it. Another thread retires the token while the connection is held
// at one of its steps (the retire takes no storage lock): the connection stops there, sending the
// card no further command, and the retired token's storage is not present.
class RetiredWhileConnecting : public TokenLifetimeRig, public ::testing::WithParamInterface<const char*> {};

TEST_P(RetiredWhileConnecting, TheConnectionStopsAndSendsNothing) {
    struct ClockStopped {
        ClockStopped() { qel::CacheClock::Freeze(); }
        ~ClockStopped() { qel::CacheClock::Thaw(); }
    } clockStopped;
    rig->RemoveCard();
    CK_SESSION_HANDLE none = 0;
    EXPECT_NE(C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &none), CKR_OK);
    const std::shared_ptr<qel::Token> taken = DriverSlot()->GetDriverToken();
    ASSERT_TRUE(taken && taken->GetStorage() != nullptr) << "the slot shows no token of the empty reader";
    ASSERT_FALSE(taken->GetStorage()->IsPresent());
    rig->InsertCard();

    bool present = true;
    std::thread connecting;
    {
        Joined joined{connecting};
        ParkedPoint parked(GetParam());
        connecting = std::thread([&] { present = taken->IsTokenPresent(); });
        ASSERT_TRUE(parked.AwaitParked()) << "the token's storage never connected to the returned card";
        ASSERT_TRUE(DriverSlot()->RetireToken(taken));
        rig->Control(0).ResetCounters();
    }
    EXPECT_FALSE(present);
    EXPECT_FALSE(taken->GetStorage()->IsPresent()) << "the retired token's storage connected";
    EXPECT_EQ(TotalCommands(), 0u) << "the retired token sent the card commands";
}

INSTANTIATE_TEST_SUITE_P(Steps, RetiredWhileConnecting,
                         ::testing::Values("TokenStorage::ConnectRecognized", "TokenStorage::ConnectInfoRead",
                                           "TokenStorage::ConnectDone"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(name.find("::Connect") + 9);
                         });

// ---- a retired token's login ----

// A close of a session's last call (C_CloseSession, C_CloseAllSessions) ends the login of the token
// it began on. Here that token was retired meanwhile (its card pulled and put back, or a call found
// it lost while the card stayed) and another thread's calls set the card's new token up; a session
// on the new token is logged in and signing. The retired token counts none of the new token's
// sessions, and ending its login sends the card nothing and leaves the new session's login and
// operation alone.
TEST_F(TokenLifetimeRig, ARetiredTokensLogoutLeavesTheNewTokensSessionsAlone) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<qel::Token>&)> retire;
    };
    const Case cases[] = {
        {"pulled and put back", [this](const std::shared_ptr<qel::Token>&) { PullPutBackAndSetUpAnew(); }},
        {"retired with its card in the reader",
         [this](const std::shared_ptr<qel::Token>& began) {
             std::thread([&] { DriverSlot()->RetireToken(began); }).join();
             PollTokenInfoFromAnotherThread(true);
         }},
    };
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(GenerateSigningKey(session, "signer", &key), CKR_OK);
    for (const Case& left : cases) {
        SCOPED_TRACE(left.name);
        const CK_SESSION_HANDLE closing = FreshSession();
        std::shared_ptr<qel::Token> began = DriverSlot()->GetDriverToken();
        ASSERT_TRUE(began);
        left.retire(began);
        ASSERT_TRUE(began->IsRetired());
        ASSERT_NE(DriverSlot()->GetDriverToken(), nullptr) << "the card's new token was not set up";
        const CK_SESSION_HANDLE signing = FreshSession();
        std::vector<CK_OBJECT_HANDLE> found;
        ASSERT_EQ(Find(signing, CKO_PRIVATE_KEY, "signer", found), CKR_OK);
        ASSERT_EQ(found.size(), 1u);
        CK_MECHANISM hashed{CKM_GOST34311_DSTU4145, nullptr, 0};
        ASSERT_EQ(C_SignInit(signing, &hashed, found[0]), CKR_OK);

        EXPECT_EQ(began->GetSessionCount(), 0u) << "the retired token counts the new token's sessions";
        rig->Control(0).ResetCounters();
        try {
            if (began->IsLogged()) began->Logout();
        } catch (const zrck::Exception&) {
        }
        EXPECT_EQ(TotalCommands(), 0u) << "the retired token's logout reached the card";
        CK_SESSION_INFO info{};
        ASSERT_EQ(C_GetSessionInfo(signing, &info), CKR_OK);
        EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
        CK_BYTE document[] = "a document";
        CK_BYTE signature[128];
        CK_ULONG length = sizeof signature;
        const CK_RV answer = C_Sign(signing, document, sizeof document - 1, signature, &length);
        EXPECT_EQ(answer, static_cast<CK_RV>(CKR_OK)) << "the new session's signature answered 0x" << std::hex << answer;
        EXPECT_EQ(C_CloseSession(closing), CKR_SESSION_HANDLE_INVALID) << "a session of the retired token stayed";
        session = signing;
    }
}

// A call that sets or checks a PIN on a session whose token another thread retires after the
// session's presence test (as a second card handle attached in its place, or a call that found the
// card pulled and put back unseen, does): held in its token's storage guard before its commands,
// the retire marks the token (it takes no storage lock for that). The call answers the removal
// and sends the card nothing through the retired token's connection; the retirement itself closes
// that token's device session.
struct LoginStateCall {
    const char* name;
    CK_USER_TYPE before;  // the session's login before the call
    std::function<CK_RV(CK_SESSION_HANDLE)> call;
};

CK_UTF8CHAR_PTR PinBytes(const char* pin) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)); }

TEST_F(TokenLifetimeRig, ALoginStateCallOfARetiredTokenSendsNothing) {
    const LoginStateCall kLoginStateCalls[] = {
        {"C_InitPIN", CKU_SO, [](CK_SESSION_HANDLE s) { return C_InitPIN(s, PinBytes(kUserPin), 8); }},
        {"C_SetPIN", CKU_USER,
         [](CK_SESSION_HANDLE s) { return C_SetPIN(s, PinBytes(kUserPin), 8, PinBytes(kUserPin), 8); }},
        {"C_Login", CKU_USER, [](CK_SESSION_HANDLE s) { return C_Login(s, CKU_USER, PinBytes(kUserPin), 8); }},
        // The operation's key asks for the PIN again (CKA_ALWAYS_AUTHENTICATE), as C_SignInit leaves it.
        {"C_Login context specific", CKU_USER,
         [](CK_SESSION_HANDLE s) {
             OwnSession(s)->SetContextLoginState(zrck::SessionFrame::CONTEXT_LOGIN_WAITING);
             return C_Login(s, CKU_CONTEXT_SPECIFIC, PinBytes(kUserPin), 8);
         }},
    };
    struct ClockStopped {
        ClockStopped() { qel::CacheClock::Freeze(); }
        ~ClockStopped() { qel::CacheClock::Thaw(); }
    } clockStopped;
    for (const LoginStateCall& each : kLoginStateCalls) {
        SCOPED_TRACE(each.name);
        ASSERT_EQ(C_CloseAllSessions(slotId), CKR_OK);
        const CK_SESSION_HANDLE own = OpenSession();
        ASSERT_EQ(each.before == CKU_SO ? C_Login(own, CKU_SO, PinBytes("87654321"), 8) : Login(own), CKR_OK);
        const std::shared_ptr<qel::Token> began = DriverSlot()->GetDriverToken();
        ASSERT_TRUE(began);

        CK_RV rv = CKR_OK;
        std::thread calling, retiring;
        {
            Joined joinedRetiring{retiring};
            Joined joinedCalling{calling};
            ParkedPoint parked("Token::LoginStateGuarded");
            calling = std::thread([&] { rv = each.call(own); });
            ASSERT_TRUE(parked.AwaitParked()) << "the call never came to its commands";
            rig->Control(0).ResetCounters();
            retiring = std::thread([&] { DriverSlot()->RetireToken(began); });
            while (!began->IsRetired()) std::this_thread::yield();
        }
        EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_CLOSED || rv == CKR_SESSION_HANDLE_INVALID)
            << "answered 0x" << std::hex << rv;
        std::map<std::string, uint64_t> sent = rig->Control(0).Counters();
        sent.erase("total");
        sent.erase("CloseSession");
        for (const auto& command : sent) {
            EXPECT_EQ(command.second, 0u) << "the retired token sent " << command.first;
        }
    }
}

// ---- a session opened beside a close ----

// A close that ends the token's login (C_CloseAllSessions, or C_CloseSession of the last session)
// is held once it has closed the sessions and before it logs out; another thread opens a session on
// the slot then, and finds the signing key and begins a signature if the session shows the login.
// The session opens either before the close, and is closed, or after it, and is not logged in: a
// session that showed the login keeps it, and its signature is made.
TEST_F(TokenLifetimeRig, ASessionOpenedBesideACloseIsClosedOrNotLoggedIn) {
    struct Case {
        const char* name;
        std::function<CK_RV()> close;
    };
    const Case cases[] = {
        {"C_CloseAllSessions", [this] { return C_CloseAllSessions(slotId); }},
        {"C_CloseSession of the last session", [this] { return C_CloseSession(session); }},
    };
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(GenerateSigningKey(session, "signer", &key), CKR_OK);
    for (const Case& closing : cases) {
        SCOPED_TRACE(closing.name);
        if (session == 0) session = FreshSession();
        CK_RV closed = CKR_OK;
        CK_RV opened = CKR_OK;
        CK_SESSION_HANDLE other = 0;
        CK_STATE shown = 0;
        CK_RV begun = CKR_OK;
        Barrier go(2);
        std::thread closer([&] {
            go.ArriveAndWait();
            closed = closing.close();
        });
        Joined closerJoined{closer};
        std::thread opener;
        Joined openerJoined{opener};
        WatchedThread watched;
        ParkedPoint window("Library::LogoutAfterClose", ParkedPoint::Thread(closer.get_id()));
        go.ArriveAndWait();
        ASSERT_TRUE(window.AwaitParked()) << "the close never came to end the login";
        opener = std::thread([&] {
            watched.Run([&] {
                opened = C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other);
                CK_SESSION_INFO info{};
                if (opened != CKR_OK || C_GetSessionInfo(other, &info) != CKR_OK) return;
                shown = info.state;
                std::vector<CK_OBJECT_HANDLE> found;
                if (shown != CKS_RW_USER_FUNCTIONS || Find(other, CKO_PRIVATE_KEY, "signer", found) != CKR_OK ||
                    found.size() != 1) {
                    return;
                }
                CK_MECHANISM hashed{CKM_GOST34311_DSTU4145, nullptr, 0};
                begun = C_SignInit(other, &hashed, found[0]);
            });
        });
        ASSERT_TRUE(watched.AwaitDoneOrWaiting()) << "the opening thread neither opened nor waited";
        window.Release();
        closer.join();
        opener.join();
        EXPECT_EQ(closed, CKR_OK);
        ASSERT_EQ(opened, CKR_OK);
        CK_SESSION_INFO info{};
        const CK_RV now = C_GetSessionInfo(other, &info);
        if (shown == CKS_RW_USER_FUNCTIONS) {
            ASSERT_EQ(now, CKR_OK) << "the session that showed the login was closed";
            EXPECT_EQ(info.state, shown) << "the session showed a login that the close then ended";
            EXPECT_EQ(begun, CKR_OK);
            CK_BYTE document[] = "a document";
            CK_BYTE signature[128];
            CK_ULONG length = sizeof signature;
            const CK_RV answer = C_Sign(other, document, sizeof document - 1, signature, &length);
            EXPECT_EQ(answer, static_cast<CK_RV>(CKR_OK)) << "the signature answered 0x" << std::hex << answer;
        } else if (now == CKR_OK) {
            EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
        }
        C_CloseSession(other);
        session = 0;
    }
}

// C_CloseSession of the last session ends the card's login twice over: the token's close of its
// last session closes the device session that carries the login (CloseSessionNotify), and the
// logout follows. The close is held between the two, where it asks whether the card is present;
// a session opened then either shows no login or shows one its signature can use.
TEST_F(TokenLifetimeRig, ASessionOpenedWhileTheLastCloseEndsTheDeviceSessionKeepsTheLoginItShows) {
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(GenerateSigningKey(session, "signer", &key), CKR_OK);
    CK_RV closed = CKR_GENERAL_ERROR;
    Barrier go(2);
    std::thread closer([&] {
        go.ArriveAndWait();
        closed = C_CloseSession(session);
    });
    Joined closerJoined{closer};
    ParkedPoint between("Slot::TestTokenPresence", ParkedPoint::Thread(closer.get_id()));
    go.ArriveAndWait();
    ASSERT_TRUE(between.AwaitParked()) << "the close never came to its presence test";
    // The close holds no lock here: the session opens at once.
    const CK_SESSION_HANDLE other = OpenSession();
    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(other, &info), CKR_OK);
    const CK_STATE shown = info.state;
    between.Release();
    closer.join();
    EXPECT_EQ(closed, CKR_OK);
    session = other;
    if (shown != CKS_RW_USER_FUNCTIONS) {
        EXPECT_EQ(shown, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
        return;
    }
    ASSERT_EQ(C_GetSessionInfo(other, &info), CKR_OK);
    EXPECT_EQ(info.state, shown) << "the session lost the login it showed";
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(other, CKO_PRIVATE_KEY, "signer", found), CKR_OK);
    ASSERT_EQ(found.size(), 1u);
    const CK_RV signed_ = Sign(other, found[0]);
    EXPECT_EQ(signed_, static_cast<CK_RV>(CKR_OK))
        << "the session shows the user logged in, and its signature answered 0x" << std::hex << signed_;
}

// ---- a storage notification under a later lock ----

// A token's storage tells the token it connected to a card (another, or the same one again) when
// its outermost guard ends; for a connection after the one the token was set up on, the token
// then leaves with what it knew of the card, under the slot lock. Here the notice comes while its
// thread holds the token's operation lock, which the order puts after the slot lock, with the slot
// lock free or held by another thread. The notice takes no lock against the order (the lock-order
// check would end the process: the cases run in a child process), and the next call finds the
// token retired and goes on with the card's new token.
TEST_F(TokenLifetimeRig, AConnectionNoticeUnderTheOperationLockRetiresTheTokenAtTheNextCall) {
    auto noticeAndCall = [this](bool slotHeld) {
        SCOPED_TRACE(slotHeld ? "the slot lock held by another thread" : "the slot lock free");
        const std::shared_ptr<qel::Slot> slot = DriverSlot();
        const std::shared_ptr<qel::Token> noticed = slot->GetDriverToken();
        ASSERT_TRUE(noticed);
        Barrier held(2), noticeDone(2);
        std::thread holder;
        {
            Joined joined{holder};
            if (slotHeld) {
                holder = std::thread([&] {
                    qel::Slot::SlotMutexGuard guard(*slot, "Test");
                    held.ArriveAndWait();
                    noticeDone.ArriveAndWait();
                });
                held.ArriveAndWait();
            }
            {
                vdk::MutexIntf::Guard operation(noticed->GetOperationMutex(), "Test");
                noticed->OnTokenConnected(noticed->GetStorage()->GetConnectionCount() + 1);
            }
            if (slotHeld) noticeDone.ArriveAndWait();
        }
        CK_SESSION_HANDLE next = 0;
        EXPECT_EQ(C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &next), CKR_OK);
        EXPECT_TRUE(noticed->IsRetired()) << "the next call found the token that connected again in place";
        EXPECT_NE(slot->GetDriverToken(), noticed);
        CK_SESSION_INFO info{};
        EXPECT_NE(C_GetSessionInfo(session, &info), CKR_OK) << "a session of the token that left stays open";
        session = next;
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            noticeAndCall(false);
            if (!HasFailure()) noticeAndCall(true);
            ReportFailures();
            std::exit(HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- a destroy answered OK is done ----

// C_DestroyObject while another thread holds the object (it took it once the destruction had
// waited for its users, as a search or an attribute read may); the card is pulled before that
// thread lets go. The destroy answered OK, so the object is gone from the token for this
// process and for a fresh one, and the holder's object stays usable memory that answers "gone".
TEST_F(TokenLifetimeRig, ADestroyAnsweredOkIsDoneBeforeAPull) {
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(CreateData(session, "held", "value", true, &data), CKR_OK);
    std::shared_ptr<qel::Slot> slot = DriverSlot();
    qel::TokenStorage& storage = *slot->GetDriverToken()->GetStorage();
    zrck::TokObjectPtr holder = slot->GetBlockObjectIfExists(data);
    ASSERT_TRUE(holder);
    holder->Unlock();
    const CK_RV rv = DestroyAfter(data, [&] { holder->Lock(); });  // the other thread takes it now
    if (rv != CKR_OK) {
        // Answering what happened is sound too, as long as the object is then still there.
        slot->ReleaseObject(holder);
        EXPECT_TRUE(FreshProcessFinds("held", 1));
        return;
    }
    rig->RemoveCard();
    storage.ResetDeviceCache();
    rig->InsertCard();
    slot->ReleaseObject(holder);  // the holder lets go after the pull
    holder.reset();
    EXPECT_TRUE(FreshProcessFinds("held", 0)) << "the destroyed object came back";
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(FreshSession(), CKO_DATA, "held", found), CKR_OK);
    EXPECT_TRUE(found.empty()) << "the destroyed object came back";
}


// The card loses its power unseen by pcscd after C_DestroyObject marked the object and waited for
// its users, but before it takes its token's storage guard; another thread's call meets the lost
// login and retires the token, which drops the object from the registry. The deletion runs no
// card command then, so the call must not answer CKR_OK; if it does, the object must be gone.
TEST_F(TokenLifetimeRig, ADestroyWhoseTokenIsRetiredMidCallIsNotAnsweredOk) {
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(CreateData(session, "doomed", "value", true, &data), CKR_OK);
    const CK_SESSION_HANDLE other = FreshSession();
    std::shared_ptr<qel::Slot> slot = DriverSlot();
    std::shared_ptr<qel::Token> began = slot->GetDriverToken();
    const CK_RV rv = DestroyAfter(data, [&] {
        rig->Control().PowerCut();
        std::thread another([this, other] {
            CK_OBJECT_CLASS dataClass = CKO_DATA;
            CK_ATTRIBUTE search{CKA_CLASS, &dataClass, sizeof dataClass};
            if (C_FindObjectsInit(other, &search, 1) == CKR_OK) {
                CK_OBJECT_HANDLE found[8];
                CK_ULONG count = 0;
                C_FindObjects(other, found, 8, &count);
                C_FindObjectsFinal(other);
            }
            CK_TOKEN_INFO info{};
            for (int poll = 0; poll < 5; ++poll) C_GetTokenInfo(slotId, &info);
        });
        another.join();
        EXPECT_NE(slot->GetDriverToken(), began) << "the token was not retired";
    });
    if (rv == CKR_OK) {
        std::vector<CK_OBJECT_HANDLE> found;
        ASSERT_EQ(Find(FreshSession(), CKO_DATA, "doomed", found), CKR_OK);
        EXPECT_TRUE(found.empty()) << "C_DestroyObject answered CKR_OK but the object is on the token";
        EXPECT_TRUE(FreshProcessFinds("doomed", 0)) << "C_DestroyObject answered CKR_OK but the object is on the token";
    } else {
        EXPECT_TRUE(FreshProcessFinds("doomed", 1)) << "answered 0x" << std::hex << rv;
    }
}

// The old token's late registration wins the race with its retirement: it passed the check
// that its token is gone just before the token was retired, and lands in the registry after
// the retirement dropped every object. The new token's listing then meets it under the storage
// ID of the card's key, and a search of a session on the new token must still find that key.
TEST_F(TokenLifetimeRig, ALateRegistrationRacingTheRetirementNeverHidesTheNewTokensObject) {
    zrck::TokObjectPtr lateKey;
    ASSERT_NO_FATAL_FAILURE(GenerateAndHoldPublicKey("raced", lateKey));
    std::shared_ptr<qel::Token> old = DriverSlot()->GetDriverToken();

    const std::thread::id registering = std::this_thread::get_id();
    std::atomic<bool> once{false};
    vdk::TestPoints::Set("Slot::AddObject", [&] {
        if (std::this_thread::get_id() != registering || once.exchange(true)) return;
        // Between the check and the registration: the card leaves, another thread retires the
        // token (dropping its objects), and the card comes back.
        rig->RemoveCard();
        EXPECT_TRUE(rig->WaitCardPresent(0, false, std::chrono::seconds(15)));
        std::thread another([this] {
            CK_TOKEN_INFO info{};
            for (int poll = 0; poll < 50 && C_GetTokenInfo(slotId, &info) == CKR_OK; ++poll) {
            }
        });
        another.join();
        EXPECT_NE(DriverSlot()->GetDriverToken(), old) << "the token was not retired";
        rig->InsertCard();
    });
    CK_OBJECT_HANDLE late = 0;
    try {
        late = DriverSlot()->AddObject(lateKey);
    } catch (const zrck::Exception&) {
    }
    vdk::TestPoints::ClearAll();
    ASSERT_TRUE(once.load());
    old.reset();
    lateKey.reset();
    PollTokenInfoFromAnotherThread(true);

    const CK_SESSION_HANDLE fresh = FreshSession();
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(fresh, CKO_PUBLIC_KEY, "raced", found), CKR_OK);
    EXPECT_EQ(found.size(), 1u) << "the card's key is hidden behind the old token's late registration " << late;
}

// While C_DestroyObject waits for another user of the object, another thread retires the call's
// token (as one that found the card lost does), dropping its objects; the card itself stays.
// Nothing was deleted, so the call answers the removal and the object is still on the card.
TEST_F(TokenLifetimeRig, ADestroyWhoseTokenIsRetiredUnderItAnswersTheRemoval) {
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(CreateData(session, "retired", "value", true, &data), CKR_OK);
    std::shared_ptr<qel::Slot> slot = DriverSlot();
    std::shared_ptr<qel::Token> began = slot->GetDriverToken();
    const CK_RV rv = DestroyAfter(data, [&] { std::thread([&] { slot->RetireToken(began); }).join(); });
    EXPECT_EQ(rv, static_cast<CK_RV>(CKR_DEVICE_REMOVED));
    EXPECT_TRUE(FreshProcessFinds("retired", rv == CKR_OK ? 0 : 1)) << "answered " << rv;
}

// A call that waits for its session while another thread retires the token (closing the
// session) answers that the session is closed, never that its search or operation was not begun.
TEST_F(TokenLifetimeRig, ACallWaitingForItsSessionWhileTheTokenIsRetiredAnswersClosed) {
    struct Case {
        const char* name;
        std::function<CK_RV(CK_SESSION_HANDLE)> begin, call;
    };
    const Case cases[] = {
        {"C_FindObjects", [](CK_SESSION_HANDLE s) { return C_FindObjectsInit(s, nullptr, 0); },
         [](CK_SESSION_HANDLE s) {
             CK_OBJECT_HANDLE found[4];
             CK_ULONG count = 0;
             return C_FindObjects(s, found, 4, &count);
         }},
        {"C_FindObjectsFinal", [](CK_SESSION_HANDLE s) { return C_FindObjectsInit(s, nullptr, 0); },
         [](CK_SESSION_HANDLE s) { return C_FindObjectsFinal(s); }},
        {"C_DigestUpdate",
         [](CK_SESSION_HANDLE s) {
             CK_MECHANISM hash{CKM_GOST34311, nullptr, 0};
             return C_DigestInit(s, &hash);
         },
         [](CK_SESSION_HANDLE s) {
             CK_BYTE part[] = {1, 2, 3};
             return C_DigestUpdate(s, part, sizeof part);
         }},
    };
    ASSERT_TRUE(qel::UAGostTokenTablesRegistered());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PollTokenInfoFromAnotherThread(true);
        std::shared_ptr<qel::Slot> slot = DriverSlot();
        std::shared_ptr<qel::Token> began = slot->GetDriverToken();
        ASSERT_TRUE(began);
        CK_SESSION_HANDLE own = 0;
        ASSERT_EQ(C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &own), CKR_OK);
        ASSERT_EQ(c.begin(own), CKR_OK);
        const std::thread::id calling = std::this_thread::get_id();
        std::atomic<bool> once{false};
        vdk::TestPoints::Set("SessionFrame::CallGuard", [&] {
            if (std::this_thread::get_id() != calling || once.exchange(true)) return;
            std::thread([&] { slot->RetireToken(began); }).join();
        });
        const CK_RV rv = c.call(own);
        vdk::TestPoints::ClearAll();
        EXPECT_TRUE(once.load()) << "the call never waited for its session";
        EXPECT_EQ(rv, static_cast<CK_RV>(CKR_SESSION_CLOSED)) << "answered 0x" << std::hex << rv;
    }
}

// A logout signalled while another thread ran a call of the session ends the session's search
// before its next call: C_FindObjectsInit then starts a new one.
TEST_F(TokenLifetimeRig, ASearchALogoutEndedDuringAnotherCallCanBeBegunAgain) {
    ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    const zrck::SessionPtr own = OwnSession(session);
    std::mutex step;
    std::unique_lock<std::mutex> hold(step);
    std::thread running([&] {
        std::lock_guard<zrck::SessionFrame::CallMutex> call(own->GetCallMutex());
        std::lock_guard<std::mutex> wait(step);
    });
    while (own->GetCallMutex().try_lock()) {
        own->GetCallMutex().unlock();
        std::this_thread::yield();
    }
    own->LogoutSignaled();
    hold.unlock();
    running.join();
    EXPECT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
}

// ---- a deletion the token refuses keeps the object it did not remove ----

enum class Fault {
    Refused,  // answered "card full" without being run
    Damaged,  // run, its answer damaged (the call answers the removal; the card stays)
};

// One command of a deletion that fails, and what the failure leaves.
struct FailedStep {
    const char* name;
    const char* command;
    unsigned skip;  // answers of that command let through first (a damaged answer: 0 only)
    Fault fault;
    bool kept;           // the object is still whole on the card afterwards
    unsigned revisions;  // the call's steps of the token data revision, by which other processes list again
    CK_RV answer;        // the call's answer
};

std::string NameOf(const ::testing::TestParamInfo<FailedStep>& info) { return info.param.name; }
void PrintTo(const FailedStep& step, std::ostream* out) { *out << step.command << " " << step.skip; }

// C_DestroyObject of a public data object, the last record of its index, command by command.
// Once the record is free the object has left the index: what fails after that leaves files no
// record names, and the deletion goes on to move the revision. A damaged answer to the record's
// write leaves the record in doubt: the revision moves, and the index is read again.
const FailedStep kFailedDestroySteps[] = {
    {"RevisionCheck", "ReadFile", 0, Fault::Refused, true, 0, CKR_DEVICE_MEMORY},
    {"IndexSize", "GetFileSize", 0, Fault::Refused, true, 0, CKR_DEVICE_MEMORY},
    {"IndexRead", "ReadFile", 1, Fault::Refused, true, 0, CKR_DEVICE_MEMORY},
    {"RecordFreed", "WriteFile", 0, Fault::Refused, true, 0, CKR_DEVICE_MEMORY},
    {"IndexHeader", "WriteFile", 1, Fault::Refused, false, 1, CKR_OK},
    {"DataFile", "DeleteFile", 0, Fault::Refused, false, 1, CKR_OK},
    {"AttributeFile", "DeleteFile", 1, Fault::Refused, false, 1, CKR_OK},
    {"RevisionRead", "ReadFile", 2, Fault::Refused, false, 1, CKR_OK},
    {"RevisionWrite", "WriteFile", 2, Fault::Refused, false, 1, CKR_OK},
    {"RevisionCheckDamaged", "ReadFile", 0, Fault::Damaged, true, 0, CKR_DEVICE_REMOVED},
    {"IndexSizeDamaged", "GetFileSize", 0, Fault::Damaged, true, 1, CKR_DEVICE_REMOVED},
    {"RecordFreedDamaged", "WriteFile", 0, Fault::Damaged, false, 1, CKR_DEVICE_REMOVED},
};

// The undo of a private data object's creation (the creation's own failure is the answer), the
// object last in its index. One filed already is deleted as C_DestroyObject does, with the index
// at hand in the call's storage guard; one only placed has no record, and nothing to find (its
// written files move the revision all the same).
struct FailedUndo {
    Stage stage;  // where the creation failed
    FailedStep step;
};

std::string UndoNameOf(const ::testing::TestParamInfo<FailedUndo>& info) {
    return std::string(info.param.stage == Stage::Filed ? "Filed" : "Placed") + info.param.step.name;
}
void PrintTo(const FailedUndo& undo, std::ostream* out) { PrintTo(undo.step, out); }

const FailedUndo kFailedUndos[] = {
    {Stage::Filed, {"RevisionCheck", "ReadFile", 0, Fault::Refused, true, 1, CKR_FUNCTION_FAILED}},
    {Stage::Filed, {"RecordFreed", "WriteFile", 0, Fault::Refused, true, 1, CKR_FUNCTION_FAILED}},
    {Stage::Filed, {"IndexHeader", "WriteFile", 1, Fault::Refused, false, 2, CKR_FUNCTION_FAILED}},
    {Stage::Filed, {"DataFile", "DeleteFile", 0, Fault::Refused, false, 2, CKR_FUNCTION_FAILED}},
    {Stage::Filed, {"AttributeFile", "DeleteFile", 1, Fault::Refused, false, 2, CKR_FUNCTION_FAILED}},
    {Stage::Filed, {"RevisionRead", "ReadFile", 1, Fault::Refused, false, 2, CKR_FUNCTION_FAILED}},
    {Stage::Filed, {"RevisionWrite", "WriteFile", 2, Fault::Refused, false, 2, CKR_FUNCTION_FAILED}},
    {Stage::Filed, {"RecordFreedDamaged", "WriteFile", 0, Fault::Damaged, false, 2, CKR_FUNCTION_FAILED}},
    {Stage::Placed, {"DataFile", "DeleteFile", 0, Fault::Refused, false, 1, CKR_FUNCTION_FAILED}},
    {Stage::Placed, {"AttributeFile", "DeleteFile", 1, Fault::Refused, false, 1, CKR_FUNCTION_FAILED}},
    {Stage::Placed, {"RevisionRead", "ReadFile", 0, Fault::Refused, false, 1, CKR_FUNCTION_FAILED}},
    {Stage::Placed, {"RevisionWrite", "WriteFile", 0, Fault::Refused, false, 1, CKR_FUNCTION_FAILED}},
};

class FailedDeletionRig : public TokenLifetimeRig {
protected:
    static constexpr uint8_t kCardFull = 103;

    // The commands the refusal rows name, counted as the simulator counts a deletion's commands.
    static std::map<std::string, uint64_t> RefusedCommandsOf(const std::vector<FailedStep>& steps) {
        std::map<std::string, uint64_t> commands;
        for (const FailedStep& step : steps) {
            if (step.fault == Fault::Refused) ++commands[step.command];
        }
        return commands;
    }
    static std::vector<FailedStep> UndoStepsAt(Stage stage) {
        std::vector<FailedStep> steps;
        for (const FailedUndo& undo : kFailedUndos) {
            if (undo.stage == stage) steps.push_back(undo.step);
        }
        return steps;
    }

    std::map<std::string, uint64_t> CountedCommands() const {
        std::map<std::string, uint64_t> counted = rig->Control(0).Counters();
        counted.erase("total");
        return counted;
    }

    // Counters from here on, and the step's fault, if one is given.
    void FailAt(const FailedStep* step) {
        rig->Control(0).ResetCounters();
        if (step == nullptr) return;
        if (step->fault == Fault::Refused) {
            rig->Control(0).ForceStatus(kCardFull, 1, step->command, step->skip);
        } else {
            rig->Control(0).Malformed("sw-only", 1, step->command);
        }
    }

    // The refusals since FailAt, faults cleared.
    uint64_t Refusals() {
        const uint64_t refused = rig->Control(0).Refusals()["total"];
        rig->Control(0).ClearFaults();
        return refused;
    }

    static uint64_t RefusalsOf(const FailedStep& step) { return step.fault == Fault::Refused ? 1 : 0; }

    // The token data revision on the card, by which other processes learn of a change.
    uint32_t CardRevision() {
        qel::TokenStorage& storage = *DriverSlot()->GetDriverToken()->GetStorage();
        qel::TokenStorage::BusyGuard busy(storage, "CardRevision");
        storage.ReadTokenDataRevision();
        return storage.GetTokenDataRevision();
    }

    // C_DestroyObject failing at the step.
    CK_RV Destroy(CK_OBJECT_HANDLE object, const FailedStep* step) {
        FailAt(step);
        return C_DestroyObject(session, object);
    }

    // A private data object's creation that fails at the stage, its undo failing at the step.
    CK_RV CreateAndUndo(const std::string& label, Stage stage, const FailedStep* step) {
        return CreateDataOn(*OwnSession(session), *DriverSlot()->GetDriverToken(), label, stage, [&](CK_OBJECT_HANDLE) {
            FailAt(step);
            throw zrck::Exception(CKR_FUNCTION_FAILED);
        });
    }

    FrozenCacheClock clock_;  // no cached answer runs out between the counted commands
};

// A clean deletion sends exactly the commands the tables refuse, one row each.
TEST_F(FailedDeletionRig, TheTablesRefuseEachCommandOfTheDeletion) {
    CK_OBJECT_HANDLE sibling = 0;
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(CreateData(session, "sibling", "value", false, &sibling), CKR_OK);
    ASSERT_EQ(CreateData(session, "destroyed", "value", false, &data), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(session, CKO_DATA, "", found), CKR_OK);
    ASSERT_EQ(Destroy(data, nullptr), CKR_OK);
    EXPECT_EQ(CountedCommands(), RefusedCommandsOf({std::begin(kFailedDestroySteps), std::end(kFailedDestroySteps)}));
    for (const Stage stage : {Stage::Filed, Stage::Placed}) {
        EXPECT_EQ(CreateAndUndo("undone", stage, nullptr), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
        EXPECT_EQ(CountedCommands(), RefusedCommandsOf(UndoStepsAt(stage)));
    }
    EXPECT_EQ(Refusals(), 0u);
}

// C_DestroyObject failing at one of its commands: an object still whole on the card stays this
// process's under the application's handle, found by its searches and by other processes, and a
// retry with that handle removes it; one whose record left the index is gone for everyone.
class FailedDestroyRig : public FailedDeletionRig, public ::testing::WithParamInterface<FailedStep> {};

TEST_P(FailedDestroyRig, KeepsTheObjectUnderItsHandleUntilItsRecordLeavesTheIndex) {
    const FailedStep& step = GetParam();
    CK_OBJECT_HANDLE sibling = 0;
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(CreateData(session, "sibling", "value", false, &sibling), CKR_OK);
    ASSERT_EQ(CreateData(session, "failed", "value", false, &data), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(session, CKO_DATA, "", found), CKR_OK);  // the listing the destroy starts from
    const uint32_t revision = CardRevision();
    const CK_RV rv = Destroy(data, &step);
    ASSERT_EQ(Refusals(), RefusalsOf(step)) << "the refusal did not reach the destroy";
    EXPECT_EQ(rv, step.answer) << std::hex << rv;
    EXPECT_EQ(CardRevision() - revision, step.revisions) << "the revision tells other processes otherwise";
    EXPECT_TRUE(FreshProcessFinds("failed", step.kept ? 1 : 0));
    const std::vector<CK_OBJECT_HANDLE> kept = step.kept ? std::vector<CK_OBJECT_HANDLE>{data} : std::vector<CK_OBJECT_HANDLE>{};
    ASSERT_EQ(Find(session, CKO_DATA, "failed", found), CKR_OK);
    EXPECT_EQ(found, kept) << "this process's search differs from the card";
    EXPECT_EQ(C_DestroyObject(session, data), step.kept ? CKR_OK : CKR_OBJECT_HANDLE_INVALID) << "the retry";
    ASSERT_EQ(Find(session, CKO_DATA, "failed", found), CKR_OK);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(FreshProcessFinds("failed", 0));
    ASSERT_EQ(Find(session, CKO_DATA, "sibling", found), CKR_OK);
    EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{sibling});
}

INSTANTIATE_TEST_SUITE_P(Step, FailedDestroyRig, ::testing::ValuesIn(kFailedDestroySteps), NameOf);

// The undo of a failed creation failing at one of its commands: an object still whole on the card
// is not lost to this process (its searches find it as other processes do, and it can be
// destroyed); one whose record left the index is gone for everyone.
class FailedUndoRig : public FailedDeletionRig, public ::testing::WithParamInterface<FailedUndo> {};

TEST_P(FailedUndoRig, KeepsTheObjectFindableUntilItsRecordLeavesTheIndex) {
    const FailedStep& step = GetParam().step;
    CK_OBJECT_HANDLE sibling = 0;  // its creation gives the revision its first value
    ASSERT_EQ(CreateData(session, "sibling", "value", true, &sibling), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(session, CKO_DATA, "", found), CKR_OK);  // the listing the undo starts from
    const uint32_t revision = CardRevision();
    const CK_RV rv = CreateAndUndo("undone", GetParam().stage, &step);
    ASSERT_EQ(Refusals(), RefusalsOf(step)) << "the refusal did not reach the undo";
    EXPECT_EQ(rv, step.answer) << std::hex << rv;
    EXPECT_EQ(CardRevision() - revision, step.revisions) << "the revision tells other processes otherwise";
    EXPECT_TRUE(FreshProcessFinds("undone", step.kept ? 1 : 0));
    ASSERT_EQ(Find(session, CKO_DATA, "undone", found), CKR_OK);
    ASSERT_EQ(found.size(), step.kept ? 1u : 0u) << "this process's search differs from the card";
    if (step.kept) {
        EXPECT_EQ(C_DestroyObject(session, found[0]), CKR_OK);
    }
    ASSERT_EQ(Find(session, CKO_DATA, "undone", found), CKR_OK);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(FreshProcessFinds("undone", 0));
    ASSERT_EQ(Find(session, CKO_DATA, "sibling", found), CKR_OK);
    EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{sibling});
}

INSTANTIATE_TEST_SUITE_P(Step, FailedUndoRig, ::testing::ValuesIn(kFailedUndos), UndoNameOf);

// Another thread's call that guessed the handle of an object still being created holds it while it
// waits for the creation's storage guard. The creation then fails: its undo deletes the object at
// once (waiting for that call would wait for itself), and the other call finds the object gone.
TEST_F(TokenLifetimeRig, AFailedCreationsUndoDoesNotWaitForACallHoldingItsObject) {
    const CK_SESSION_HANDLE other = FreshSession();
    CK_RV guessed = CKR_OK;
    std::thread guesser;
    Joined joined{guesser};
    const std::shared_ptr<qel::Slot> slot = DriverSlot();
    const CK_RV rv = CreateDataOn(*OwnSession(session), *slot->GetDriverToken(), "guessed", Stage::Filed,
                                  [&](CK_OBJECT_HANDLE created) {
                                      zrck::TokObjectPtr object = slot->GetBlockObjectIfExists(created);
                                      ASSERT_TRUE(object);
                                      object->Unlock();
                                      guesser = std::thread([&guessed, other, created] {
                                          char label[16];
                                          CK_ATTRIBUTE read{CKA_LABEL, label, sizeof label};
                                          guessed = C_GetAttributeValue(other, created, &read, 1);
                                      });
                                      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                                      while (!object->IsLocked(0) && std::chrono::steady_clock::now() < deadline) {
                                          std::this_thread::yield();
                                      }
                                      ASSERT_TRUE(object->IsLocked(0)) << "the other call never took the object";
                                      rig->Control(0).ResetCounters();
                                      throw zrck::Exception(CKR_FUNCTION_FAILED);
                                  });
    guesser.join();
    EXPECT_EQ(rv, static_cast<CK_RV>(CKR_FUNCTION_FAILED));
    EXPECT_EQ(guessed, static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    EXPECT_EQ(rig->Control(0).Count("DeleteFile"), 2u) << "the undo left the object's files";
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(session, CKO_DATA, "guessed", found), CKR_OK);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(FreshProcessFinds("guessed", 0));
}

}  // namespace

namespace {

// ---- a call whose token is retired under it answers the removal ----

// A signature or a verification with a token key of each kind, parked where the call has taken
// its key and waits for its token's storage, or where it holds the storage and goes on with its
// commands; another thread retires the token then (as one that found the card gone does; the
// retire marks the token first and takes no storage lock for it). The call answers the removal,
// never a plain failure; a verification the host computes from the key it holds may still
// answer its result, which must be the right one.
class RetiredUnderUse : public TokenLifetimeRig, public ::testing::WithParamInterface<KeyKind> {
protected:
    // The key pair's signature of the data, made before any retire.
    std::vector<CK_BYTE> SignatureOf(const std::vector<CK_BYTE>& data) {
        const CK_SESSION_HANDLE own = FreshSession();
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(Find(own, CKO_PRIVATE_KEY, "used", found), CKR_OK);
        EXPECT_EQ(found.size(), 1u);
        if (found.size() != 1) return {};
        CK_MECHANISM mechanism{GetParam().signature, nullptr, 0};
        std::vector<CK_BYTE> signature(512);
        CK_ULONG length = signature.size();
        EXPECT_EQ(C_SignInit(own, &mechanism, found[0]), CKR_OK);
        EXPECT_EQ(C_Sign(own, const_cast<CK_BYTE*>(data.data()), data.size(), signature.data(), &length), CKR_OK);
        signature.resize(length);
        return signature;
    }
};

TEST_P(RetiredUnderUse, ASignatureOrVerificationAnswersTheRemoval) {
    // Naming the tables links them in: the keys' classes are unknown without them.
    ASSERT_TRUE(qel::RsaTokenTablesRegistered() && qel::ECDsaTokenTablesRegistered());
    const KeyKind& kind = GetParam();
    std::vector<uint8_t> params = kind.params;
    if (kind.generation == CKM_DSTU4145_KEY_PAIR_GEN) {
        const tru::Buffer& oid = qel::UA_SGN_PARAMSET_6_OID_DKE1_VALUE;
        params.assign(oid.Data(), oid.Data() + oid.Size());
    }
    ASSERT_TRUE(GenerateInAnotherProcess(kind.generation, "used", params));
    const std::vector<CK_BYTE> data(32, 0x5A);
    const std::vector<CK_BYTE> made = SignatureOf(data);
    ASSERT_FALSE(made.empty());
    for (const char* point : {"Token::UseObjects", "Token::UseObjectsGuarded"}) {
        for (const bool verify : {false, true}) {
            SCOPED_TRACE(std::string(verify ? "C_Verify at " : "C_Sign at ") + point);
            const CK_SESSION_HANDLE own = FreshSession();
            std::vector<CK_OBJECT_HANDLE> found;
            ASSERT_EQ(Find(own, verify ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY, "used", found), CKR_OK);
            ASSERT_EQ(found.size(), 1u);
            CK_MECHANISM mechanism{kind.signature, nullptr, 0};
            ASSERT_EQ((verify ? C_VerifyInit : C_SignInit)(own, &mechanism, found[0]), CKR_OK);
            std::shared_ptr<qel::Token> began = DriverSlot()->GetDriverToken();
            ASSERT_TRUE(began);

            std::vector<CK_BYTE> input = data, signature = made;
            signature.resize(verify ? made.size() : 512);
            CK_ULONG length = signature.size();
            CK_RV rv = CKR_OK;
            std::thread calling, retiring;
            {
                Joined joinedRetiring{retiring};
                Joined joinedCalling{calling};
                ParkedPoint parked(point);
                calling = std::thread([&] {
                    rv = verify ? C_Verify(own, input.data(), input.size(), signature.data(), length)
                                : C_Sign(own, input.data(), input.size(), signature.data(), &length);
                });
                ASSERT_TRUE(parked.AwaitParked());
                retiring = std::thread([&] { DriverSlot()->RetireToken(began); });
                while (!began->IsRetired()) std::this_thread::yield();
            }
            const bool removal = rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
            EXPECT_TRUE(removal || (verify && rv == CKR_OK)) << "answered 0x" << std::hex << rv;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, RetiredUnderUse, ::testing::ValuesIn(kKeyKinds),
                         [](const ::testing::TestParamInfo<KeyKind>& info) { return info.param.name; });

}  // namespace
