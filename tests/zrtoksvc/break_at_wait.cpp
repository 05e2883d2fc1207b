// Preloaded into the zrtoksvc program by its tests. With ZRSHIM_BREAK_AT_WAIT set, the first call
// that may wait for standard input (a stdio read of stdin, a poll that watches descriptor 0) gets
// SIGINT just before it goes in: Ctrl-C pressed after the program's last look at its break flag,
// with nothing left to read (the terminal drops typed-ahead input at Ctrl-C). The value says who
// handles it: "self" the waiting thread, "thread" another thread of the process, as when the
// kernel hands the signal to a thread the loaded library started.
//
// glibc's stdio reads through its own internal read(2), which no preload can take over; the stdio
// calls themselves and poll are what the program calls.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> gFired{false};

void* RaiseOnThisThread(void*) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    raise(SIGINT);  // handled here, before raise returns
    return nullptr;
}

void BreakOnce() {
    const char* how = std::getenv("ZRSHIM_BREAK_AT_WAIT");
    if (how == nullptr || gFired.exchange(true))
        return;
    if (std::strcmp(how, "thread") != 0) {
        raise(SIGINT);
        return;
    }
    // Blocked here while the other thread takes it, so that this thread never sees it.
    sigset_t interrupt;
    sigset_t before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &before);
    pthread_t other;
    if (pthread_create(&other, nullptr, RaiseOnThisThread, nullptr) == 0)
        pthread_join(other, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool WatchesStdin(const pollfd* fds, nfds_t count) {
    for (nfds_t i = 0; i < count; ++i)
        if (fds[i].fd == 0)
            return true;
    return false;
}

}  // namespace

extern "C" {

int getc(FILE* stream) {
    static const auto next = Next<int (*)(FILE*)>("getc");
    if (stream == stdin)
        BreakOnce();
    return next(stream);
}

int fgetc(FILE* stream) {
    static const auto next = Next<int (*)(FILE*)>("fgetc");
    if (stream == stdin)
        BreakOnce();
    return next(stream);
}

int getchar() {
    static const auto next = Next<int (*)()>("getchar");
    BreakOnce();
    return next();
}

int poll(pollfd* fds, nfds_t count, int timeout) {
    static const auto next = Next<int (*)(pollfd*, nfds_t, int)>("poll");
    if (WatchesStdin(fds, count))
        BreakOnce();
    return next(fds, count, timeout);
}

// poll under _FORTIFY_SOURCE when the array's size is not known to fit.
int __poll_chk(pollfd* fds, nfds_t count, int timeout, size_t size) {
    static const auto next = Next<int (*)(pollfd*, nfds_t, int, size_t)>("__poll_chk");
    if (WatchesStdin(fds, count))
        BreakOnce();
    return next(fds, count, timeout, size);
}

}  // extern "C"
