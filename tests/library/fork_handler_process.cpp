// An application that registers a fork handler taking its own lock L before it loads the module,
// and whose threads hold L around their calls: fork_handler_process MODULE.
//
// Each round, thread Y takes L; thread F forks, and its prepare handler says so and waits for L;
// only then does Y list the slots with a token and read the first one's information, still holding
// L, and let L go. The fork can finish only if the module's calls need nothing the fork holds.
// Thread Z lists the slots under L once after each of these events. The child exits at once.
// Prints "forks N" and exits 0 after all rounds; exits 3 when they are not done within 60 s, 1 on
// a failed call.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "helper_process.h"

namespace {

constexpr int kRounds = 5;
constexpr unsigned kBoundSeconds = 60;

std::mutex gAppLock;  // L

// The rounds' order of events.
std::mutex gStateMutex;
std::condition_variable gStateChanged;
int gHeldRound = 0;      // Y holds L for this round
int gPreparedRound = 0;  // F's prepare handler waits for L in this round
int gForkedRound = 0;    // this round's child is gone
bool gDone = false;
unsigned gChanges = 0;

template <typename Change>
void Publish(Change change)
{
    {
        std::lock_guard<std::mutex> lock(gStateMutex);
        change();
        ++gChanges;
    }
    gStateChanged.notify_all();
}

template <typename Condition>
void Await(Condition condition)
{
    std::unique_lock<std::mutex> lock(gStateMutex);
    gStateChanged.wait(lock, condition);
}

void PrepareFork()
{
    Publish([] { ++gPreparedRound; });
    gAppLock.lock();
}

void AfterFork() { gAppLock.unlock(); }

void Hung(int)
{
    static const char message[] = "fork_handler_process: the forks did not finish (a deadlock)\n";
    [[maybe_unused]] const ssize_t written = write(2, message, sizeof message - 1);
    _exit(3);
}

bool ListAndRead(CK_FUNCTION_LIST_PTR p11, bool readInfo)
{
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (!helperprocess::Check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, slots, &count))) return false;
    if (count == 0) {
        std::fprintf(stderr, "no slot with a token\n");
        return false;
    }
    CK_SLOT_INFO info{};
    return !readInfo || helperprocess::Check("C_GetSlotInfo", p11->C_GetSlotInfo(slots[0], &info));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    signal(SIGALRM, &Hung);
    alarm(kBoundSeconds);
    if (pthread_atfork(&PrepareFork, &AfterFork, &AfterFork) != 0) return 1;
    CK_FUNCTION_LIST_PTR p11 = helperprocess::LoadModule(argv[1]);
    if (p11 == nullptr) return 1;

    std::atomic<bool> failed{false};
    std::thread y([&] {
        for (int round = 1; round <= kRounds; ++round) {
            Await([&] { return gForkedRound == round - 1; });
            std::lock_guard<std::mutex> held(gAppLock);
            Publish([&] { gHeldRound = round; });
            Await([&] { return gPreparedRound == round; });
            if (!ListAndRead(p11, true)) failed = true;
        }
    });
    std::thread z([&] {
        std::unique_lock<std::mutex> state(gStateMutex);
        for (unsigned seen = 0;;) {
            gStateChanged.wait(state, [&] { return gChanges != seen; });
            if (gDone) return;
            seen = gChanges;
            state.unlock();
            {
                std::lock_guard<std::mutex> held(gAppLock);
                if (!ListAndRead(p11, false)) failed = true;
            }
            state.lock();
        }
    });
    int forks = 0;
    for (int round = 1; round <= kRounds; ++round) {
        Await([&] { return gHeldRound == round; });
        const pid_t child = fork();
        if (child == 0) _exit(0);
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed = true;
        } else {
            ++forks;
        }
        Publish([&] { gForkedRound = round; });
    }
    Publish([] { gDone = true; });
    y.join();
    z.join();
    p11->C_Finalize(nullptr);
    std::printf("forks %d\n", forks);
    return failed ? 1 : 0;
}
