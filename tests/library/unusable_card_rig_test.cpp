// A card in a reader that the library cannot use (one with an ATR offering neither T=0 nor T=1, a
// silent one, a foreign one) is left alone: never taken exclusively nor power-cycled, and tried at
// most once a poll of the service until its reader shows another card state. This program stands
// between the library and PC/SC Lite to count the connections asked for, per reader, and the ones
// let go.
#include <dlfcn.h>

#include <PCSC/winscard.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/cache_clock.h"
#include "library_rig_fixture.h"
#include "paced_process.h"
#include "pcsc_interposed.h"
#include "rig_gtest.h"
#include "tru2/nix/reader_looks.h"

namespace {

using pcscinterposed::Real;

constexpr size_t kReaders = 2;

struct Counts {
    std::mutex mutex;
    std::string readers[kReaders];        // the rig's, once it is up
    unsigned long attempts[kReaders]{};   // the library's connection attempts (each asks for T=1 first)
    unsigned long exclusive[kReaders]{};  // exclusive connections
    unsigned long raw[kReaders]{};        // connections asking for the raw protocol
    std::atomic<unsigned long> exclusiveReconnects{0};  // reconnections that take a card exclusively
    std::atomic<unsigned long> powerCycles{0};  // reconnections that power the card down and up
    std::atomic<unsigned long> transactions{0};  // transactions begun
    std::vector<SCARDHANDLE> handles;       // the first reader's connections made, in turn
    std::vector<SCARDHANDLE> disconnected;  // handles let go
};
Counts gCounts;

}  // namespace

extern "C" {

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD)>("SCardConnect");
    {
        std::lock_guard<std::mutex> lock(gCounts.mutex);
        for (size_t i = 0; i < kReaders; ++i) {
            if (reader == nullptr || gCounts.readers[i] != reader) continue;
            if (share == SCARD_SHARE_SHARED && protocols == SCARD_PROTOCOL_T1) ++gCounts.attempts[i];
            if (share == SCARD_SHARE_EXCLUSIVE) ++gCounts.exclusive[i];
            if ((protocols & SCARD_PROTOCOL_RAW) != 0) ++gCounts.raw[i];
        }
    }
    const LONG rv = real(context, reader, share, protocols, card, active);
    if (rv == SCARD_S_SUCCESS && reader != nullptr) {
        std::lock_guard<std::mutex> lock(gCounts.mutex);
        if (gCounts.readers[0] == reader) gCounts.handles.push_back(*card);
    }
    return rv;
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    static const auto real = Real<LONG (*)(SCARDHANDLE, DWORD)>("SCardDisconnect");
    {
        std::lock_guard<std::mutex> lock(gCounts.mutex);
        gCounts.disconnected.push_back(card);
    }
    return real(card, disposition);
}

LONG SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization, LPDWORD active) {
    static const auto real = Real<LONG (*)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD)>("SCardReconnect");
    if (initialization == SCARD_UNPOWER_CARD) ++gCounts.powerCycles;
    if (share == SCARD_SHARE_EXCLUSIVE) ++gCounts.exclusiveReconnects;
    return real(card, share, protocols, initialization, active);
}

LONG SCardBeginTransaction(SCARDHANDLE card) {
    static const auto real = Real<LONG (*)(SCARDHANDLE)>("SCardBeginTransaction");
    ++gCounts.transactions;
    return real(card);
}

}  // extern "C"

using namespace librarytest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSerials[kReaders] = {"ZRUNUSABLECARD01", "ZRUNUSABLECARD02"};
// How long listings go on where a test counts what they did, and its bound where a test waits for a
// listing to show a token.
constexpr std::chrono::seconds kListingTime{3};
constexpr std::chrono::seconds kListingBound{20};

class UnusableCardRig : public LibraryRigTest {
protected:
    // Simulators with the options given (each besides its serial and PINs).
    void Start(const std::vector<std::vector<std::string>>& extra) {
        std::vector<std::vector<std::string>> simulators;
        for (size_t i = 0; i < extra.size(); ++i) {
            simulators.push_back({"--serial", kSerials[i], "--so-pin", "87654321", "--user-pin", "12345678"});
            simulators.back().insert(simulators.back().end(), extra[i].begin(), extra[i].end());
        }
        StartLibrary(simulators);
        if (HasFatalFailure()) return;
        std::lock_guard<std::mutex> lock(gCounts.mutex);
        for (size_t i = 0; i < extra.size(); ++i) gCounts.readers[i] = rig->ReaderName(i);
        for (size_t i = 0; i < kReaders; ++i) gCounts.attempts[i] = gCounts.exclusive[i] = gCounts.raw[i] = 0;
        gCounts.handles.clear();
        gCounts.disconnected.clear();
        gCounts.exclusiveReconnects = 0;
        gCounts.powerCycles = 0;
        gCounts.transactions = 0;
    }
    void TearDown() override {
        LibraryRigTest::TearDown();
        nix::ReaderLooks::SetPollForTests(nix::ReaderLooks::kPoll);
        std::lock_guard<std::mutex> lock(gCounts.mutex);
        for (std::string& reader : gCounts.readers) reader.clear();
    }

    static unsigned long Attempts(size_t reader) {
        std::lock_guard<std::mutex> lock(gCounts.mutex);
        return gCounts.attempts[reader];
    }
    // The first reader's last connection made, 0 before any.
    static SCARDHANDLE LastHandle() {
        std::lock_guard<std::mutex> lock(gCounts.mutex);
        return gCounts.handles.empty() ? 0 : gCounts.handles.back();
    }
    static bool LetGo(SCARDHANDLE handle) {
        std::lock_guard<std::mutex> lock(gCounts.mutex);
        const std::vector<SCARDHANDLE>& gone = gCounts.disconnected;
        return std::find(gone.begin(), gone.end(), handle) != gone.end();
    }
    static unsigned long Exclusive(size_t reader) {
        std::lock_guard<std::mutex> lock(gCounts.mutex);
        return gCounts.exclusive[reader];
    }
    static unsigned long Raw(size_t reader) {
        std::lock_guard<std::mutex> lock(gCounts.mutex);
        return gCounts.raw[reader];
    }

    // What a listing tool does: the slot list, each slot's information, and the token information of
    // each slot that shows a token. The serials of the tokens whose information was read.
    static std::vector<std::string> Listing() {
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        std::vector<std::string> shown;
        if (C_GetSlotList(CK_FALSE, slots, &count) != CKR_OK) return shown;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_SLOT_INFO slot{};
            if (C_GetSlotInfo(slots[i], &slot) != CKR_OK || (slot.flags & CKF_TOKEN_PRESENT) == 0) continue;
            CK_TOKEN_INFO token{};
            if (C_GetTokenInfo(slots[i], &token) == CKR_OK) {
                shown.emplace_back(reinterpret_cast<const char*>(token.serialNumber), sizeof token.serialNumber);
            }
        }
        return shown;
    }
    static bool Shows(const std::vector<std::string>& shown, size_t reader) {
        for (const std::string& serial : shown) {
            if (serial == kSerials[reader]) return true;
        }
        return false;
    }

    // Lists until a listing shows the reader's token with a command having reached its card since
    // the counters were reset, within the bound.
    bool ListUntilSetUp(size_t reader) {
        const auto bound = Clock::now() + kListingBound;
        while (Clock::now() < bound) {
            if (Shows(Listing(), reader) && rig->Control(reader).Counters()["total"] > 0) return true;
        }
        return false;
    }

    // The reader's card, set up and shown, turns silent; lists until the library found it so (the
    // presence a listing takes from the cache runs out) and a few listings more.
    void SilenceSetUpCard(size_t reader) {
        ASSERT_TRUE(ListUntilSetUp(reader));
        rig->Control(reader).Silence();
        const auto bound = Clock::now() + kListingBound;
        do {
            ASSERT_LT(Clock::now(), bound) << "the listings went on showing a card that answers nothing";
            qel::CacheClock::Advance(std::chrono::seconds(6));
        } while (Shows(Listing(), reader));
        for (int i = 0; i < 3; ++i) ASSERT_FALSE(Shows(Listing(), reader)) << "a silent card was set up";
    }

    // Two threads list for kListingTime; each listing is handed to check. The time they took.
    template <class Check>
    static Clock::duration ListFromTwoThreads(Check check) {
        std::atomic<bool> stop{false};
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                while (!stop) check(Listing());
            });
        }
        std::this_thread::sleep_for(kListingTime);
        stop = true;
        for (std::thread& thread : threads) thread.join();
        return Clock::now() - start;
    }

    // The most connection attempts a reader may see in that time: one a poll, and one more at each end.
    static unsigned long AttemptsAllowed(Clock::duration elapsed) {
        return static_cast<unsigned long>(elapsed / nix::ReaderLooks::kPoll) + 2;
    }

    // The first reader's card was never taken exclusively, set to the raw protocol, held in a
    // transaction nor power-cycled, and tried at most once a poll in the time given since attemptsBefore.
    static void ExpectLeftAlone(unsigned long attemptsBefore, Clock::duration elapsed) {
        EXPECT_EQ(Exclusive(0), 0u) << "exclusive connections to the card";
        EXPECT_EQ(Raw(0), 0u) << "connections to the card asking for the raw protocol";
        EXPECT_EQ(gCounts.exclusiveReconnects, 0u) << "exclusive reconnections to the card";
        EXPECT_EQ(gCounts.powerCycles, 0u) << "power cycles of the card";
        EXPECT_EQ(gCounts.transactions, 0u) << "transactions on the card";
        EXPECT_LE(Attempts(0) - attemptsBefore, AttemptsAllowed(elapsed)) << "connection attempts in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    }
};

// A card whose ATR offers neither T=0 nor T=1 (T=14 here) is refused both protocols, as a card
// pcsc-lite left without an ATR is: listings never take it exclusively or power-cycle it, and another
// application that connects to it (raw) for each operation is never refused meanwhile.
TEST_F(UnusableCardRig, ACardShownWithAnAtrIsNeverTakenNorPowerCycled) {
    ZR_REQUIRE_RIG();
    Start({{"--atr", "3B800E8E"}});
    if (HasFatalFailure()) return;
    PacedProcess application({ZR_CARD_HOLDER_PROCESS, rig->ReaderName(0), "--no-connection"});
    const unsigned long attempts = Attempts(0);
    std::string refused;
    std::atomic<bool> stop{false};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (!stop) EXPECT_FALSE(Shows(Listing(), 0));
        });
    }
    // The application's connections all fall while the listings go on.
    const bool written = application.Write("raw 2000");
    if (written) refused = application.ReadLine();
    stop = true;
    for (std::thread& thread : threads) thread.join();
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(written);
    EXPECT_EQ(refused, "refused 0") << "the application's connections refused";
    ExpectLeftAlone(attempts, elapsed);
}

// The same card found mute first, then answering its power-up with that ATR (no card event: the
// process's looks knew it mute): once a connection finds the ATR, it is neither taken exclusively
// nor power-cycled, and tried at most once a poll.
TEST_F(UnusableCardRig, ACardFoundMuteThatShowsAnAtrNowIsNeverTaken) {
    ZR_REQUIRE_RIG();
    Start({{"--atr", "3B800E8E"}});
    if (HasFatalFailure()) return;
    rig->MuteCard(0);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(Shows(Listing(), 0));
    rig->Control(0).Unmute();
    const unsigned long attempts = Attempts(0);
    const auto elapsed = ListFromTwoThreads([](const std::vector<std::string>& shown) {
        if (Shows(shown, 0)) ADD_FAILURE() << "a card of another kind was shown as a token";
    });
    ExpectLeftAlone(attempts, elapsed);
}

// A foreign card (an ATR with T=1 that is none of ours) is connected to once, by the first listing,
// and shown as a token not recognised; listings do not connect to it again.
TEST_F(UnusableCardRig, AForeignCardIsNotConnectedToByEveryListing) {
    ZR_REQUIRE_RIG();
    Start({{"--atr", "foreign"}});
    if (HasFatalFailure()) return;
    Listing();
    EXPECT_EQ(Attempts(0), 1u);
    ListFromTwoThreads([](const std::vector<std::string>&) {});
    EXPECT_EQ(Attempts(0), 1u);
    EXPECT_EQ(Exclusive(0), 0u);
}

// A silent card (its ATR shown, no command answered) is tried at most once a poll by a process
// whose two threads list, while the other reader's token is shown by every listing; once the card
// answers again a listing sets it up.
TEST_F(UnusableCardRig, ASilentCardIsTriedOnceAPollAndSetUpOnceItAnswers) {
    ZR_REQUIRE_RIG();
    Start({{}, {}});
    if (HasFatalFailure()) return;
    SilenceSetUpCard(0);
    if (HasFatalFailure()) return;
    const unsigned long attempts = Attempts(0);
    std::atomic<unsigned long> missing{0};
    const auto elapsed = ListFromTwoThreads([&](const std::vector<std::string>& shown) {
        if (Shows(shown, 0)) ADD_FAILURE() << "the silent card was shown";
        if (!Shows(shown, 1)) ++missing;
    });
    EXPECT_LE(Attempts(0) - attempts, AttemptsAllowed(elapsed)) << "connection attempts in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    EXPECT_EQ(missing, 0u) << "listings that did not show the other token";
    EXPECT_EQ(Exclusive(0), 0u);

    rig->Control(0).Answer();
    rig->Control(0).ResetCounters();
    EXPECT_TRUE(ListUntilSetUp(0)) << "no listing set the card up once it answered";
}

// A silent card is connected to and not set up; another program then connects to it with the raw
// protocol and lets go, which leaves pcscd holding it raw while a connection to it stays. The next
// attempt, refused both protocols, lets go of the connection from before: pcscd then powers the card
// down (no listing meanwhile: a connection tried within two of its polls would keep it powered), and
// once the card answers again its token is set up with no reinsertion.
TEST_F(UnusableCardRig, ARefusedAttemptLetsGoOfTheConnectionFromBefore) {
    ZR_REQUIRE_RIG();
    Start({{}});
    if (HasFatalFailure()) return;
    rig->Control(0).Silence();
    auto bound = Clock::now() + kListingBound;
    while (LastHandle() == 0) {
        ASSERT_LT(Clock::now(), bound) << "the silent card was not connected to";
        EXPECT_FALSE(Shows(Listing(), 0)) << "a silent card was set up";
    }
    const SCARDHANDLE before = LastHandle();
    ASSERT_FALSE(LetGo(before));
    PacedProcess application({ZR_CARD_HOLDER_PROCESS, rig->ReaderName(0), "--no-connection"});
    ASSERT_TRUE(application.Write("raw 1"));
    ASSERT_EQ(application.ReadLine(), "refused 0");
    rig->Control(0).Answer();
    rig->Control(0).ResetCounters();
    const unsigned long attempts = Attempts(0);
    bound = Clock::now() + kListingBound;
    while (Attempts(0) == attempts) {
        ASSERT_LT(Clock::now(), bound) << "the card was not tried again";
        EXPECT_FALSE(Shows(Listing(), 0)) << "a card left raw was set up";
    }
    EXPECT_EQ(LastHandle(), before) << "a connection was made to a card left raw";
    EXPECT_TRUE(LetGo(before)) << "the connection from before was kept after a refused attempt";
    bound = Clock::now() + kListingBound;
    while (rig->Control(0).Powered()) {
        ASSERT_LT(Clock::now(), bound) << "pcscd did not power the card left raw down";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a pause between looks, not an order
    }
    EXPECT_TRUE(ListUntilSetUp(0)) << "the card left raw was not set up once pcscd powered it down";
}

// With the wait between tries made an hour long, a silent card that answers again is not tried
// again while its reader shows the same card; a pull and an insertion end the wait at once.
TEST_F(UnusableCardRig, ACardEventEndsTheWait) {
    ZR_REQUIRE_RIG();
    Start({{}});
    if (HasFatalFailure()) return;
    nix::ReaderLooks::SetPollForTests(std::chrono::hours(1));
    SilenceSetUpCard(0);
    if (HasFatalFailure()) return;
    rig->Control(0).Answer();
    const unsigned long attempts = Attempts(0);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(Shows(Listing(), 0)) << "the card was tried within the wait";
    EXPECT_EQ(Attempts(0), attempts);

    rig->RemoveCard(0);
    rig->InsertCard(0);
    rig->Control(0).ResetCounters();
    EXPECT_TRUE(ListUntilSetUp(0)) << "no listing set the card up after it was put in again";
}

}  // namespace
