// The national layer's process-wide tables in a fork's child: a thread of the parent that held
// their lock when the process forked is not there to let it go.
#include "national/kext_cache.h"
#include "national/ua_gost_utl.h"
#include "support/test_point.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct HeldTable {
    const char* name;
    // The test point reached with the table's lock held.
    const char* point;
    std::function<void()> use;
};

void UseKExtCache()
{
    const std::vector<uint8_t> dke(64, 0x5A);
    qel::KExtCache::Instance().Get(dke.data());
}

const HeldTable kTables[] = {
    {"KExtCache", "KExtCache::Get", &UseKExtCache},
    {"UAGostUtl", "UAGostUtl::GetInstance", [] { qel::UAGostUtl::GetInstance(); }},
};

void PrintTo(const HeldTable& table, std::ostream* os) { *os << table.name; }

class ForkChildTables : public ::testing::TestWithParam<HeldTable> {
protected:
    void TearDown() override { vdk::TestPoints::ClearAll(); }
};

// A thread holds the table's lock across the fork; the child uses the table (and gives up after
// ten seconds, which counts as a hang).
TEST_P(ForkChildTables, ChildUsesTheTableWhileTheParentsThreadHoldsItsLock)
{
    const HeldTable& table = GetParam();
    std::mutex state;
    std::condition_variable changed;
    std::atomic<bool> armed{true};
    bool parked = false;
    bool released = false;
    vdk::TestPoints::Set(table.point, [&] {
        if (!armed.exchange(false)) return;
        std::unique_lock<std::mutex> lock(state);
        parked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    std::thread holder(table.use);
    {
        std::unique_lock<std::mutex> lock(state);
        changed.wait(lock, [&] { return parked; });
    }
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        table.use();
        _exit(0);
    }
    int status = -1;
    if (child > 0) waitpid(child, &status, 0);
    {
        std::lock_guard<std::mutex> lock(state);
        released = true;
        changed.notify_all();
    }
    holder.join();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "child ended by signal " + std::to_string(WTERMSIG(status)) : std::to_string(status));
    table.use();
}

INSTANTIATE_TEST_SUITE_P(Tables, ForkChildTables, ::testing::ValuesIn(kTables),
                         [](const ::testing::TestParamInfo<HeldTable>& info) { return std::string(info.param.name); });

} // namespace
