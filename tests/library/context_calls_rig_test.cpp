// The library's calls on one PC/SC context (the context's own and its card handles') never meet
// inside PC/SC Lite's client: pcsc-lite 1.9.9 waits there for a context busy with another call while
// it holds its process-wide lock, which a child forked meanwhile inherits taken. This program stands
// between the library and PC/SC Lite: it counts, per context, the threads inside a call at once and
// the contexts made and standing, and can hold one command inside its transmission.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <PCSC/winscard.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ckbase/zr_pkcs11.h"
#include "library_rig_fixture.h"
#include "module_rig_fixture.h"
#include "pcsc_interposed.h"
#include "thread_stacks.h"
#include "tru2/nix/scard.h"

namespace {

using pcscinterposed::Real;

// ---- between the library and PC/SC Lite ----

// Threads inside a call on each context, a card handle's counted with the context it was made on.
struct CallsByContext {
    std::mutex mutex;
    std::map<SCARDCONTEXT, int> inside;
    std::map<SCARDCONTEXT, unsigned long> entered;
    std::map<SCARDHANDLE, SCARDCONTEXT> contextOf;
    std::atomic<unsigned long> calls{0};
    std::atomic<unsigned long> overlaps{0};  // calls begun while another was inside on their context

    void Enter(SCARDCONTEXT context) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        ++entered[context];
        if (inside[context]++ > 0) ++overlaps;
    }
    void Leave(SCARDCONTEXT context) {
        std::lock_guard<std::mutex> lock(mutex);
        --inside[context];
    }
    unsigned long Entered(SCARDCONTEXT context) {
        std::lock_guard<std::mutex> lock(mutex);
        return entered[context];
    }
    SCARDCONTEXT Of(SCARDHANDLE card) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = contextOf.find(card);
        return found == contextOf.end() ? 0 : found->second;
    }
    void Made(SCARDHANDLE card, SCARDCONTEXT context) {
        std::lock_guard<std::mutex> lock(mutex);
        contextOf[card] = context;
    }
};
CallsByContext gCalls;

// Counted in the test's process alone: a forked child may inherit the count's mutex taken.
const pid_t gCounting = getpid();

class OnContext {
public:
    explicit OnContext(SCARDCONTEXT context) : context_(context), counted_(getpid() == gCounting) {
        if (counted_) gCalls.Enter(context_);
    }
    ~OnContext() {
        if (counted_) gCalls.Leave(context_);
    }
    OnContext(const OnContext&) = delete;
    OnContext& operator=(const OnContext&) = delete;

private:
    const SCARDCONTEXT context_;
    const bool counted_;
};

class OnCard : public OnContext {
public:
    explicit OnCard(SCARDHANDLE card) : OnContext(gCalls.Of(card)) {}
};

// One transmission on a given card held inside its call until let go, or another call enters on its
// context; the bound only ends a test whose thread never lets it go.
struct HeldCommand {
    std::mutex mutex;
    std::condition_variable changed;
    SCARDHANDLE card = 0;  // armed for this card's next transmission
    bool held = false;
    bool letGo = false;

    void HoldInside(SCARDHANDLE on) {
        std::unique_lock<std::mutex> lock(mutex);
        if (card == 0 || card != on) return;
        card = 0;
        held = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [this] { return letGo || gCalls.overlaps.load() > 0; });
        held = false;
        changed.notify_all();
    }
};
HeldCommand gHeldCommand;

// Contexts made, contexts standing (made and not released, in the test's process), and connection
// attempts to one reader.
std::atomic<unsigned long> gContextsMade{0};
std::atomic<long> gContextsLive{0};
std::mutex gWatchedMutex;
std::string gWatchedReader;
std::atomic<unsigned long> gWatchedConnects{0};

}  // namespace

extern "C" {

LONG SCardEstablishContext(DWORD scope, LPCVOID first, LPCVOID second, LPSCARDCONTEXT context) {
    static const auto real = Real<LONG (*)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT)>("SCardEstablishContext");
    ++gContextsMade;
    const LONG rc = real(scope, first, second, context);
    if (rc == SCARD_S_SUCCESS && getpid() == gCounting) ++gContextsLive;
    return rc;
}

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD)>("SCardConnect");
    if (getpid() == gCounting) {
        std::lock_guard<std::mutex> lock(gWatchedMutex);
        if (reader != nullptr && gWatchedReader == reader) ++gWatchedConnects;
    }
    OnContext on(context);
    const LONG rc = real(context, reader, share, protocols, card, active);
    if (rc == SCARD_S_SUCCESS) gCalls.Made(*card, context);
    return rc;
}

LONG SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization, LPDWORD active) {
    static const auto real = Real<LONG (*)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD)>("SCardReconnect");
    OnCard on(card);
    return real(card, share, protocols, initialization, active);
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    static const auto real = Real<LONG (*)(SCARDHANDLE, DWORD)>("SCardDisconnect");
    OnCard on(card);
    return real(card, disposition);
}

LONG SCardBeginTransaction(SCARDHANDLE card) {
    static const auto real = Real<LONG (*)(SCARDHANDLE)>("SCardBeginTransaction");
    OnCard on(card);
    return real(card);
}

LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
    static const auto real = Real<LONG (*)(SCARDHANDLE, DWORD)>("SCardEndTransaction");
    OnCard on(card);
    return real(card, disposition);
}

LONG SCardStatus(SCARDHANDLE card, LPSTR reader, LPDWORD readerLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                 LPDWORD atrLength) {
    static const auto real =
        Real<LONG (*)(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD)>("SCardStatus");
    OnCard on(card);
    return real(card, reader, readerLength, state, protocol, atr, atrLength);
}

LONG SCardGetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE value, LPDWORD length) {
    static const auto real = Real<LONG (*)(SCARDHANDLE, DWORD, LPBYTE, LPDWORD)>("SCardGetAttrib");
    OnCard on(card);
    return real(card, attribute, value, length);
}

LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
                   SCARD_IO_REQUEST* receivePci, LPBYTE receive, LPDWORD receiveLength) {
    static const auto real =
        Real<LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD)>(
            "SCardTransmit");
    OnCard on(card);
    if (getpid() == gCounting) gHeldCommand.HoldInside(card);
    return real(card, sendPci, send, sendLength, receivePci, receive, receiveLength);
}

LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* readers, DWORD count) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD)>("SCardGetStatusChange");
    OnContext on(context);
    return real(context, timeout, readers, count);
}

LONG SCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR names, LPDWORD length) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD)>("SCardListReaders");
    OnContext on(context);
    return real(context, groups, names, length);
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT)>("SCardReleaseContext");
    OnContext on(context);
    const LONG rc = real(context);
    if (rc == SCARD_S_SUCCESS && getpid() == gCounting) --gContextsLive;
    return rc;
}

}  // extern "C"

namespace {

using librarytest::kSoPin;
using librarytest::kUserPin;

constexpr const char* kSerials[] = {"ZRCTXCALLS000001", "ZRCTXCALLS000002"};

class ContextCallsRig : public librarytest::LibraryRigTest {
protected:
    void SetUp() override {
        ZR_REQUIRE_RIG();
        StartLibrary({{"--serial", kSerials[0], "--so-pin", kSoPin, "--user-pin", kUserPin},
                      {"--serial", kSerials[1], "--so-pin", kSoPin, "--user-pin", kUserPin}});
    }
    void TearDown() override {
        LibraryRigTest::TearDown();
        nix::SCardContext::SetIdleBoundForTests(std::chrono::milliseconds(0));
    }

    // The slots of both readers, in the rig's order.
    std::vector<CK_SLOT_ID> Slots() {
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        EXPECT_EQ(count, 2u);
        return std::vector<CK_SLOT_ID>(slots, slots + std::min<CK_ULONG>(count, 8));
    }

    // A session on the slot with the user logged in.
    static CK_SESSION_HANDLE LoggedIn(CK_SLOT_ID slot) {
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        EXPECT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                          std::strlen(kUserPin)),
                  CKR_OK);
        return session;
    }

    // What an application's reading thread does with a slot: its slot and token information.
    static void ReadSlot(CK_SLOT_ID slot) {
        CK_SLOT_INFO info{};
        C_GetSlotInfo(slot, &info);
        CK_TOKEN_INFO token{};
        C_GetTokenInfo(slot, &token);
    }
};

// True once the thread waits in the kernel on a futex (a lock held elsewhere).
bool WaitsOnFutex(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

// Two threads on one context of the library's: a command held inside its transmission, and the
// card's status asked meanwhile. The status call waits outside the client (seen parked on a lock
// while the command is held) and enters only once the command left: no call entered the context
// while another was inside.
TEST_F(ContextCallsRig, NoCallEntersAContextWhileAnotherIsInside) {
    if (IsSkipped() || HasFatalFailure()) return;
    std::unique_ptr<nix::SCardContext> context;
    ASSERT_EQ(nix::SCardContext::Establish(context, SCARD_SCOPE_SYSTEM), 0u);
    std::unique_ptr<nix::SCard> card;
    unsigned long protocol = 0;
    ASSERT_EQ(context->Connect(card, rig->ReaderName(0).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &protocol), 0u);
    gCalls.overlaps = 0;
    {
        std::lock_guard<std::mutex> lock(gHeldCommand.mutex);
        gHeldCommand.card = static_cast<SCARDHANDLE>(card->GetHandle());
        gHeldCommand.letGo = false;
    }
    std::thread command([&] {
        const unsigned char challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        unsigned char response[64];
        unsigned length = sizeof response;
        EXPECT_EQ(card->Transmit(sizeof challenge, challenge, length, response), 0u);
    });
    {
        std::unique_lock<std::mutex> lock(gHeldCommand.mutex);
        gHeldCommand.changed.wait(lock, [] { return gHeldCommand.held; });
    }
    const SCARDCONTEXT onContext = static_cast<SCARDCONTEXT>(context->GetHandle());
    const unsigned long callsBefore = gCalls.Entered(onContext);
    std::atomic<pid_t> statusThread{0};
    std::thread status([&] {
        statusThread = static_cast<pid_t>(syscall(SYS_gettid));
        char name[256];
        unsigned char atr[MAX_ATR_SIZE];
        unsigned nameLength = sizeof name;
        unsigned atrLength = sizeof atr;
        unsigned long state = 0, active = 0;
        EXPECT_EQ(card->GetStatus(name, nameLength, state, active, atr, atrLength), 0u);
    });
    // Until the status call enters the client (and lets the command go) or waits on a lock.
    bool parked = false;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gCalls.overlaps.load() == 0 && std::chrono::steady_clock::now() < bound) {
        const pid_t thread = statusThread.load();
        if (thread != 0 && WaitsOnFutex(thread)) {
            parked = true;
            break;
        }
        std::this_thread::yield();
    }
    bool stillHeld = false;
    unsigned long callsWhileHeld = 0;
    {
        // Counted before the command is let go: the status call enters as soon as it is.
        std::lock_guard<std::mutex> lock(gHeldCommand.mutex);
        stillHeld = gHeldCommand.held;
        callsWhileHeld = gCalls.Entered(onContext) - callsBefore;
        gHeldCommand.letGo = true;
        gHeldCommand.changed.notify_all();
    }
    command.join();
    status.join();
    EXPECT_EQ(gCalls.overlaps.load(), 0u);
    EXPECT_TRUE(parked && stillHeld) << "the status call was not seen waiting while the command was held";
    EXPECT_EQ(callsWhileHeld, 0u) << "calls entered the context while the command was held";
    EXPECT_GT(gCalls.Entered(onContext) - callsBefore, 0u) << "the status call entered once the command left";
}

// A card that cannot be set up is tried again by a new connection attempt of the calls that read
// its slot: a mute one (pcscd refuses the connection) and a silent one (the connection stands, the
// card answers no command). The attempts share one context (none is made for each), and the other
// token's calls make none either.
struct UnusableCard {
    const char* name;
    void (*makeUnusable)(tokensim::rig::Rig& rig);
};

const UnusableCard kUnusableCards[] = {
    {"Mute", [](tokensim::rig::Rig& rig) { rig.MuteCard(0); }},
    {"Silent",
     [](tokensim::rig::Rig& rig) {
         rig.Control(0).Remove();
         ASSERT_TRUE(rig.WaitCardPresent(0, false, std::chrono::seconds(10)));
         rig.Control(0).Silence();
         rig.Control(0).Insert();
         ASSERT_TRUE(rig.WaitCardAtr(0, std::chrono::seconds(10)));
     }},
};

class UnusableCardTriedAgain : public ContextCallsRig, public ::testing::WithParamInterface<UnusableCard> {};

TEST_P(UnusableCardTriedAgain, MakesNoContextForEachAttempt) {
    if (IsSkipped() || HasFatalFailure()) return;
    const std::vector<CK_SLOT_ID> slots = Slots();
    ASSERT_EQ(slots.size(), 2u);
    const CK_SESSION_HANDLE session = LoggedIn(slots[1]);
    ASSERT_NO_FATAL_FAILURE(GetParam().makeUnusable(*rig));
    {
        std::lock_guard<std::mutex> lock(gWatchedMutex);
        gWatchedReader = rig->ReaderName(0);
    }
    gWatchedConnects = 0;
    gContextsMade = 0;
    // Bounded far beyond the few polls (0.4 s each) the attempts need.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gWatchedConnects < 4 && std::chrono::steady_clock::now() < bound) {
        ReadSlot(slots[0]);
        ReadSlot(slots[1]);
        CK_BYTE random[16];
        EXPECT_EQ(C_GenerateRandom(session, random, sizeof random), CKR_OK);
    }
    EXPECT_GE(gWatchedConnects.load(), 4u);
    EXPECT_LE(gContextsMade.load(), 1u) << "over " << gWatchedConnects.load() << " connection attempts";
    C_CloseSession(session);
    {
        std::lock_guard<std::mutex> lock(gWatchedMutex);
        gWatchedReader.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Card, UnusableCardTriedAgain, ::testing::ValuesIn(kUnusableCards),
                         [](const ::testing::TestParamInfo<UnusableCard>& info) { return info.param.name; });

// C_Initialize makes, where the service answers, the context the listings ask through and one kept
// for the first token connection: the first listing, which sets both tokens up, makes one context
// (the second token's), not three. Each context made is an exchange with the service under the
// client's process-wide lock, which a child forked meanwhile (with no spare copy) inherits taken.
TEST_F(ContextCallsRig, InitializeMakesTheFirstListingsContexts) {
    if (IsSkipped() || HasFatalFailure()) return;
    const unsigned long made = gContextsMade;
    EXPECT_EQ(Slots().size(), 2u);
    EXPECT_EQ(gContextsMade.load() - made, 1u);
}

// Both tokens connected, then both cards pulled: the contexts their connections left are given back
// by the listings that follow once kept past the bound, down to the one the listings ask through.
TEST_F(ContextCallsRig, ContextsOfPulledCardsAreGivenBack) {
    if (IsSkipped() || HasFatalFailure()) return;
    nix::SCardContext::SetIdleBoundForTests(std::chrono::milliseconds(100));
    const std::vector<CK_SLOT_ID> slots = Slots();
    ASSERT_EQ(slots.size(), 2u);
    ReadSlot(slots[0]);
    ReadSlot(slots[1]);
    const long connected = gContextsLive.load();
    EXPECT_GE(connected, 3) << "a context for each token and one for the listings";

    for (size_t i = 0; i < 2; ++i) {
        rig->Control(i).Remove();
        ASSERT_TRUE(rig->WaitCardPresent(i, false, std::chrono::seconds(10)));
    }
    // Listings until one context stands; the bound only ends a library that keeps them.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    CK_ULONG listed = 0;
    unsigned long listings = 0;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        listed = 8;
        CK_SLOT_ID ids[8];
        EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &listed), CKR_OK);
        ++listings;
    } while ((listed != 0 || gContextsLive.load() > 1) && std::chrono::steady_clock::now() < bound);
    EXPECT_EQ(listed, 0u);
    EXPECT_EQ(gContextsLive.load(), 1) << "after " << listings << " listings, " << connected << " with the tokens";
}

}  // namespace
