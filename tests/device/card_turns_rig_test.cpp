// Processes take the reader's card in turn: one that lets the card go and wants it again queues
// behind one already waiting, and a turn is never left held by a transaction that ended with a
// removal or by a process that died.
#include <PCSC/winscard.h>
#include <signal.h>
#include <sys/stat.h>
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

// Whether /proc/locks shows a process blocked on the card byte of the reader's lock file.
bool SomeoneWaitsForTheCard(const std::string& path)
{
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) return false;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu 1 1", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(id) != std::string::npos) return true;
    }
    return false;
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
    const bool queued = Within([&] { return SomeoneWaitsForTheCard(nix::CardTurns::LockFilePath(reader)); });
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

// A process holding its turn of the card forks a child that lives on, and dies: the turn is free
// again, the child's copy of the lock file having been closed at the fork.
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

// Whether this process has a card queue file open.
bool HoldsAQueueFile()
{
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[512];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (std::strstr(target, "/.zrcryptokiqel-card-") != nullptr) return true;
    }
    return false;
}

// A fork while another thread opens or closes a reader's lock file leaves the child no copy of
// it, so that a parent that goes on to hold the card and dies lets it go. Forks repeated, so that
// some fall between an open or a close and its record.
TEST_F(CardTurnsRig, AForkWhileAnotherThreadOpensTheLockFileLeavesTheChildNoCopy)
{
    std::atomic<bool> stop{false};
    std::thread opener([&] {
        for (unsigned i = 0; !stop.load(); ++i)
            nix::CardTurns::ForReader("fork window " + std::to_string(i % 8));
    });
    int copies = 0;
    for (int fork_ = 0; fork_ < 1000 && copies == 0; ++fork_) {
        const pid_t child = fork();
        if (child == 0) _exit(HoldsAQueueFile() ? 1 : 0);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++copies;
    }
    stop = true;
    opener.join();
    EXPECT_EQ(copies, 0) << "a forked child kept a copy of a lock file opened meanwhile";
}

}  // namespace
