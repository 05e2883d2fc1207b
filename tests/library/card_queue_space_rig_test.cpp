// A full file system under the queue folder ends no library process: where the queue file's page
// cannot be had (another user filled /tmp, root's folder is full, a short queue file with no
// block behind it), the process uses the card without the queue, and every call answers as usual.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "helper_process.h"
#include "module_rig_fixture.h"
#include "tru2/nix/card_turns.h"

namespace {

using librarytest::kUserPin;

// Generous: only a hang runs out.
constexpr int kHangMs = 60000;
constexpr off_t kPage = 4096;

// Users of this test, none of them on the machine, taken from the test process's ID so that runs
// side by side keep apart: one without a runtime folder, whose queue folder is in /tmp, and another
// who fills /tmp.
const uid_t kUserWithoutRuntimeFolder = 200000 + static_cast<uid_t>(getpid() % 50000) * 2;
const uid_t kOtherUser = kUserWithoutRuntimeFolder + 1;

// How a child ended, in words.
std::string Ending(int status)
{
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

// Runs `work` in a child as `uid`, its result the child's exit status; "exit 0" when it returned 0.
// A child that has not ended after kHangMs is killed.
std::string RunAs(uid_t uid, const std::function<int()>& work)
{
    int ended[2];
    if (pipe(ended) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(ended[0]);
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(120);
        _exit(work());
    }
    close(ended[1]);
    pollfd closed{ended[0], POLLIN, 0};  // the write end closes as the child ends
    if (poll(&closed, 1, kHangMs) != 1) kill(child, SIGKILL);
    close(ended[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return "not waited for";
    return Ending(status);
}

// A library process's calls, as an application makes them: 0 when each answered as usual, else
// the number of the step that did not.
int UseTheToken()
{
    CK_FUNCTION_LIST_PTR p11 = helperprocess::LoadModule(ZR_REAL_MODULE);
    if (p11 == nullptr) return 1;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 1) return 2;
    CK_ULONG all = 8;
    if (p11->C_GetSlotList(CK_FALSE, slots, &all) != CKR_OK || all < count) return 3;
    CK_SLOT_INFO slot{};
    if (p11->C_GetSlotInfo(slots[0], &slot) != CKR_OK || (slot.flags & CKF_TOKEN_PRESENT) == 0) return 4;
    CK_TOKEN_INFO token{};
    if (p11->C_GetTokenInfo(slots[0], &token) != CKR_OK) return 5;
    CK_SESSION_HANDLE session = 0;
    if (p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return 6;
    if (p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                     std::strlen(kUserPin)) != CKR_OK)
        return 7;
    CK_BYTE random[32];
    if (p11->C_GenerateRandom(session, random, sizeof random) != CKR_OK) return 8;
    CK_OBJECT_HANDLE found[16];
    CK_ULONG foundCount = 0;
    if (p11->C_FindObjectsInit(session, nullptr, 0) != CKR_OK ||
        p11->C_FindObjects(session, found, 16, &foundCount) != CKR_OK || p11->C_FindObjectsFinal(session) != CKR_OK)
        return 9;
    if (p11->C_Logout(session) != CKR_OK || p11->C_CloseSession(session) != CKR_OK) return 10;
    if (p11->C_Finalize(nullptr) != CKR_OK) return 11;
    return 0;
}

// Writes into `path` until the file system has no block left; 0 when it is full.
int FillUp(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return 1;
    const std::vector<char> chunk(kPage, 'f');
    for (size_t size = chunk.size(); size != 0;) {
        if (write(fd, chunk.data(), size) < 0) {
            if (errno != ENOSPC) return 2;
            size /= 2;  // the last page's rest
        }
    }
    close(fd);
    struct statvfs space {};
    return statvfs(path.c_str(), &space) == 0 && space.f_bfree == 0 ? 0 : 3;
}

// A queue file left shorter than a page before the file system filled up.
enum class Left {
    kNothing,
    kEmptyFile,
    kShortHole,     // five bytes long, no block behind them (as a truncation leaves it)
    kShortWritten,  // five bytes written: the page has its block
};

struct SpaceCase {
    const char* name;
    bool rootsFolder;  // root's queue folder full, else /tmp filled by another user
    Left left;
    bool queued;  // whether the process can use the queue: the file's page is there
};

const SpaceCase kSpaceCases[] = {
    {"TmpFilledByAnotherUser", false, Left::kNothing, false},
    {"TmpFilledByAnotherUserOverAnEmptyQueueFile", false, Left::kEmptyFile, false},
    {"RootsFolderFull", true, Left::kNothing, false},
    {"RootsFolderFullOverAnEmptyQueueFile", true, Left::kEmptyFile, false},
    {"RootsFolderFullOverAShortQueueFileWithoutItsBlock", true, Left::kShortHole, false},
    {"RootsFolderFullOverAShortQueueFileWithItsBlock", true, Left::kShortWritten, true},
};

// What a file is, to see that nothing of it changed.
std::string Describe(const std::string& path)
{
    struct stat file {};
    if (lstat(path.c_str(), &file) != 0) return "missing";
    char text[160];
    std::snprintf(text, sizeof text, "mode %o uid %u inode %llu size %lld blocks %lld mtime %lld.%09ld",
                  static_cast<unsigned>(file.st_mode), static_cast<unsigned>(file.st_uid),
                  static_cast<unsigned long long>(file.st_ino), static_cast<long long>(file.st_size),
                  static_cast<long long>(file.st_blocks), static_cast<long long>(file.st_mtim.tv_sec),
                  file.st_mtim.tv_nsec);
    return text;
}

off_t SizeOf(const std::string& path)
{
    struct stat file {};
    return stat(path.c_str(), &file) == 0 ? file.st_size : -1;
}

class CardQueueSpaceRigTest : public librarytest::ModuleRigTest, public ::testing::WithParamInterface<SpaceCase> {
protected:
    // A small file system of its own at `where`, in the rig's mount namespace.
    void MountSmall(const std::string& where, const char* mode)
    {
        mkdir(where.c_str(), 0700);
        const std::string options = std::string("size=16k,mode=") + mode;
        ASSERT_EQ(mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
            << where << ": " << std::strerror(errno);
        mounted.push_back(where);
    }

    void TearDown() override
    {
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        librarytest::ModuleRigTest::TearDown();
    }

    std::vector<std::string> mounted;
};

TEST_P(CardQueueSpaceRigTest, AFullFileSystemUnderTheQueueEndsNoLibraryProcess)
{
    const SpaceCase& c = GetParam();
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    const uid_t user = c.rootsFolder ? 0 : kUserWithoutRuntimeFolder;
    const uid_t filler = c.rootsFolder ? 0 : kOtherUser;
    const std::string folder =
        c.rootsFolder ? "/run/zrcryptokiqel" : "/tmp/.zrcryptokiqel-" + std::to_string(kUserWithoutRuntimeFolder);
    const std::string rootQueue = nix::CardTurns::QueueFilePath(rig->ReaderName(0));
    ASSERT_FALSE(rootQueue.empty());
    const std::string queue = folder + rootQueue.substr(rootQueue.rfind('/'));
    const std::string filled = c.rootsFolder ? folder + "/filler" : "/tmp/filler";

    // Loaded before /tmp is covered, which hides a build tree under it: the children's dlopen of
    // the same path then finds the module loaded, by its name.
    ASSERT_NE(dlopen(ZR_REAL_MODULE, RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
    if (c.rootsFolder) {
        MountSmall(folder, "0700");
    } else {
        MountSmall("/tmp", "1777");
    }
    if (HasFatalFailure()) return;
    if (c.left != Left::kNothing) {
        ASSERT_EQ(RunAs(user,
                        [&] {
                            if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return 1;
                            const int fd = open(queue.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                            if (fd < 0) return 2;
                            if (c.left == Left::kShortHole && ftruncate(fd, 5) != 0) return 3;
                            if (c.left == Left::kShortWritten && write(fd, "queue", 5) != 5) return 4;
                            return 0;
                        }),
                  "exit 0")
            << "the queue file could not be left";
    }
    ASSERT_EQ(RunAs(filler, [&] { return FillUp(filled); }), "exit 0") << "the file system could not be filled";
    const std::string fillerBefore = Describe(filled);
    const off_t leftSize = SizeOf(queue);

    EXPECT_EQ(RunAs(user, UseTheToken), "exit 0") << "a library process of user " << user;
    EXPECT_EQ(Describe(filled), fillerBefore) << "the filler's file changed";
    if (c.queued) {
        EXPECT_EQ(SizeOf(queue), kPage) << "the queue was not used";
    } else if (c.left != Left::kNothing) {
        EXPECT_EQ(SizeOf(queue), leftSize) << "the queue file left there changed";
    }
    // A new process, with room again, takes the queue.
    ASSERT_EQ(unlink(filled.c_str()), 0);
    EXPECT_EQ(RunAs(user, UseTheToken), "exit 0") << "a library process of user " << user << " with room";
    EXPECT_EQ(SizeOf(queue), kPage) << "the queue was not used with room";
}

INSTANTIATE_TEST_SUITE_P(Cases, CardQueueSpaceRigTest, ::testing::ValuesIn(kSpaceCases),
                         [](const ::testing::TestParamInfo<SpaceCase>& info) { return std::string(info.param.name); });

}  // namespace
