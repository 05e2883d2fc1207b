// Parks a thread at a named test point of the library until the test lets it go, or notes that it
// came to wait for a lock, so that a test proves an interleaving instead of hoping for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_point.h"

namespace librarytest {

class ParkedPoint {
public:
    // Parks the first thread that reaches the point and is one `chosen` accepts (any thread by
    // default); later arrivals pass.
    explicit ParkedPoint(std::string point, std::function<bool()> chosen = [] { return true; })
        : point_(std::move(point)), state_(std::make_shared<State>()) {
        state_->chosen = std::move(chosen);
        std::shared_ptr<State> state = state_;
        vdk::TestPoints::Set(point_, [state] { state->Arrive(); });
    }
    ~ParkedPoint() {
        vdk::TestPoints::Set(point_, nullptr);
        Release();
    }
    ParkedPoint(const ParkedPoint&) = delete;
    ParkedPoint& operator=(const ParkedPoint&) = delete;

    static std::function<bool()> Thread(std::thread::id id) {
        return [id] { return std::this_thread::get_id() == id; };
    }

    bool AwaitParked(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [this] { return state_->parked; });
    }
    bool Parked() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->parked;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::function<bool()> chosen;
        std::mutex mutex;
        std::condition_variable changed;
        bool parked = false;
        bool released = false;

        void Arrive() {
            if (!chosen()) return;
            std::unique_lock<std::mutex> lock(mutex);
            if (parked) return;
            parked = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        }
    };

    const std::string point_;
    std::shared_ptr<State> state_;
};

// Whether a thread came to wait for a lock of the library (its "Lock <name>" point) before it was
// done: a test that holds the lock elsewhere lets the thread's call go on either way, and so never
// waits for a call the lock keeps waiting.
class WatchedThread {
public:
    explicit WatchedThread(std::string lock = "MutexForSlot")
        : WatchedThread("Lock " + std::move(lock), [] { return true; }) {}
    // The same at any test point before a lock, where `waits` tells whether the thread is to wait
    // there (the lock is held by another thread).
    WatchedThread(std::string point, std::function<bool()> waits) : point_(std::move(point)) {
        vdk::TestPoints::Set(point_, [this, waits = std::move(waits)] {
            if (Watched() && waits()) Note(waits_);
        });
    }
    ~WatchedThread() { vdk::TestPoints::Set(point_, nullptr); }
    WatchedThread(const WatchedThread&) = delete;
    WatchedThread& operator=(const WatchedThread&) = delete;

    // Runs body on the calling thread as the watched one.
    void Run(const std::function<void()>& body) {
        Watched() = true;
        body();
        Watched() = false;
        Note(done_);
    }
    // Until the thread is done or waits for the lock (bounded: false after a minute).
    bool AwaitDoneOrWaiting() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return done_ || waits_; });
    }

private:
    static bool& Watched() {
        static thread_local bool watched = false;
        return watched;
    }
    void Note(bool& flag) {
        std::lock_guard<std::mutex> lock(mutex_);
        flag = true;
        changed_.notify_all();
    }

    const std::string point_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool waits_ = false;
};

// Joins a test's thread however the test ends; made before the points that park the thread, so
// that they let it go first.
struct Joined {
    std::thread& thread;
    ~Joined() {
        if (thread.joinable()) thread.join();
    }
};

}  // namespace librarytest
