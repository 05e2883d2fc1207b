// The reader watch against the real pcscd: what it answers across a restart of the service, whose
// contexts and connections die with it.
#include <gtest/gtest.h>

#include <functional>

#include "../library/reader_view.h"
#include "device/reader_watch.h"
#include "tru2/nix/pcsc_client.h"
#include "rig_gtest.h"

using tokensim::rig::Rig;

namespace {

class ReaderWatchRig : public ::testing::Test {
protected:
    void SetUp() override {
        ZR_REQUIRE_RIG();
        rig = std::make_unique<Rig>();
        // As the library looks before it takes the era of a connection: a service of an earlier
        // test in this process is noticed gone here.
        ReaderWatch().ReaderHoldsCard(rig->ReaderName());
    }
    // The era a connection made now belongs to.
    static unsigned Era() { return nix::AskingContext::OfProcess().Era(); }
    std::unique_ptr<Rig> rig;
};

TEST_F(ReaderWatchRig, AWatchOfTheReaderSeesItThroughANewServiceAfterARestart) {
    ReaderWatch watch;
    ASSERT_TRUE(watch.ReaderHoldsCard(rig->ReaderName()));
    rig->RestartPcscd();
    EXPECT_TRUE(watch.ReaderHoldsCard(rig->ReaderName()));
    rig->RemoveCard();
    EXPECT_FALSE(watch.ReaderHoldsCard(rig->ReaderName()));
    EXPECT_FALSE(watch.ReaderHoldsCard());
    rig->InsertCard();
    EXPECT_TRUE(watch.ReaderHoldsCard());
}

TEST_F(ReaderWatchRig, AConnectionMadeThroughTheOldServiceCountsItsCardGone) {
    ReaderWatch watch;
    watch.Arm(rig->ReaderName(), Era());
    ASSERT_FALSE(watch.CardGone());
    rig->RestartPcscd();
    EXPECT_TRUE(watch.CardGone()) << "the connection died with the service";
    // Made before a restart and armed after it: the same.
    const unsigned before = Era();
    rig->RestartPcscd();
    watch.Arm(rig->ReaderName(), before);
    EXPECT_TRUE(watch.CardGone()) << "a connection through the old service, armed after the restart";
    // Armed again after a connection through the new service, pulls are seen as before.
    watch.Arm(rig->ReaderName(), Era());
    EXPECT_FALSE(watch.CardGone());
    rig->RemoveCard();
    EXPECT_TRUE(watch.CardGone());
}

// Whether the card seen at Arm is still in its reader is answered from the reader's state alone:
// also while another application holds the card in a transaction, and never for a watch that
// cannot vouch for the card.
TEST_F(ReaderWatchRig, TheCardStaysUntilItLeavesItsReader) {
    struct Case {
        const char* name;
        std::function<void(ReaderWatch&)> meanwhile;
        bool stays;
    };
    librarytest::ReaderView other(rig->ReaderName());
    const Case cases[] = {
        {"nothing happened", [](ReaderWatch&) {}, true},
        {"another application holds the card",
         [&](ReaderWatch&) {
             ASSERT_TRUE(other.Connect());
             ASSERT_TRUE(other.BeginTransaction());
         },
         true},
        {"pulled and put back",
         [&](ReaderWatch&) {
             rig->RemoveCard();
             rig->InsertCard();
         },
         false},
        {"its connection found it gone", [](ReaderWatch& watch) { watch.MarkLeft(); }, false},
        {"the service restarted", [&](ReaderWatch&) { rig->RestartPcscd(); }, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        ReaderWatch watch;
        EXPECT_FALSE(watch.CardStays()) << "a watch never armed";
        watch.Arm(rig->ReaderName(), Era());
        each.meanwhile(watch);
        EXPECT_EQ(watch.CardStays(), each.stays);
        EXPECT_EQ(watch.CardGone(), !each.stays);
        other.EndTransaction();
        other.Disconnect();
    }
}

}  // namespace
