// A card the service shows in its reader that answers nothing for a while (pulled and put back
// unseen, or silent) is set up again by a later call once it answers, without being pulled, however
// the library or the service saw it meanwhile. Each case is made with the simulator's control
// socket; "never" is a bound on the listings that follow, as an application's listing loop sees it.
// This program stands between the library and PC/SC Lite to count the looks at a reader whose card
// shows no ATR, the connection attempts and the power cycles asked of the service (none).
#include <dlfcn.h>

#include <PCSC/winscard.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "driver/cache_clock.h"
#include "library_rig_fixture.h"
#include "pcsc_interposed.h"
#include "rig_gtest.h"

namespace {

using pcscinterposed::Real;

// Looks at a mute reader (pcscinterposed::IsMuteLookSleep).
std::atomic<unsigned long> gMuteLooks{0};
// Reconnections that reset the card or power it down and up again.
std::atomic<unsigned long> gPowerCycles{0};
// The library's connection attempts (each asks for T=1 first).
std::atomic<unsigned long> gAttempts{0};

}  // namespace

extern "C" {

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    static const auto real = Real<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    if (pcscinterposed::IsMuteLookSleep(request)) ++gMuteLooks;
    return real(request, remaining);
}

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD)>("SCardConnect");
    if (share == SCARD_SHARE_SHARED && protocols == SCARD_PROTOCOL_T1) ++gAttempts;
    return real(context, reader, share, protocols, card, active);
}

LONG SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization, LPDWORD active) {
    static const auto real = Real<LONG (*)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD)>("SCardReconnect");
    if (initialization != SCARD_LEAVE_CARD) ++gPowerCycles;
    return real(card, share, protocols, initialization, active);
}

}  // extern "C"

using namespace librarytest;

namespace {

constexpr const char* kUserPin = "12345678";
// The simulator's reader comes first in the slot list.
constexpr CK_SLOT_ID kCardSlot = 0;
// How long the listings after the card answers again go on: setting the card up takes one look at
// its reader (one in 0.4 s for a card shown without an ATR) and a few commands.
constexpr std::chrono::seconds kListingBound{20};

class SilentCardRig : public LibraryRigTest {
protected:
    void SetUp() override {
        ZR_REQUIRE_RIG();
        StartLibrary({{"--so-pin", "87654321", "--user-pin", kUserPin}});
    }

    // What a listing tool does: the slot list, each slot's information, and the token information
    // of each slot that shows a token. True when the card's slot showed its token and its
    // information was read.
    static bool Listing() {
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (C_GetSlotList(CK_FALSE, slots, &count) != CKR_OK) return false;
        bool shown = false;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_SLOT_INFO slot{};
            if (C_GetSlotInfo(slots[i], &slot) != CKR_OK || (slot.flags & CKF_TOKEN_PRESENT) == 0) continue;
            CK_TOKEN_INFO token{};
            shown = C_GetTokenInfo(slots[i], &token) == CKR_OK || shown;
        }
        return shown;
    }

    // Lists until a listing shows the token, within the bound: a card whose reader was last seen
    // without an ATR is tried again only at the next look at it.
    static bool ListUntilShown() {
        const auto bound = std::chrono::steady_clock::now() + kListingBound;
        while (std::chrono::steady_clock::now() < bound) {
            if (Listing()) return true;
        }
        return false;
    }

    // The same, until a command has reached the card too since the counters were reset.
    bool ListUntilSetUp() {
        const auto bound = std::chrono::steady_clock::now() + kListingBound;
        while (std::chrono::steady_clock::now() < bound) {
            if (Listing() && TotalCommands() > 0) return true;
        }
        return false;
    }

    // The library lets go of the card (C_Finalize) and is initialised again.
    void Restart() {
        C_Finalize(nullptr);
        initialized = false;
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(C_Initialize(&args), CKR_OK);
        initialized = true;
    }

    static CK_RV Login(CK_SESSION_HANDLE session) {
        return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 8);
    }

    // Until pcscd has powered the card down, as it does with a card nobody is connected to.
    void AwaitPoweredDown() {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (rig->Control(0).Powered()) {
            ASSERT_LT(std::chrono::steady_clock::now(), bound) << "pcscd did not power the unused card down";
            std::this_thread::yield();
        }
    }
};

// Another application connected to the card with a protocol of its own (raw) makes the service
// refuse both of the library's protocols too: the card is not power-cycled under that connection,
// which sees no reset. Once it is gone, and no listing tries the card until the service has powered
// it down, the next listing sets the card up. (A library connection refused in that window counts
// as a use and keeps the card powered in the raw protocol: the library makes that less likely, by
// waiting longer after each refusal, not impossible.)
TEST_F(SilentCardRig, ACardAnotherApplicationIsConnectedToIsNotPowerCycled) {
    if (IsSkipped() || HasFatalFailure()) return;
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE other = 0;
    DWORD protocol = 0;
    const std::string reader = rig->ReaderName(0);
    ASSERT_EQ(SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_RAW, &other, &protocol),
              SCARD_S_SUCCESS);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Listing()) << "the library connected beside a raw connection";
    EXPECT_EQ(gPowerCycles, 0u) << "the card was power-cycled under another application's connection";
    DWORD state = 0;
    DWORD atrLength = 0;
    EXPECT_EQ(SCardStatus(other, nullptr, nullptr, &state, &protocol, nullptr, &atrLength), SCARD_S_SUCCESS)
        << "the other application's connection saw a reset";
    EXPECT_EQ(SCardDisconnect(other, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    SCardReleaseContext(context);
    AwaitPoweredDown();
    if (HasFatalFailure()) return;
    rig->Control(0).ResetCounters();
    EXPECT_TRUE(ListUntilSetUp()) << "no listing set the card up once the service powered it down";
}

// How the card answers nothing, and how it answers again.
enum class Silence {
    kSilent,  // silent, keeping its power and sessions; then it answers
    kHeld,    // pulled unseen (held removal), losing its power; then put back before pcscd saw it go
};

struct SilenceRow {
    const char* name;
    Silence silence;
    bool loggedIn;  // a session open and logged in before, else the token only listed
};

void PrintTo(const SilenceRow& row, std::ostream* out) { *out << row.name; }

class AnsweringAgain : public SilentCardRig, public ::testing::WithParamInterface<SilenceRow> {};

// The token set up and in use, the card answers nothing while listings go on: once the library has
// found it so (a listing shows no token), the card answers again, and a listing sets it up anew, its
// commands reaching it; a login works there again.
TEST_P(AnsweringAgain, TheCardIsSetUpAgain) {
    if (IsSkipped() || HasFatalFailure()) return;
    const SilenceRow& row = GetParam();
    ASSERT_TRUE(ListUntilShown());
    CK_SESSION_HANDLE session = 0;
    if (row.loggedIn) {
        ASSERT_EQ(C_OpenSession(kCardSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(Login(session), CKR_OK);
    }
    if (row.silence == Silence::kSilent) rig->Control(0).Silence();
    else rig->Control(0).HoldRemoval();
    // The presence a listing takes from the cache runs out: the next one asks the card.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), bound)
            << "the listings went on showing a card that answers nothing";
        qel::CacheClock::Advance(std::chrono::seconds(6));
    } while (Listing());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Listing()) << "a card that answers nothing was set up";

    if (row.silence == Silence::kSilent) rig->Control(0).Answer();
    else rig->Control(0).Insert();
    rig->Control(0).ResetCounters();
    EXPECT_TRUE(ListUntilSetUp()) << "no listing set the card up once it answered: "
                                  << rig->Control(0).Request("status");
    CK_SESSION_HANDLE again = 0;
    ASSERT_EQ(C_OpenSession(kCardSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &again), CKR_OK);
    EXPECT_EQ(Login(again), CKR_OK);
}

const SilenceRow kSilenceRows[] = {
    {"SilentListed", Silence::kSilent, false},
    {"SilentLoggedIn", Silence::kSilent, true},
    {"HeldListed", Silence::kHeld, false},
    {"HeldLoggedIn", Silence::kHeld, true},
};

INSTANTIATE_TEST_SUITE_P(SilentCard, AnsweringAgain, ::testing::ValuesIn(kSilenceRows),
                         [](const ::testing::TestParamInfo<SilenceRow>& info) { return std::string(info.param.name); });

// How the library stood with the card before it went silent.
enum class Before {
    kUnused,  // initialised, the card not used yet
    kLetGo,   // the token set up, then the library finalised and initialised again
};

struct PowerUpRow {
    const char* name;
    Before before;
};

void PrintTo(const PowerUpRow& row, std::ostream* out) { *out << row.name; }

class FailedPowerUp : public SilentCardRig, public ::testing::WithParamInterface<PowerUpRow> {};

// pcscd powers a card nobody is connected to down. A connection made while the card answers
// nothing makes pcscd power it up, which fails: pcsc-lite 1.9.9 then keeps it as powered with no
// ATR and refuses every connection to it (SCARD_E_PROTO_MISMATCH), whatever the card does next. The
// library leaves it so: looked at once, tried once a poll, never power-cycled, no token shown even
// once the card answers again. Pulled and put back, the card is set up by a listing.
TEST_P(FailedPowerUp, TheCardIsSetUpOnceReinserted) {
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam().before == Before::kLetGo) {
        ASSERT_TRUE(ListUntilShown());
        Restart();
        if (HasFatalFailure()) return;
    }
    AwaitPoweredDown();
    if (HasFatalFailure()) return;
    rig->Control(0).HoldRemoval();
    const unsigned long looksBefore = gMuteLooks;
    const auto listThreeAttempts = [&] {
        const unsigned long from = gAttempts;
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            ASSERT_LT(std::chrono::steady_clock::now(), bound) << "no listing tried the card";
            EXPECT_FALSE(Listing()) << "a card the service keeps without an ATR was set up";
        } while (gAttempts - from < 3);
    };
    listThreeAttempts();
    if (HasFatalFailure()) return;
    EXPECT_LE(gMuteLooks - looksBefore, 1u) << "looks at the reader while it showed no ATR";
    EXPECT_TRUE(rig->WaitCardMute(0, std::chrono::milliseconds(0))) << "pcscd kept the card's ATR";
    const unsigned long looksAnswering = gMuteLooks;  // the rig's look above counted too
    rig->Control(0).Insert();
    listThreeAttempts();
    if (HasFatalFailure()) return;
    EXPECT_EQ(gMuteLooks - looksAnswering, 0u) << "looks at the reader while it showed no ATR";
    EXPECT_EQ(gPowerCycles, 0u) << "resets and power cycles of the card";

    rig->RemoveCard(0);
    rig->InsertCard(0);
    rig->Control(0).ResetCounters();
    EXPECT_TRUE(ListUntilSetUp()) << "no listing set the card up once it was put back: "
                                  << rig->Control(0).Request("status");
}

const PowerUpRow kPowerUpRows[] = {
    {"NotUsedYet", Before::kUnused},
    {"SetUpAndLetGo", Before::kLetGo},
};

INSTANTIATE_TEST_SUITE_P(SilentCard, FailedPowerUp, ::testing::ValuesIn(kPowerUpRows),
                         [](const ::testing::TestParamInfo<PowerUpRow>& info) { return std::string(info.param.name); });

}  // namespace
