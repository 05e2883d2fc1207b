// A process whose own calls wait for the token keeps its turn of the card for them: another
// process waiting for the card gets it once they are done, not between them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "storage_rig_fixture.h"
#include "support/test_point.h"
#include "tru2/nix/card_turns.h"

namespace drivertest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHangBound = std::chrono::seconds(30);

template <typename Condition>
bool Within(Condition condition)
{
    const auto end = Clock::now() + kHangBound;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Bounds no step here outlasts. With no time after a set-up, the fixture's own set-up, whose time
// lies further ahead, counts as another clock's: for nothing.
nix::CardTurns::Timing LongTiming()
{
    return {std::chrono::minutes(1), std::chrono::minutes(1), std::chrono::minutes(1), std::chrono::milliseconds(0),
            std::chrono::minutes(1)};
}

class CardTurnSliceRig : public StorageRigTest {
protected:
    void TearDown() override
    {
        nix::CardTurns::SetTimingForTests({});
        StorageRigTest::TearDown();
    }
};

TEST_F(CardTurnSliceRig, WaitingCallsOfTheProcessUseTheCardBeforeAnotherProcessWaitingForIt)
{
    // The steps here may outlast a real slice, and the other process must not pass this one.
    nix::CardTurns::SetTimingForTests(LongTiming());
    std::shared_ptr<nix::CardTurns> turns = nix::CardTurns::ForReader(rig->ReaderName(0));
    ASSERT_TRUE(turns);
    int got[2];
    ASSERT_EQ(pipe(got), 0);

    std::atomic<bool> otherHadTheCard{true};
    pid_t other = -1;
    std::thread second;
    {
        qel::TokenStorage::BusyGuard first(*storage, "first");
        qel::TokenStorage::TokenTransaction firstTransaction(*storage);
        other = fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            std::shared_ptr<nix::CardTurns> theirs = nix::CardTurns::ForReader(rig->ReaderName(0));
            if (!theirs || theirs->Take() != nix::CardTurns::Outcome::kTaken) _exit(2);
            _exit(write(got[1], "g", 1) == 1 ? 0 : 3);
        }
        ASSERT_TRUE(Within([&] { return turns->SomeoneNextInLine(); }));

        second = std::thread([&] {
            qel::TokenStorage::BusyGuard guard(*storage, "second");
            qel::TokenStorage::TokenTransaction transaction(*storage);
            otherHadTheCard = !turns->SomeoneNextInLine();
        });
        const bool waits = Within([&] { return storage->CallsWaiting(); });
        EXPECT_TRUE(waits);
        // The first call ends here, the second waiting for the storage.
    }
    second.join();
    EXPECT_FALSE(otherHadTheCard) << "another process took the card between two calls of this one";
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    char c = 0;
    EXPECT_EQ(read(got[0], &c, 1), 1);
    close(got[0]);
    close(got[1]);
}

// Another process's storage that sets the card up ends this process's slices until its call ends,
// also where the set-up fails with an exception; one that failed starts no time without slices,
// though its connection was made.
TEST_F(CardTurnSliceRig, AnotherProcessSettingTheCardUpEndsTheSliceUntilItsCallEnds)
{
    nix::CardTurns::SetTimingForTests(LongTiming());
    std::shared_ptr<nix::CardTurns> turns = nix::CardTurns::ForReader(rig->ReaderName(0));
    ASSERT_TRUE(turns);
    turns->BeginSetUp();
    turns->EndSetUp(true);  // the time without slices ends now
    nix::CardTurns::Timing timing = LongTiming();
    timing.afterSetUp = std::chrono::minutes(1);
    nix::CardTurns::SetTimingForTests(timing);
    int ready[2];
    int go[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FakeHost childHost;
        qel::TokenStorage mine(childHost, readerName);
        mine.InitData();
        vdk::TestPoints::Set("TokenStorage::ConnectInfoRead", [&] {
            char c = 0;
            if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
            throw zrck::Exception(CKR_DEVICE_ERROR);
        });
        try {
            mine.ConnectTokenM();
        } catch (const zrck::Exception&) {
        }
        if (write(done[1], "d", 1) != 1) _exit(4);
        for (;;) pause();
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    {
        nix::CardTurns::Turn turn(turns.get());
        EXPECT_FALSE(turns->KeepsTurn()) << "kept while another process set the card up";
    }
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(read(done[0], &c, 1), 1);
    {
        nix::CardTurns::Turn turn(turns.get());
        EXPECT_TRUE(turns->KeepsTurn()) << "a set-up that failed left its mark or a time without slices";
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1], done[0], done[1]}) close(fd);
}

// A storage mutex the application's callbacks fail to lock while `refused` is set.
std::atomic<bool> refused{false};

class RefusingMutex : public vdk::MutexIntf {
public:
    std::string ToString() const override { return "refusing"; }

protected:
    void DoLock() override
    {
        if (refused) throw std::runtime_error("lock refused");
        mutex_.lock();
    }
    void DoUnlock() override { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

vdk::MutexIntf* NewRefusingMutex(const std::string&, uint32_t) { return new RefusingMutex; }

// A call whose take of the storage failed waits for it no more: the process's turn of the card is
// not kept for it.
TEST_F(CardTurnSliceRig, ACallThatCouldNotTakeTheStorageIsNotCountedAsWaiting)
{
    vdk::MutexFactory& factory = vdk::MutexFactory::Instance();
    const vdk::MutexFactory::Generator before = factory.GetGenerator();
    factory.SetGenerator(NewRefusingMutex);
    std::unique_ptr<qel::TokenStorage> refusing = NewStorage();
    factory.SetGenerator(before);

    refused = true;
    EXPECT_ANY_THROW(qel::TokenStorage::BusyGuard(*refusing, "refused"));
    refused = false;
    EXPECT_FALSE(refusing->CallsWaiting());
}

}  // namespace
}  // namespace drivertest
