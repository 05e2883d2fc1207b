// The library's use of PC/SC Lite's client from many threads and across a fork, and slots that keep
// their reader when the reader list changes. This program stands between the library and PC/SC
// Lite for the calls below: it counts calls begun while another thread is inside one of them, and
// contexts made and connections asked for, can hold a listing inside its call, and can show the
// library a reader list other than pcscd's.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <PCSC/winscard.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ckbase/zr_pkcs11.h"
#include "library_rig_fixture.h"
#include "pcsc_interposed.h"
#include "locking_models.h"
#include "reader_view.h"
#include "tru2/nix/pcsc_client.h"
#include "tru2/nix/reader_looks.h"

namespace {

using pcscinterposed::Real;

// ---- between the library and PC/SC Lite ----

std::atomic<int> gInside{0};
std::atomic<unsigned long> gCalls{0};
std::atomic<unsigned long> gOverlaps{0};
std::atomic<unsigned long> gContextsMade{0};
std::atomic<unsigned long> gConnections{0};

// A call of those PC/SC Lite 1.9.9 makes on its process-wide lists or reader-state array.
struct Inside {
    Inside() {
        ++gCalls;
        if (gInside.fetch_add(1) > 0) ++gOverlaps;
    }
    ~Inside() { --gInside; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

// The reader list the library is shown: these names first, then pcscd's (or none of them).
std::mutex gEditMutex;
std::vector<std::string> gPrepended;
bool gPcscdReaders = true;

void ShowReaders(std::vector<std::string> prepended, bool pcscdReaders = true) {
    std::lock_guard<std::mutex> lock(gEditMutex);
    gPrepended = std::move(prepended);
    gPcscdReaders = pcscdReaders;
}

std::string EditedReaderList(const char* names, DWORD length) {
    std::vector<std::string> shown;
    {
        std::lock_guard<std::mutex> lock(gEditMutex);
        shown = gPrepended;
        for (size_t at = 0; gPcscdReaders && names != nullptr && at < length && names[at] != '\0';) {
            const std::string name(names + at);
            shown.push_back(name);
            at += name.size() + 1;
        }
    }
    std::string list;
    for (const std::string& name : shown) list.append(name).push_back('\0');
    list.push_back('\0');
    return list;
}

// One listing held inside its call (under the library's client lock) until the test lets it go.
struct HeldListing {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> armed{false};
    bool held = false;
    std::atomic<bool> letGo{false};
    std::atomic<bool> returned{false};  // the held listing's call has returned

    // Whether this call was the one held. A call made while nothing is armed takes no lock: a child
    // forked while another thread of the test held the mutex lists too.
    bool HoldInside() {
        if (!armed) return false;
        std::unique_lock<std::mutex> lock(mutex);
        if (!armed) return false;
        armed = false;
        held = true;
        changed.notify_all();
        changed.wait(lock, [this] { return letGo.load(); });
        return true;
    }
};
HeldListing gHeldListing;

// The next listing forks inside its call: a child that ends at once, waited for.
std::atomic<bool> gForkInsideListing{false};
std::atomic<bool> gForkedInside{false};

void ForkInsideListing() {
    if (!gForkInsideListing.exchange(false)) return;
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    gForkedInside = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
}

// Looks at a mute reader (pcscinterposed::IsMuteLookSleep), one of which can be held there.
struct MuteLooks {
    std::mutex mutex;
    std::condition_variable changed;
    bool holdNext = false;
    bool held = false;
    bool letGo = false;
};
MuteLooks gMuteLooks;
std::atomic<unsigned long> gMuteLookCount{0};
// Connection attempts to this reader.
std::mutex gMuteReaderMutex;
std::string gMuteReader;
std::atomic<unsigned long> gMuteConnects{0};

void CountConnection(const char* reader) {
    std::lock_guard<std::mutex> lock(gMuteReaderMutex);
    if (reader != nullptr && gMuteReader == reader) ++gMuteConnects;
}

// Libraries loaded and anonymous files made (a forked child starts counting afresh), and whether
// anonymous files are refused, as on a host whose policy forbids them.
std::atomic<unsigned long> gLoads{0};
std::atomic<unsigned long> gAnonymousFiles{0};
std::atomic<bool> gRefuseAnonymousFiles{false};

}  // namespace

extern "C" {

void* dlopen(const char* file, int mode) {
    static const auto real = Real<void* (*)(const char*, int)>("dlopen");
    ++gLoads;
    return real(file, mode);
}

int memfd_create(const char* name, unsigned int flags) {
    static const auto real = Real<int (*)(const char*, unsigned int)>("memfd_create");
    ++gAnonymousFiles;
    if (gRefuseAnonymousFiles) {
        errno = EPERM;
        return -1;
    }
    return real(name, flags);
}

LONG SCardEstablishContext(DWORD scope, LPCVOID first, LPCVOID second, LPSCARDCONTEXT context) {
    static const auto real = Real<LONG (*)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT)>("SCardEstablishContext");
    Inside inside;
    ++gContextsMade;
    return real(scope, first, second, context);
}

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD)>("SCardConnect");
    ++gConnections;
    CountConnection(reader);
    return real(context, reader, share, protocols, card, active);
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    static const auto real = Real<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    if (pcscinterposed::IsMuteLookSleep(request)) {
        ++gMuteLookCount;
        std::unique_lock<std::mutex> lock(gMuteLooks.mutex);
        if (gMuteLooks.holdNext) {
            gMuteLooks.holdNext = false;
            gMuteLooks.held = true;
            gMuteLooks.changed.notify_all();
            gMuteLooks.changed.wait(lock, [] { return gMuteLooks.letGo; });
        }
    }
    return real(request, remaining);
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT)>("SCardReleaseContext");
    Inside inside;
    return real(context);
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    static const auto real = Real<LONG (*)(SCARDHANDLE, DWORD)>("SCardDisconnect");
    if (disposition != SCARD_LEAVE_CARD) return real(card, disposition);
    Inside inside;
    return real(card, disposition);
}

LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* readers, DWORD count) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD)>("SCardGetStatusChange");
    if (timeout != 0) return real(context, timeout, readers, count);
    Inside inside;
    return real(context, timeout, readers, count);
}

// Answers the edited list in the form asked: its length, into the caller's buffer, or (with
// SCARD_AUTOALLOCATE) in memory SCardFreeMemory frees.
LONG SCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR names, LPDWORD length) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD)>("SCardListReaders");
    static const auto realFree = Real<LONG (*)(SCARDCONTEXT, LPCVOID)>("SCardFreeMemory");
    Inside inside;
    struct Returned {
        bool held;
        ~Returned() {
            if (held) gHeldListing.returned = true;
        }
    } returned{gHeldListing.HoldInside()};
    ForkInsideListing();
    if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
    LPSTR found = nullptr;
    DWORD foundLength = SCARD_AUTOALLOCATE;
    const LONG rc = real(context, groups, reinterpret_cast<LPSTR>(&found), &foundLength);
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_NO_READERS_AVAILABLE) return rc;
    const std::string list = EditedReaderList(rc == SCARD_S_SUCCESS ? found : nullptr, foundLength);
    if (rc == SCARD_S_SUCCESS) realFree(context, found);
    if (list.size() == 1) return SCARD_E_NO_READERS_AVAILABLE;
    const DWORD needed = static_cast<DWORD>(list.size());
    if (*length == SCARD_AUTOALLOCATE) {
        if (names == nullptr) return SCARD_E_INVALID_PARAMETER;
        auto* copy = static_cast<char*>(std::malloc(needed));
        if (copy == nullptr) return SCARD_E_NO_MEMORY;
        std::memcpy(copy, list.data(), needed);
        *reinterpret_cast<LPSTR*>(names) = copy;
    } else if (names != nullptr) {
        if (*length < needed) {
            *length = needed;
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::memcpy(names, list.data(), needed);
    }
    *length = needed;
    return SCARD_S_SUCCESS;
}

}  // extern "C"

namespace {

using librarytest::kSoPin;
using librarytest::kUserPin;

CK_RV Login(CK_SESSION_HANDLE session) {
    return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                   std::strlen(kUserPin));
}

// What this process holds: descriptors, the sockets among them (a PC/SC context is one connection to
// pcscd), and the anonymous files mapped (copies of a library loaded from one).
struct Holdings {
    int descriptors = 0;
    int sockets = 0;
    std::set<std::string> anonymousFiles;
};

Holdings Held() {
    Holdings held;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            ++held.descriptors;
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) {
                ++held.sockets;
            }
        }
        closedir(fds);
        --held.descriptors;  // the listing's own
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find("/memfd:");
        if (at != std::string::npos) {
            // The inode names the file: the fifth field.
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode;
            fields >> range >> perms >> offset >> device >> inode;
            held.anonymousFiles.insert(inode);
        }
    }
    return held;
}

class PcscClientRig : public librarytest::LibraryRigTest {
protected:
    // A forked child (a death test's) starts with the library to initialise again.
    static void InitializeInChild() {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        if (C_Initialize(&args) != CKR_OK) _exit(3);
    }
    void StartWithOneToken() {
        ZR_REQUIRE_RIG();
        StartLibrary({{"--serial", "ZRPCSCLOCK000001", "--so-pin", kSoPin, "--user-pin", kUserPin}});
        if (HasFatalFailure()) return;
        CK_ULONG count = 0;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
    }
};

// Threads open sessions and log in, list the slots and ask for their information, and change the
// user's PIN (to the same PIN, so that a pull between two changes never leaves another in force),
// while the card is pulled and put back every 0.15-0.65 s: no call the library makes on PC/SC
// Lite's shared lists or reader states begins while another thread is inside one.
TEST_F(PcscClientRig, NoTwoThreadsAreInsideTheClientsUnguardedCallsAtOnce) {
    StartWithOneToken();
    if (IsSkipped() || HasFatalFailure()) return;

    std::atomic<bool> stop{false};
    std::atomic<unsigned> logins{0}, listings{0}, changes{0};
    auto opener = [&] {
        while (!stop) {
            CK_SESSION_HANDLE session = 0;
            if (C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) continue;
            if (Login(session) == CKR_OK) ++logins;
            CK_SESSION_INFO info{};
            C_GetSessionInfo(session, &info);
            C_CloseSession(session);
        }
    };
    auto lister = [&] {
        while (!stop) {
            CK_SLOT_ID slots[8];
            CK_ULONG listed = 8;
            if (C_GetSlotList(listings % 2 == 0 ? CK_TRUE : CK_FALSE, slots, &listed) != CKR_OK) continue;
            for (CK_ULONG i = 0; i < listed && i < 8; ++i) {
                CK_SLOT_INFO slot{};
                C_GetSlotInfo(slots[i], &slot);
                CK_TOKEN_INFO token{};
                C_GetTokenInfo(slots[i], &token);
            }
            ++listings;
        }
    };
    auto changer = [&] {
        auto* pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin));
        while (!stop) {
            CK_SESSION_HANDLE session = 0;
            if (C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) continue;
            if (Login(session) == CKR_OK &&
                C_SetPIN(session, pin, std::strlen(kUserPin), pin, std::strlen(kUserPin)) == CKR_OK) {
                ++changes;
            }
            C_CloseSession(session);
        }
    };
    gOverlaps = 0;
    gCalls = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back(opener);
    for (int i = 0; i < 2; ++i) threads.emplace_back(lister);
    threads.emplace_back(changer);

    // Pulls through the simulator alone: this thread makes no PC/SC call meanwhile. They go on
    // until every kind of call got through at least once (within a bound a working library never
    // comes near).
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(150, 650);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(librarytest::StressSeconds(6));
    const auto bound = until + std::chrono::minutes(2);
    auto eachGotThrough = [&] { return logins > 0 && listings > 0 && changes > 0; };
    unsigned pulls = 0;
    for (auto now = start; (now < until || !eachGotThrough()) && now < bound; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        rig->Control(0).Remove();
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        rig->Control(0).Insert();
        ++pulls;
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(gOverlaps.load(), 0u) << "of " << gCalls.load() << " calls on PC/SC Lite's shared state";
    EXPECT_GT(gCalls.load(), 100u);
    EXPECT_GT(pulls, 0u);
    EXPECT_GT(listings.load(), 0u);
    EXPECT_GT(logins.load(), 0u);
    EXPECT_GT(changes.load(), 0u);
}

// A fork made while another thread is held inside a guarded call (a listing, holding the client's
// lock) ends while that call is still held: nothing waits for it. The child, which inherited that
// lock taken, loads no library and makes no anonymous file (a child of a threaded process may find
// the dynamic loader mid-change), and its calls reach the service, those of an application's own
// card handle handed to the library too. Without a spare client (anonymous files refused, as on a
// host whose policy forbids them) the child goes on through the client it inherited: it waits for
// no lock of the library that a thread of the parent held.
class ForkDuringAHeldListing : public PcscClientRig, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override {
        PcscClientRig::TearDown();
        gRefuseAnonymousFiles = false;
    }

    // The child's calls; its exit status says which failed.
    static int ChildCalls(const std::string& reader) {
        InitializeInChild();
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        if (C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 1) return 4;
        count = 4;
        if (C_GetSlotList(CK_FALSE, slots, &count) != CKR_OK) return 5;
        for (CK_ULONG i = 0; i < count && i < 4; ++i) {
            CK_SLOT_INFO info{};
            if (C_GetSlotInfo(slots[i], &info) != CKR_OK) return 6;
        }
        // The application's own connection, attached as a slot of its own.
        librarytest::ReaderView view(reader);
        if (!view.Connect()) return 7;
        CK_ULONG handle = static_cast<CK_ULONG>(view.Handle());
        CK_SLOT_ID attached = 0;
        CK_ATTRIBUTE attach[] = {{CKA_ZR_SMART_CONTEXT, &handle, sizeof handle}, {CKA_ZR_SLOT_ID, &attached, sizeof attached}};
        if (C_SetLibraryAttributes(attach, 2) != CKR_OK) return 8;
        CK_TOKEN_INFO token{};
        if (C_GetTokenInfo(attached, &token) != CKR_OK) return 9;
        CK_SESSION_HANDLE session = 0;
        if (C_OpenSession(attached, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return 10;
        if (Login(session) != CKR_OK) return 11;
        C_CloseSession(session);
        if (C_Finalize(nullptr) != CKR_OK) return 12;
        if (gLoads != 0) return 13;
        if (gAnonymousFiles != 0) return 14;
        return 0;
    }
};

TEST_P(ForkDuringAHeldListing, EndsAtOnceAndTheChildReachesTheServiceLoadingNothing) {
    gRefuseAnonymousFiles = !GetParam();
    StartWithOneToken();
    if (IsSkipped() || HasFatalFailure()) return;
    {
        std::lock_guard<std::mutex> lock(gHeldListing.mutex);
        gHeldListing.armed = true;
        gHeldListing.held = false;
        gHeldListing.letGo = false;
        gHeldListing.returned = false;
    }
    std::thread lister([] {
        CK_ULONG count = 0;
        C_GetSlotList(CK_FALSE, nullptr, &count);
    });
    {
        std::unique_lock<std::mutex> lock(gHeldListing.mutex);
        gHeldListing.changed.wait(lock, [] { return gHeldListing.held; });
    }
    const std::string reader = rig->ReaderName(0);
    pid_t child = -1;
    std::atomic<bool> forked{false};
    std::thread forker([&] {
        child = fork();
        if (child == 0) {
            alarm(120);  // a child waiting for a lock the parent held never ends
            // The listing was still held in the parent when the child was made.
            if (gHeldListing.returned) _exit(2);
            gLoads = 0;
            gAnonymousFiles = 0;
            _exit(ChildCalls(reader));
        }
        std::lock_guard<std::mutex> lock(gHeldListing.mutex);
        forked = true;
        gHeldListing.changed.notify_all();
    });
    bool forkEndedWhileHeld = false;
    {
        // Bounded only so that a fork waiting for the listing fails the test instead of hanging it.
        std::unique_lock<std::mutex> lock(gHeldListing.mutex);
        forkEndedWhileHeld = gHeldListing.changed.wait_for(lock, std::chrono::seconds(30), [&] { return forked.load(); });
        forkEndedWhileHeld = forkEndedWhileHeld && !gHeldListing.returned;
    }
    ASSERT_GT(child, 0);
    // The listing stays held until the child ended: the parent's thread holds the lock meanwhile.
    int status = 0;
    const pid_t ended = waitpid(child, &status, 0);
    {
        std::lock_guard<std::mutex> lock(gHeldListing.mutex);
        gHeldListing.letGo = true;
        gHeldListing.changed.notify_all();
    }
    forker.join();
    lister.join();
    EXPECT_TRUE(forkEndedWhileHeld) << "the fork waited for the listing held inside its call";
    ASSERT_EQ(ended, child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                   << " (SIGALRM: it waited for a lock held in the parent)";
    const std::map<int, const char*> failures = {
        {2, "the fork was made after the listing returned"}, {3, "C_Initialize"},
        {4, "the slot list with tokens"}, {5, "the slot list"}, {6, "a slot's information"},
        {7, "the application's own connection"}, {8, "attaching the application's handle"},
        {9, "the attached token's information"}, {10, "a session on the attached token"},
        {11, "a login on the attached token"}, {12, "C_Finalize"}, {13, "the child loaded a library"},
        {14, "the child made an anonymous file"}};
    const auto failure = failures.find(WEXITSTATUS(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (failure != failures.end() ? failure->second : "");
}

INSTANTIATE_TEST_SUITE_P(SpareClient, ForkDuringAHeldListing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Loadable" : "Refused";
                         });

// A fork made inside a guarded call by the thread making it (a signal handler's, say) goes on, and the
// call it was made in returns in the parent.
TEST_F(PcscClientRig, AForkInsideAGuardedCallGoesOn) {
    StartWithOneToken();
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EXIT(
        {
            alarm(60);  // a fork waiting for itself never ends
            InitializeInChild();
            gForkInsideListing = true;
            CK_ULONG count = 0;
            const CK_RV rv = C_GetSlotList(CK_FALSE, nullptr, &count);
            std::fprintf(stderr, "listing 0x%lx, forked inside %d\n", static_cast<unsigned long>(rv),
                         gForkedInside.load() ? 1 : 0);
            _exit(rv == CKR_OK && gForkedInside ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "listing 0x0, forked inside 1");
}

// A hang is shown with every thread's stack even while a thread is held inside a guarded call: the
// stacks are taken without the fork handlers that would wait for it.
TEST_F(PcscClientRig, StacksArePrintedWhileAThreadIsInsideAGuardedCall) {
    ZR_REQUIRE_TOOLS("gdb");
    StartWithOneToken();
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EXIT(
        {
            alarm(150);
            InitializeInChild();
            {
                std::lock_guard<std::mutex> lock(gHeldListing.mutex);
                gHeldListing.armed = true;
                gHeldListing.held = false;
                gHeldListing.letGo = false;
            }
            std::thread([] {
                CK_ULONG count = 0;
                C_GetSlotList(CK_FALSE, nullptr, &count);
            }).detach();
            {
                std::unique_lock<std::mutex> lock(gHeldListing.mutex);
                gHeldListing.changed.wait(lock, [] { return gHeldListing.held; });
            }
            librarytest::PrintThreadStacks();
            std::fprintf(stderr, "stacks printed\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "SCardListReaders(.|\n)*stacks printed");
}

// ---- slots keep their reader when the list changes ----

class ChangingReaderList : public PcscClientRig {
protected:
    static constexpr const char* kSerials[] = {"ZRPCSCREADER0001", "ZRPCSCREADER0002"};

    void SetUp() override {
        ZR_REQUIRE_RIG();
        StartLibrary({{"--serial", kSerials[0], "--so-pin", kSoPin, "--user-pin", kUserPin},
                      {"--serial", kSerials[1], "--so-pin", kSoPin, "--user-pin", kUserPin}});
    }
    void TearDown() override {
        PcscClientRig::TearDown();
        ShowReaders({});
    }

    // The slot whose description is the reader's name, from a fresh listing.
    CK_SLOT_ID SlotOf(const std::string& reader) {
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        EXPECT_EQ(C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
        for (CK_ULONG i = 0; i < count && i < 8; ++i) {
            CK_SLOT_INFO info{};
            if (C_GetSlotInfo(slots[i], &info) != CKR_OK) continue;
            const std::string description(reinterpret_cast<const char*>(info.slotDescription),
                                          sizeof info.slotDescription);
            if (description.compare(0, reader.size(), reader) == 0 &&
                description.find_first_not_of(' ', reader.size()) == std::string::npos) {
                return slots[i];
            }
        }
        ADD_FAILURE() << "no slot for " << reader;
        return ~CK_SLOT_ID{0};
    }

    // Lists the slots, reads each one's slot and token information, and lists those with a token.
    static void ReadEverySlot(CK_ULONG slotsShown, CK_ULONG tokensShown) {
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        ASSERT_EQ(C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
        ASSERT_EQ(count, slotsShown);
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_SLOT_INFO slot{};
            EXPECT_EQ(C_GetSlotInfo(slots[i], &slot), CKR_OK);
            CK_TOKEN_INFO token{};
            C_GetTokenInfo(slots[i], &token);
        }
        count = 8;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        EXPECT_EQ(count, tokensShown);
    }

    // The serial of each slot listed with a token, by slot.
    static std::vector<std::pair<CK_SLOT_ID, std::string>> TokensShown() {
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        std::vector<std::pair<CK_SLOT_ID, std::string>> shown;
        for (CK_ULONG i = 0; i < count && i < 8; ++i) {
            CK_TOKEN_INFO info{};
            const CK_RV rv = C_GetTokenInfo(slots[i], &info);
            shown.emplace_back(slots[i], rv == CKR_OK ? std::string(reinterpret_cast<const char*>(info.serialNumber),
                                                                     sizeof info.serialNumber)
                                                      : "answered " + std::to_string(rv));
        }
        return shown;
    }
};

constexpr const char* ChangingReaderList::kSerials[];

// Each slot's token connects to its own reader's card, never to the card of the reader that took
// its place in the list: a reader is listed before the slot's (a reader plugged in), or one listed
// before it goes. The second reader's card is out while the list changes, and comes later.
TEST_F(ChangingReaderList, EachSlotReachesItsOwnReadersCard) {
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string first = rig->ReaderName(0), second = rig->ReaderName(1), plugged = "Plugged In Reader 00 00";
    const struct {
        const char* name;
        std::vector<std::string> before, after;
    } rows[] = {
        {"a reader comes before them", {}, {plugged}},
        {"a reader before them goes", {plugged}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig->RemoveCard(1);
        ShowReaders(row.before);
        // Both slots set up: the first with its card, the second waiting for one.
        CK_TOKEN_INFO info{};
        ASSERT_EQ(C_GetTokenInfo(SlotOf(first), &info), CKR_OK);
        EXPECT_EQ(C_GetTokenInfo(SlotOf(second), &info), static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));

        ShowReaders(row.after);
        const CK_SLOT_ID firstSlot = SlotOf(first), secondSlot = SlotOf(second);
        using Shown = std::vector<std::pair<CK_SLOT_ID, std::string>>;
        EXPECT_EQ(TokensShown(), (Shown{{firstSlot, kSerials[0]}})) << "the list changed";

        rig->InsertCard(1);
        EXPECT_EQ(TokensShown(), (Shown{{firstSlot, kSerials[0]}, {secondSlot, kSerials[1]}}))
            << "the second reader's card came";

        rig->RemoveCard(0);
        EXPECT_EQ(TokensShown(), (Shown{{secondSlot, kSerials[1]}})) << "the first reader's card went";
        rig->InsertCard(0);
        EXPECT_EQ(TokensShown(), (Shown{{firstSlot, kSerials[0]}, {secondSlot, kSerials[1]}}))
            << "the first reader's card came back";
    }
}

// Listing the slots and asking for the slots' and tokens' information, once set up, make no PC/SC
// context: the listing and the looks at the readers go through the one the process keeps.
TEST_F(ChangingReaderList, ListingsMakeNoContext) {
    if (IsSkipped() || HasFatalFailure()) return;
    auto askAll = [] {
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        EXPECT_EQ(C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
        for (CK_ULONG i = 0; i < count && i < 8; ++i) {
            CK_SLOT_INFO slot{};
            EXPECT_EQ(C_GetSlotInfo(slots[i], &slot), CKR_OK);
            CK_TOKEN_INFO token{};
            C_GetTokenInfo(slots[i], &token);
        }
        count = 8;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        EXPECT_EQ(count, 2u);
    };
    askAll();  // every slot's token set up
    const unsigned long made = gContextsMade;
    for (int i = 0; i < 20; ++i) askAll();
    EXPECT_EQ(gContextsMade.load(), made);
}

// The slot shown while there is no reader has no token and makes no connection; once readers are
// listed again, their slots show their cards.
TEST_F(ChangingReaderList, ThePlaceholderSlotConnectsToNothing) {
    if (IsSkipped() || HasFatalFailure()) return;
    ShowReaders({}, false);
    const unsigned long connections = gConnections;
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    ASSERT_EQ(C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    CK_SLOT_INFO slot{};
    ASSERT_EQ(C_GetSlotInfo(slots[0], &slot), CKR_OK);
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, 0u);
    CK_TOKEN_INFO token{};
    EXPECT_EQ(C_GetTokenInfo(slots[0], &token), static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));
    count = 4;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(gConnections.load(), connections);

    ShowReaders({});
    using Shown = std::vector<std::pair<CK_SLOT_ID, std::string>>;
    EXPECT_EQ(TokensShown(), (Shown{{SlotOf(rig->ReaderName(0)), kSerials[0]}, {SlotOf(rig->ReaderName(1)), kSerials[1]}}));
}

// A process holds one connection to pcscd for its reader lists and one for each token connected,
// none for each reader, and at most one copy of the client; C_Finalize gives them all back.
TEST_F(ChangingReaderList, AProcessHoldsAConnectionForListsAndOneForEachConnectedToken) {
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    initialized = false;
    const Holdings before = Held();
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    initialized = true;
    for (int round = 0; round < 3; ++round) {
        ASSERT_NO_FATAL_FAILURE(ReadEverySlot(4, 2));
    }
    const Holdings used = Held();
    EXPECT_EQ(used.sockets - before.sockets, 3) << "one for the reader lists and one for each of the two tokens";
    EXPECT_LE(used.anonymousFiles.size(), before.anonymousFiles.size() + 1) << "copies of the client";
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    initialized = false;
    const Holdings finalized = Held();
    EXPECT_EQ(finalized.sockets, before.sockets);
    EXPECT_EQ(finalized.descriptors, before.descriptors);
    EXPECT_EQ(finalized.anonymousFiles, before.anonymousFiles);
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    initialized = true;
}

// Readers come and go under new names (a reader's name may carry its token's serial): what the
// process holds does not grow with the names it has seen.
TEST_F(ChangingReaderList, ReaderNamesSeenLeaveNothingBehind) {
    if (IsSkipped() || HasFatalFailure()) return;
    Holdings settled;
    for (int round = 0; round < 30; ++round) {
        ShowReaders({"Passing Reader " + std::to_string(round) + " 00 00"});
        ASSERT_NO_FATAL_FAILURE(ReadEverySlot(5, 2));
        if (round == 4) settled = Held();
    }
    const Holdings after = Held();
    EXPECT_EQ(after.descriptors, settled.descriptors);
    EXPECT_EQ(after.sockets, settled.sockets);
    EXPECT_EQ(after.anonymousFiles, settled.anonymousFiles);
}

// A reader first looked at after the service restarted, before anything else of the process
// noticed the restart: its token follows the card changes there, and once its card turns mute it
// is not looked at again (each such look sleeps in the client).
TEST_F(ChangingReaderList, AReaderFirstLookedAtAfterARestartFollowsItsCard) {
    if (IsSkipped() || HasFatalFailure()) return;
    // Slots in the service's reader order, found without looking at a reader.
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 4u);
    const CK_SLOT_ID first = 0, second = 2;
    auto serialOf = [](CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        const CK_RV rv = C_GetTokenInfo(slot, &info);
        return rv == CKR_OK ? std::string(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber)
                            : "answered " + std::to_string(rv);
    };
    ASSERT_EQ(serialOf(first), kSerials[0]);
    rig->RestartPcscd();
    EXPECT_EQ(serialOf(second), kSerials[1]) << "the reader first looked at after the restart";
    // The rest of the process finds the restart.
    serialOf(first);
    CK_SLOT_ID slots[8];
    count = 8;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);

    rig->SwapCard("ZRPCSCREADER0003", 1);
    std::string shown;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((shown = serialOf(second)) != "ZRPCSCREADER0003" && std::chrono::steady_clock::now() < bound) {
        count = 8;
        C_GetSlotList(CK_TRUE, slots, &count);
    }
    EXPECT_EQ(shown, "ZRPCSCREADER0003") << "the card put in after the restart";

    rig->MuteCard(1);
    const unsigned long looks = gMuteLookCount;
    for (int call = 0; call < 8; ++call) {
        EXPECT_NE(serialOf(second), "ZRPCSCREADER0003");
        count = 8;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        EXPECT_EQ(count, 1u);
    }
    EXPECT_LE(gMuteLookCount - looks, 1u) << "looks at the mute reader";
    EXPECT_EQ(SlotOf(rig->ReaderName(0)), first);
    EXPECT_EQ(SlotOf(rig->ReaderName(1)), second);
}

// ---- a mute card in one reader ----

// The second reader's card is present without an ATR (it answers no power-up).
class MuteReader : public ChangingReaderList {
protected:
    void SetUp() override {
        ChangingReaderList::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        CK_ULONG count = 0;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        ASSERT_EQ(count, 2u);
        {
            std::lock_guard<std::mutex> lock(gMuteReaderMutex);
            gMuteReader = rig->ReaderName(1);
        }
        rig->MuteCard(1);
        // The rig's own looks at the mute reader are not the library's; the listing's is.
        gMuteLookCount = 0;
        count = 0;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        EXPECT_EQ(count, 1u);
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(gMuteLooks.mutex);
            gMuteLooks.holdNext = false;
            gMuteLooks.letGo = true;
            gMuteLooks.changed.notify_all();
        }
        ChangingReaderList::TearDown();
    }

    // Calls on the first reader's token: a session, a login, the slot's and token's information.
    void UseFirstToken(CK_SLOT_ID slot) {
        CK_SLOT_INFO slotInfo{};
        EXPECT_EQ(C_GetSlotInfo(slot, &slotInfo), CKR_OK);
        EXPECT_NE(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
        CK_TOKEN_INFO tokenInfo{};
        EXPECT_EQ(C_GetTokenInfo(slot, &tokenInfo), CKR_OK);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        EXPECT_EQ(Login(session), CKR_OK);
        EXPECT_EQ(C_Logout(session), CKR_OK);
        EXPECT_EQ(C_CloseSession(session), CKR_OK);
        CK_ULONG count = 0;
        EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    }
};

// The look that finds the card mute sleeps in the client; after it the mute reader is not looked at
// again while its card stays mute: calls on the other reader's token, calls on the mute slot and
// listings end while any further look at it would be held inside the client, and connection
// attempts to it are made at most once a poll of the service.
TEST_F(MuteReader, OnceFoundMuteTheReaderIsNotLookedAtAgain) {
    if (IsSkipped() || HasFatalFailure()) return;
    const CK_SLOT_ID first = SlotOf(rig->ReaderName(0)), second = SlotOf(rig->ReaderName(1));
    const auto start = std::chrono::steady_clock::now();
    const unsigned long connects = gMuteConnects;
    EXPECT_EQ(gMuteLookCount.load(), 1u) << "looks that found the card mute";
    {
        std::lock_guard<std::mutex> lock(gMuteLooks.mutex);
        gMuteLooks.holdNext = true;
        gMuteLooks.held = false;
        gMuteLooks.letGo = false;
    }
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    // Rounds go on until the card was tried again (once a poll of the service has passed).
    std::thread user([&] {
        for (int round = 0; round < 5 || gMuteConnects == connects; ++round) {
            UseFirstToken(first);
            CK_SLOT_INFO slotInfo{};
            EXPECT_EQ(C_GetSlotInfo(second, &slotInfo), CKR_OK);
            EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
            CK_TOKEN_INFO tokenInfo{};
            EXPECT_EQ(C_GetTokenInfo(second, &tokenInfo), static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));
            CK_SESSION_HANDLE session = 0;
            EXPECT_EQ(C_OpenSession(second, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                      static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));
            CK_ULONG count = 0;
            EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
            EXPECT_EQ(count, 1u);
        }
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneChanged.notify_all();
    });
    bool ended = false;
    {
        // Bounded only so that a call held in a look at the mute reader fails the test instead of
        // hanging it.
        std::unique_lock<std::mutex> lock(doneMutex);
        ended = doneChanged.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(gMuteLooks.mutex);
        held = gMuteLooks.held;
        gMuteLooks.holdNext = false;
        gMuteLooks.letGo = true;
        gMuteLooks.changed.notify_all();
    }
    user.join();
    EXPECT_TRUE(ended && !held) << "a call looked at the mute reader again";
    const auto polls = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) /
                       std::chrono::milliseconds(400);
    EXPECT_LE(gMuteConnects - connects, static_cast<unsigned long>(polls) + 1) << "attempts in " << polls << " polls";
}

// A call makes at most one connection attempt to the mute card, and the card is set up by the first
// call that tries it once it answers a power-up.
TEST_F(MuteReader, ACallTriesTheCardOnceAndSetsItUpOnceItAnswers) {
    if (IsSkipped() || HasFatalFailure()) return;
    const CK_SLOT_ID second = SlotOf(rig->ReaderName(1));
    const struct {
        const char* name;
        std::function<void()> call;
    } rows[] = {
        {"C_GetSlotList with tokens", [] {
             CK_ULONG count = 0;
             EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
             EXPECT_EQ(count, 1u);
         }},
        {"C_GetSlotInfo of the mute slot", [second] {
             CK_SLOT_INFO info{};
             EXPECT_EQ(C_GetSlotInfo(second, &info), CKR_OK);
             EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
         }},
        {"C_GetTokenInfo of the mute slot", [second] {
             CK_TOKEN_INFO info{};
             EXPECT_EQ(C_GetTokenInfo(second, &info), static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));
         }},
        {"C_OpenSession on the mute slot", [second] {
             CK_SESSION_HANDLE session = 0;
             EXPECT_EQ(C_OpenSession(second, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                       static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));
         }},
    };
    // Within a poll of the service the card is not tried again: each row is called until a call of
    // it tries the card.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            ASSERT_LT(std::chrono::steady_clock::now(), bound) << "no call tried the mute card";
            const unsigned long connects = gMuteConnects;
            row.call();
            EXPECT_LE(gMuteConnects - connects, 1u);
            if (gMuteConnects != connects) break;
        }
    }
    EXPECT_EQ(gMuteLookCount.load(), 1u) << "looks that found the card mute";

    // The card answers again; the service still shows it without an ATR until a connection powers
    // it up. The first listing that tries it sets it up.
    rig->Control(1).Unmute();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), bound) << "no listing tried the card";
        const unsigned long connects = gMuteConnects;
        const auto shown = TokensShown();
        if (gMuteConnects == connects) continue;
        EXPECT_EQ(shown.size(), 2u) << "the listing that tried the card that answers again";
        break;
    }
}

// Whether the thread waits in a futex (the looks' condition variable, once it joined a batch).
bool WaitsInFutex(pid_t thread) {
    std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    call >> number;
    return number == SYS_futex;
}

// While the look that first finds reader 2 mute is under way, a listing asks for reader 2 and a
// watch's arm asks for reader 1 with a later bound: both join the next batch, which answers reader 2
// with what the first look found instead of looking at it again (another 0.4 s wait for everyone).
TEST_F(ChangingReaderList, AMuteReaderIsNotLookedAtAgainForAnotherReadersBound) {
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string first = rig->ReaderName(0), mute = rig->ReaderName(1);
    rig->MuteCard(1);
    gMuteLookCount = 0;
    {
        std::lock_guard<std::mutex> lock(gMuteLooks.mutex);
        gMuteLooks.holdNext = true;
        gMuteLooks.held = gMuteLooks.letGo = false;
    }
    std::thread finder([&] { nix::ReaderLooks::Look(mute); });
    {
        std::unique_lock<std::mutex> lock(gMuteLooks.mutex);
        gMuteLooks.changed.wait(lock, [] { return gMuteLooks.held; });
    }
    std::atomic<pid_t> lister{0}, watch{0};
    nix::ReaderLooks::Answer listed;
    std::thread listing([&] {
        lister = static_cast<pid_t>(syscall(SYS_gettid));
        listed = nix::ReaderLooks::Look(mute);
    });
    std::thread arming([&] {
        watch = static_cast<pid_t>(syscall(SYS_gettid));
        nix::ReaderLooks::Look(first, nix::ReaderLooks::Clock::now());
    });
    while (lister == 0 || watch == 0 || !WaitsInFutex(lister) || !WaitsInFutex(watch)) std::this_thread::yield();
    {
        std::lock_guard<std::mutex> lock(gMuteLooks.mutex);
        gMuteLooks.letGo = true;
        gMuteLooks.changed.notify_all();
    }
    finder.join();
    listing.join();
    arming.join();
    EXPECT_EQ(gMuteLookCount.load(), 1u) << "looks at the mute reader";
    EXPECT_TRUE(listed.mute);
}

// Once the card found mute was pulled and a look saw the reader empty, or the reader left the list,
// no look answers what the look that found it mute saw.
struct ForgottenMute {
    const char* name;
    bool boundedLook;                // a look begun after the pull saw the reader empty
    std::vector<std::string> shown;  // otherwise a listing showed only these readers
};

class MuteCardPulled : public ChangingReaderList, public ::testing::WithParamInterface<ForgottenMute> {};

TEST_P(MuteCardPulled, NoLookAnswersItMuteAgain) {
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string reader = rig->ReaderName(1);
    rig->MuteCard(1);
    ASSERT_TRUE(nix::ReaderLooks::Look(reader).mute);
    rig->RemoveCard(1);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {  // until pcscd shows the reader empty
        ASSERT_LT(std::chrono::steady_clock::now(), bound) << "pcscd never showed the reader empty";
        SCARD_READERSTATE state{};
        state.szReader = reader.c_str();
        unsigned era = 0;
        ASSERT_EQ(nix::AskingContext::OfProcess().Look(&state, 1, era), SCARD_S_SUCCESS);
        if ((state.dwEventState & SCARD_STATE_EMPTY) != 0) break;
        std::this_thread::yield();
    }
    if (GetParam().boundedLook) {
        EXPECT_NE(nix::ReaderLooks::Look(reader, nix::ReaderLooks::Clock::now()).state & SCARD_STATE_EMPTY, 0u);
    } else {
        ShowReaders(GetParam().shown, false);
        CK_ULONG count = 0;
        C_GetSlotList(CK_FALSE, nullptr, &count);
        ShowReaders({});
    }
    const nix::ReaderLooks::Answer later = nix::ReaderLooks::Look(reader);
    EXPECT_FALSE(later.mute);
    EXPECT_NE(later.state & SCARD_STATE_EMPTY, 0u);
}

INSTANTIATE_TEST_SUITE_P(Reader, MuteCardPulled,
                         ::testing::Values(ForgottenMute{"LookedAtAgain", true, {}},
                                           ForgottenMute{"AnotherListed", false, {"Another Reader 00 00"}},
                                           ForgottenMute{"NoneListed", false, {}}),
                         [](const ::testing::TestParamInfo<ForgottenMute>& info) { return std::string(info.param.name); });

}  // namespace
