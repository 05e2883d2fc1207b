// The call gate of a process forked inside a call.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "barrier.h"
#include "cryptoki/library_frame.h"
#include "support/test_point.h"

namespace {

// A child forked inside a call (an application callback that forks) has a gate of its own. Its
// teardown waits for its other threads' calls: neither the call the forking thread goes on with
// (inside the parent's gate) nor this thread's own nested one lets another thread's call stay.
TEST(CallGateTest, ChildForkedInsideACallDrainsTheCallsOfItsOtherThreads) {
    zrck::CallGate& parentGate = zrck::CallGate::Instance();
    ASSERT_TRUE(parentGate.Enter());
    const pid_t child = fork();
    if (child == 0) {
        zrck::CallGate& gate = zrck::CallGate::Instance();
        bool ok = &gate != &parentGate && gate.Enter();  // a call made from the callback, in the child
        Barrier entered(2);
        Barrier leave(2);
        std::atomic<bool> leaving{false};
        std::thread other([&] {
            const bool in = gate.Enter();
            entered.ArriveAndWait();
            leave.ArriveAndWait();
            leaving = true;
            if (in) gate.Leave();
        });
        entered.ArriveAndWait();
        std::atomic<bool> waited{false};
        vdk::TestPoints::Set("CallGate::Drain", [&] {
            waited = true;
            leave.ArriveAndWait();
        });
        gate.CloseAndDrain();
        ok = ok && leaving.load();
        if (!waited.load()) leave.ArriveAndWait();
        other.join();
        gate.Open();
        gate.Leave();
        parentGate.Leave();
        _exit(ok ? 0 : 1);
    }
    parentGate.Leave();
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A teardown whose gate closing spans a fork made inside it (a mutex callback of C_Finalize) opens,
// in the child, the gate it closed: the child's own gate stays as the child's teardown left it.
TEST(CallGateTest, ScopeClosedAcrossAForkOpensOnlyTheGateItClosed) {
    pid_t child = -1;
    {
        zrck::CallGate::Closed teardown;
        child = fork();
        // The child's own teardown (on another of its threads) closes its gate meanwhile.
        if (child == 0) zrck::CallGate::Instance().CloseAndDrain();
    }
    if (child == 0) _exit(zrck::CallGate::Instance().Enter() ? 1 : 0);
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(zrck::CallGate::Instance().Enter()) << "the parent's gate is open again";
    zrck::CallGate::Instance().Leave();
}

}  // namespace
