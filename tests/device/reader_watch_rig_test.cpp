// The reader watch against the real pcscd: what it answers across a restart of the service, whose
// contexts and connections die with it.
#include <gtest/gtest.h>

#include "device/reader_watch.h"
#include "rig_gtest.h"

using tokensim::rig::Rig;

namespace {

class ReaderWatchRig : public ::testing::Test {
protected:
    void SetUp() override {
        ZR_REQUIRE_RIG();
        rig = std::make_unique<Rig>();
    }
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
    watch.Arm(rig->ReaderName());
    ASSERT_FALSE(watch.CardGone());
    rig->RestartPcscd();
    EXPECT_TRUE(watch.CardGone()) << "the connection died with the service";
    // Armed again after a connection through the new service, pulls are seen as before.
    watch.Arm(rig->ReaderName());
    EXPECT_FALSE(watch.CardGone());
    rig->RemoveCard();
    EXPECT_TRUE(watch.CardGone());
}

}  // namespace
