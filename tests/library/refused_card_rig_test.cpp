// Two library processes beside a card that pcsc-lite 1.9.9 refuses both protocols (powered with no
// ATR after a power-up the card did not answer), with or without another program's direct or raw
// connection to it, and a second reader with a token. The card is left to the service: the library
// makes no connection but a shared T=0/T=1 one and resets nothing (every reconnection,
// disconnection and transaction end leaves the card), the other program's handle is never reset,
// the processes look at the card once (a look at a card without an ATR waits 0.4 s in PC/SC Lite's
// client) and list the other token meanwhile, and the card's token is used again once the card was
// pulled and put back, or once the other program powered it up.
#include <PCSC/winscard.h>

#include <chrono>
#include <cstdio>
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
constexpr const char* kRefusedSerial = "ZRREFUSEDCARD001";
constexpr const char* kOtherSerial = "ZRREFUSEDCARD002";

// Another program's connection to the refused card, if any, and when it is made: before the library
// processes first list the slots, or after their first listings found the card without an ATR.
struct Row {
    const char* name;
    DWORD share;  // 0: no connection
    DWORD protocols;
    bool madeAfterFirstListing;
    bool holderPowersItUp;  // the card is then used with no reinsertion
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// What a process answered to "try N".
struct Tried {
    unsigned long tokens = 0;
    unsigned long attempts = 0;
    unsigned long looks = 0;
    unsigned long odd = 0;
    bool read = false;
};

Tried Try(PacedProcess& process, unsigned attempts) {
    Tried tried;
    if (!process.Write("try " + std::to_string(attempts))) return tried;
    const std::string line = process.ReadLine();
    tried.read = std::sscanf(line.c_str(), "tokens %lu attempts %lu looks %lu odd %lu", &tried.tokens,
                             &tried.attempts, &tried.looks, &tried.odd) == 4;
    return tried;
}

class RefusedCard : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        ZR_REQUIRE_RIG();
        tokensim::rig::RigOptions options;
        options.simulators = {{"--serial", kRefusedSerial, "--so-pin", "87654321", "--user-pin", "12345678"},
                              {"--serial", kOtherSerial, "--so-pin", "87654321", "--user-pin", "12345678"}};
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

// Another program's connection to the refused card.
class Holder {
public:
    Holder(const std::string& reader, const Row& row) {
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_), SCARD_S_SUCCESS);
        DWORD protocol = 0;
        EXPECT_EQ(SCardConnect(context_, reader.c_str(), row.share, row.protocols, &card_, &protocol),
                  SCARD_S_SUCCESS);
    }
    ~Holder() {
        if (card_ != 0) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (context_ != 0) SCardReleaseContext(context_);
    }
    // Powered down and up again through this connection, as PC/SC lets a program do.
    LONG PowerUp() {
        DWORD protocol = 0;
        return SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_T0, SCARD_UNPOWER_CARD,
                              &protocol);
    }
    LONG Status() const {
        DWORD state = 0;
        DWORD protocol = 0;
        BYTE atr[MAX_ATR_SIZE];
        DWORD atrLength = sizeof atr;
        return SCardStatus(card_, nullptr, nullptr, &state, &protocol, atr, &atrLength);
    }

private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
};

TEST_P(RefusedCard, IsLeftToTheServiceUntilReinsertedOrPoweredUp) {
    if (IsSkipped() || HasFatalFailure()) return;
    const Row& row = GetParam();
    const std::string reader = rig_->ReaderName(0);
    PacedProcess first({ZR_REFUSED_CARD_PROCESS, ZR_REAL_MODULE, reader, kRefusedSerial});
    PacedProcess second({ZR_REFUSED_CARD_PROCESS, ZR_REAL_MODULE, reader, kRefusedSerial});
    ASSERT_TRUE(first.Read("ready"));
    ASSERT_TRUE(second.Read("ready"));
    RefuseBoth();
    if (HasFatalFailure()) return;

    std::unique_ptr<Holder> holder;
    if (row.share != 0 && !row.madeAfterFirstListing) holder = std::make_unique<Holder>(reader, row);
    for (PacedProcess* process : {&first, &second}) {
        const Tried tried = Try(*process, 1);
        ASSERT_TRUE(tried.read);
        EXPECT_EQ(tried.tokens, 1u) << "not the other token alone listed";
    }
    if (row.share != 0 && row.madeAfterFirstListing) holder = std::make_unique<Holder>(reader, row);
    // Tried once a poll meanwhile: each attempt refused, and told to nobody's looks.
    for (PacedProcess* process : {&first, &second}) {
        const Tried tried = Try(*process, 3);
        ASSERT_TRUE(tried.read);
        EXPECT_GE(tried.attempts, 4u) << "the refused card is not tried again";
        EXPECT_EQ(tried.tokens, 1u);
        EXPECT_EQ(tried.odd, 0u) << "connections other than shared T=0/T=1, or calls not leaving the card";
        EXPECT_EQ(tried.looks, 1u) << "looks at the card without an ATR, each 0.4 s for every listing";
    }
    if (holder) {
        EXPECT_EQ(holder->Status(), SCARD_S_SUCCESS) << "the other program's connection was reset";
        if (row.holderPowersItUp) EXPECT_EQ(holder->PowerUp(), SCARD_S_SUCCESS);
        else holder.reset();
    }
    if (!row.holderPowersItUp) {
        rig_->RemoveCard(0);
        rig_->InsertCard(0);
    }
    for (PacedProcess* process : {&first, &second}) {
        ASSERT_TRUE(process->Write("use"));
        EXPECT_EQ(process->ReadLine(), "used") << "the token is not used after the card was put back or powered up";
        const Tried tried = Try(*process, 0);
        ASSERT_TRUE(tried.read);
        EXPECT_EQ(tried.tokens, 2u);
        EXPECT_EQ(tried.odd, 0u);
    }
}

const Row kRows[] = {
    {"Alone", 0, 0, false, false},
    {"DirectHeldBefore", SCARD_SHARE_DIRECT, 0, false, false},
    {"RawHeldBefore", SCARD_SHARE_SHARED, SCARD_PROTOCOL_RAW, false, false},
    {"DirectMadeAfterTheFirstListings", SCARD_SHARE_DIRECT, 0, true, false},
    {"RawMadeAfterTheFirstListings", SCARD_SHARE_SHARED, SCARD_PROTOCOL_RAW, true, false},
    {"PoweredUpByAnotherProgram", SCARD_SHARE_DIRECT, 0, false, true},
};

INSTANTIATE_TEST_SUITE_P(RefusedCard, RefusedCard, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
