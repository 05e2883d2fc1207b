// Sessions of a card that stays in the reader are closed only by the application, C_InitToken or
// a removal the card went through: no thread's late view of the card's earlier absence, and no
// notice of the connection the token was set up on, retires or empties the token set up after
// the card came back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../cryptoki/barrier.h"
#include "ckbase/exception.h"
#include "cryptoki_rig_fixture.h"
#include "driver/qel_slot.h"
#include "driver/qel_token.h"
#include "parked_point.h"
#include "support/test_point.h"

using namespace librarytest;

namespace {

class PresentCardRig : public CryptokiRigTest {
protected:
    CK_ULONG TokensShown() {
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        return count;
    }

    // The card out and its removal noticed: the slot shows a token without a card, not set up.
    void PullAndNotice() {
        rig->RemoveCard();
        std::shared_ptr<qel::Token> token = DriverSlot()->GetDriverToken();
        if (token && token->GetStorage() != nullptr) token->GetStorage()->ResetDeviceCache();
        ASSERT_EQ(TokensShown(), 0u) << "the removal was not noticed";
        token = DriverSlot()->GetDriverToken();
        ASSERT_TRUE(token && !token->IsObjectsInitialized()) << "the slot shows no token waiting for its card";
    }

    // The library started afresh with the card out: nothing of the reader was read yet.
    void StartWithTheCardOut() {
        C_Finalize(nullptr);
        initialized = false;
        rig->RemoveCard();
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(C_Initialize(&args), CKR_OK);
        initialized = true;
        ASSERT_EQ(TokensShown(), 0u);
    }

    // Whether `call`, on a thread of its own, returns within the limit while the test holds
    // another thread at `held`; that thread is let go either way, so the call ends.
    static bool ReturnsWhileHeld(const std::function<void()>& call, std::initializer_list<ParkedPoint*> held) {
        std::future<void> done = std::async(std::launch::async, call);
        const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        for (ParkedPoint* point : held) point->Release();
        done.get();
        return returned;
    }

    // Whether every thread's count reaches `atLeast` within the limit.
    static bool AwaitEach(const std::vector<std::atomic<unsigned>>& counts, unsigned atLeast,
                          std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (const std::atomic<unsigned>& count : counts) {
            while (count.load() < atLeast) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::yield();
            }
        }
        return true;
    }

    static CK_RV SessionState(CK_SESSION_HANDLE handle, CK_STATE* state) {
        CK_SESSION_INFO info{};
        const CK_RV rv = C_GetSessionInfo(handle, &info);
        *state = info.state;
        return rv;
    }
};

// A C_OpenSession begun with the card out finds the token absent; held, once the card is back,
// after its presence test has connected to the card (at the connection's notice, or before it
// takes the slot lock to set the card up), while this thread sets the returned card up, opens a
// session and logs in. Let go, it opens its session on that token: the other session lives on,
// logged in, and the slot keeps the token.
TEST_F(PresentCardRig, ALateViewOfTheAbsenceClosesNoSessionOfTheReturnedCard) {
    const struct {
        const char* point;
    } rows[] = {{"TokenStorage::ConnectedNotice"}, {"Token::PresenceChange"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.point);
        PullAndNotice();
        if (HasFatalFailure()) return;
        Barrier go(2);
        CK_RV openerAnswer = CKR_GENERAL_ERROR;
        CK_SESSION_HANDLE opened = 0;
        std::thread opener([&] {
            go.ArriveAndWait();
            openerAnswer = C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &opened);
        });
        Joined joined{opener};
        ParkedPoint absent("Slot::TestTokenPresence", ParkedPoint::Thread(opener.get_id()));
        ParkedPoint held(row.point, ParkedPoint::Thread(opener.get_id()));
        go.ArriveAndWait();
        ASSERT_TRUE(absent.AwaitParked()) << "the opening never tested the token's presence";

        rig->InsertCard();
        absent.Release();
        ASSERT_TRUE(held.AwaitParked()) << "the opening's presence test did not connect to the returned card";
        ASSERT_EQ(TokensShown(), 1u) << "the returned card was not set up";
        const std::shared_ptr<qel::Token> setUp = DriverSlot()->GetDriverToken();
        const CK_SESSION_HANDLE kept = OpenSession();
        ASSERT_EQ(Login(kept), CKR_OK);

        held.Release();
        opener.join();
        EXPECT_EQ(openerAnswer, CKR_OK);
        CK_STATE state = 0;
        EXPECT_EQ(SessionState(kept, &state), CKR_OK) << "the session of the returned card was closed";
        EXPECT_EQ(state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
        EXPECT_EQ(DriverSlot()->GetDriverToken(), setUp) << "the slot let the returned card's token go";
        if (opened != 0) C_CloseSession(opened);
        C_CloseSession(kept);
    }
}

// The other way round: a C_OpenSession's presence test finds the token's card, connected by
// another thread that has yet to set it up, gone, and is held before it takes the slot lock. The
// card goes back in; the other thread connects to it again and sets it up, and this thread opens
// a session and logs in. Let go, the opening's view of the card that left closes no session of
// the token set up after the card came back, and the slot keeps that token.
TEST_F(PresentCardRig, ALateViewOfTheCardLeavingClosesNoSessionOfTheTokenSetUpSince) {
    PullAndNotice();
    if (HasFatalFailure()) return;
    Barrier go(2);
    CK_RV openerAnswer = CKR_GENERAL_ERROR;
    CK_SESSION_HANDLE opened = 0;
    std::thread opener([&] {
        go.ArriveAndWait();
        openerAnswer = C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &opened);
    });
    Joined openerJoined{opener};
    ParkedPoint toTest("Slot::TokenToTest", ParkedPoint::Thread(opener.get_id()));
    ParkedPoint sawLeave("Token::PresenceChange", ParkedPoint::Thread(opener.get_id()));
    go.ArriveAndWait();
    ASSERT_TRUE(toTest.AwaitParked()) << "the opening never tested the token's presence";

    rig->InsertCard();
    CK_RV connectorAnswer = CKR_GENERAL_ERROR;
    std::thread connector([&] {
        CK_TOKEN_INFO info{};
        connectorAnswer = C_GetTokenInfo(slotId, &info);
    });
    Joined connectorJoined{connector};
    ParkedPoint connected("TokenStorage::ConnectedNotice", ParkedPoint::Thread(connector.get_id()));
    ASSERT_TRUE(connected.AwaitParked()) << "the shown token was not connected to the returned card";
    const std::shared_ptr<qel::Token> shown = DriverSlot()->GetDriverToken();
    ASSERT_TRUE(shown && !shown->IsObjectsInitialized());

    rig->RemoveCard();
    toTest.Release();
    ASSERT_TRUE(sawLeave.AwaitParked()) << "the opening's presence test did not find the card gone";
    rig->InsertCard();
    connected.Release();
    connector.join();
    ASSERT_EQ(connectorAnswer, CKR_OK);
    ASSERT_EQ(DriverSlot()->GetDriverToken(), shown) << "the returned card was set up as another token";
    ASSERT_TRUE(shown->IsObjectsInitialized());
    const CK_SESSION_HANDLE kept = OpenSession();
    ASSERT_EQ(Login(kept), CKR_OK);

    sawLeave.Release();
    opener.join();
    EXPECT_EQ(openerAnswer, CKR_OK);
    CK_STATE state = 0;
    EXPECT_EQ(SessionState(kept, &state), CKR_OK) << "the session of the returned card was closed";
    EXPECT_EQ(state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
    EXPECT_EQ(DriverSlot()->GetDriverToken(), shown) << "the slot let the returned card's token go";
    if (opened != 0) C_CloseSession(opened);
    C_CloseSession(kept);
}

// The returned card's set-up is held (connecting to the card, or putting the token's mechanisms and
// objects in place), as a set-up waits while other processes hold the card. Listing the slots
// without the token flag, C_GetSlotInfo and a call on another (empty) reader's slot need no set-up
// token: they answer while it is held, the slot information as before the pull, with the card in
// the reader.
TEST_F(PresentCardRig, CallsThatNeedNoSetUpTokenAnswerWhileASetUpIsHeld) {
    CK_SLOT_INFO before{};
    ASSERT_EQ(C_GetSlotInfo(slotId, &before), CKR_OK);
    CK_SLOT_ID all[8];
    CK_ULONG slotCount = 8;
    ASSERT_EQ(C_GetSlotList(CK_FALSE, all, &slotCount), CKR_OK);
    ASSERT_GE(slotCount, 2u) << "the rig has no second reader";
    const CK_SLOT_ID other = all[0] == slotId ? all[1] : all[0];
    const struct {
        const char* point;
    } rows[] = {{"TokenStorage::ConnectRecognized"}, {"Token::PostInit"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.point);
        PullAndNotice();
        if (HasFatalFailure()) return;
        rig->InsertCard();
        Barrier go(2);
        std::thread setter([&] {
            go.ArriveAndWait();
            CK_ULONG count = 0;
            EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
            EXPECT_EQ(count, 1u);
        });
        Joined setterJoined{setter};
        ParkedPoint held(row.point, ParkedPoint::Thread(setter.get_id()));
        go.ArriveAndWait();
        ASSERT_TRUE(held.AwaitParked()) << "the returned card was not set up";

        std::mutex doneMutex;
        std::condition_variable doneChanged;
        bool done = false;
        CK_RV listed = CKR_GENERAL_ERROR, counted = CKR_GENERAL_ERROR, asked = CKR_GENERAL_ERROR;
        CK_RV otherAsked = CKR_GENERAL_ERROR;
        CK_ULONG count = 0;
        CK_SLOT_INFO during{};
        std::thread watcher([&] {
            counted = C_GetSlotList(CK_FALSE, nullptr, &count);
            CK_SLOT_ID slots[4];
            CK_ULONG listedCount = 4;
            listed = C_GetSlotList(CK_FALSE, slots, &listedCount);
            asked = C_GetSlotInfo(slotId, &during);
            CK_TOKEN_INFO otherInfo{};
            otherAsked = C_GetTokenInfo(other, &otherInfo);
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
            doneChanged.notify_all();
        });
        Joined watcherJoined{watcher};
        bool answered = false;
        {
            std::unique_lock<std::mutex> lock(doneMutex);
            answered = doneChanged.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
        }
        EXPECT_TRUE(answered) << "the calls waited for the held set-up";
        EXPECT_TRUE(held.Parked());
        held.Release();
        watcher.join();
        setter.join();
        EXPECT_EQ(counted, CKR_OK);
        EXPECT_EQ(count, slotCount);
        EXPECT_EQ(listed, CKR_OK);
        EXPECT_EQ(asked, CKR_OK);
        EXPECT_EQ(otherAsked, CKR_TOKEN_NOT_PRESENT);
        EXPECT_EQ(during.flags, before.flags);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(during.manufacturerID), sizeof during.manufacturerID),
                  std::string(reinterpret_cast<const char*>(before.manufacturerID), sizeof before.manufacturerID));
        EXPECT_EQ(during.hardwareVersion.major, before.hardwareVersion.major);
        EXPECT_EQ(during.hardwareVersion.minor, before.hardwareVersion.minor);
    }
}

// The library started with the card out, so the reader's attributes were never read through a
// set-up token. The card put in is being connected by another thread, held with the token's
// storage. C_GetSlotInfo answers meanwhile (the reader's vendor and version not given) and keeps
// nothing of that answer: once the card is set up it answers as before.
TEST_F(PresentCardRig, SlotInfoNeverWaitsForTheStorageOfACardBeingConnected) {
    CK_SLOT_INFO before{};
    ASSERT_EQ(C_GetSlotInfo(slotId, &before), CKR_OK);
    StartWithTheCardOut();
    if (HasFatalFailure()) return;
    rig->InsertCard();
    Barrier go(2);
    std::thread setter([&] {
        go.ArriveAndWait();
        CK_ULONG count = 0;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        EXPECT_EQ(count, 1u);
    });
    Joined setterJoined{setter};
    ParkedPoint held("TokenStorage::ConnectRecognized", ParkedPoint::Thread(setter.get_id()));
    go.ArriveAndWait();
    ASSERT_TRUE(held.AwaitParked()) << "the card put in was not connected";

    CK_RV asked = CKR_GENERAL_ERROR;
    CK_SLOT_INFO during{};
    EXPECT_TRUE(ReturnsWhileHeld([&] { asked = C_GetSlotInfo(slotId, &during); }, {&held}))
        << "C_GetSlotInfo waited for the storage of the card being connected";
    setter.join();
    EXPECT_EQ(asked, CKR_OK);
    EXPECT_NE(during.flags & CKF_TOKEN_PRESENT, 0u);
    CK_SLOT_INFO after{};
    ASSERT_EQ(C_GetSlotInfo(slotId, &after), CKR_OK);
    EXPECT_EQ(after.flags, before.flags);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.manufacturerID), sizeof after.manufacturerID),
              std::string(reinterpret_cast<const char*>(before.manufacturerID), sizeof before.manufacturerID));
    EXPECT_EQ(after.hardwareVersion.major, before.hardwareVersion.major);
    EXPECT_EQ(after.hardwareVersion.minor, before.hardwareVersion.minor);
}

// C_GetSlotInfo finds nobody at work on the returned card and is held there, before it sets the
// card up; another thread then begins connecting to the card and is held with the token's storage.
// Let go, C_GetSlotInfo does not wait for that connection: it answers from the reader, the card
// there.
TEST_F(PresentCardRig, SlotInfoNeverWaitsForAConnectionBegunAfterItLooked) {
    PullAndNotice();
    if (HasFatalFailure()) return;
    ASSERT_EQ(TokensShown(), 0u);
    rig->InsertCard();
    CK_RV asked = CKR_GENERAL_ERROR;
    CK_SLOT_INFO info{};
    ParkedPoint looked("SlotFactory::SlotInfoSetUp");
    std::future<void> asking = std::async(std::launch::async, [&] { asked = C_GetSlotInfo(slotId, &info); });
    ASSERT_TRUE(looked.AwaitParked()) << "C_GetSlotInfo found the card busy or set up";
    std::thread connector([] {
        CK_ULONG count = 0;
        C_GetSlotList(CK_TRUE, nullptr, &count);
    });
    Joined connectorJoined{connector};
    ParkedPoint connecting("TokenStorage::ConnectRecognized", ParkedPoint::Thread(connector.get_id()));
    ASSERT_TRUE(connecting.AwaitParked()) << "the other thread did not connect to the card";
    looked.Release();
    const bool returned = asking.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    connecting.Release();
    asking.get();
    connector.join();
    EXPECT_TRUE(returned) << "C_GetSlotInfo waited for the connection another thread began";
    EXPECT_EQ(asked, CKR_OK);
    EXPECT_NE(info.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(TokensShown(), 1u);
}

// C_GetSlotInfo finds nobody at work on the token waiting for its card and looks at the reader
// while the card is still out; it is held once it looked, before anything else. The card goes in and another thread
// begins connecting to it, held with the token's storage. Let go, C_GetSlotInfo does not wait for
// that connection either.
TEST_F(PresentCardRig, SlotInfoNeverWaitsForAConnectionBegunAfterItFoundTheReaderEmpty) {
    PullAndNotice();
    if (HasFatalFailure()) return;
    // The token whose card left is retired; the slot shows one waiting for a card.
    ASSERT_EQ(TokensShown(), 0u);
    const std::shared_ptr<qel::Token> waiting = DriverSlot()->GetDriverToken();
    ASSERT_TRUE(waiting && !waiting->HasLostCard() && !waiting->IsObjectsInitialized());
    Barrier go(2);
    CK_RV asked = CKR_GENERAL_ERROR;
    CK_SLOT_INFO info{};
    std::thread asker([&] {
        go.ArriveAndWait();
        asked = C_GetSlotInfo(slotId, &info);
    });
    Joined askerJoined{asker};
    ParkedPoint looked("SlotFactory::SlotInfoLooked", ParkedPoint::Thread(asker.get_id()));
    go.ArriveAndWait();
    ASSERT_TRUE(looked.AwaitParked()) << "C_GetSlotInfo found the slot busy or set up";
    rig->InsertCard();
    ASSERT_TRUE(rig->WaitCardPresent(0, true, std::chrono::seconds(15)));
    std::thread connector([] {
        CK_ULONG count = 0;
        C_GetSlotList(CK_TRUE, nullptr, &count);
    });
    Joined connectorJoined{connector};
    ParkedPoint connecting("TokenStorage::ConnectRecognized", ParkedPoint::Thread(connector.get_id()));
    ASSERT_TRUE(connecting.AwaitParked()) << "the other thread did not connect to the card";
    looked.Release();
    std::future<void> answered = std::async(std::launch::async, [&asker] { asker.join(); });
    const bool returned = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    connecting.Release();
    answered.get();
    connector.join();
    EXPECT_TRUE(returned) << "C_GetSlotInfo waited for the connection another thread began";
    EXPECT_EQ(asked, CKR_OK);
    EXPECT_EQ(TokensShown(), 1u);
}

// Two threads look at the reader for the first time: one is held once it has taken the watch of
// the reader on itself, before it looks. The other, a C_GetSlotInfo that finds the slot busy (its
// lock held), answers from the reader meanwhile: the card there.
TEST_F(PresentCardRig, TheFirstLooksAtTheReaderSeeTheCardInIt) {
    StartWithTheCardOut();
    if (HasFatalFailure()) return;
    rig->InsertCard();
    std::thread looker([] {
        CK_ULONG count = 0;
        C_GetSlotList(CK_TRUE, nullptr, &count);
    });
    Joined lookerJoined{looker};
    ParkedPoint looking("Slot::IsCardInReader", ParkedPoint::Thread(looker.get_id()));
    ASSERT_TRUE(looking.AwaitParked()) << "the slot's reader was not looked at";
    CK_RV asked = CKR_GENERAL_ERROR;
    CK_SLOT_INFO info{};
    {
        vdk::LockOrder::Suspended playsAnotherThread;
        vdk::MutexIntf::GuardIfAvailable busy(DriverSlot()->GetSlotMutex(), "another call");
        std::async(std::launch::async, [&] { asked = C_GetSlotInfo(slotId, &info); }).get();
    }
    looking.Release();
    looker.join();
    EXPECT_EQ(asked, CKR_OK);
    EXPECT_NE(info.flags & CKF_TOKEN_PRESENT, 0u) << "the reader holding the card was answered empty";
}

// The returned card's set-up is held as it begins; meanwhile the card is pulled and put back, and a
// presence test connects to it again. Let go, the set-up does not count for that later connection:
// the token is not taken as set up, and the card is set up again, whole, on the later connection.
TEST_F(PresentCardRig, ASetUpDuringWhichTheCardWasConnectedAgainIsMadeAgain) {
    PullAndNotice();
    if (HasFatalFailure()) return;
    // The token whose card left is retired; the slot shows one waiting for a card.
    ASSERT_EQ(TokensShown(), 0u);
    const std::shared_ptr<qel::Token> token = DriverSlot()->GetDriverToken();
    ASSERT_TRUE(token && token->GetStorage() != nullptr && !token->HasLostCard());
    rig->InsertCard();
    Barrier go(2);
    std::thread setter([&] {
        go.ArriveAndWait();
        CK_ULONG count = 0;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    });
    Joined setterJoined{setter};
    std::atomic<int> setUps{0};
    ParkedPoint held("Token::PostInit", [&setUps, setterId = setter.get_id()] {
        if (std::this_thread::get_id() != setterId) return false;
        ++setUps;
        return true;
    });
    go.ArriveAndWait();
    ASSERT_TRUE(held.AwaitParked()) << "the returned card was not set up";

    qel::TokenStorage& storage = *token->GetStorage();
    const unsigned connection = storage.GetConnectionCount();
    rig->RemoveCard();
    EXPECT_FALSE(storage.IsTokenPresentM());
    rig->InsertCard();
    EXPECT_TRUE(storage.IsTokenPresentM());
    ASSERT_GT(storage.GetConnectionCount(), connection) << "the card was not connected again";
    held.Release();
    setter.join();
    EXPECT_EQ(setUps.load(), 2) << "the set-up was taken for the later connection, not made again";
    EXPECT_EQ(TokensShown(), 1u);
    EXPECT_EQ(DriverSlot()->GetDriverToken(), token);
    EXPECT_TRUE(token->IsObjectsInitialized());
    const CK_SESSION_HANDLE opened = OpenSession();
    EXPECT_EQ(Login(opened), CKR_OK);
    C_CloseSession(opened);
}

// Threads open sessions, ask for them and list the slot without a pause while the card is
// pulled and put back, cycle after cycle. Every session opened after the card's removal was
// noticed, on the card put back, is still open at the end of the cycle, with the card in.
TEST_F(PresentCardRig, SessionsOfACardThatStaysInLiveAcrossFastReinsertions) {
    constexpr int kThreads = 4;
    constexpr unsigned kSessionsPerThread = 2;
    const char* stress = std::getenv("ZR_STRESS_SECONDS");
    const int kCycles = stress != nullptr && *stress != '\0' ? std::max(20, std::atoi(stress) * 4) : 40;
    const auto kLimit = std::chrono::seconds(20);
    std::atomic<int> cycleOpen{-1};  // the cycle whose removal is noticed: sessions opened now count
    std::atomic<bool> park{false}, stop{false};
    Barrier parked(kThreads + 1);
    std::vector<std::vector<CK_SESSION_HANDLE>> counted(kThreads);
    std::vector<std::atomic<unsigned>> countedNow(kThreads);
    std::atomic<unsigned> closedWithCardIn{0};
    std::mutex wrongMutex;
    std::vector<std::string> wrong;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<CK_SESSION_HANDLE> others;
            while (!stop) {
                if (park) {
                    parked.ArriveAndWait();  // the main thread checks and closes the sessions
                    parked.ArriveAndWait();
                    continue;
                }
                const int cycle = cycleOpen.load();
                if (t % 2 == 0) {
                    CK_SLOT_ID slots[4];
                    CK_ULONG count = 4;
                    C_GetSlotList(CK_TRUE, slots, &count);
                }
                CK_SESSION_HANDLE handle = 0;
                if (C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &handle) != CKR_OK) continue;
                if (cycle >= 0 && countedNow[t].load() < kSessionsPerThread) {
                    counted[t].push_back(handle);
                    ++countedNow[t];
                } else {
                    C_CloseSession(handle);
                }
                for (CK_SESSION_HANDLE own : counted[t]) {
                    CK_SESSION_INFO info{};
                    C_GetSessionInfo(own, &info);
                }
            }
        });
    }
    for (int cycle = 0; cycle < kCycles && wrong.empty(); ++cycle) {
        rig->RemoveCard();
        // Noticed once the slot shows no token: no session opens on the card that left from then.
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (TokensShown() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        cycleOpen = cycle;
        rig->InsertCard();
        const bool opened = AwaitEach(countedNow, kSessionsPerThread, kLimit);
        park = true;
        parked.ArriveAndWait();
        park = false;
        if (!opened) {
            wrong.push_back("cycle " + std::to_string(cycle) + ": the threads opened too few sessions");
        }
        for (int t = 0; t < kThreads; ++t) {
            for (CK_SESSION_HANDLE handle : counted[t]) {
                CK_SESSION_INFO info{};
                const CK_RV rv = C_GetSessionInfo(handle, &info);
                if (rv != CKR_OK) {
                    ++closedWithCardIn;
                    std::ostringstream text;
                    text << "cycle " << cycle << ": a session of the card put back answered 0x" << std::hex << rv;
                    wrong.push_back(text.str());
                }
                C_CloseSession(handle);
            }
            counted[t].clear();
            countedNow[t] = 0;
        }
        cycleOpen = -1;
        parked.ArriveAndWait();
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    for (const std::string& text : wrong) ADD_FAILURE() << text;
    EXPECT_EQ(closedWithCardIn.load(), 0u);
}

// Threads open sessions, log in and sign without a pause while the card is pulled, cycle after
// cycle, and another card (or the first one again) put in. Every session whose opening ran wholly
// before the pull began has ended once the pull is noticed; every session opened after it, on the
// card put in, is still open at the end of the cycle. An opening that overlaps the pull or the
// swap may end on either card and is checked by neither.
TEST_F(PresentCardRig, SessionsEndWithTheirCardAndLiveWithTheOnePutInAcrossSwaps) {
    const std::string serials[] = {"ZRHARDEN00000001", "ZRHARDEN00000002"};
    for (int card = 1; card >= 0; --card) {
        rig->SwapCard(serials[card]);
        const CK_SESSION_HANDLE handle = OpenSession();
        ASSERT_TRUE(Login(handle) == CKR_OK || card == 0);
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(GenerateSigningKey(handle, "swap key", &key), CKR_OK);
        C_CloseSession(handle);
    }
    constexpr int kThreads = 4;
    constexpr unsigned kBeforePerThread = 4, kAfterPerThread = 2;
    const char* stress = std::getenv("ZR_STRESS_SECONDS");
    const int kCycles = stress != nullptr && *stress != '\0' ? std::max(10, std::atoi(stress) * 2) : 16;
    const auto kLimit = std::chrono::seconds(20);
    // Even between cycles, odd from the start of a pull until the cycle's sessions are checked: an
    // opening that read an even epoch before it began and the same one after it ended ran wholly
    // between cycles, on the card in the reader before the pull.
    std::atomic<unsigned> epoch{0};
    std::atomic<int> cycleOpen{-1};  // the cycle whose removal is noticed: sessions opened now are on the card put in
    std::atomic<bool> park{false}, stop{false};
    std::atomic<unsigned> signatures{0};
    unsigned pulledSessions = 0;
    Barrier parked(kThreads + 1);
    std::vector<std::vector<CK_SESSION_HANDLE>> after(kThreads), before(kThreads);
    std::vector<std::atomic<unsigned>> afterNow(kThreads), beforeNow(kThreads);
    std::vector<std::string> wrong;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!stop) {
                if (park) {
                    parked.ArriveAndWait();
                    parked.ArriveAndWait();
                    continue;
                }
                const int cycle = cycleOpen.load();
                const unsigned seen = epoch.load();
                CK_SESSION_HANDLE handle = 0;
                if (C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &handle) != CKR_OK) continue;
                bool kept = true;
                if (cycle >= 0 && afterNow[t].load() < kAfterPerThread) {
                    after[t].push_back(handle);
                    ++afterNow[t];
                } else if (seen % 2 == 0 && epoch.load() == seen && beforeNow[t].load() < kBeforePerThread) {
                    before[t].push_back(handle);
                    ++beforeNow[t];
                } else {
                    kept = false;
                }
                Login(handle);
                std::vector<CK_OBJECT_HANDLE> keys;
                if (Find(handle, CKO_PRIVATE_KEY, "swap key", keys) == CKR_OK && keys.size() == 1 &&
                    Sign(handle, keys[0]) == CKR_OK) {
                    ++signatures;
                }
                // A session nobody checks is closed: left open, the sessions of fast threads
                // filled the token's session table and a slow thread could open none.
                if (!kept) C_CloseSession(handle);
            }
        });
    }
    for (int cycle = 0; cycle < kCycles && wrong.empty(); ++cycle) {
        const std::string at = "cycle " + std::to_string(cycle) + ": ";
        if (!AwaitEach(beforeNow, 1, kLimit)) {
            wrong.push_back(at + "too few sessions opened before the pull");
            break;
        }
        ++epoch;
        rig->RemoveCard();
        // Noticed once the slot shows no token: no session opens on the card that left from then.
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (TokensShown() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (TokensShown() != 0) {
            wrong.push_back(at + "the pull was not noticed");
            break;
        }
        cycleOpen = cycle;
        rig->Control(0).Swap(serials[cycle % 2]);
        if (!rig->WaitCardPresent(0, true, std::chrono::milliseconds(20000))) {
            wrong.push_back(at + "the card put in was not seen");
            break;
        }
        const bool opened = AwaitEach(afterNow, kAfterPerThread, kLimit);
        park = true;
        parked.ArriveAndWait();
        park = false;
        if (!opened) wrong.push_back(at + "too few sessions opened on the card put in");
        for (int t = 0; t < kThreads; ++t) {
            for (CK_SESSION_HANDLE handle : before[t]) {
                ++pulledSessions;
                CK_STATE state = 0;
                if (SessionState(handle, &state) == CKR_OK) wrong.push_back(at + "a session of the pulled card lives");
            }
            for (CK_SESSION_HANDLE handle : after[t]) {
                CK_STATE state = 0;
                const CK_RV rv = SessionState(handle, &state);
                if (rv != CKR_OK) {
                    std::ostringstream text;
                    text << at << "a session of the card put in answered 0x" << std::hex << rv;
                    wrong.push_back(text.str());
                }
                C_CloseSession(handle);
            }
            before[t].clear();
            after[t].clear();
            beforeNow[t] = 0;
            afterNow[t] = 0;
        }
        cycleOpen = -1;
        ++epoch;
        parked.ArriveAndWait();
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    for (const std::string& text : wrong) ADD_FAILURE() << text;
    EXPECT_GT(signatures.load(), 0u);
    EXPECT_GT(pulledSessions, 0u);
}

}  // namespace

// The card comes back between an asking call's set-up of the slot (which found no card) and its
// presence test, which finds the card and sets it up. A device failure there (thrown at the
// presence change, as a failing set-up command throws) makes the token absent to the call, which
// answers as PKCS#11 allows it to; once the failure is gone the card is listed.
TEST_F(PresentCardRig, AFailingSetUpOfTheReturnedCardLeavesTheAskingCallsTheirOwnCodes) {
    const struct {
        const char* call;
        std::function<CK_RV()> ask;
    } rows[] = {
        {"C_GetSlotList(TRUE, count)", [] { CK_ULONG count = 0; return C_GetSlotList(CK_TRUE, nullptr, &count); }},
        {"C_GetSlotList(TRUE, list)", [] { CK_SLOT_ID slots[4]; CK_ULONG count = 4; return C_GetSlotList(CK_TRUE, slots, &count); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        PullAndNotice();
        if (HasFatalFailure()) return;
        CK_RV answer = CKR_GENERAL_ERROR;
        Barrier go(2);
        std::thread asker([&] {
            go.ArriveAndWait();
            answer = row.ask();
        });
        Joined joined{asker};
        ParkedPoint setUp("Slot::IsTokenPresent", ParkedPoint::Thread(asker.get_id()));
        go.ArriveAndWait();
        ASSERT_TRUE(setUp.AwaitParked()) << "the call asked no token's presence";
        rig->InsertCard();
        std::atomic<int> failures{0};
        vdk::TestPoints::Set("Token::PresenceChange", [&failures] {
            ++failures;
            throw zrck::Exception(CKR_DEVICE_REMOVED);
        });
        setUp.Release();
        asker.join();
        vdk::TestPoints::Set("Token::PresenceChange", {});
        EXPECT_GT(failures.load(), 0) << "the presence test did not find the returned card";
        EXPECT_EQ(answer, CKR_OK);
        EXPECT_EQ(TokensShown(), 1u) << "the returned card was not set up once the failure was gone";
    }
}
