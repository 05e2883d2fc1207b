// A slot's token retired and set up again while other threads call in: a retire acts only on
// the token its caller saw, and callers see a token only once its mechanisms and objects are in
// place. Interleavings are made certain by parking threads at the library's test points.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>

#include "../cryptoki/barrier.h"
#include "cryptoki_rig_fixture.h"
#include "driver/qel_slot.h"
#include "driver/qel_token.h"
#include "driver/qel_token_tables.h"
#include "frozen_cache_clock.h"
#include "objects/tok_mechanism.h"
#include "parked_point.h"
#include "support/test_point.h"

using namespace librarytest;

namespace {

class TokenSetUpRig : public CryptokiRigTest {
protected:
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

    static constexpr const char* kSoPin = "87654321";

    static CK_RV LoginSo(CK_SESSION_HANDLE handle) {
        return C_Login(handle, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoPin)), 8);
    }

    static CK_RV InitPin(CK_SESSION_HANDLE handle) {
        return C_InitPIN(handle, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 8);
    }

    CK_RV InitToken() const {
        CK_UTF8CHAR label[32];
        std::memset(label, ' ', sizeof label);
        std::memcpy(label, "fresh", 5);
        return C_InitToken(slotId, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoPin)), 8, label);
    }

    // After C_InitToken: the user PIN set again, the fixture's session open and logged in.
    void SetUserPinAgain() {
        session = OpenSession();
        ASSERT_EQ(LoginSo(session), CKR_OK);
        ASSERT_EQ(InitPin(session), CKR_OK);
        ASSERT_EQ(C_Logout(session), CKR_OK);
        ASSERT_EQ(Login(session), CKR_OK);
    }

    // Asks, from several threads at once, for every mechanism of `whole` as callers do: the
    // mechanism list (its count, then the list it announced), each mechanism's information, the
    // lookup C_DigestInit and C_SignInit make, and a walk of the slot for mechanism objects. What
    // a whole table (the one before or the one after) would not give is returned. `release` lets
    // the held rebuild go once every asker is done (or has waited too long for it).
    std::vector<std::string> AskForMechanisms(const std::vector<CK_MECHANISM_TYPE>& whole, bool pinMayGo,
                                              const std::function<void()>& release) {
        std::set<CK_RV> fine = {CKR_OK};
        // C_InitToken's erase takes the user PIN with it.
        if (pinMayGo) fine.insert(CKR_USER_PIN_NOT_INITIALIZED);
        std::vector<CK_MECHANISM_TYPE> sorted = whole;
        std::sort(sorted.begin(), sorted.end());
        std::mutex wrongMutex;
        std::vector<std::string> wrong;
        auto note = [&](const std::string& text) {
            std::lock_guard<std::mutex> lock(wrongMutex);
            wrong.push_back(text);
        };
        auto answered = [&](const char* call, CK_RV rv) {
            if (fine.count(rv)) return;
            std::ostringstream text;
            text << call << " answered 0x" << std::hex << rv;
            note(text.str());
        };
        constexpr int kAskers = 3;
        std::vector<std::atomic<unsigned>> done(kAskers);
        std::vector<std::thread> askers;
        for (int t = 0; t < kAskers; ++t) {
            askers.emplace_back([&, t] {
                CK_ULONG count = 0;
                CK_RV rv = C_GetMechanismList(slotId, nullptr, &count);
                if (rv == CKR_OK) {
                    std::vector<CK_MECHANISM_TYPE> list(count);
                    CK_ULONG filled = count;
                    rv = C_GetMechanismList(slotId, list.data(), &filled);
                    if (rv == CKR_OK) {
                        list.resize(std::min(filled, count));
                        std::sort(list.begin(), list.end());
                        if (filled != count || list != sorted) {
                            note("C_GetMechanismList counted " + std::to_string(count) + ", then listed " +
                                 std::to_string(filled) + " of the " + std::to_string(whole.size()));
                        }
                    }
                }
                answered("C_GetMechanismList", rv);
                for (CK_MECHANISM_TYPE type : whole) {
                    CK_MECHANISM_INFO info{};
                    rv = C_GetMechanismInfo(slotId, type, &info);
                    if (!fine.count(rv)) {
                        std::ostringstream text;
                        text << "C_GetMechanismInfo of 0x" << std::hex << type << " answered 0x" << rv;
                        note(text.str());
                    }
                }
                std::shared_ptr<qel::Token> shown = DriverSlot()->GetDriverToken();
                if (!shown) {
                    note("the slot hid its token");
                } else {
                    size_t offered = 0;
                    for (CK_MECHANISM_TYPE type : whole) {
                        try {
                            offered += shown->HoldMechanismIfSupported(type) ? 1 : 0;
                        } catch (const zrck::Exception& e) {
                            answered("the mechanism lookup", e.GetCode());
                        }
                    }
                    if (offered != whole.size()) {
                        note("the lookup found " + std::to_string(offered) + " of " + std::to_string(whole.size()) +
                             " mechanisms");
                    }
                }
                zrck::Slot::SearchAccelerator mechanisms;
                mechanisms.classGiven = true;
                mechanisms.objectClass = CKO_MECHANISM;
                zrck::Slot::ObjEnumerationData walk;
                walk.accelerator = &mechanisms;
                size_t objects = 0;
                DriverSlot()->EnumerateObjects(
                    [&](zrck::TokObject& object, zrck::Slot::ObjEnumerationData*) {
                        objects += object.GetClass() == CKO_MECHANISM ? 1 : 0;
                        return true;
                    },
                    &walk);
                if (objects != whole.size()) {
                    note("a walk of the slot met " + std::to_string(objects) + " mechanism objects for " +
                         std::to_string(whole.size()) + " mechanisms");
                }
                ++done[t];
            });
        }
        EXPECT_TRUE(AwaitEach(done, 1, "an asker waited for the rebuild"));
        release();
        for (std::thread& asker : askers) asker.join();
        return wrong;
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

// Threads write (create and destroy private data objects) in sessions of the logged-in token
// while the card loses power unseen by pcscd, which ends its device sessions and the login. That
// is a removal: no call answers as if the session were logged in with the login gone
// (CKR_USER_NOT_LOGGED_IN) or writes without it; the calls answer the removal, the sessions of
// the token go with it, and a new session logs in and writes.
TEST_F(TokenSetUpRig, ALoginLostWithPowerUnseenByPcscdIsARemoval) {
    constexpr int kWriters = 3;
    std::vector<CK_SESSION_HANDLE> sessions{session};
    for (int i = 1; i < kWriters; ++i) sessions.push_back(OpenSession());
    std::atomic<bool> cut{false}, stop{false};
    std::vector<std::atomic<unsigned>> writtenBefore(kWriters), callsAfter(kWriters);
    std::mutex wrongMutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
            const std::string label = "writer " + std::to_string(t);
            while (!stop) {
                const bool afterCut = cut.load();
                CK_OBJECT_HANDLE created = 0;
                CK_RV rv = CreateData(sessions[t], label, "value", true, &created);
                if (rv == CKR_OK) rv = C_DestroyObject(sessions[t], created);
                // A write begun after the cut cannot be done without the login, and no call may
                // answer that its session is not logged in.
                const bool sound = rv != CKR_USER_NOT_LOGGED_IN && !(afterCut && rv == CKR_OK);
                if (!sound) {
                    std::lock_guard<std::mutex> lock(wrongMutex);
                    std::ostringstream text;
                    text << label << (afterCut ? " after" : " before") << " the cut answered 0x" << std::hex << rv;
                    wrong.push_back(text.str());
                }
                if (afterCut) {
                    ++callsAfter[t];
                } else if (rv == CKR_OK) {
                    ++writtenBefore[t];
                }
            }
        });
    }
    EXPECT_TRUE(AwaitEach(writtenBefore, 2, "a writer never wrote before the cut"));
    rig->Control().PowerCut();
    cut = true;
    EXPECT_TRUE(AwaitEach(callsAfter, 4, "a writer made too few calls after the cut"));
    stop = true;
    for (std::thread& writer : writers) writer.join();
    for (const std::string& text : wrong) ADD_FAILURE() << text;

    for (CK_SESSION_HANDLE old : sessions) {
        CK_RV rv = CKR_OK;
        const CK_STATE state = SessionState(old, &rv);
        EXPECT_TRUE(kRemovalAnswers.count(rv)) << "a session of the token that lost its login answered 0x" << std::hex
                                               << rv << " (state " << state << ")";
    }
    const CK_SESSION_HANDLE fresh = OpenSession();
    ASSERT_EQ(Login(fresh), CKR_OK);
    CK_OBJECT_HANDLE created = 0;
    EXPECT_EQ(CreateData(fresh, "after the cut", "value", true, &created), CKR_OK);
}

// The card loses power, unseen by pcscd, just before each command in turn of a logged-in call:
// the call answers the removal, never that its session is not logged in, and its session goes
// with the token; a fresh session logs in, finds the object the call made or destroyed whole or
// not at all, and writes. The cut that comes only after the call's last command ends the rows.
class PowerCutRig : public TokenSetUpRig {
protected:
    FrozenCacheClock clock_;
};

TEST_F(PowerCutRig, ACallWhoseCardLosesPowerBeforeAnyOfItsCommandsAnswersTheRemoval) {
    CK_OBJECT_HANDLE signer = 0;
    ASSERT_EQ(GenerateSigningKey(session, "signer", &signer), CKR_OK);
    struct Case {
        const char* name;
        // Done in the logged-in session before the call: the handle the call takes.
        std::function<CK_OBJECT_HANDLE(const std::string& label)> prepare;
        std::function<CK_RV(CK_OBJECT_HANDLE handle, const std::string& label)> call;
    };
    const Case cases[] = {
        {"C_CreateObject of a private data object", [](const std::string&) { return CK_OBJECT_HANDLE{0}; },
         [this](CK_OBJECT_HANDLE, const std::string& label) {
             CK_OBJECT_HANDLE created = 0;
             return CreateData(session, label, "value", true, &created);
         }},
        {"C_DestroyObject of a private data object",
         [this](const std::string& label) {
             CK_OBJECT_HANDLE victim = 0;
             EXPECT_EQ(CreateData(session, label, "value", true, &victim), CKR_OK);
             return victim;
         },
         [this](CK_OBJECT_HANDLE victim, const std::string&) { return C_DestroyObject(session, victim); }},
        {"C_SignInit and C_Sign with a token key",
         [this](const std::string&) {
             std::vector<CK_OBJECT_HANDLE> found;
             EXPECT_EQ(Find(session, CKO_PRIVATE_KEY, "signer", found), CKR_OK);
             return found.size() == 1 ? found[0] : CK_OBJECT_HANDLE{0};
         },
         [this](CK_OBJECT_HANDLE key, const std::string&) { return Sign(session, key); }},
    };
    constexpr unsigned kMaxCommands = 64;
    for (const Case& operation : cases) {
        for (unsigned answered = 0;; ++answered) {
            ASSERT_LT(answered, kMaxCommands) << operation.name << ": the cut never missed the call";
            const std::string label = std::string(operation.name) + " " + std::to_string(answered);
            SCOPED_TRACE(label);
            const CK_OBJECT_HANDLE handle = operation.prepare(label);
            rig->Control().ResetCounters();
            rig->Control().PowerCutAfter(answered);
            const CK_RV rv = operation.call(handle, label);
            const bool cut = TotalCommands() > answered;
            rig->Control().ClearFaults();
            EXPECT_NE(rv, static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
            if (cut) {
                EXPECT_TRUE(kRemovalAnswers.count(rv)) << "the call answered 0x" << std::hex << rv;
                CK_RV state = CKR_OK;
                SessionState(session, &state);
                EXPECT_TRUE(kRemovalAnswers.count(state)) << "its session answered 0x" << std::hex << state;
                session = OpenSession();
                ASSERT_EQ(Login(session), CKR_OK);
            } else {
                EXPECT_EQ(rv, CKR_OK);
            }
            std::vector<CK_OBJECT_HANDLE> found;
            ASSERT_EQ(Find(session, CKO_DATA, label, found), CKR_OK);
            ASSERT_LE(found.size(), 1u) << "the object was made twice";
            for (CK_OBJECT_HANDLE object : found) {
                char value[16] = {};
                CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
                EXPECT_EQ(C_GetAttributeValue(session, object, &read, 1), CKR_OK) << "the object is half on the card";
                EXPECT_EQ(std::string(value, read.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : read.ulValueLen),
                          "value");
                EXPECT_EQ(C_DestroyObject(session, object), CKR_OK);
            }
            if (!cut) break;
        }
    }
    CK_OBJECT_HANDLE created = 0;
    EXPECT_EQ(CreateData(session, "after the cuts", "value", true, &created), CKR_OK);
    EXPECT_EQ(C_DestroyObject(session, created), CKR_OK);
}

// The card loses power unseen by pcscd and a call that finds the login gone is held in the
// storage right after it marked the login lost. A C_DestroyObject of a private object that begins
// meanwhile (it asks for the login before it waits for the storage) answers the removal, never
// that its session is not logged in, and the object stays whole.
TEST_F(PowerCutRig, ACallBegunWhileAnotherFindsTheLoginGoneAnswersTheRemoval) {
    const CK_SESSION_HANDLE other = OpenSession();
    CK_OBJECT_HANDLE kept = 0;
    ASSERT_EQ(CreateData(session, "kept", "value", true, &kept), CKR_OK);
    rig->Control().PowerCut();
    Barrier go(2);
    CK_RV finderAnswer = CKR_OK;
    std::thread finder([&] {
        go.ArriveAndWait();
        CK_OBJECT_HANDLE created = 0;
        finderAnswer = CreateData(other, "finds the login gone", "value", true, &created);
    });
    Joined finderJoined{finder};
    ParkedPoint loginLost("TokenStorage::LoseLoggedSession", ParkedPoint::Thread(finder.get_id()));
    go.ArriveAndWait();
    ASSERT_TRUE(loginLost.AwaitParked()) << "no command found the login gone";

    std::atomic<bool> done{false};
    Barrier begin(2);
    CK_RV destroyAnswer = CKR_OK;
    std::thread destroyer([&] {
        begin.ArriveAndWait();
        destroyAnswer = C_DestroyObject(session, kept);
        done = true;
    });
    Joined destroyerJoined{destroyer};
    // A call that sees the card gone goes on to retire the token, which waits for the held call.
    ParkedPoint retire("Slot::RetireUnlessPresent", ParkedPoint::Thread(destroyer.get_id()));
    begin.ArriveAndWait();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && !retire.Parked() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(done || retire.Parked()) << "the destruction neither answered nor went on to retire the token";
    loginLost.Release();
    finder.join();
    retire.Release();
    destroyer.join();

    EXPECT_TRUE(kRemovalAnswers.count(finderAnswer)) << "the finder answered 0x" << std::hex << finderAnswer;
    EXPECT_TRUE(kRemovalAnswers.count(destroyAnswer)) << "the destruction answered 0x" << std::hex << destroyAnswer;
    session = OpenSession();
    ASSERT_EQ(Login(session), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(session, CKO_DATA, "kept", found), CKR_OK);
    EXPECT_EQ(found.size(), 1u);
    CK_OBJECT_HANDLE created = 0;
    EXPECT_EQ(CreateData(session, "after the cut", "value", true, &created), CKR_OK);
}

// A logged-in object change is held before its storage guard while the card loses power unseen
// by pcscd, another call finds the login gone, a third sees the card gone and is held before it
// tears the token down, and a fourth asks for the token's presence meanwhile. The held change
// then goes on with a token whose card left: it answers the removal, never
// CKR_USER_NOT_LOGGED_IN, and the object is whole or not there.
TEST_F(TokenSetUpRig, AChangeInFlightWhenThePowerWentAnswersTheRemovalWhateverOtherCallsSee) {
    struct Case {
        const char* name;
        bool onTheToken;  // the object is on the token when the change begins
        std::function<CK_RV(CK_SESSION_HANDLE in, const std::string& label)> change;
    };
    const Case cases[] = {
        {"C_CreateObject", false,
         [](CK_SESSION_HANDLE in, const std::string& label) {
             CK_OBJECT_HANDLE created = 0;
             return CreateData(in, label, "value", true, &created);
         }},
        {"C_DestroyObject", true,
         [](CK_SESSION_HANDLE in, const std::string& label) {
             std::vector<CK_OBJECT_HANDLE> found;
             const CK_RV rv = Find(in, CKO_DATA, label, found);
             return rv != CKR_OK || found.size() != 1 ? CKR_GENERAL_ERROR : C_DestroyObject(in, found[0]);
         }},
    };
    for (const Case& held : cases) {
        SCOPED_TRACE(held.name);
        const std::string label = std::string("held ") + held.name;
        if (held.onTheToken) {
            CK_OBJECT_HANDLE victim = 0;
            ASSERT_EQ(CreateData(session, label, "value", true, &victim), CKR_OK);
        }
        const CK_SESSION_HANDLE other = OpenSession();
        Barrier go(2);
        CK_RV heldAnswer = CKR_OK;
        std::thread changer([&] {
            go.ArriveAndWait();
            heldAnswer = held.change(session, label);
        });
        Joined changerJoined{changer};
        ParkedPoint beforeStorage("Library::RunStorageOperation", ParkedPoint::Thread(changer.get_id()));
        go.ArriveAndWait();
        ASSERT_TRUE(beforeStorage.AwaitParked()) << "the change never reached its storage guard";

        rig->Control().PowerCut();
        CK_OBJECT_HANDLE lost = 0;
        const CK_RV finder = CreateData(other, "finds the login gone", "value", true, &lost);
        EXPECT_TRUE(kRemovalAnswers.count(finder)) << "the call that found the login gone answered 0x" << std::hex
                                                   << finder;
        Barrier seen(2);
        CK_RV noticerAnswer = CKR_OK;
        std::thread noticer([&] {
            seen.ArriveAndWait();
            CK_SESSION_INFO info{};
            noticerAnswer = C_GetSessionInfo(other, &info);
        });
        Joined noticerJoined{noticer};
        ParkedPoint beforeTearDown("Token::PresenceChange", ParkedPoint::Thread(noticer.get_id()));
        seen.ArriveAndWait();
        EXPECT_TRUE(beforeTearDown.AwaitParked()) << "no call saw the card gone";
        CK_SLOT_INFO slotInfo{};
        EXPECT_EQ(C_GetSlotInfo(slotId, &slotInfo), CKR_OK);
        beforeTearDown.Release();
        noticer.join();
        beforeStorage.Release();
        changer.join();

        EXPECT_TRUE(kRemovalAnswers.count(heldAnswer)) << "the held change answered 0x" << std::hex << heldAnswer;
        EXPECT_TRUE(kRemovalAnswers.count(noticerAnswer)) << "the noticing call answered 0x" << std::hex
                                                          << noticerAnswer;
        session = OpenSession();
        ASSERT_EQ(Login(session), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> found;
        ASSERT_EQ(Find(session, CKO_DATA, label, found), CKR_OK);
        ASSERT_LE(found.size(), 1u);
        for (CK_OBJECT_HANDLE object : found) {
            char value[16] = {};
            CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
            EXPECT_EQ(C_GetAttributeValue(session, object, &read, 1), CKR_OK) << "the object is half on the card";
            EXPECT_EQ(C_DestroyObject(session, object), CKR_OK);
        }
        CK_OBJECT_HANDLE created = 0;
        EXPECT_EQ(CreateData(session, "after the cut", "value", true, &created), CKR_OK);
        EXPECT_EQ(C_DestroyObject(session, created), CKR_OK);
    }
}

// An application idle while its card was pulled and put back (pcscd saw both), or while the card
// lost power unseen by pcscd: the first call on a session the removal ended answers the removal
// at once, not CKR_OK followed by the removal at the next call; the calls after it agree.
TEST_F(TokenSetUpRig, TheFirstCallOnASessionTheRemovalEndedAnswersIt) {
    struct Case {
        const char* name;
        std::function<void()> remove;
    };
    const Case cases[] = {
        {"pulled and put back", [this] {
             rig->RemoveCard();
             rig->InsertCard();
         }},
        {"pulled and put back, presence answer expired", [this] {
             rig->RemoveCard();
             rig->InsertCard();
             Storage().ResetDeviceCache();
         }},
        {"power cut unseen by pcscd", [this] { rig->Control().PowerCut(); }},
    };
    for (const Case& removal : cases) {
        SCOPED_TRACE(removal.name);
        CK_OBJECT_HANDLE kept = 0;
        ASSERT_EQ(CreateData(session, removal.name, "kept", true, &kept), CKR_OK);
        removal.remove();

        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_ATTRIBUTE search{CKA_CLASS, &dataClass, sizeof dataClass};
        const CK_RV first = C_FindObjectsInit(session, &search, 1);
        EXPECT_TRUE(kRemovalAnswers.count(first)) << "C_FindObjectsInit answered 0x" << std::hex << first;
        CK_OBJECT_HANDLE found[8];
        CK_ULONG count = 0;
        const CK_RV next = C_FindObjects(session, found, 8, &count);
        EXPECT_TRUE(kRemovalAnswers.count(next)) << "C_FindObjects answered 0x" << std::hex << next;

        session = OpenSession();
        ASSERT_EQ(Login(session), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> again;
        EXPECT_EQ(Find(session, CKO_DATA, removal.name, again), CKR_OK);
        EXPECT_EQ(again.size(), 1u);
    }
}

// A C_GetMechanismInfo that found the token present is held before it looks the mechanism up,
// while the card is pulled and the removal noticed by another call: it answers the removal, never
// that the token lacks the mechanism. So does a session's mechanism lookup (C_SignInit).
TEST_F(TokenSetUpRig, AMechanismLookupOnATokenThatLeftAnswersTheRemoval) {
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(GenerateSigningKey(session, "lookup", &key), CKR_OK);
    struct Case {
        const char* name;
        std::function<CK_RV()> call;
    };
    const Case cases[] = {
        {"C_GetMechanismInfo", [this] {
             CK_MECHANISM_INFO info{};
             return C_GetMechanismInfo(slotId, CKM_GOST34311_DSTU4145, &info);
         }},
        {"C_SignInit", [&] {
             CK_MECHANISM hashed{CKM_GOST34311_DSTU4145, nullptr, 0};
             return C_SignInit(session, &hashed, key);
         }},
    };
    for (const Case& lookup : cases) {
        SCOPED_TRACE(lookup.name);
        std::vector<CK_OBJECT_HANDLE> found;
        ASSERT_EQ(Find(session, CKO_PRIVATE_KEY, "lookup", found), CKR_OK);
        ASSERT_EQ(found.size(), 1u);
        key = found[0];
        Barrier go(2);
        CK_RV answer = CKR_OK;
        std::thread caller([&] {
            go.ArriveAndWait();
            answer = lookup.call();
        });
        Joined joined{caller};
        ParkedPoint atLookup("Token::MechanismLookup", ParkedPoint::Thread(caller.get_id()));
        go.ArriveAndWait();
        ASSERT_TRUE(atLookup.AwaitParked()) << "the call never looked the mechanism up";
        rig->RemoveCard();
        Storage().ResetDeviceCache();
        CK_SLOT_INFO slotInfo{};
        ASSERT_EQ(C_GetSlotInfo(slotId, &slotInfo), CKR_OK);
        ASSERT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u) << "the removal was not noticed";
        atLookup.Release();
        caller.join();
        EXPECT_TRUE(answer == CKR_DEVICE_REMOVED || answer == CKR_SESSION_HANDLE_INVALID ||
                    answer == CKR_SESSION_CLOSED)
            << "answered 0x" << std::hex << answer;
        rig->InsertCard();
        session = OpenSession();
        ASSERT_EQ(Login(session), CKR_OK);
    }
}

// The card comes back and a C_GetSlotList sets it up, held while the token's mechanisms and
// objects are being put in place; meanwhile threads ask C_GetMechanismInfo for every mechanism
// and search a fresh logged-in session for the token's objects. They wait for the set-up or see no
// token: no mechanism answers that it is missing, no search misses an object.
TEST_F(TokenSetUpRig, CallsDuringASetUpWaitForItOrSeeNoToken) {
    const std::vector<CK_MECHANISM_TYPE> whole = MechanismList();
    constexpr int kListed = 3;
    for (int i = 0; i < kListed; ++i) {
        CK_OBJECT_HANDLE created = 0;
        ASSERT_EQ(CreateData(session, "listed", "value " + std::to_string(i), i % 2 == 0, &created), CKR_OK);
    }
    rig->RemoveCard();
    Storage().ResetDeviceCache();
    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(C_GetSlotInfo(slotId, &slotInfo), CKR_OK);
    ASSERT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u) << "the removal was not noticed";
    rig->InsertCard();

    Barrier go(2);
    std::thread setter([&] {
        go.ArriveAndWait();
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        EXPECT_EQ(count, 1u);
    });
    Joined setterJoined{setter};
    ParkedPoint setUp("Token::PostInit", ParkedPoint::Thread(setter.get_id()));
    go.ArriveAndWait();
    ASSERT_TRUE(setUp.AwaitParked()) << "the returned card was not set up";
    // What a path that reads the slot's token without waiting for the slot lock finds.
    std::shared_ptr<qel::Token> shown = DriverSlot()->GetDriverToken();
    EXPECT_TRUE(!shown || shown->IsObjectsInitialized())
        << "the slot shows the token while its mechanisms and objects are being put in place";

    constexpr int kAskers = 3, kSearchers = 2;
    std::atomic<bool> released{false}, stop{false};
    std::vector<std::atomic<unsigned>> begun(kAskers + kSearchers), roundsAfter(kAskers + kSearchers);
    std::mutex wrongMutex;
    std::vector<std::string> wrong;
    auto note = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(wrongMutex);
        wrong.push_back(text);
    };
    const std::set<CK_RV> noToken = {CKR_OK, CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_REMOVED};
    std::vector<std::thread> threads;
    for (int t = 0; t < kAskers + kSearchers; ++t) {
        threads.emplace_back([&, t] {
            while (!stop) {
                const bool after = released.load();
                ++begun[t];
                if (t < kAskers) {
                    for (CK_MECHANISM_TYPE type : whole) {
                        CK_MECHANISM_INFO info{};
                        const CK_RV rv = C_GetMechanismInfo(slotId, type, &info);
                        if (!noToken.count(rv)) {
                            std::ostringstream text;
                            text << "mechanism 0x" << std::hex << type << " answered 0x" << rv;
                            note(text.str());
                        }
                    }
                } else {
                    CK_SESSION_HANDLE fresh = 0;
                    CK_RV rv = C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &fresh);
                    if (rv == CKR_OK) rv = Login(fresh);
                    std::vector<CK_OBJECT_HANDLE> found;
                    if (rv == CKR_OK) rv = Find(fresh, CKO_DATA, "listed", found);
                    if (!noToken.count(rv) && rv != CKR_USER_ALREADY_LOGGED_IN) {
                        std::ostringstream text;
                        text << "a search answered 0x" << std::hex << rv;
                        note(text.str());
                    } else if (rv == CKR_OK && found.size() != static_cast<size_t>(kListed)) {
                        note("a search found " + std::to_string(found.size()) + " of the objects");
                    }
                    if (fresh != 0) C_CloseSession(fresh);
                }
                if (after) ++roundsAfter[t];
            }
        });
    }
    EXPECT_TRUE(AwaitEach(begun, 1, "a thread never began a call"));
    released = true;
    setUp.Release();
    EXPECT_TRUE(AwaitEach(roundsAfter, 2, "a thread made too few calls after the set-up"));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    for (const std::string& text : wrong) ADD_FAILURE() << text;
}

// C_InitPIN of the security officer rebuilds the token's mechanism table and object listing
// while the slot keeps showing the token. Held inside the rebuild, the token a caller finds must
// offer every mechanism (C_SignInit's lookup reads the table without the slot lock), and a
// handle another session holds for a public object that stays on the card must still name it
// afterwards, under the same handle.
TEST_F(TokenSetUpRig, InitPinKeepsTheVisibleTokensMechanismsAndHandles) {
    const std::vector<CK_MECHANISM_TYPE> whole = MechanismList();
    ASSERT_FALSE(whole.empty());
    CK_OBJECT_HANDLE kept = 0;
    ASSERT_EQ(CreateData(session, "kept", "value", false, &kept), CKR_OK);
    const CK_SESSION_HANDLE reader = OpenSession();
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(reader, CKO_DATA, "kept", found), CKR_OK);
    ASSERT_EQ(found, std::vector<CK_OBJECT_HANDLE>{kept});
    ASSERT_EQ(C_Logout(session), CKR_OK);
    const std::string soPin = "87654321";
    ASSERT_EQ(C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin.data())), soPin.size()),
              CKR_OK);

    Barrier go(2);
    CK_RV initAnswer = CKR_GENERAL_ERROR;
    std::thread initializer([&] {
        go.ArriveAndWait();
        initAnswer = C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 8);
    });
    Joined joined{initializer};
    ParkedPoint rebuild("Token::PostInit", ParkedPoint::Thread(initializer.get_id()));
    go.ArriveAndWait();
    ASSERT_TRUE(rebuild.AwaitParked()) << "C_InitPIN did not set the token's tables up again";
    std::shared_ptr<qel::Token> shown = DriverSlot()->GetDriverToken();
    ASSERT_TRUE(shown) << "the slot hid its token";
    size_t offered = 0;
    for (CK_MECHANISM_TYPE type : whole) offered += shown->HoldMechanismIfSupported(type) ? 1 : 0;
    const zrck::TokObjectPtr held = DriverSlot()->GetBlockObjectIfExists(kept);
    DriverSlot()->ReleaseObject(held);
    const bool handleKept = held != nullptr;
    rebuild.Release();
    initializer.join();
    ASSERT_EQ(initAnswer, CKR_OK);
    EXPECT_EQ(offered, whole.size()) << "the visible token offered " << offered << " of " << whole.size()
                                     << " mechanisms while C_InitPIN rebuilt its table";
    EXPECT_TRUE(handleKept) << "the registry dropped the handle while C_InitPIN ran";

    CK_BYTE label[16];
    CK_ATTRIBUTE read[] = {{CKA_LABEL, label, sizeof label}};
    EXPECT_EQ(C_GetAttributeValue(reader, kept, read, 1), CKR_OK)
        << "the handle of an object still on the card stopped naming it";
    ASSERT_EQ(Find(reader, CKO_DATA, "kept", found), CKR_OK);
    EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{kept}) << "the same object came back under another handle";
}

// A rebuild of the mechanism table of the token the slot shows is held after it made its first
// new mechanism object, or all of them; meanwhile threads ask for the mechanisms as callers do.
// Each finds the table before the rebuild or after it, whole: no mechanism missing, a list as long
// as its count.
TEST_F(TokenSetUpRig, MechanismQueriesDuringARebuildFindAWholeTable) {
    const std::vector<CK_MECHANISM_TYPE> whole = MechanismList();
    ASSERT_FALSE(whole.empty());
    struct Case {
        const char* name;
        const char* point;  // where the rebuilding thread is held
        bool erases;        // C_InitToken: the user PIN goes with the card's contents
        std::function<void()> prepare;
        std::function<CK_RV()> rebuild;
        std::function<void()> restore;
    };
    auto soLogin = [this] {
        ASSERT_EQ(C_Logout(session), CKR_OK);
        ASSERT_EQ(LoginSo(session), CKR_OK);
    };
    auto userLogin = [this] {
        ASSERT_EQ(C_Logout(session), CKR_OK);
        ASSERT_EQ(Login(session), CKR_OK);
    };
    auto noSessions = [this] { ASSERT_EQ(C_CloseAllSessions(slotId), CKR_OK); };
    auto initPin = [this] { return InitPin(session); };
    auto initToken = [this] { return InitToken(); };
    auto pinAgain = [this] { SetUserPinAgain(); };
    // One of the token's mechanisms made again and put in its type's place.
    auto replaceOne = [&whole, this]() -> CK_RV {
        std::shared_ptr<qel::Token> token = DriverSlot()->GetDriverToken();
        for (const qel::MechanismRow& row : qel::MechanismRows()) {
            if (!token || std::count(whole.begin(), whole.end(), row.type) == 0) continue;
            if (zrck::TokMechanism* made = row.make(*token)) {
                token->AddMechanism(made);
                return CKR_OK;
            }
        }
        return CKR_GENERAL_ERROR;
    };
    const Case cases[] = {
        {"C_InitPIN", "Slot::AddObject", false, soLogin, initPin, userLogin},
        {"C_InitPIN", "Token::MechanismsBuilt", false, soLogin, initPin, userLogin},
        {"C_InitToken", "Slot::AddObject", true, noSessions, initToken, pinAgain},
        {"C_InitToken", "Token::MechanismsBuilt", true, noSessions, initToken, pinAgain},
        {"one mechanism replaced", "Slot::AddObject", false, [] {}, replaceOne, [] {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.name) + " held at " + row.point);
        ASSERT_NO_FATAL_FAILURE(row.prepare());
        Barrier go(2);
        CK_RV answer = CKR_GENERAL_ERROR;
        std::thread rebuilder([&] {
            go.ArriveAndWait();
            answer = row.rebuild();
        });
        Joined joined{rebuilder};
        ParkedPoint held(row.point, ParkedPoint::Thread(rebuilder.get_id()));
        go.ArriveAndWait();
        ASSERT_TRUE(held.AwaitParked()) << "the table was not rebuilt";
        const std::vector<std::string> wrong = AskForMechanisms(whole, row.erases, [&held] { held.Release(); });
        rebuilder.join();
        for (const std::string& text : wrong) ADD_FAILURE() << text;
        ASSERT_EQ(answer, CKR_OK);
        ASSERT_NO_FATAL_FAILURE(row.restore());
        EXPECT_EQ(MechanismList(), whole);
        EXPECT_EQ(MechanismFailures(whole), "");
    }
}

// The security officer's C_InitPIN sets the user PIN again and keeps every file of the card: the
// card's objects keep their handles (a search finds them under the same ones), and a search a
// session is running hands out handles that still name their objects.
TEST_F(TokenSetUpRig, InitPinKeepsTheHandlesOfTheCardsObjects) {
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(GenerateSigningKey(session, "signer", &key), CKR_OK);
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(CreateData(session, "note", "a value", false, &data), CKR_OK);
    constexpr int kListed = 3;
    for (int i = 0; i < kListed; ++i) {
        CK_OBJECT_HANDLE created = 0;
        ASSERT_EQ(CreateData(session, "listed", "value " + std::to_string(i), false, &created), CKR_OK);
    }
    struct Kept {
        const char* name;
        CK_OBJECT_CLASS objectClass;
        const char* label;
        CK_OBJECT_HANDLE handle;
        std::function<CK_RV(CK_OBJECT_HANDLE)> use;
    };
    const Kept kept[] = {
        {"a public data object", CKO_DATA, "note", data,
         [this](CK_OBJECT_HANDLE handle) {
             char value[16] = {};
             CK_ATTRIBUTE read[] = {{CKA_VALUE, value, sizeof value}};
             const CK_RV rv = C_GetAttributeValue(session, handle, read, 1);
             return rv == CKR_OK && std::string(value, read[0].ulValueLen) != "a value" ? CKR_GENERAL_ERROR : rv;
         }},
        {"a private key", CKO_PRIVATE_KEY, "signer", key, [this](CK_OBJECT_HANDLE handle) { return Sign(session, handle); }},
    };
    const CK_SESSION_HANDLE reader = OpenSession();
    ASSERT_EQ(C_Logout(session), CKR_OK);
    ASSERT_EQ(LoginSo(session), CKR_OK);

    std::vector<CK_OBJECT_HANDLE> listed;
    ASSERT_EQ(Find(reader, CKO_DATA, "listed", listed), CKR_OK);
    ASSERT_EQ(listed.size(), static_cast<size_t>(kListed));
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    const std::string label = "listed";
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                             {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    ASSERT_EQ(C_FindObjectsInit(reader, search, 2), CKR_OK);
    CK_OBJECT_HANDLE handedOut[kListed + 1] = {};
    CK_ULONG first = 0;
    ASSERT_EQ(C_FindObjects(reader, handedOut, 1, &first), CKR_OK);
    ASSERT_EQ(first, 1u);

    ASSERT_EQ(InitPin(session), CKR_OK);

    CK_ULONG rest = 0;
    EXPECT_EQ(C_FindObjects(reader, handedOut + 1, kListed, &rest), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(reader), CKR_OK);
    EXPECT_EQ(first + rest, static_cast<CK_ULONG>(kListed));
    for (CK_ULONG i = 0; i < first + rest; ++i) {
        EXPECT_TRUE(std::count(listed.begin(), listed.end(), handedOut[i]) != 0)
            << "the search handed out 0x" << std::hex << handedOut[i];
        char value[16] = {};
        CK_ATTRIBUTE read[] = {{CKA_LABEL, value, sizeof value}};
        EXPECT_EQ(C_GetAttributeValue(reader, handedOut[i], read, 1), CKR_OK)
            << "the running search handed out a handle that names nothing";
    }

    ASSERT_EQ(C_Logout(session), CKR_OK);
    ASSERT_EQ(Login(session), CKR_OK);
    for (const Kept& object : kept) {
        SCOPED_TRACE(object.name);
        EXPECT_EQ(object.use(object.handle), CKR_OK) << "the handle stopped naming the object";
        std::vector<CK_OBJECT_HANDLE> found;
        ASSERT_EQ(Find(session, object.objectClass, object.label, found), CKR_OK);
        EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{object.handle}) << "the object came back under another handle";
    }
}

// C_InitToken counts the token's sessions and erases the card. A C_OpenSession that begins
// after the count is registered only once the erase is done, never on the card being erased;
// C_InitToken answers CKR_OK and the session stays open on the token set up anew.
TEST_F(TokenSetUpRig, ASessionOpenedDuringInitTokenFollowsTheErase) {
    ASSERT_EQ(C_CloseAllSessions(slotId), CKR_OK);
    struct Cleared {
        ~Cleared() { vdk::TestPoints::ClearAll(); }
    } cleared;
    Barrier go(2);
    CK_RV initAnswer = CKR_GENERAL_ERROR;
    std::thread initializer([&] {
        go.ArriveAndWait();
        initAnswer = InitToken();
    });
    Joined initializerJoined{initializer};
    const std::thread::id initializing = initializer.get_id();
    std::atomic<bool> erased{false}, registeredBeforeErase{false};
    std::vector<std::atomic<unsigned>> opening(1);
    // The card is erased and its objects dropped before its tables are set up again.
    vdk::TestPoints::Set("Token::PostInit", [&] {
        if (std::this_thread::get_id() == initializing) erased = true;
    });
    vdk::TestPoints::Set("Slot::OpenSession", [&] { ++opening[0]; });
    vdk::TestPoints::Set("Slot::SessionRegistered", [&] {
        if (!erased.load()) registeredBeforeErase = true;
    });
    ParkedPoint counted("Token::InitializeSO", ParkedPoint::Thread(initializing));
    go.ArriveAndWait();
    ASSERT_TRUE(counted.AwaitParked()) << "C_InitToken did not go on to erase the card";

    CK_RV openAnswer = CKR_GENERAL_ERROR;
    CK_SESSION_HANDLE opened = 0;
    std::thread opener([&] {
        openAnswer = C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &opened);
    });
    Joined openerJoined{opener};
    EXPECT_TRUE(AwaitEach(opening, 1, "C_OpenSession never began"));
    counted.Release();
    initializer.join();
    opener.join();
    EXPECT_EQ(initAnswer, CKR_OK);
    EXPECT_EQ(openAnswer, CKR_OK);
    EXPECT_FALSE(registeredBeforeErase.load()) << "a session was opened on the card C_InitToken was erasing";
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(opened, &info), CKR_OK);
}

// C_InitToken ends the login of the card it erased. A session opened and logged in as the security
// officer once the erase is done, before C_InitToken has returned, keeps that login: the session
// shows it, and a call only the officer may make works.
TEST_F(TokenSetUpRig, AnOfficerLoginAfterTheEraseOutlivesInitToken) {
    ASSERT_EQ(C_CloseAllSessions(slotId), CKR_OK);
    CK_RV initAnswer = CKR_GENERAL_ERROR;
    std::thread initializer;
    {
        Joined joined{initializer};
        ParkedPoint erased("Library::InitTokenErased");
        initializer = std::thread([&] { initAnswer = InitToken(); });
        ASSERT_TRUE(erased.AwaitParked()) << "C_InitToken never came to the end of its erase";
        session = OpenSession();
        ASSERT_EQ(LoginSo(session), CKR_OK);
    }
    EXPECT_EQ(initAnswer, CKR_OK);
    CK_RV rv = CKR_GENERAL_ERROR;
    EXPECT_EQ(SessionState(session, &rv), static_cast<CK_STATE>(CKS_RW_SO_FUNCTIONS)) << "the officer's login was lost";
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(InitPin(session), CKR_OK);
    ASSERT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(Login(session), CKR_OK);
}

// C_InitToken erases the card: the handles of its objects answer CKR_OBJECT_HANDLE_INVALID, a
// search finds none of them, and a call that still holds one finds it gone.
TEST_F(TokenSetUpRig, InitTokenTakesTheErasedCardsObjects) {
    struct Erased {
        const char* label;
        CK_OBJECT_CLASS objectClass;
        std::function<CK_RV(const char*, CK_OBJECT_HANDLE*)> create;
    };
    const Erased erased[] = {
        {"public data", CKO_DATA,
         [this](const char* label, CK_OBJECT_HANDLE* made) { return CreateData(session, label, "v", false, made); }},
        {"private data", CKO_DATA,
         [this](const char* label, CK_OBJECT_HANDLE* made) { return CreateData(session, label, "v", true, made); }},
        {"certificate", CKO_CERTIFICATE,
         [this](const char* label, CK_OBJECT_HANDLE* made) { return CreateCertificate(session, label, "v", made); }},
    };
    std::vector<CK_OBJECT_HANDLE> handles;
    std::vector<zrck::TokObjectPtr> held;
    for (const Erased& object : erased) {
        CK_OBJECT_HANDLE created = 0;
        ASSERT_EQ(object.create(object.label, &created), CKR_OK) << object.label;
        handles.push_back(created);
        held.push_back(DriverSlot()->GetBlockObjectIfExists(created));
        ASSERT_TRUE(held.back()) << object.label;
        DriverSlot()->ReleaseObject(held.back());
    }
    ASSERT_EQ(C_CloseAllSessions(slotId), CKR_OK);
    ASSERT_EQ(InitToken(), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(SetUserPinAgain());
    for (size_t i = 0; i < handles.size(); ++i) {
        const Erased& object = erased[i];
        SCOPED_TRACE(object.label);
        CK_BYTE label[16];
        CK_ATTRIBUTE read[] = {{CKA_LABEL, label, sizeof label}};
        EXPECT_EQ(C_GetAttributeValue(session, handles[i], read, 1), CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(held[i]->GetLifeTime(), static_cast<zrck::TokObject::ObjectLifeTimeEnum>(0))
            << "a holder of the object does not find it gone";
        std::vector<CK_OBJECT_HANDLE> found;
        ASSERT_EQ(Find(session, object.objectClass, object.label, found), CKR_OK);
        EXPECT_TRUE(found.empty());
    }
}

// An application's card handle, attached as a slot, is detached while another thread opens a
// session on that slot; the detach is held once it found no session of the token and before it
// retires the token. The session opens either before the detach, which then answers
// CKR_SESSION_EXISTS and leaves it open, or after it, on no token: a detach answered CKR_OK closed
// no session.
TEST_F(TokenSetUpRig, ADetachRetiresOnlyATokenWithoutSessions) {
    struct Card {
        SCARDCONTEXT context = 0;
        SCARDHANDLE handle = 0;
        ~Card() {
            if (handle != 0) SCardDisconnect(handle, SCARD_LEAVE_CARD);
            if (context != 0) SCardReleaseContext(context);
        }
    } card;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &card.context), SCARD_S_SUCCESS);
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(card.context, rig->ReaderName(0).c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card.handle, &protocol),
              SCARD_S_SUCCESS);
    CK_ULONG handle = static_cast<CK_ULONG>(card.handle);
    CK_SLOT_ID attached = 0;
    CK_ATTRIBUTE attach[] = {{CKA_ZR_SMART_CONTEXT, &handle, sizeof handle}, {CKA_ZR_SLOT_ID, &attached, sizeof attached}};
    ASSERT_EQ(C_SetLibraryAttributes(attach, 2), CKR_OK);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(C_GetTokenInfo(attached, &info), CKR_OK);

    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE detach[] = {{CKA_ZR_SLOT_ID, &attached, sizeof attached}, {CKA_ZR_TOKEN_DETACH, &yes, 1}};
    CK_RV detached = CKR_OK;
    CK_RV opened = CKR_OK;
    CK_SESSION_HANDLE other = 0;
    Barrier go(2);
    std::thread detacher([&] {
        go.ArriveAndWait();
        detached = C_SetLibraryAttributes(detach, 2);
    });
    Joined detacherJoined{detacher};
    std::thread opener;
    Joined openerJoined{opener};
    WatchedThread watched;
    ParkedPoint counted("Slot::DetachToken", ParkedPoint::Thread(detacher.get_id()));
    go.ArriveAndWait();
    ASSERT_TRUE(counted.AwaitParked()) << "the detach never came to retire the token";
    opener = std::thread([&] {
        watched.Run([&] { opened = C_OpenSession(attached, CKF_SERIAL_SESSION, nullptr, nullptr, &other); });
    });
    ASSERT_TRUE(watched.AwaitDoneOrWaiting()) << "the opening thread neither opened nor waited";
    counted.Release();
    detacher.join();
    opener.join();
    if (detached == CKR_OK) {
        EXPECT_NE(opened, CKR_OK) << "the detach answered CKR_OK and closed a session opened after it counted none";
    } else {
        EXPECT_EQ(detached, static_cast<CK_RV>(CKR_SESSION_EXISTS)) << "the detach answered 0x" << std::hex << detached;
        ASSERT_EQ(opened, CKR_OK);
        CK_SESSION_INFO sessionInfo{};
        EXPECT_EQ(C_GetSessionInfo(other, &sessionInfo), CKR_OK) << "the detach closed the session it answered for";
    }
    if (opened == CKR_OK && C_CloseSession(other) == CKR_OK) {
        EXPECT_EQ(C_SetLibraryAttributes(detach, 2), CKR_OK);
    }
}


// An application's card handle is attached as a slot, and C_InitToken of that slot is held once it
// found the token present, before it counts the token's sessions. Meanwhile the application
// attaches a second handle to the same card in its place, which retires the token C_InitToken found
// and sets up a new one, and opens a session on the new token that finds an object of the card.
// C_InitToken then counts no session of its retired token; it must neither erase the card under
// the new token's open session nor answer CKR_OK.
TEST_F(TokenSetUpRig, InitTokenOfARetiredTokenNeverErasesTheCardUnderTheNewTokensSession) {
    struct Card {
        SCARDCONTEXT context = 0;
        SCARDHANDLE handle = 0;
        ~Card() {
            if (handle != 0) SCardDisconnect(handle, SCARD_LEAVE_CARD);
            if (context != 0) SCardReleaseContext(context);
        }
    } first, second;
    for (Card* card : {&first, &second}) {
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &card->context), SCARD_S_SUCCESS);
        DWORD protocol = 0;
        ASSERT_EQ(SCardConnect(card->context, rig->ReaderName(0).c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card->handle, &protocol),
                  SCARD_S_SUCCESS);
    }
    CK_ULONG handle = static_cast<CK_ULONG>(first.handle);
    CK_SLOT_ID attached = 0;
    CK_ATTRIBUTE attach[] = {{CKA_ZR_SMART_CONTEXT, &handle, sizeof handle}, {CKA_ZR_SLOT_ID, &attached, sizeof attached}};
    ASSERT_EQ(C_SetLibraryAttributes(attach, 2), CKR_OK);
    CK_SESSION_HANDLE writer = 0;
    ASSERT_EQ(C_OpenSession(attached, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &writer), CKR_OK);
    ASSERT_EQ(Login(writer), CKR_OK);
    CK_OBJECT_HANDLE kept = 0;
    ASSERT_EQ(CreateData(writer, "kept", "value", false, &kept), CKR_OK);
    ASSERT_EQ(C_CloseAllSessions(attached), CKR_OK);
    const std::shared_ptr<qel::Slot> slot = DriverSlot(attached);
    const std::shared_ptr<qel::Token> found = slot->GetDriverToken();
    ASSERT_TRUE(found);

    CK_RV initAnswer = CKR_GENERAL_ERROR;
    Barrier go(2);
    std::thread initializer([&] {
        go.ArriveAndWait();
        CK_UTF8CHAR label[32];
        std::memset(label, ' ', sizeof label);
        initAnswer = C_InitToken(attached, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kSoPin)), 8, label);
    });
    Joined initializerJoined{initializer};
    // Its first take of the slot lock: the count of the sessions and the erase.
    ParkedPoint counting("Lock MutexForSlot", ParkedPoint::Thread(initializer.get_id()));
    go.ArriveAndWait();
    ASSERT_TRUE(counting.AwaitParked()) << "C_InitToken never came to count the sessions";

    CK_ULONG secondHandle = static_cast<CK_ULONG>(second.handle);
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE reattach[] = {{CKA_ZR_SLOT_ID, &attached, sizeof attached},
                               {CKA_ZR_TOKEN_DETACH, &no, sizeof no},
                               {CKA_ZR_SMART_CONTEXT, &secondHandle, sizeof secondHandle}};
    ASSERT_EQ(C_SetLibraryAttributes(reattach, 3), CKR_OK);
    ASSERT_TRUE(found->IsRetired()) << "the second handle left the token C_InitToken found in place";
    CK_SESSION_HANDLE reader = 0;
    ASSERT_EQ(C_OpenSession(attached, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &reader), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> before;
    ASSERT_EQ(Find(reader, CKO_DATA, "kept", before), CKR_OK);
    ASSERT_EQ(before.size(), 1u);

    rig->Control(0).ResetCounters();
    counting.Release();
    initializer.join();
    EXPECT_NE(initAnswer, static_cast<CK_RV>(CKR_OK)) << "C_InitToken answered CKR_OK with a session of the slot open";
    EXPECT_EQ(rig->Control(0).Count("InitSOPIN"), 0u) << "the retired token erased the card";
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(reader, &info), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> after;
    ASSERT_EQ(Find(reader, CKO_DATA, "kept", after), CKR_OK);
    EXPECT_EQ(after, before) << "the object of the open session's card is gone";
    C_CloseAllSessions(attached);
}

}  // namespace
