// The lock-rank check: a lock taken against the library's order aborts, naming both locks;
// the order itself, re-entry and try-locks pass.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "tru2/lock_order.h"
#include "support/mutex.h"

namespace {

using vdk::LockRank;
using vdk::MutexFactory;
using vdk::MutexIntf;

class LockOrderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vdk::LockOrder::kChecked) GTEST_SKIP() << "built without ZR_LOCK_ORDER_CHECK";
        // DestroyInstance first drops any record an earlier test left, so the recursive flag and
        // the Linux generator set next are the only ones in force, and re-entry on one thread does
        // not block.
        MutexFactory::DestroyInstance();
        MutexFactory::Instance().SetFlags(MutexFactory::FLAG_RECURSIVE);
        vdk::MutexLinuxFactory::RegisterFactory();
    }
    void TearDown() override { MutexFactory::DestroyInstance(); }

    // NewMutex takes the rank from the name, as the next test checks; a name the library does not
    // know gets kUnranked.
    static std::unique_ptr<MutexIntf> Named(const std::string& name) { return MutexFactory::NewMutex(name); }
};

TEST_F(LockOrderTest, LibraryMutexesGetTheirRankFromTheirName)
{
    EXPECT_EQ(Named("MutexForSlot")->Rank(), LockRank::kSlot);
    EXPECT_EQ(Named("mpOperationMutex")->Rank(), LockRank::kTokenOperation);
    EXPECT_EQ(Named("StorageMutex")->Rank(), LockRank::kStorage);
    EXPECT_EQ(Named("DoCreateMutex")->Rank(), LockRank::kUnranked) << "an application's mutex";
}

// Each row: the lock held, the lock then taken (blocking); the second is out of order.
struct Inversion {
    const char* held;
    const char* taken;
};

// The last row shows that an equal rank aborts too, not only an earlier one.
const Inversion kInversions[] = {
    {"StorageMutex", "mpOperationMutex"},   // the token's random generator inside a key's use
    {"mpOperationMutex", "MutexForSlot"},
    {"ObjectHolderSynchronized", "StorageMutex"},
    {"MutexForSlot", "MutexForSlot"},       // a second slot
};

TEST_F(LockOrderTest, TakingAnEarlierOrEqualRankAbortsNamingBoth)
{
    for (const Inversion& row : kInversions) {
        auto held = Named(row.held);
        auto taken = Named(row.taken);
        // The expected message is a regex: the escaped parentheses match literal ones, and [0-9]+
        // matches whatever number the taken lock's rank prints as.
        const std::string message = std::string("lock order violated: taking \"") + row.taken +
                                    "\" \\(rank [0-9]+\\) while holding \"" + row.held + "\"";
        // EXPECT_DEATH runs the block in a child process, so one row's abort leaves the loop free
        // to go on to the next row.
        EXPECT_DEATH(
            {
                MutexIntf::Guard outer(*held, "outer");
                MutexIntf::Guard inner(*taken, "inner");
            },
            message)
            << row.held << " then " << row.taken;
    }
}

TEST_F(LockOrderTest, TwoSessionCallLocksOnOneThreadAbort)
{
    // These are two distinct mutexes of the same rank and name, so this is not re-entry; the
    // expected message gives kSessionCall's number as 2.
    vdk::RankedRecursiveMutex first(LockRank::kSessionCall, "SessionCall");
    vdk::RankedRecursiveMutex second(LockRank::kSessionCall, "SessionCall");
    EXPECT_DEATH(
        {
            std::lock_guard<vdk::RankedRecursiveMutex> own(first);
            std::lock_guard<vdk::RankedRecursiveMutex> other(second);
        },
        "taking \"SessionCall\" \\(rank 2\\) while holding \"SessionCall\"");
}

TEST_F(LockOrderTest, TheOrderReentryAndTryLocksPass)
{
    vdk::RankedRecursiveMutex session(LockRank::kSessionCall, "SessionCall");
    vdk::RankedRecursiveMutex another(LockRank::kSessionCall, "SessionCall");
    auto slot = Named("MutexForSlot");
    auto operation = Named("mpOperationMutex");
    auto storage = Named("StorageMutex");
    {
        // The locks are taken in rising rank: session call, slot, token operation, storage. Each
        // one ranks above those already held.
        std::lock_guard<vdk::RankedRecursiveMutex> call(session);
        MutexIntf::Guard a(*slot, "slot");
        MutexIntf::Guard b(*operation, "operation");
        MutexIntf::Guard c(*storage, "storage");
        MutexIntf::Guard again(*operation, "re-entry");  // held already: no wait
        // A blocking lock of this equal-rank mutex would abort, as the test above shows; a try is
        // exempt.
        std::unique_lock<vdk::RankedRecursiveMutex> tried(another, std::try_to_lock);
        EXPECT_TRUE(tried.owns_lock()) << "a try-lock never waits, so any order is fine";
        // Six locks count: call, a, b, c, the re-entry again and the try.
        EXPECT_EQ(vdk::LockOrder::HeldCount(), 6);
    }
    EXPECT_EQ(vdk::LockOrder::HeldCount(), 0);
    // Released out of order, the rest still counts.
    auto first = std::make_unique<MutexIntf::Guard>(*slot, "first");
    {
        MutexIntf::Guard second(*storage, "second");
        // The slot guard is released while storage is still held. This leaves a count of 1, so
        // each lock is tracked on its own rather than as a stack.
        first.reset();
        EXPECT_EQ(vdk::LockOrder::HeldCount(), 1);
    }
    EXPECT_EQ(vdk::LockOrder::HeldCount(), 0);
}

}  // namespace
