// The queue for the reader's card is private to each user and bounded in time: another local
// user planting things where a queue file may be looked for, and holding locks on whatever it can
// open, holds no library process up, root's or another user's, across a pull too; and a library
// process stopped inside a card command holds the others up only once, for a short while.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "module_rig_fixture.h"
#include "tru2/nix/card_turns.h"

namespace {

using librarytest::kUserPin;

// Generous: only a hang runs out.
constexpr int kHangMs = 60000;

// Planter and library users of this test; none of them exists on the machine.
// Taken from the test process's ID, so that runs side by side on one machine plant and clear
// names of their own.
const uid_t kPlanter = 300000 + static_cast<uid_t>(getpid() % 100000) * 8;
const uid_t kUserOfOwnFolder = kPlanter + 1;
const uid_t kUsersOfPlantedNames[] = {kPlanter + 2, kPlanter + 3, kPlanter + 4, kPlanter + 5};

void BecomeUser(uid_t uid)
{
    if (uid == 0) return;
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(90);
}

// Reads one byte, or 0 after kHangMs.
char ReadWithin(int fd, int ms = kHangMs)
{
    pollfd wanted{fd, POLLIN, 0};
    char c = 0;
    if (poll(&wanted, 1, ms) != 1 || read(fd, &c, 1) != 1) return 0;
    return c;
}

// The module loaded before the child becomes `uid`, so that a build tree that user cannot enter
// (a private temporary folder) still loads; every call, C_Initialize first, is the user's.
CK_FUNCTION_LIST_PTR LoadInChildAs(uid_t uid)
{
    void* module = dlopen(ZR_REAL_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) _exit(91);
    BecomeUser(uid);
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (getList == nullptr || getList(&p11) != CKR_OK || p11->C_Initialize(&args) != CKR_OK) _exit(92);
    return p11;
}

// A logged-in session on the first slot with a token; 0 while there is none.
CK_SESSION_HANDLE LoggedInSession(CK_FUNCTION_LIST_PTR p11)
{
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return 0;
    CK_SESSION_HANDLE session = 0;
    if (p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return 0;
    const CK_RV rv = p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                                  std::strlen(kUserPin));
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        p11->C_CloseSession(session);
        return 0;
    }
    return session;
}

// A library process, as `uid`, that generates random data for ever, writing a byte for each call
// that succeeded; after a failed call (the card pulled) it opens a session again.
pid_t RandomLooper(uid_t uid, int progress)
{
    const pid_t child = fork();
    if (child != 0) return child;
    CK_FUNCTION_LIST_PTR p11 = LoadInChildAs(uid);
    CK_SESSION_HANDLE session = 0;
    for (;;) {
        if (session == 0) session = LoggedInSession(p11);
        if (session == 0) continue;
        CK_BYTE random[32];
        if (p11->C_GenerateRandom(session, random, sizeof random) == CKR_OK) {
            if (write(progress, "+", 1) != 1) _exit(93);
        } else {
            p11->C_CloseSession(session);
            session = 0;
        }
    }
}

// A new library process, as `uid`, that looks at the slots once: 'p' when the token shows.
char NewProcessSlotInfo(uid_t uid)
{
    int answer[2];
    if (pipe(answer) != 0) return 0;
    const pid_t child = fork();
    if (child == 0) {
        close(answer[0]);
        CK_FUNCTION_LIST_PTR p11 = LoadInChildAs(uid);
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        CK_SLOT_INFO info{};
        const bool present = p11->C_GetSlotList(CK_FALSE, slots, &count) == CKR_OK && count > 0 &&
                             p11->C_GetSlotInfo(slots[0], &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
        _exit(write(answer[1], present ? "p" : "a", 1) == 1 ? 0 : 94);
    }
    close(answer[1]);
    const char c = ReadWithin(answer[0]);
    close(answer[0]);
    if (c == 0) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return c;
}

struct Looper {
    uid_t uid;
    pid_t pid = -1;
    int progress[2] = {-1, -1};
};

class CardQueueRigTest : public librarytest::ModuleRigTest {
protected:
    void StartLoopers(std::vector<uid_t> uids)
    {
        for (uid_t uid : uids) {
            loopers.push_back(Looper{uid});
            Looper& looper = loopers.back();
            ASSERT_EQ(pipe(looper.progress), 0);
            looper.pid = RandomLooper(uid, looper.progress[1]);
            ASSERT_GT(looper.pid, 0);
        }
    }

    // Each looper made `calls` more calls.
    void EachCalls(int calls, const char* when)
    {
        for (const Looper& looper : loopers) {
            for (int i = 0; i < calls; ++i) {
                ASSERT_EQ(ReadWithin(looper.progress[0]), '+')
                    << "the process of user " << looper.uid << " made no progress " << when;
            }
        }
    }

    void TearDown() override
    {
        for (Looper& looper : loopers) {
            if (looper.pid > 0) {
                kill(looper.pid, SIGKILL);
                waitpid(looper.pid, nullptr, 0);
            }
            close(looper.progress[0]);
            close(looper.progress[1]);
        }
        librarytest::ModuleRigTest::TearDown();
    }

    std::vector<Looper> loopers;
};

// ---- another user's plants ----

std::string Name(const char* format, unsigned long long value)
{
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// What a planted thing is, to see that nothing of it changed.
std::string Describe(const std::string& path)
{
    struct stat file {};
    if (lstat(path.c_str(), &file) != 0) return "missing";
    char text[160];
    std::snprintf(text, sizeof text, "mode %o uid %u inode %llu links %llu size %lld mtime %lld.%09ld",
                  static_cast<unsigned>(file.st_mode), static_cast<unsigned>(file.st_uid),
                  static_cast<unsigned long long>(file.st_ino), static_cast<unsigned long long>(file.st_nlink),
                  static_cast<long long>(file.st_size), static_cast<long long>(file.st_mtim.tv_sec),
                  file.st_mtim.tv_nsec);
    return text;
}

void RemovePlants(const std::vector<std::string>& paths)
{
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        if (unlink(it->c_str()) != 0) rmdir(it->c_str());
    }
}

// The planter's process: plants a thing at each name where a queue folder or file may be looked
// for (a folder open to all with a file in it, a file, a FIFO, a link to its own folder, and the
// names of an older queue for every reader), takes a read lock on every file it can open for
// reading, says 'r' and holds them until it is killed.
pid_t Planter(const std::vector<std::string>& queueNames, std::vector<std::string>& planted, int ready)
{
    const std::string own = Name("/tmp/.zrq-planter-%llu", kPlanter);
    const std::string folder = Name("/tmp/.zrcryptokiqel-%llu", kUsersOfPlantedNames[0]);
    const std::string file = Name("/tmp/.zrcryptokiqel-%llu", kUsersOfPlantedNames[1]);
    const std::string fifo = Name("/tmp/.zrcryptokiqel-%llu", kUsersOfPlantedNames[2]);
    const std::string link = Name("/tmp/.zrcryptokiqel-%llu", kUsersOfPlantedNames[3]);
    planted = {own, own + "/queue", folder, file, fifo, link};
    for (const std::string& name : queueNames) {
        planted.push_back(folder + name.substr(name.rfind('/')));
        planted.push_back(name);
    }
    RemovePlants(planted);
    const pid_t child = fork();
    if (child != 0) return child;
    BecomeUser(kPlanter);
    umask(0);
    if (mkdir(own.c_str(), 0777) != 0 || mkdir(folder.c_str(), 0777) != 0 || mkfifo(fifo.c_str(), 0666) != 0 ||
        symlink(own.c_str(), link.c_str()) != 0)
        _exit(95);
    std::vector<int> held;
    for (const std::string& path : {own + "/queue", file}) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || ftruncate(fd, 4096) != 0) _exit(96);
        held.push_back(fd);
    }
    for (const std::string& name : queueNames) {
        for (const std::string& path : {folder + name.substr(name.rfind('/')), name}) {
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0 || ftruncate(fd, 4096) != 0) _exit(97);
            close(fd);
            held.push_back(open(path.c_str(), O_RDONLY));  // reading is enough to lock
        }
    }
    for (const int fd : held) {
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 0;
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) _exit(98);
    }
    if (write(ready, "r", 1) != 1) _exit(99);
    for (;;) pause();
}

// The name an older queue file of the reader had, in /tmp, for any user to open.
std::string OlderQueueName(const std::string& reader)
{
    const std::string path = nix::CardTurns::QueueFilePath(reader);
    return "/tmp/.zrcryptokiqel-" + path.substr(path.rfind('/') + 1);
}

TEST_F(CardQueueRigTest, AnotherUsersPlantsAndLocksHoldNoLibraryProcessUp)
{
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<std::string> planted;
    const pid_t planter = Planter({OlderQueueName(rig->ReaderName(0))}, planted, ready[1]);
    ASSERT_GT(planter, 0);
    const char said = ReadWithin(ready[0]);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(said, 'r') << "the planter could not plant";
    std::map<std::string, std::string> before;
    for (const std::string& path : planted) before[path] = Describe(path);

    std::vector<uid_t> users = {0, kUserOfOwnFolder};
    users.insert(users.end(), std::begin(kUsersOfPlantedNames), std::end(kUsersOfPlantedNames));
    StartLoopers(users);
    EachCalls(5, "beside the planter");
    if (!HasFatalFailure()) {
        rig->RemoveCard();
        rig->InsertCard();
        EachCalls(5, "after a pull");
    }
    for (uid_t uid : {uid_t{0}, kUsersOfPlantedNames[0]}) {
        EXPECT_EQ(NewProcessSlotInfo(uid), 'p') << "a new process of user " << uid << " saw no token";
    }

    kill(planter, SIGKILL);
    waitpid(planter, nullptr, 0);
    for (const std::string& path : planted) EXPECT_EQ(Describe(path), before[path]) << path << " changed";
    RemovePlants(planted);
    rmdir(Name("/tmp/.zrcryptokiqel-%llu", kUserOfOwnFolder).c_str());
}

// ---- a stopped process ----

// The process that holds the card in root's queue for the reader, or 0.
pid_t CardHolder(const std::string& reader)
{
    const int fd = open(nix::CardTurns::QueueFilePath(reader).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 1;
    lock.l_len = 1;
    const bool asked = fcntl(fd, F_GETLK, &lock) == 0;
    close(fd);
    return asked && lock.l_type != F_UNLCK ? lock.l_pid : 0;
}

TEST_F(CardQueueRigTest, AProcessStoppedInsideACardCommandHoldsNoOtherUp)
{
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    StartLoopers({0});
    EachCalls(3, "before the stop");
    if (HasFatalFailure()) return;

    // Stopped while its turn is held, its random commands slowed at the card so that it holds the
    // turn nearly all the time; a stop that came between two calls is undone and tried again.
    const tokensim::rig::ControlClient& control = rig->Control(0);
    const pid_t stopped = loopers[0].pid;
    const std::string reader = rig->ReaderName(0);
    control.Request("delay 1000");
    bool holds = false;
    for (int attempt = 0; attempt < 20 && !holds; ++attempt) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
        while (CardHolder(reader) != stopped && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        ASSERT_EQ(kill(stopped, SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(waitpid(stopped, &status, WUNTRACED), stopped);
        ASSERT_TRUE(WIFSTOPPED(status));
        holds = CardHolder(reader) == stopped;
        if (!holds) {
            ASSERT_EQ(kill(stopped, SIGCONT), 0);
        }
    }
    control.Request("delay 0");
    ASSERT_TRUE(holds) << "the process was never stopped holding its turn";

    const Looper stoppedLooper = loopers.front();
    loopers.erase(loopers.begin());
    StartLoopers({0});
    EachCalls(10, "beside the stopped process");
    if (!HasFatalFailure()) {
        rig->RemoveCard();
        rig->InsertCard();
        EachCalls(5, "after a pull beside the stopped process");
    }
    EXPECT_EQ(NewProcessSlotInfo(0), 'p') << "a new process saw no token";
    kill(stopped, SIGKILL);
    waitpid(stopped, nullptr, 0);
    close(stoppedLooper.progress[0]);
    close(stoppedLooper.progress[1]);
}

}  // namespace
