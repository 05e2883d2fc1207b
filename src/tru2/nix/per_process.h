// One object for each process. A forked child inherits its parent's object, whose locks threads
// the child does not have may hold and whose contents (sessions, connections) speak for the
// parent: on its first use in the child a fresh object is made, and the inherited one is left as
// it was, never locked, used or destroyed (kept reachable).
//
// The process is told by its identity (its ID and the forks counted by a pthread_atfork child
// handler), compared on each use: the handler may only leave a mark in a threaded parent's child,
// and the ID alone may be the parent's (an ID given again, pid 1 of a new PID namespace).
#ifndef TRU2_NIX_PER_PROCESS_H
#define TRU2_NIX_PER_PROCESS_H

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

namespace nix {

// This process, told apart from the one it was forked from even where the child's ID is its
// parent's (an ID given again, pid 1 of a new PID namespace): the ID and a count of forks.
unsigned long long GetProcessIdentity();
// Whether this process was forked from the one the library was loaded in (a child's dynamic loader
// may be mid-change: it loads nothing).
bool ForkedSinceLoaded();

// The one rule ProcessCalls counts by and Lasting and PerProcess free by:
// - A call counts in the process it runs in, from its start to its return. A fork's child has one
//   thread, the forking one: it starts with that thread's calls under way (a fork made from an
//   application callback inside a call leaves the call to return in the child, using the child's
//   copies of everything), and with none of the parent's other threads'.
// - When the statics go (the process exits, or the library is unloaded), a process-wide object is
//   freed only while no call of the process runs, and no call enters afterwards: a call still
//   running (a thread the application joins in an exit handler) keeps using what it uses, and the
//   ending process gives the memory back.
// - What a child inherited and abandoned (PerProcess's parent object) is never freed, and stays
//   reachable.
class ProcessCalls {
public:
    // Counts a call of this thread in; false, counting nothing, once the statics are going.
    static bool Enter();
    static void Leave();
    // The number of this thread's outermost call under way, told apart from its other calls; 0
    // outside a call.
    static unsigned long long ThisCall();
    // When that call began.
    static std::chrono::steady_clock::time_point ThisCallBegun();
    static void MarkStaticsGoing();
    static bool StaticsGoing();
    // Marks the statics going and answers whether no call runs: only then may a process-wide
    // object be freed.
    static bool MayFree();
};

// A constant that owns nothing (a view of static bytes), never destroyed: a call still running as
// the process exits may read it. A reference bound to its value is an address constant, set before
// any other static is made.
template <class T>
union Undestroyed {
    template <class... Args>
    explicit Undestroyed(Args&&... args) : value(std::forward<Args>(args)...) {}
    ~Undestroyed() {}
    Undestroyed(const Undestroyed&) = delete;
    Undestroyed& operator=(const Undestroyed&) = delete;

    T value;
};

// A process-wide object that calls may read (a table made on first use), freed with the statics
// by the rule above.
template <class T>
class Lasting {
public:
    Lasting() : object_(new T()) {}
    explicit Lasting(T value) : object_(new T(std::move(value))) {}
    ~Lasting()
    {
        if (ProcessCalls::MayFree()) delete object_;
    }
    Lasting(const Lasting&) = delete;
    Lasting& operator=(const Lasting&) = delete;

    T& operator*() const { return *object_; }
    T* operator->() const { return object_; }

private:
    T* const object_;
};

// Builds functions' Lasting tables when the library is loaded instead of at their first use, as a
// namespace-scope object beside them: `const nix::BuiltAtLoad built(&SomeRows, &OtherRows);`. A
// static object with a destructor registers an exit handler as it is built, under a glibc lock that
// a forked child finds held for ever where a parent thread was unloading a library at the fork: a
// child builds none.
struct BuiltAtLoad {
    template <class... Builders>
    explicit BuiltAtLoad(Builders... builders)
    {
        (static_cast<void>(builders()), ...);
    }
};

template <class T>
class PerProcess {
public:
    constexpr PerProcess() = default;
    PerProcess(const PerProcess&) = delete;
    PerProcess& operator=(const PerProcess&) = delete;
    // Frees this process's object by the rule above; an abandoned parent's stays, reachable.
    ~PerProcess()
    {
        Entry* entry = current_.load();
        if (entry != nullptr && entry->owner == GetProcessIdentity() && ProcessCalls::MayFree()) {
            current_.store(entry->inherited);
            delete entry;
        }
    }

    T& Get()
    {
        const unsigned long long self = GetProcessIdentity();
        Entry* entry = current_.load();
        while (entry == nullptr || entry->owner != self) {
            std::unique_ptr<Entry> fresh(new Entry(self, entry));
            if (current_.compare_exchange_weak(entry, fresh.get())) return fresh.release()->value;
        }
        return entry->value;
    }

private:
    struct Entry {
        Entry(unsigned long long process, Entry* parent) : owner(process), inherited(parent) {}
        const unsigned long long owner;
        Entry* const inherited;  // the parent's, abandoned
        T value;
    };

    std::atomic<Entry*> current_{nullptr};
};

}  // namespace nix

#endif
