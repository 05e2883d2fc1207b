#include "tru2/nix/per_process.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Guarded {
    std::mutex mutex;
    int value = 0;
};

// A fork's child gets an object of its own, with its lock free, although a thread of the parent
// held the parent's lock across the fork; the parent keeps its object as it was.
TEST(PerProcess, ForkedChildGetsItsOwnObjectWhileTheParentsLockIsHeld) {
    static nix::PerProcess<Guarded> perProcess;
    Guarded& parent = perProcess.Get();
    parent.value = 7;
    std::mutex state;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    std::thread holder([&] {
        std::lock_guard<std::mutex> held(parent.mutex);
        std::unique_lock<std::mutex> lock(state);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lock(state);
        changed.wait(lock, [&] { return holding; });
    }
    const pid_t child = fork();
    if (child == 0) {
        Guarded& own = perProcess.Get();
        const bool fresh = &own != &parent && own.value == 0 && own.mutex.try_lock();
        const bool kept = &perProcess.Get() == &own;
        // The inherited lock stays taken by a thread this process does not have.
        const bool inheritedHeld = !parent.mutex.try_lock();
        _exit(fresh && kept && inheritedHeld ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    {
        std::lock_guard<std::mutex> lock(state);
        release = true;
        changed.notify_all();
    }
    holder.join();
    EXPECT_EQ(&perProcess.Get(), &parent);
    EXPECT_EQ(parent.value, 7);
}

// A process whose ID is its parent's (pid 1 of a new PID namespace forked by pid 1 of another, or
// an ID the system gave again) is still a process of its own.
TEST(PerProcess, AChildUnderItsParentsProcessIdGetsItsOwnObject) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        // Here: 0 the child under the same ID got its own object, 1 it got the parent's,
        // 2 the check cannot be made (no right to make PID namespaces).
        close(ready[0]);
        auto skip = [&] {
            const char two = 2;
            (void)!write(ready[1], &two, 1);
            _exit(0);
        };
        if (unshare(CLONE_NEWPID) != 0) skip();
        const pid_t first = fork();  // pid 1 of the first namespace
        if (first < 0) skip();
        if (first == 0) {
            static nix::PerProcess<Guarded> perProcess;
            Guarded* parent = &perProcess.Get();
            parent->value = 7;
            if (unshare(CLONE_NEWPID) != 0) skip();
            const pid_t second = fork();  // pid 1 of the second namespace
            if (second < 0) skip();
            if (second == 0) {
                Guarded& own = perProcess.Get();
                const char answer = (&own != parent && own.value == 0) ? 0 : 1;
                (void)!write(ready[1], &answer, 1);
                _exit(0);
            }
            waitpid(second, nullptr, 0);
            _exit(0);
        }
        waitpid(first, nullptr, 0);
        _exit(0);
    }
    close(ready[1]);
    char answer = 1;
    const bool read1 = read(ready[0], &answer, 1) == 1;
    close(ready[0]);
    waitpid(outer, nullptr, 0);
    ASSERT_TRUE(read1);
    if (answer == 2) GTEST_SKIP() << "no right to make PID namespaces";
    EXPECT_EQ(answer, 0);
}

}  // namespace

namespace {

struct Counted {
    static int live;
    Counted() { ++live; }
    ~Counted() { --live; }
};
int Counted::live = 0;

// At the statics' end (in a child: it ends this process's calls) an object is freed only while no
// call is under way: a call still running as the process exits keeps using it; from then on no
// call enters.
TEST(PerProcess, AtTheStaticsEndAnObjectIsFreedOnlyWhileNoCallRuns) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = nix::ProcessCalls::Enter();
        {
            nix::PerProcess<Counted> inUse;
            inUse.Get();
        }
        ok = ok && Counted::live == 1;
        nix::ProcessCalls::Leave();
        ok = ok && !nix::ProcessCalls::Enter() && nix::ProcessCalls::StaticsGoing();
        {
            nix::PerProcess<Counted> idle;
            idle.Get();
        }
        _exit(ok && Counted::live == 1 ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

namespace {

// The exit status of a forked child that runs body and exits with its answer.
int ExitOfChild(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ForkInCallCase {
    const char* name;
    bool otherThreadInACall;    // another thread of the parent is inside a call across the fork
    bool forkedCallReturns;     // the call the fork was made in returns in the child
    bool childCallRuns;         // a call of the child's own is under way at the statics' end
    bool freed;
};

const ForkInCallCase kForkInCallCases[] = {
    {"ForkedCallStillRunsThere", false, false, false, false},
    {"ForkedCallStillRunsBesideTheParentsOtherCall", true, false, false, false},
    {"ChildsOwnCallRuns", false, true, true, false},
    {"NoCallRuns", false, true, false, true},
    {"OnlyTheParentsOtherThreadWasInACall", true, true, false, true},
};

void PrintTo(const ForkInCallCase& c, std::ostream* os) { *os << c.name; }

class ForkInsideACall : public ::testing::TestWithParam<ForkInCallCase> {};

// A child forked inside a call (an application callback that forks) counts the calls the forking
// thread goes on with there, its own calls, and none of the parent's other threads': at its
// statics' end a process-wide object is freed only while none of these runs. The object it
// abandoned stays.
TEST_P(ForkInsideACall, ChildCountsOnlyTheCallsThatRunInIt) {
    const ForkInCallCase& c = GetParam();
    constexpr int kSetUpFailed = 100;
    // The application runs in a child of the test, whose statics it ends; it answers the child's
    // objects left: the abandoned one, and its own and a table unless freed.
    const int objectsLeft = ExitOfChild([&] {
        std::mutex state;
        std::condition_variable changed;
        bool entered = false;
        bool release = false;
        std::thread other;
        if (c.otherThreadInACall) {
            other = std::thread([&] {
                const bool in = nix::ProcessCalls::Enter();
                std::unique_lock<std::mutex> lock(state);
                entered = in;
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
                if (in) nix::ProcessCalls::Leave();
            });
            std::unique_lock<std::mutex> lock(state);
            changed.wait(lock, [&] { return entered; });
        }
        auto* perProcess = new nix::PerProcess<Counted>();  // the parent's object made before the fork
        perProcess->Get();
        const bool in = nix::ProcessCalls::Enter();
        const int child = !in ? kSetUpFailed : ExitOfChild([&] {
            perProcess->Get();  // the child's own
            std::unique_ptr<nix::Lasting<Counted>> table(new nix::Lasting<Counted>());
            if (Counted::live != 3) return kSetUpFailed;
            if (c.forkedCallReturns) nix::ProcessCalls::Leave();
            if (c.childCallRuns && !nix::ProcessCalls::Enter()) return kSetUpFailed;
            table.reset();
            delete perProcess;
            return Counted::live;
        });
        if (in) nix::ProcessCalls::Leave();
        {
            std::lock_guard<std::mutex> lock(state);
            release = true;
            changed.notify_all();
        }
        if (other.joinable()) other.join();
        return child;
    });
    EXPECT_EQ(objectsLeft, c.freed ? 1 : 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkInsideACall, ::testing::ValuesIn(kForkInCallCases),
                         [](const ::testing::TestParamInfo<ForkInCallCase>& info) { return std::string(info.param.name); });

}  // namespace
