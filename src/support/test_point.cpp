/*
 * Keeps the registry behind TestPoints: one std::mutex guards a map from point name to a shared
 * action. Set and ClearAll keep anySet_ equal to "the map is not empty", and ZR_TEST_POINT checks
 * that flag before calling Reach.
 */
#include "support/test_point.h"

#include <map>
#include <memory>
#include <mutex>

#include "tru2/nix/per_process.h"

namespace vdk {

namespace {

// A leaf lock: actions run after it is released.
struct PointTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<TestPoints::Action>> actions;
};

PointTable& Table() {
    static const nix::Lasting<PointTable> table;
    return *table;
}

const nix::BuiltAtLoad tableBuilt(&Table);

}  // namespace

std::atomic<bool> TestPoints::anySet_{false};

void TestPoints::Reach(const char* name) {
    std::shared_ptr<Action> action;
    {
        PointTable& table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto found = table.actions.find(name);
        if (found == table.actions.end()) return;
        // Copying the shared_ptr keeps the action alive after a concurrent Set replaces or erases
        // it. Running it after the lock is released lets an action call Set itself.
        action = found->second;
    }
    (*action)();
}

void TestPoints::Set(const std::string& name, Action action) {
    PointTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (action) {
        table.actions[name] = std::make_shared<Action>(std::move(action));
    } else {
        table.actions.erase(name);
    }
    // Updated under the lock, so the flag matches the map left by the last Set.
    anySet_.store(!table.actions.empty());
}

void TestPoints::ClearAll() {
    PointTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.actions.clear();
    anySet_.store(false);
}

}  // namespace vdk
