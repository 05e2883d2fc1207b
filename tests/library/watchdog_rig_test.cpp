// A rig test that declares a hang prints every thread's stack before it ends the process: from
// inside the rig's namespaces, and under the sanitizers alike.
#include <unistd.h>

#include "locking_models.h"

using namespace librarytest;

namespace {

// Stays in the stacks gdb prints: it never returns, and is not inlined.
__attribute__((noinline)) void WaitsUntilTheWatchdogEndsTheProcess() {
    for (;;) pause();
}

class WatchdogRig : public ModuleRigTest {};

TEST_F(WatchdogRig, DeclaresAHangWithTheStackOfEveryThread) {
    ZR_REQUIRE_TOOLS("gdb");
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EXIT(
        {
            Watchdog watchdog("a call that never returns", std::chrono::seconds(1));
            WaitsUntilTheWatchdogEndsTheProcess();
        },
        ::testing::ExitedWithCode(3), "HANG: a call that never returns(.|\n)*WaitsUntilTheWatchdogEndsTheProcess");
}

}  // namespace
