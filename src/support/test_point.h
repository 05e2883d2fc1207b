// Named points in the code where a test can run an action of its own on the thread that reaches
// them (park it until another thread has acted, count arrivals). A point costs one relaxed
// atomic load while no action is set, which is always outside tests. Every blocking take of a
// named library mutex is a point too, "Lock " and the mutex's name, reached before the thread
// may wait.
#ifndef SUPPORT_TEST_POINT_H
#define SUPPORT_TEST_POINT_H

#include <atomic>
#include <functional>
#include <string>

namespace vdk {

class TestPoints {
public:
    using Action = std::function<void()>;

    // Runs the action set for the point, if any, with no lock of this registry held.
    static void Reach(const char* name);
    // Sets the point's action (an empty one clears it); for tests.
    static void Set(const std::string& name, Action action);
    static void ClearAll();
    static bool AnySet() { return anySet_.load(std::memory_order_relaxed); }

private:
    static std::atomic<bool> anySet_;
};

}  // namespace vdk

#define ZR_TEST_POINT(name)                                                \
    do {                                                                   \
        if (::vdk::TestPoints::AnySet()) ::vdk::TestPoints::Reach(name);   \
    } while (false)

#endif  // SUPPORT_TEST_POINT_H
