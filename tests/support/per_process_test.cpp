#include "support/per_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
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
    static vdk::PerProcess<Guarded> perProcess;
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

}  // namespace
