// One object for each process. A forked child inherits its parent's object, whose locks threads
// the child does not have may hold and whose contents (sessions, connections) speak for the
// parent: on its first use in the child a fresh object is made, and the inherited one is left as
// it was, never locked, used or destroyed (kept reachable from the fresh one).
//
// The process is told by its ID, compared on each use, rather than by a pthread_atfork handler: a
// child handler may only do async-signal-safe work in a threaded parent, so it could do no more
// than leave a mark, and the ID is that mark without a handler to register (and to unregister
// when the library is unloaded).
#ifndef SUPPORT_PER_PROCESS_H
#define SUPPORT_PER_PROCESS_H

#include <atomic>
#include <memory>

#include "support/noncopyable.h"
#include "support/os_services.h"

namespace vdk {

template <class T>
class PerProcess : Noncopyable {
public:
    constexpr PerProcess() = default;
    // Frees the object of a process that inherited none; a child's stays with what it abandoned.
    ~PerProcess()
    {
        Entry* entry = current_.load();
        if (entry != nullptr && entry->inherited == nullptr && entry->pid == GetPid()) {
            current_.store(nullptr);
            delete entry;
        }
    }

    T& Get()
    {
        const int pid = GetPid();
        Entry* entry = current_.load();
        while (entry == nullptr || entry->pid != pid) {
            std::unique_ptr<Entry> fresh(new Entry(pid, entry));
            if (current_.compare_exchange_weak(entry, fresh.get())) return fresh.release()->value;
        }
        return entry->value;
    }

private:
    struct Entry {
        Entry(int owner, Entry* parent) : pid(owner), inherited(parent) {}
        const int pid;
        Entry* const inherited;  // the parent's, abandoned
        T value;
    };

    std::atomic<Entry*> current_{nullptr};
};

}  // namespace vdk

#endif
