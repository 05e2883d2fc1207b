// Children forked while the parent's threads are busy in the module. Each child calls
// C_Initialize, C_GetSlotList(CK_TRUE), C_GetSlotInfo of every slot listed, C_Finalize and
// _exit(0) (another status names the step that failed); a child not ended 30 s after its fork is
// killed and counted hung. Modes (one of a, b, c, e, f; d, g and h go with any):
//  a. --dlopen-loop: a thread listing (C_GetSlotList + C_GetSlotInfo) and a thread that loops
//     dlopen/dlclose of a library nothing else loads; a child every 5-25 ms (random), 60 children.
//  b. --pulls [--seconds S]: 3 threads signing (ECDSA P-256, a session each, logged in, made again
//     after a failure); a child every 20-50 ms; a thread pulls the card of reader 0 (`remove`,
//     `insert` 0.3-1 s later, then 1.5 s before the next pull) for S seconds (30). Prints the
//     signatures made in each pull's cycle (from one pull to the next).
//  c. --children N --every MS: 2 threads signing and 2 listing; N children (200), one every MS ms
//     (500).
//  d. --no-memfd: before the module is loaded, a seccomp filter makes memfd_create fail with
//     EPERM, as on a host that refuses anonymous files (children inherit it).
//  f. --mute-reader [--count N]: two tokens; reader 0's card is made mute (`mute`), a thread reads
//     C_GetSlotInfo and C_GetTokenInfo of both readers' slots in a loop and another draws random
//     bytes (C_GenerateRandom, logged in) on reader 1's token; N children (600), one every 2-8 ms.
//  g. --no-proc-load: the module's dlopen of a file under /proc fails (this program's dlopen, which
//     the module's calls reach, refuses it), as on a host that refuses loading from anonymous
//     files; goes with any mode, as d does.
//  h. --stacks: each hung child's stacks (gdb) are printed before it is killed; goes with any mode.
//  i. --exec: each listing child runs this program anew (execv) and lists as a new process, which
//     loads and initialises the module itself; goes with a, b, c and f, for a comparison.
//  e. --attached-handle [--count N]: a thread lists in a loop; each of N children (30, one every
//     50-150 ms) calls C_Initialize, makes its own PC/SC context, SCardConnect on the token's reader
//     ($TOKENSIM_READER_0), attaches that card handle with C_SetLibraryAttributes
//     (CKA_ZR_SMART_CONTEXT, CKA_ZR_SLOT_ID), opens a session on the slot it gives and reads
//     C_GetTokenInfo.
//
//   tools/tokensim/rig.sh --sim "--so-pin 87654321 --user-pin 12345678" -- build/bench/probes/fork_children MODULE --dlopen-loop|--pulls|--children N --every MS|--attached-handle
//     [--no-memfd] [--no-proc-load] [--stacks] [--seconds S] [--count N]
//   (--mute-reader takes a second --sim with the same options)
#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "probe_util.h"

namespace {

using namespace probe;

constexpr long kHungMs = 30000;

// ---- memfd_create refused ----

bool RefuseMemfd()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return false;
    // Check that it holds.
    const long fd = syscall(SYS_memfd_create, "probe", 0);
    if (fd >= 0) {
        close(static_cast<int>(fd));
        return false;
    }
    return errno == EPERM;
}

// ---- loading from /proc refused ----

std::atomic<bool> gRefuseProcLoads{false};

}  // namespace

// The module's dlopen calls reach this one (the program exports its symbols).
extern "C" void* dlopen(const char* file, int mode)
{
    static const auto real = reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
    if (gRefuseProcLoads && file != nullptr && std::strncmp(file, "/proc/", 6) == 0) return nullptr;
    return real(file, mode);
}

namespace {

// ---- children ----

void Say(const char* format, unsigned long value)
{
    char text[160];
    const int n = std::snprintf(text, sizeof text, format, value);
    if (n > 0) (void)!write(2, text, static_cast<size_t>(n));
}

std::string ExitLabel(int code)
{
    switch (code) {
        case 0: return "ok";
        case 1: return "C_Initialize failed";
        case 2: return "C_GetSlotList failed";
        case 3: return "C_GetSlotInfo failed";
        case 4: return "C_Finalize failed";
        case 5: return "ok but no token listed";
        case 6: return "SCardEstablishContext failed";
        case 7: return "SCardConnect failed";
        case 8: return "C_SetLibraryAttributes failed";
        case 10: return "C_OpenSession failed";
        case 11: return "C_GetTokenInfo failed";
        case 12: return "exec failed";
        case 127: return "exit 127 (the loader's fatal error)";
        default: return "exit " + std::to_string(code);
    }
}

[[noreturn]] void ListingChild(CK_FUNCTION_LIST_PTR p11)
{
    CK_RV rv = Initialize(p11);
    if (rv != CKR_OK) {
        Say("fork_children: child C_Initialize 0x%lx\n", rv);
        _exit(1);
    }
    const std::vector<CK_SLOT_ID> slots = Slots(p11, CK_TRUE, &rv);
    if (rv != CKR_OK) {
        Say("fork_children: child C_GetSlotList 0x%lx\n", rv);
        _exit(2);
    }
    for (CK_SLOT_ID id : slots) {
        CK_SLOT_INFO info{};
        rv = p11->C_GetSlotInfo(id, &info);
        if (rv != CKR_OK) {
            Say("fork_children: child C_GetSlotInfo 0x%lx\n", rv);
            _exit(3);
        }
    }
    rv = p11->C_Finalize(nullptr);
    if (rv != CKR_OK) {
        Say("fork_children: child C_Finalize 0x%lx\n", rv);
        _exit(4);
    }
    _exit(slots.empty() ? 5 : 0);
}

[[noreturn]] void AttachingChild(CK_FUNCTION_LIST_PTR p11, CK_C_SetLibraryAttributes setAttributes,
                                 const std::string& reader)
{
    CK_RV rv = Initialize(p11);
    if (rv != CKR_OK) {
        Say("fork_children: child C_Initialize 0x%lx\n", rv);
        _exit(1);
    }
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS) {
        Say("fork_children: child SCardEstablishContext 0x%lx\n", static_cast<unsigned long>(rc));
        _exit(6);
    }
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    rc = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
    if (rc != SCARD_S_SUCCESS) {
        Say("fork_children: child SCardConnect 0x%lx\n", static_cast<unsigned long>(rc));
        _exit(7);
    }
    CK_ULONG handle = static_cast<CK_ULONG>(card);
    CK_SLOT_ID slot = 0;
    CK_ATTRIBUTE attach[] = {{CKA_ZR_SMART_CONTEXT, &handle, sizeof handle}, {CKA_ZR_SLOT_ID, &slot, sizeof slot}};
    rv = setAttributes(attach, 2);
    if (rv != CKR_OK) {
        Say("fork_children: child C_SetLibraryAttributes 0x%lx\n", rv);
        _exit(8);
    }
    CK_SESSION_HANDLE session = 0;
    rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        Say("fork_children: child C_OpenSession 0x%lx\n", rv);
        _exit(10);
    }
    CK_TOKEN_INFO info{};
    rv = p11->C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK) {
        Say("fork_children: child C_GetTokenInfo 0x%lx\n", rv);
        _exit(11);
    }
    p11->C_CloseSession(session);
    rv = p11->C_Finalize(nullptr);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    if (rv != CKR_OK) {
        Say("fork_children: child C_Finalize 0x%lx\n", rv);
        _exit(4);
    }
    _exit(0);
}

// A listing child that is a new process: this program run again, listing once (--list-once).
[[noreturn]] void ExecListingChild(const std::string& module)
{
    std::vector<char*> args{const_cast<char*>("fork_children"), const_cast<char*>("--list-once"),
                            const_cast<char*>(module.c_str())};
    if (gRefuseProcLoads) args.push_back(const_cast<char*>("--no-proc-load"));
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    _exit(12);
}

// The children forked, reaped by the main thread between forks.
class Children {
public:
    template <class Body>
    void Fork(Body body)
    {
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(9);
            body();
        }
        if (pid < 0) {
            outcomes_["fork failed"]++;
            return;
        }
        live_.push_back({pid, Clock::now()});
        ++forked_;
    }

    void Reap()
    {
        for (size_t i = 0; i < live_.size();) {
            int status = 0;
            const pid_t got = waitpid(live_[i].pid, &status, WNOHANG);
            if (got == live_[i].pid) {
                Count(true, status);
            } else if (std::chrono::duration<double, std::milli>(Clock::now() - live_[i].start).count() > kHungMs) {
                if (stacks_) PrintStacks(live_[i].pid);
                kill(live_[i].pid, SIGKILL);
                waitpid(live_[i].pid, nullptr, 0);
                Count(false, 0);
            } else {
                ++i;
                continue;
            }
            live_.erase(live_.begin() + static_cast<long>(i));
        }
    }

    // Reaps until `ms` have passed.
    void ReapFor(long ms)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        do {
            Reap();
            SleepMs(1);
        } while (Clock::now() < until);
    }

    void ReapAll()
    {
        while (!live_.empty()) {
            Reap();
            SleepMs(5);
        }
    }

    // Prints each hung child's stacks (gdb) before it is killed.
    void PrintStacksOfHung() { stacks_ = true; }
    unsigned Forked() const { return forked_; }
    unsigned Count(const std::string& what) const
    {
        auto it = outcomes_.find(what);
        return it == outcomes_.end() ? 0 : it->second;
    }
    void Print(bool noTokenIsOk) const
    {
        unsigned failed = 0;
        for (const auto& entry : outcomes_) {
            if (entry.first != "ok" && entry.first != "hung" && !(noTokenIsOk && entry.first == ExitLabel(5)))
                failed += entry.second;
        }
        std::printf("children: forked %u, ok %u, failed %u, hung %u\n", forked_,
                    Count("ok") + (noTokenIsOk ? Count(ExitLabel(5)) : 0), failed, Count("hung"));
        std::printf("  outcomes:");
        for (const auto& entry : outcomes_) std::printf("  %s: %u;", entry.first.c_str(), entry.second);
        std::printf("\n");
    }

private:
    struct Live {
        pid_t pid;
        Clock::time_point start;
    };

    void Count(bool ended, int status)
    {
        if (!ended) outcomes_["hung"]++;
        else if (WIFEXITED(status)) outcomes_[ExitLabel(WEXITSTATUS(status))]++;
        else if (WIFSIGNALED(status)) {
            const char* name = sigabbrev_np(WTERMSIG(status));
            outcomes_[std::string("signal ") + (name != nullptr ? name : "?")]++;
        } else outcomes_["other"]++;
    }

    static void PrintStacks(pid_t pid)
    {
        std::fflush(stdout);
        const std::string command = "gdb -p " + std::to_string(pid) +
                                    " -batch -ex 'thread apply all bt' 2>/dev/null | grep -E '^(Thread|#)'";
        std::printf("stacks of hung child %d:\n", static_cast<int>(pid));
        std::fflush(stdout);
        if (std::system(command.c_str()) != 0) std::printf("  (gdb gave none)\n");
    }

    std::vector<Live> live_;
    std::map<std::string, unsigned> outcomes_;
    unsigned forked_ = 0;
    bool stacks_ = false;
};

// ---- the parent's threads ----

struct Busy {
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> signatures{0}, signFailures{0}, rounds{0}, failedRounds{0}, dlopens{0};
    std::vector<std::thread> threads;

    void Join()
    {
        stop = true;
        for (auto& thread : threads) thread.join();
        threads.clear();
    }
};

void StartListers(Busy& busy, CK_FUNCTION_LIST_PTR p11, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        busy.threads.emplace_back([&busy, p11] {
            while (!busy.stop) {
                if (ListRound(p11)) busy.rounds++;
                else busy.failedRounds++;
            }
        });
    }
}

void StartSigners(Busy& busy, CK_FUNCTION_LIST_PTR p11, const std::string& reader, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        busy.threads.emplace_back([&busy, p11, reader, i] {
            CK_SESSION_HANDLE session = 0;
            CK_OBJECT_HANDLE key = 0;
            CK_SLOT_ID slot = 0;
            while (!busy.stop) {
                if (session == 0 && !(FindSlot(p11, reader, slot) && SigningSession(p11, slot, session, key))) {
                    SleepMs(20);
                    continue;
                }
                if (SignOnce(p11, session, key, i)) {
                    busy.signatures++;
                } else {
                    busy.signFailures++;
                    p11->C_CloseSession(session);
                    session = 0;
                }
            }
            if (session != 0) p11->C_CloseSession(session);
        });
    }
}

// A library the module does not load, for the dlopen/dlclose loop; empty when none is found.
std::string UnrelatedLibrary()
{
    std::string maps;
    {
        std::ifstream in("/proc/self/maps");
        for (std::string line; std::getline(in, line);) maps += line + "\n";
    }
    for (const char* candidate : {"libbz2.so.1.0", "libz.so.1", "libexpat.so.1", "libgmp.so.10", "liblzma.so.5"}) {
        if (maps.find(std::string("/") + candidate) != std::string::npos) continue;
        void* library = dlopen(candidate, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) continue;
        dlclose(library);
        return candidate;
    }
    return std::string();
}

// A session on the slot with the user logged in, or 0.
CK_SESSION_HANDLE LoggedIn(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot)
{
    CK_SESSION_HANDLE session = 0;
    if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return 0;
    if (Login(p11, session) != CKR_OK) {
        p11->C_CloseSession(session);
        return 0;
    }
    return session;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: fork_children MODULE --dlopen-loop|--pulls|--children N --every MS|--attached-handle|"
                 "--mute-reader\n"
                 "       [--no-memfd] [--no-proc-load] [--stacks] [--exec] [--seconds S] [--count N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--list-once") {
        gRefuseProcLoads = argc >= 4 && std::string(argv[3]) == "--no-proc-load";
        const Module listing = Open(argv[2]);
        if (listing.p11 == nullptr) _exit(1);
        ListingChild(listing.p11);
    }
    std::string module, mode;
    bool noMemfd = false, stacks = false, exec = false;
    unsigned seconds = 30, children = 200, count = 0;
    long everyMs = 500;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dlopen-loop" || arg == "--pulls" || arg == "--attached-handle" || arg == "--mute-reader")
            mode = arg;
        else if (arg == "--children" && i + 1 < argc) {
            mode = arg;
            children = static_cast<unsigned>(std::stoul(argv[++i]));
        } else if (arg == "--every" && i + 1 < argc) everyMs = std::stol(argv[++i]);
        else if (arg == "--no-memfd") noMemfd = true;
        else if (arg == "--no-proc-load") gRefuseProcLoads = true;
        else if (arg == "--stacks") stacks = true;
        else if (arg == "--exec") exec = true;
        else if (arg == "--seconds" && i + 1 < argc) seconds = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg == "--count" && i + 1 < argc) count = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg.rfind("--", 0) == 0 || !module.empty()) return Usage();
        else module = arg;
    }
    const std::string reader = Env("TOKENSIM_READER_0");
    const std::string control = Env("TOKENSIM_CONTROL_0");
    if (module.empty() || mode.empty()) return Usage();
    if (reader.empty() || control.empty()) {
        std::fprintf(stderr, "fork_children: run inside a rig (TOKENSIM_READER_0, TOKENSIM_CONTROL_0)\n");
        return 2;
    }
    if (noMemfd && !RefuseMemfd()) {
        std::fprintf(stderr, "fork_children: cannot install the seccomp filter refusing memfd_create\n");
        return 1;
    }
    std::mt19937 random(static_cast<unsigned>(Clock::now().time_since_epoch().count()) ^ static_cast<unsigned>(getpid()));
    const auto between = [&](long low, long high) { return std::uniform_int_distribution<long>(low, high)(random); };

    Module m = OpenInitialized(module);
    CK_FUNCTION_LIST_PTR p11 = m.p11;
    std::printf("module %s; mode %s%s%s%s\n", module.c_str(), mode.c_str(), noMemfd ? " with memfd_create refused" : "",
                gRefuseProcLoads ? " with loading from /proc refused" : "", exec ? "; children run anew" : "");
    std::fflush(stdout);
    Children kids;
    if (stacks) kids.PrintStacksOfHung();
    const auto listing = [p11, exec, &module] {
        if (exec) ExecListingChild(module);
        ListingChild(p11);
    };
    Busy busy;
    const auto begin = Clock::now();

    if (mode == "--dlopen-loop") {
        const std::string unrelated = UnrelatedLibrary();
        if (unrelated.empty()) {
            std::fprintf(stderr, "fork_children: no unrelated library to load\n");
            return 1;
        }
        StartListers(busy, p11, 1);
        busy.threads.emplace_back([&busy, unrelated] {
            while (!busy.stop) {
                void* library = dlopen(unrelated.c_str(), RTLD_NOW | RTLD_LOCAL);
                if (library != nullptr) dlclose(library);
                busy.dlopens++;
            }
        });
        const unsigned n = count > 0 ? count : 60;
        for (unsigned i = 0; i < n; ++i) {
            kids.ReapFor(between(5, 25));
            kids.Fork(listing);
        }
        kids.ReapAll();
        busy.Join();
        std::printf("unrelated library %s: %lu dlopen/dlclose; listing rounds %lu (failed %lu) in %.1f s\n",
                    unrelated.c_str(), busy.dlopens.load(), busy.rounds.load(), busy.failedRounds.load(),
                    MsSince(begin) / 1000);
        kids.Print(false);
    } else if (mode == "--pulls") {
        CK_SLOT_ID slot = 0;
        if (!FindSlot(p11, reader, slot) || !EnsureKey(p11, slot)) {
            std::fprintf(stderr, "fork_children: no token or no key pair in %s\n", reader.c_str());
            return 1;
        }
        StartSigners(busy, p11, reader, 3);
        std::atomic<bool> pulling{true};
        std::vector<unsigned long> perPull;
        std::mutex perPullLock;
        unsigned badRequests = 0;
        std::thread puller([&] {
            std::mt19937 mine(random());
            const auto pick = [&](long low, long high) { return std::uniform_int_distribution<long>(low, high)(mine); };
            unsigned long last = busy.signatures;
            while (MsSince(begin) < seconds * 1000.0) {
                if (!Control(control, "remove")) ++badRequests;
                SleepMs(pick(300, 1000));
                if (!Control(control, "insert")) ++badRequests;
                SleepMs(1500);
                const unsigned long now = busy.signatures;
                std::lock_guard<std::mutex> guard(perPullLock);
                perPull.push_back(now - last);
                last = now;
            }
            pulling = false;
        });
        while (pulling) {
            kids.ReapFor(between(20, 50));
            if (pulling) kids.Fork(listing);
        }
        puller.join();
        const double pullSeconds = MsSince(begin) / 1000;
        const unsigned long signatures = busy.signatures, signFailures = busy.signFailures;
        kids.ReapAll();
        busy.Join();
        std::printf("pulls %zu in %.1f s (failed control requests %u); signatures then %lu, failed signature calls %lu; "
                    "the last child ended %.1f s after the start\n",
                    perPull.size(), pullSeconds, badRequests, signatures, signFailures, MsSince(begin) / 1000);
        std::printf("signatures per pull (from one pull to the next):");
        for (unsigned long n : perPull) std::printf(" %lu", n);
        std::printf("\n");
        kids.Print(true);
    } else if (mode == "--children") {
        CK_SLOT_ID slot = 0;
        if (!FindSlot(p11, reader, slot) || !EnsureKey(p11, slot)) {
            std::fprintf(stderr, "fork_children: no token or no key pair in %s\n", reader.c_str());
            return 1;
        }
        StartSigners(busy, p11, reader, 2);
        StartListers(busy, p11, 2);
        for (unsigned i = 0; i < children; ++i) {
            kids.ReapFor(everyMs);
            kids.Fork(listing);
        }
        kids.ReapAll();
        busy.Join();
        std::printf("%u children every %ld ms in %.1f s; parent: signatures %lu (failed %lu), listing rounds %lu "
                    "(failed %lu)\n",
                    children, everyMs, MsSince(begin) / 1000, busy.signatures.load(), busy.signFailures.load(),
                    busy.rounds.load(), busy.failedRounds.load());
        kids.Print(false);
    } else if (mode == "--mute-reader") {
        const std::string other = Env("TOKENSIM_READER_1");
        CK_SLOT_ID muted = 0, drawn = 0;
        if (other.empty() || !FindSlot(p11, reader, muted) || !FindSlot(p11, other, drawn)) {
            std::fprintf(stderr, "fork_children: --mute-reader needs two tokens (a second --sim)\n");
            return 1;
        }
        const CK_SESSION_HANDLE session = LoggedIn(p11, drawn);
        if (session == 0 || !Control(control, "mute")) {
            std::fprintf(stderr, "fork_children: no logged-in session on %s, or the card of %s not made mute\n",
                         other.c_str(), reader.c_str());
            return 1;
        }
        busy.threads.emplace_back([&busy, p11, muted, drawn] {
            while (!busy.stop) {
                bool ok = true;
                for (CK_SLOT_ID slot : {muted, drawn}) {
                    CK_SLOT_INFO info{};
                    ok = p11->C_GetSlotInfo(slot, &info) == CKR_OK && ok;
                    CK_TOKEN_INFO token{};
                    p11->C_GetTokenInfo(slot, &token);
                }
                if (ok) busy.rounds++;
                else busy.failedRounds++;
            }
        });
        busy.threads.emplace_back([&busy, p11, session] {
            while (!busy.stop) {
                CK_BYTE random[64];
                if (p11->C_GenerateRandom(session, random, sizeof random) == CKR_OK) busy.signatures++;
                else busy.signFailures++;
            }
        });
        const unsigned n = count > 0 ? count : 600;
        for (unsigned i = 0; i < n; ++i) {
            kids.ReapFor(between(2, 8));
            kids.Fork(listing);
        }
        kids.ReapAll();
        busy.Join();
        p11->C_CloseSession(session);
        std::printf("%u children beside a mute card in %.1f s; parent: slot-info rounds %lu (failed %lu), random "
                    "draws %lu (failed %lu)\n",
                    n, MsSince(begin) / 1000, busy.rounds.load(), busy.failedRounds.load(), busy.signatures.load(),
                    busy.signFailures.load());
        kids.Print(false);
    } else {
        auto setAttributes = reinterpret_cast<CK_C_SetLibraryAttributes>(dlsym(m.handle, "C_SetLibraryAttributes"));
        if (setAttributes == nullptr) {
            std::fprintf(stderr, "fork_children: the module has no C_SetLibraryAttributes\n");
            return 1;
        }
        StartListers(busy, p11, 1);
        const unsigned n = count > 0 ? count : 30;
        for (unsigned i = 0; i < n; ++i) {
            kids.ReapFor(between(50, 150));
            kids.Fork([p11, setAttributes, reader] { AttachingChild(p11, setAttributes, reader); });
        }
        kids.ReapAll();
        busy.Join();
        std::printf("%u attaching children in %.1f s; parent listing rounds %lu (failed %lu)\n", n,
                    MsSince(begin) / 1000, busy.rounds.load(), busy.failedRounds.load());
        kids.Print(false);
    }
    std::fflush(stdout);
    p11->C_Finalize(nullptr);
    return 0;
}
