// A process whose own calls wait for the token keeps its turn of the card for them: another
// process waiting for the card gets it once they are done, not between them.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "storage_rig_fixture.h"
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
    nix::CardTurns::SetTimingForTests(
        {std::chrono::minutes(1), std::chrono::minutes(1), std::chrono::minutes(1), std::chrono::milliseconds(0)});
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
