// Processes take the reader's card in turn: one that lets the card go and wants it again queues
// behind one already waiting, a turn is never left held by a transaction that ended with a
// removal or by a process that died, and a stopped holder is passed after one bounded wait.
#include <PCSC/winscard.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "rig_gtest.h"
#include "tru2/nix/card_turns.h"
#include "tru2/nix/scard.h"

using tokensim::rig::Rig;
using tokensim::rig::RigOptions;

namespace {

constexpr auto kBound = std::chrono::seconds(15);

std::unique_ptr<nix::SCard> Connect(nix::SCardContext& context, const std::string& reader)
{
    std::unique_ptr<nix::SCard> card;
    unsigned long protocol = 0;
    if (context.Connect(card, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &protocol) != 0)
        context.Connect(card, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &protocol);
    return card;
}

std::unique_ptr<nix::SCardContext> Establish()
{
    std::unique_ptr<nix::SCardContext> context;
    nix::SCardContext::Establish(context, SCARD_SCOPE_SYSTEM);
    return context;
}

// Bounds long enough for any step of these tests, with the given times around a set-up.
nix::CardTurns::Timing SetUpTiming(std::chrono::milliseconds afterSetUp, std::chrono::milliseconds longestSetUp)
{
    return {std::chrono::minutes(1), std::chrono::minutes(1), std::chrono::minutes(1), afterSetUp, longestSetUp};
}

template <typename Condition>
bool Within(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A child that connects, then (told to go, when given a pipe) takes the card in a transaction,
// writes 'g' to the pipe and ends it.
pid_t ChildTakingTheCard(const std::string& reader, int readyPipe, int goPipe, int gotPipe)
{
    const pid_t child = fork();
    if (child != 0) return child;
    auto context = Establish();
    auto card = context ? Connect(*context, reader) : nullptr;
    if (!card) _exit(2);
    char go = 0;
    if (readyPipe >= 0 && (write(readyPipe, "r", 1) != 1 || read(goPipe, &go, 1) != 1)) _exit(3);
    if (card->BeginTransaction() != 0) _exit(4);
    if (write(gotPipe, "g", 1) != 1) _exit(5);
    card->EndTransaction();
    _exit(0);
}

bool ExitsWithin(pid_t child, int& status)
{
    const bool exited = Within([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    return exited;
}

class CardTurnsRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZR_REQUIRE_RIG();
        // Steps of these tests may outlast the real bounds on a loaded machine; a test of the
        // bounds sets them back.
        nix::CardTurns::SetTimingForTests(SetUpTiming(std::chrono::milliseconds(0), std::chrono::minutes(1)));
        rig = std::make_unique<Rig>(RigOptions{});
        reader = rig->ReaderName(0);
        context = Establish();
        ASSERT_TRUE(context);
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(got), 0);
        ASSERT_EQ(pipe(go), 0);
    }
    void TearDown() override
    {
        nix::CardTurns::SetTimingForTests({});
        for (int fd : {ready[0], ready[1], got[0], got[1], go[0], go[1]})
            if (fd >= 0) close(fd);
    }

    bool GotByChild()
    {
        char c = 0;
        struct timeval none {};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(got[0], &set);
        return select(got[0] + 1, &set, nullptr, nullptr, &none) == 1 && read(got[0], &c, 1) == 1 && c == 'g';
    }

    std::unique_ptr<Rig> rig;
    std::string reader;
    std::unique_ptr<nix::SCardContext> context;
    int ready[2] = {-1, -1};
    int got[2] = {-1, -1};
    int go[2] = {-1, -1};
};

int OpenDescriptors()
{
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) ++count;
    }
    return count;
}

// A reader's queue file is one object of the process while any connection uses it, and is closed
// with its last use: reader names seen (a name may carry its token's serial) leave nothing open.
TEST_F(CardTurnsRig, AQueueFileIsClosedWithItsLastUse)
{
    const int before = OpenDescriptors();
    for (int name = 0; name < 40; ++name) {
        const std::string passing = "Passing Reader " + std::to_string(name) + " 00 00";
        std::shared_ptr<nix::CardTurns> first = nix::CardTurns::ForReader(passing);
        ASSERT_TRUE(first);
        std::shared_ptr<nix::CardTurns> second = nix::CardTurns::ForReader(passing);
        EXPECT_EQ(first.get(), second.get()) << "one object for each file while it is used";
        EXPECT_NE(first->Take(), nix::CardTurns::Outcome::kHeld);
        EXPECT_EQ(second->Take(), nix::CardTurns::Outcome::kHeld);
        second->Give();
        first->Give();
    }
    EXPECT_EQ(OpenDescriptors(), before);
    // A file opened again after its last use was closed takes turns as before.
    std::shared_ptr<nix::CardTurns> again = nix::CardTurns::ForReader("Passing Reader 0 00 00");
    ASSERT_TRUE(again);
    EXPECT_NE(again->Take(), nix::CardTurns::Outcome::kHeld);
    again->Give();
}

TEST_F(CardTurnsRig, AProcessThatLetsTheCardGoQueuesBehindTheOneWaitingForIt)
{
    auto card = Connect(*context, reader);
    ASSERT_TRUE(card);
    const pid_t child = ChildTakingTheCard(reader, ready[1], go[0], got[1]);
    ASSERT_GT(child, 0);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(card->BeginTransaction(), 0u);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_TRUE(card->Turns());
    const bool queued = Within([&] { return card->Turns()->SomeoneNextInLine(); });
    EXPECT_TRUE(queued) << "the child never queued for the card";

    // Let go and take it again at once: the waiting child had it in between.
    EXPECT_EQ(card->EndTransaction(), 0u);
    ASSERT_EQ(card->BeginTransaction(), 0u);
    EXPECT_TRUE(GotByChild()) << "this process took the card back ahead of the waiting child";
    EXPECT_EQ(card->EndTransaction(), 0u);
    int status = 0;
    ASSERT_TRUE(ExitsWithin(child, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(CardTurnsRig, ATransactionEndedByARemovalLetsTheCardGo)
{
    auto card = Connect(*context, reader);
    ASSERT_TRUE(card);
    ASSERT_EQ(card->BeginTransaction(), 0u);
    rig->RemoveCard();
    rig->InsertCard();
    EXPECT_NE(card->EndTransaction(), 0u);  // PC/SC answers the removal

    const pid_t child = ChildTakingTheCard(reader, -1, -1, got[1]);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(ExitsWithin(child, status)) << "the card stayed held after the removal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(GotByChild());
}

// A child that marks a set-up, says so on `ready`, and (told to go) ends it as `done` says and
// says so on `got`; it then waits to be killed.
pid_t ChildSettingUp(const std::string& reader, int ready, int go, int got, bool done)
{
    const pid_t child = fork();
    if (child != 0) return child;
    std::shared_ptr<nix::CardTurns> own = nix::CardTurns::ForReader(reader);
    if (!own) _exit(2);
    own->BeginSetUp();
    char c = 0;
    if (write(ready, "r", 1) != 1) _exit(3);
    if (go >= 0) {
        if (read(go, &c, 1) != 1) _exit(4);
        own->EndSetUp(done);
        if (write(got, "g", 1) != 1) _exit(5);
    }
    for (;;) pause();
}

void Kill(pid_t child)
{
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// A process keeps its turn for its own calls only while no other process sets the card up: one
// waiting to connect ends the slice, and so does one left marked (its process stopped or hung)
// until its set-up is older than the longest, whatever others set up since; one that ends its
// set-up gives the slice back after a while if it set the card up, at once if not; one that dies
// in it gives it back at once.
TEST_F(CardTurnsRig, AnotherProcessSettingTheCardUpEndsTheSlice)
{
    auto card = Connect(*context, reader);
    ASSERT_TRUE(card);
    ASSERT_EQ(card->BeginTransaction(), 0u);
    std::shared_ptr<nix::CardTurns> turns = card->Turns();
    ASSERT_TRUE(turns);
    EXPECT_TRUE(turns->KeepsTurn());

    const pid_t connecting = fork();
    ASSERT_GE(connecting, 0);
    if (connecting == 0) {
        auto childContext = Establish();
        _exit(childContext && Connect(*childContext, reader) ? 0 : 2);
    }
    EXPECT_TRUE(Within([&] { return !turns->KeepsTurn(); })) << "a process waiting to connect left the slice kept";
    EXPECT_EQ(card->EndTransaction(), 0u);
    int status = 0;
    ASSERT_TRUE(ExitsWithin(connecting, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(card->BeginTransaction(), 0u);
    EXPECT_TRUE(turns->KeepsTurn()) << "a connection made ended the slices for good";

    char c = 0;
    const pid_t stale = ChildSettingUp(reader, ready[1], -1, -1, false);
    ASSERT_GT(stale, 0);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_FALSE(turns->KeepsTurn()) << "kept while another process set the card up";
    nix::CardTurns::SetTimingForTests(SetUpTiming(std::chrono::milliseconds(0), std::chrono::milliseconds(100)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ages the mark past the longest
    EXPECT_TRUE(turns->KeepsTurn()) << "a set-up older than the longest still ends the slice";
    const pid_t later = ChildSettingUp(reader, ready[1], go[0], got[1], false);
    ASSERT_GT(later, 0);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(read(got[0], &c, 1), 1);
    EXPECT_TRUE(turns->KeepsTurn()) << "a set-up begun and ended since made the older one count again";
    Kill(later);
    Kill(stale);
    nix::CardTurns::SetTimingForTests(SetUpTiming(std::chrono::milliseconds(0), std::chrono::minutes(1)));

    // After a set-up, no turn is kept for a while: time for the process's first calls. A time
    // further ahead than this process's while (another clock's) counts for nothing.
    struct Ending {
        bool setUp;
        std::chrono::milliseconds whileHere;
        bool kept;
    };
    for (const Ending& ending : {Ending{false, std::chrono::minutes(1), true}, Ending{true, std::chrono::minutes(1), false},
                                 Ending{true, std::chrono::seconds(1), true}}) {
        nix::CardTurns::SetTimingForTests(SetUpTiming(std::chrono::minutes(1), std::chrono::minutes(1)));
        const pid_t child = ChildSettingUp(reader, ready[1], go[0], got[1], ending.setUp);
        ASSERT_GT(child, 0);
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        ASSERT_EQ(read(got[0], &c, 1), 1);
        nix::CardTurns::SetTimingForTests(SetUpTiming(ending.whileHere, std::chrono::minutes(1)));
        EXPECT_EQ(turns->KeepsTurn(), ending.kept) << "set up " << ending.setUp << ", " << ending.whileHere.count();
        Kill(child);
    }
    nix::CardTurns::SetTimingForTests(SetUpTiming(std::chrono::milliseconds(0), std::chrono::minutes(1)));

    const pid_t dying = ChildSettingUp(reader, ready[1], -1, -1, false);
    ASSERT_GT(dying, 0);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_FALSE(turns->KeepsTurn());
    Kill(dying);
    EXPECT_TRUE(turns->KeepsTurn()) << "a process that died setting the card up still ends the slice";
    EXPECT_EQ(card->EndTransaction(), 0u);
}

// A process holding its turn of the card forks a child that lives on, and dies: the turn is free
// again, a forked child holding none of its parent's locks.
TEST_F(CardTurnsRig, AHolderThatDiesLetsTheCardGoThoughItsForkedChildLivesOn)
{
    int heirPipe[2];
    ASSERT_EQ(pipe(heirPipe), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        std::shared_ptr<nix::CardTurns> turns = nix::CardTurns::ForReader(reader);
        if (!turns) _exit(2);
        turns->Take();
        const pid_t heir = fork();
        if (heir == 0) {
            for (;;) pause();
        }
        if (write(heirPipe[1], &heir, sizeof heir) != sizeof heir) _exit(3);
        for (;;) pause();
    }
    pid_t heir = 0;
    ASSERT_EQ(read(heirPipe[0], &heir, sizeof heir), static_cast<ssize_t>(sizeof heir));
    close(heirPipe[0]);
    close(heirPipe[1]);
    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);

    const pid_t child = ChildTakingTheCard(reader, -1, -1, got[1]);
    ASSERT_GT(child, 0);
    const bool took = ExitsWithin(child, status);
    kill(heir, SIGKILL);
    waitpid(heir, nullptr, 0);
    EXPECT_TRUE(took) << "the dead holder's forked child kept the card held";
    EXPECT_TRUE(GotByChild());
}

}  // namespace


namespace {

char Letter(nix::CardTurns::Outcome outcome)
{
    switch (outcome) {
    case nix::CardTurns::Outcome::kHeld: return 'h';
    case nix::CardTurns::Outcome::kTaken: return 't';
    case nix::CardTurns::Outcome::kPassed: return 'p';
    case nix::CardTurns::Outcome::kPassedAfterWait: return 'w';
    }
    return '?';
}

// A process that takes and gives the turn `times` times and writes each outcome's letter.
pid_t ChildLooping(const std::string& reader, int times, int outPipe)
{
    const pid_t child = fork();
    if (child != 0) return child;
    std::shared_ptr<nix::CardTurns> turns = nix::CardTurns::ForReader(reader);
    if (!turns) _exit(2);
    for (int i = 0; i < times; ++i) {
        const char letter = Letter(turns->Take());
        turns->Give();
        if (write(outPipe, &letter, 1) != 1) _exit(3);
    }
    _exit(0);
}

std::string Outcomes(const std::string& reader, int times)
{
    int out[2];
    if (pipe(out) != 0) return "pipe";
    const pid_t child = ChildLooping(reader, times, out[1]);
    close(out[1]);
    std::string letters;
    char letter = 0;
    while (read(out[0], &letter, 1) == 1) letters += letter;
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return letters;
}

// A child that takes the turn (waiting for it if need be), says so, and gives it when told.
pid_t ChildHolding(const std::string& reader, int saidPipe, int goPipe)
{
    const pid_t child = fork();
    if (child != 0) return child;
    std::shared_ptr<nix::CardTurns> turns = nix::CardTurns::ForReader(reader);
    if (!turns) _exit(2);
    const char letter = Letter(turns->Take());
    char go = 0;
    if (write(saidPipe, &letter, 1) != 1 || read(goPipe, &go, 1) != 1) _exit(3);
    turns->Give();
    _exit(0);
}

bool StopAndConfirm(pid_t child)
{
    int status = 0;
    return kill(child, SIGSTOP) == 0 && waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status);
}

// A process stopped while it holds the card, or while it waits next in line for it, holds the
// others up once: the first process that meets it waits, up to the bound, and passes it, marking
// it; every later take passes it at once while it stays stopped; once it goes on and lets go,
// turns are taken again.
TEST_F(CardTurnsRig, AStoppedProcessHoldsTheOthersUpOnceAndOnlyUpToTheBound)
{
    nix::CardTurns::SetTimingForTests({});
    for (const bool nextInLine : {false, true}) {
        SCOPED_TRACE(nextInLine ? "stopped next in line" : "stopped holding the card");
        std::shared_ptr<nix::CardTurns> mine = nix::CardTurns::ForReader(reader);
        ASSERT_TRUE(mine);
        pid_t stopped = -1;
        for (int attempt = 0; attempt < 5 && stopped < 0; ++attempt) {
            if (nextInLine) {
                ASSERT_EQ(mine->Take(), nix::CardTurns::Outcome::kTaken);
            }
            const pid_t holder = ChildHolding(reader, ready[1], go[0]);
            ASSERT_GT(holder, 0);
            bool inPlace = false;
            if (nextInLine) {
                inPlace = Within([&] { return mine->SomeoneNextInLine(); }) && StopAndConfirm(holder) &&
                          mine->SomeoneNextInLine();  // not passed us before it stopped
                mine->Give();
            } else {
                char letter = 0;
                inPlace = read(ready[0], &letter, 1) == 1 && letter == 't' && StopAndConfirm(holder);
            }
            if (inPlace) {
                stopped = holder;
            } else {
                kill(holder, SIGKILL);
                waitpid(holder, nullptr, 0);
            }
        }
        ASSERT_GT(stopped, 0) << "no child could be stopped in place";

        EXPECT_EQ(Outcomes(reader, 6), "wppppp");
        EXPECT_EQ(Outcomes(reader, 1), "p") << "a new process waited again for the stopped one";

        kill(stopped, SIGCONT);
        if (nextInLine) {
            char letter = 0;
            ASSERT_EQ(read(ready[0], &letter, 1), 1);
            EXPECT_EQ(letter, 't');
        }
        ASSERT_EQ(write(go[1], "g", 1), 1);
        int status = 0;
        ASSERT_TRUE(ExitsWithin(stopped, status));
        EXPECT_EQ(Outcomes(reader, 2), "tt") << "turns were not taken again once the stopped one let go";
    }
}

// Where a child is stopped in its system calls on the queue file: at the start of the one that
// unlocks the card (as a debugger's catch of the call stops it), or as the one that locks the gate
// returns (where a stop that came during the call takes effect). Either way the queue file does
// not name the process that holds the byte.
struct QueueCallStop {
    const char* where;
    short type;
    off_t byte;
    bool atReturn;
};

// A child that takes the turn and gives it, stopped at `stop` and kept traced there until it is
// killed; -1 where it could not be stopped there.
pid_t ChildStoppedAt(const std::string& reader, const QueueCallStop& stop)
{
    const pid_t child = fork();
    if (child == 0) {
        std::shared_ptr<nix::CardTurns> turns = nix::CardTurns::ForReader(reader);
        if (!turns || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0) _exit(2);
        turns->Take();
        turns->Give();
        for (;;) pause();
    }
    int status = 0;
    bool there = waitpid(child, &status, 0) == child && WIFSTOPPED(status) &&
                 ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD) == 0;
    bool call = false;  // the call entered is the one sought
    while (there) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0 || waitpid(child, &status, 0) != child ||
            !WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            there = false;
            break;
        }
        __ptrace_syscall_info info {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) {
            there = false;
        } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            struct flock lock {};
            iovec local{&lock, sizeof lock};
            iovec remote{reinterpret_cast<void*>(info.entry.args[2]), sizeof lock};
            call = info.entry.nr == SYS_fcntl && info.entry.args[1] == F_SETLK &&
                   process_vm_readv(child, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof lock) &&
                   lock.l_type == stop.type && lock.l_start == stop.byte;
            if (call && !stop.atReturn) break;
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && call && info.exit.rval == 0) {
            break;
        }
    }
    if (!there) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// However briefly the queue file does not name the holder of a byte, a stop there holds the others
// up once.
TEST_F(CardTurnsRig, AProcessStoppedWhereTheQueueDoesNotNameItHoldsTheOthersUpOnce)
{
    nix::CardTurns::SetTimingForTests({});
    const QueueCallStop stops[] = {
        {"letting the card go", F_UNLCK, 1, false},
        {"getting through the gate", F_WRLCK, 0, true},
    };
    for (const QueueCallStop& stop : stops) {
        SCOPED_TRACE(stop.where);
        const pid_t stopped = ChildStoppedAt(reader, stop);
        ASSERT_GT(stopped, 0) << "the child could not be stopped there";

        EXPECT_EQ(Outcomes(reader, 6), "wppppp");

        kill(stopped, SIGKILL);
        waitpid(stopped, nullptr, 0);
        EXPECT_EQ(Outcomes(reader, 2), "tt") << "turns were not taken again once the stopped one died";
    }
}

}  // namespace
