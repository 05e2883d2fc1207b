// Two library processes on a card that pcsc-lite 1.9.9 refuses both protocols (powered with no ATR
// after a power-up the card did not answer) once the card answers again, beside a plain T=1
// application that connects, transmits and disconnects round after round: one process power-cycles
// the card, the other's look at it (made at once, or held until the first process and the
// application used the card) leaves the card as it is. Every process uses the token, none of its
// uses fails after its first, and the application is never refused after its first success.
// Another program's connection to the card (direct, or raw) is never power-cycled under it.
#include <PCSC/winscard.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "paced_process.h"
#include "rig.h"
#include "rig_gtest.h"

namespace {

using librarytest::PacedProcess;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kBound{30};
// Uses of the token each process makes after its first, and rounds the application makes after
// both processes made theirs.
constexpr const char* kUses = "20";
constexpr unsigned long kRounds = 20;

// A T=1 application beside the library: a connection, the token's serial asked for and the
// connection let go, round after round, on a thread of its own.
class Application {
public:
    explicit Application(const std::string& reader) : thread_([this, reader] { Run(reader); }) {}
    ~Application() { Stop(); }

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    unsigned long Successes() const { return successes_; }
    unsigned long RefusedAfterFirst() const { return refused_; }
    LONG FirstRefusal() const { return firstRefusal_; }

private:
    void Run(const std::string& reader) {
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return;
        // The token's framing: 81 00 00 00, Lc, 01, the command (10: an attribute), its field (01:
        // the serial), 00 16 05.
        const BYTE command[] = {0x81, 0x00, 0x00, 0x00, 0x03, 0x01, 0x10, 0x01, 0x00, 0x16, 0x05};
        while (!stop_) {
            SCARDHANDLE card = 0;
            DWORD protocol = 0;
            LONG rv = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
            if (rv == SCARD_S_SUCCESS) {
                BYTE answer[300];
                DWORD length = sizeof answer;
                rv = SCardTransmit(card, SCARD_PCI_T1, command, sizeof command, nullptr, answer, &length);
                SCardDisconnect(card, SCARD_LEAVE_CARD);
            }
            if (rv == SCARD_S_SUCCESS) {
                ++successes_;
            } else if (successes_ > 0 && refused_++ == 0) {
                firstRefusal_ = rv;
            }
        }
        SCardReleaseContext(context);
    }

    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> successes_{0};
    std::atomic<unsigned long> refused_{0};
    std::atomic<LONG> firstRefusal_{SCARD_S_SUCCESS};
    std::thread thread_;
};

struct Row {
    const char* name;
    bool holdLook;  // the second process's look waits until the first process and the application used the card
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class RefusedCardRig : public ::testing::Test {
protected:
    void SetUp() override {
        ZR_REQUIRE_RIG();
        tokensim::rig::RigOptions options;
        options.simulators = {{"--so-pin", "87654321", "--user-pin", "12345678"}};
        rig_ = std::make_unique<tokensim::rig::Rig>(options);
    }

    // pcscd powers the card nobody is connected to down; a connection made while the card answers
    // nothing leaves it powered with no ATR, and it is refused both protocols once it answers.
    void RefuseBoth() {
        const auto bound = Clock::now() + kBound;
        while (rig_->Control(0).Powered()) {
            ASSERT_LT(Clock::now(), bound) << "pcscd did not power the unused card down";
            std::this_thread::yield();
        }
        rig_->Control(0).HoldRemoval();
        EXPECT_NE(ConnectT1(), SCARD_S_SUCCESS);
        rig_->Control(0).Insert();
        ASSERT_EQ(ConnectT1(), SCARD_E_PROTO_MISMATCH) << "the card answering is not refused";
    }

    // A T=1 connection of the test's own, let go at once.
    LONG ConnectT1() const {
        SCARDCONTEXT context = 0;
        LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
        if (rv != SCARD_S_SUCCESS) return rv;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        rv = SCardConnect(context, rig_->ReaderName(0).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                          &protocol);
        if (rv == SCARD_S_SUCCESS) SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(context);
        return rv;
    }

    std::unique_ptr<tokensim::rig::Rig> rig_;
};

class RefusedCard : public RefusedCardRig, public ::testing::WithParamInterface<Row> {};

TEST_P(RefusedCard, EveryProcessUsesTheTokenAndTheApplicationIsNeverRefused) {
    if (IsSkipped() || HasFatalFailure()) return;
    const Row& row = GetParam();
    PacedProcess first({ZR_REFUSED_CARD_PROCESS, ZR_REAL_MODULE, kUses});
    PacedProcess second(row.holdLook ? std::vector<std::string>{ZR_REFUSED_CARD_PROCESS, ZR_REAL_MODULE, kUses,
                                                                "--hold-look"}
                                     : std::vector<std::string>{ZR_REFUSED_CARD_PROCESS, ZR_REAL_MODULE, kUses});
    ASSERT_TRUE(first.Read("ready"));
    ASSERT_TRUE(second.Read("ready"));
    RefuseBoth();
    if (HasFatalFailure()) return;

    Application application(rig_->ReaderName(0));
    if (row.holdLook) {
        // Refused both protocols, the second process waits before its look; the first passes it (the
        // card's turn is not kept for ever) and power-cycles the card.
        ASSERT_TRUE(second.Write("go"));
        ASSERT_EQ(second.ReadLine(), "looking");
        ASSERT_TRUE(first.Write("go"));
        ASSERT_EQ(first.ReadLine(), "used");
        const auto bound = Clock::now() + kBound;
        while (application.Successes() == 0) {
            ASSERT_LT(Clock::now(), bound) << "the application never got the card";
            std::this_thread::yield();
        }
        ASSERT_TRUE(second.Write("look"));
        EXPECT_EQ(second.ReadLine(), "used");
    } else {
        ASSERT_TRUE(first.Write("go"));
        ASSERT_TRUE(second.Write("go"));
        EXPECT_EQ(first.ReadLine(), "used");
        EXPECT_EQ(second.ReadLine(), "used");
    }
    ASSERT_TRUE(first.Write("more"));
    ASSERT_TRUE(second.Write("more"));
    EXPECT_EQ(first.ReadLine(), "failed 0 0x0") << "uses of the first process after its first";
    EXPECT_EQ(second.ReadLine(), "failed 0 0x0") << "uses of the second process after its first";
    const unsigned long successes = application.Successes();
    const auto bound = Clock::now() + kBound;
    while (application.Successes() < successes + kRounds && application.RefusedAfterFirst() == 0 &&
           Clock::now() < bound) {
        std::this_thread::yield();
    }
    application.Stop();
    EXPECT_GT(application.Successes(), 0u);
    EXPECT_EQ(application.RefusedAfterFirst(), 0u)
        << "the application was refused after its first success, first with 0x" << std::hex
        << static_cast<unsigned long>(application.FirstRefusal());
}

const Row kRows[] = {
    {"LooksAtOnce", false},
    {"LookHeldUntilTheCardWasUsed", true},
};

INSTANTIATE_TEST_SUITE_P(RefusedCard, RefusedCard, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Another program's connection to the card, which shows no ATR.
struct Held {
    const char* name;
    DWORD share;
    DWORD protocols;
};

void PrintTo(const Held& held, std::ostream* out) { *out << held.name; }

class AnotherProgramsConnection : public RefusedCardRig, public ::testing::WithParamInterface<Held> {};

// Another program's connection to the refused card (direct, or shared raw) stands while a library
// process tries the token: the card is not power-cycled under it. Let go, the card is power-cycled
// and the process uses the token.
TEST_P(AnotherProgramsConnection, IsNeverPowerCycledUnderIt) {
    if (IsSkipped() || HasFatalFailure()) return;
    const Held& held = GetParam();
    PacedProcess process({ZR_REFUSED_CARD_PROCESS, ZR_REAL_MODULE, kUses});
    ASSERT_TRUE(process.Read("ready"));
    RefuseBoth();
    if (HasFatalFailure()) return;
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context, rig_->ReaderName(0).c_str(), held.share, held.protocols, &card, &protocol),
              SCARD_S_SUCCESS);
    // Tries until one of them was refused both protocols (its look at the card made before it ended).
    std::string answer;
    const auto bound = Clock::now() + kBound;
    do {
        ASSERT_LT(Clock::now(), bound) << "the process was never refused T=0";
        ASSERT_TRUE(process.Write("try"));
        answer = process.ReadLine();
    } while (answer == "refused 0");
    EXPECT_NE(answer, "used") << "the process used the card another program is connected to";
    DWORD state = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    EXPECT_EQ(SCardStatus(card, nullptr, nullptr, &state, &protocol, atr, &atrLength), SCARD_S_SUCCESS)
        << "the card was power-cycled under another program's connection";
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    ASSERT_TRUE(process.Write("go"));
    EXPECT_EQ(process.ReadLine(), "used");
    ASSERT_TRUE(process.Write("more"));
    EXPECT_EQ(process.ReadLine(), "failed 0 0x0") << "uses of the process after its first";
}

const Held kHeld[] = {
    {"Direct", SCARD_SHARE_DIRECT, 0},
    {"Raw", SCARD_SHARE_SHARED, SCARD_PROTOCOL_RAW},
};

INSTANTIATE_TEST_SUITE_P(RefusedCard, AnotherProgramsConnection, ::testing::ValuesIn(kHeld),
                         [](const ::testing::TestParamInfo<Held>& info) { return std::string(info.param.name); });

}  // namespace
