// What the probe programs share: the module loaded by path, slot and token look-ups, the P-256
// key, the simulator's control socket, and counts of a process's descriptors, sockets, mappings
// and resident memory read from /proc.
#ifndef BENCH_PROBES_PROBE_UTIL_H
#define BENCH_PROBES_PROBE_UTIL_H

#include <dirent.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/p256_key.h"
#include "../common/sim_control.h"
#include "ckbase/zr_pkcs11.h"

namespace probe {

using Clock = std::chrono::steady_clock;
constexpr const char* kUserPin = "12345678";
constexpr const char* kKeyLabel = "probe-ecdsa";

// Elapsed time as a fraction of milliseconds on the steady clock, so changes to the wall clock do
// not disturb timings and bounds; a start 1.5 ms ago gives 1.5.
inline double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline void SleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// An unset variable and one set to an empty value both come back empty, and callers treat both as
// missing.
inline std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// A module opened by path; p11 is null when it could not be loaded.
struct Module {
    // Left open even when p11 ends up null because C_GetFunctionList is missing or fails, so
    // callers close it whenever it is non-null.
    void* handle = nullptr;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
};

inline Module Open(const std::string& path)
{
    Module m;
    // RTLD_NOW makes an unresolvable dependency fail here rather than at a later call; RTLD_LOCAL
    // keeps the module's symbols out of the global scope.
    m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) {
        std::fprintf(stderr, "probe: dlopen %s: %s\n", path.c_str(), dlerror());
        return m;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m.handle, "C_GetFunctionList"));
    // Any failure resets p11 to null, so callers need to test only that one field.
    if (getList == nullptr || getList(&m.p11) != CKR_OK) m.p11 = nullptr;
    return m;
}

inline CK_RV Initialize(CK_FUNCTION_LIST_PTR p11)
{
    CK_C_INITIALIZE_ARGS args{};
    // Lets the module use the operating system's locking, since several probes call it from more
    // than one thread.
    args.flags = CKF_OS_LOCKING_OK;
    return p11->C_Initialize(&args);
}

// Opened and initialised; exits the program when either fails.
inline Module OpenInitialized(const std::string& path)
{
    Module m = Open(path);
    // Open has already reported a failed dlopen; a missing or failing C_GetFunctionList exits with
    // status 1 and no message.
    if (m.p11 == nullptr) std::exit(1);
    const CK_RV rv = Initialize(m.p11);
    if (rv != CKR_OK) {
        std::fprintf(stderr, "probe: C_Initialize: 0x%lx\n", static_cast<unsigned long>(rv));
        std::exit(1);
    }
    return m;
}

using bench::FindSlot;
using bench::Slots;
using bench::Trimmed;

// One listing round: the slots with a token and every slot's information; false on a failed call.
inline bool ListRound(CK_FUNCTION_LIST_PTR p11, size_t* tokens = nullptr, bool tokenInfo = false)
{
    CK_RV rv = CKR_OK;
    bool ok = true;
    const std::vector<CK_SLOT_ID> slots = Slots(p11, CK_TRUE, &rv);
    size_t shown = 0;
    for (CK_SLOT_ID id : slots) {
        CK_SLOT_INFO info{};
        // The call is written before `&& ok`, so it still runs for every slot after an earlier
        // failure.
        ok = p11->C_GetSlotInfo(id, &info) == CKR_OK && ok;
        if (tokenInfo) {
            CK_TOKEN_INFO token{};
            // With tokenInfo, only slots whose token information was read are counted. For
            // example, three slots where one C_GetTokenInfo fails give *tokens 2 and a result of
            // false.
            if (p11->C_GetTokenInfo(id, &token) == CKR_OK) ++shown;
            else ok = false;
        } else {
            ++shown;
        }
    }
    if (tokens != nullptr) *tokens = shown;
    // False when the listing itself failed or when any call for a single slot failed.
    return rv == CKR_OK && ok;
}

inline CK_RV Login(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session) { return bench::LoginUser(p11, session, kUserPin); }

// Finds the P-256 key pair on the token or makes it (token objects).
inline bool EnsureKey(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot)
{
    return bench::EnsureP256KeyPair(p11, slot, kUserPin, kKeyLabel, "probe");
}

// A logged-in session on the slot with the key; false when any step fails.
inline bool SigningSession(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot, CK_SESSION_HANDLE& session,
                           CK_OBJECT_HANDLE& key)
{
    // Zeroed first so that a caller sees session 0 after any failure; callers rely on 0 to mean no
    // open session.
    session = 0;
    key = 0;
    if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return false;
    // The key is looked up only after a successful login; a failed login leaves key at 0 and takes
    // the cleanup path.
    if (Login(p11, session) == CKR_OK) key = bench::FindPrivateKey(p11, session, kKeyLabel);
    if (key != 0) return true;
    // Closed here so a failed attempt leaves no open session behind.
    p11->C_CloseSession(session);
    session = 0;
    return false;
}

inline bool SignOnce(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, unsigned seed = 0)
{
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    CK_BYTE hash[32];
    // CKM_ECDSA signs these 32 bytes as given. Each byte is its index plus the seed, wrapping at
    // 256, so seed 3 gives 3, 4, … 34 and each cycle signs different data.
    for (unsigned b = 0; b < sizeof hash; ++b) hash[b] = static_cast<CK_BYTE>(b + seed);
    CK_BYTE signature[256];
    // In: the buffer's size. Out: the signature's length. 256 bytes is well above the 64 a P-256
    // signature takes.
    CK_ULONG length = sizeof signature;
    return p11->C_SignInit(session, &mechanism, key) == CKR_OK &&
           p11->C_Sign(session, hash, sizeof hash, signature, &length) == CKR_OK;
}

// ---- /proc ----

struct ProcStats {
    // -1 in any field means its /proc source could not be read.
    long fds = -1;      // open descriptors
    long sockets = -1;  // descriptors that are sockets
    long memfds = -1;   // descriptors that are anonymous files
    long maps = -1;     // lines of maps
    long rssKb = -1;    // VmRSS
};

inline ProcStats StatsOf(const std::string& pid = "self")
{
    ProcStats s;
    const std::string base = "/proc/" + pid;
    if (DIR* dir = opendir((base + "/fd").c_str())) {
        // The counts start at zero only once the directory has opened, so an unreadable process
        // keeps -1.
        s.fds = s.sockets = s.memfds = 0;
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[256];
            // readlink does not NUL-terminate, so one byte is kept back for the terminator. A
            // descriptor is counted even when its link cannot be read.
            const ssize_t n = readlink((base + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1);
            ++s.fds;
            if (n <= 0) continue;
            target[n] = '\0';
            if (std::strncmp(target, "socket:", 7) == 0) ++s.sockets;
            if (std::strncmp(target, "/memfd:", 7) == 0) ++s.memfds;
        }
        closedir(dir);
        // The listing's own descriptor.
        if (pid == "self") --s.fds;
    }
    std::ifstream maps(base + "/maps");
    if (maps) {
        s.maps = 0;
        for (std::string line; std::getline(maps, line);) ++s.maps;
    }
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        // A line such as "VmRSS:     2048 kB" gives 2048, because atol skips the leading spaces
        // and stops at the next one. Without such a line the value stays -1.
        if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
    }
    return s;
}

inline std::string Describe(const ProcStats& s)
{
    char text[160];
    // Output longer than 159 characters is cut off.
    std::snprintf(text, sizeof text, "fds %ld (sockets %ld, memfd %ld)  maps %ld  rss %ld kB", s.fds, s.sockets,
                  s.memfds, s.maps, s.rssKb);
    return text;
}

inline std::string ReadLink(const std::string& path)
{
    char target[512];
    // An unreadable link gives an empty string; a target longer than 511 bytes is cut.
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::string();
    return std::string(target, static_cast<size_t>(n));
}

// A name with its numbers folded: runs of 6 or more hexadecimal digits to H, other digits to N.
inline std::string Folded(const std::string& name)
{
    // Only lower-case letters count as hexadecimal, so letters can fold too: "libcafe12.so"
    // becomes "libH.so". "a1b2" is a run of only 4, so it becomes "aNbN".
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    std::string folded;
    for (size_t i = 0; i < name.size();) {
        size_t end = i;
        while (end < name.size() && hex(name[end])) ++end;
        if (end - i >= 6) {
            folded += 'H';
            i = end;
        } else if (name[i] >= '0' && name[i] <= '9') {
            // Adjacent digits in a run shorter than 6 collapse to a single N: "[12345]" becomes
            // "[N]".
            if (folded.empty() || folded.back() != 'N') folded += 'N';
            ++i;
        } else {
            folded += name[i++];
        }
    }
    return folded;
}

// What the process's descriptors point at, folded, with counts: "socket:[N] x3 ...".
inline std::string DescriptorKinds(const std::string& pid = "self")
{
    std::vector<std::pair<std::string, unsigned>> kinds;
    const std::string base = "/proc/" + pid + "/fd";
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) return "(unreadable)";
    // For "self", the descriptor opendir just took is skipped. For any other pid, -1 matches no
    // descriptor number.
    const int own = pid == "self" ? dirfd(dir) : -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        const std::string folded = Folded(ReadLink(base + "/" + entry->d_name));
        auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& kind) { return kind.first == folded; });
        if (it == kinds.end()) kinds.emplace_back(folded, 1);
        else it->second++;
    }
    closedir(dir);
    // The sort is not stable, so kinds with equal counts come out in no fixed order.
    std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& kind : kinds) text += (text.empty() ? "" : "  ") + kind.first + " x" + std::to_string(kind.second);
    return text;
}

// The files with the most mappings, folded: "/usr/lib/x.so x5 ..." (the first `top`).
inline std::string MappedFiles(size_t top = 6, const std::string& pid = "self")
{
    std::vector<std::pair<std::string, unsigned>> files;
    std::ifstream maps("/proc/" + pid + "/maps");
    for (std::string line; std::getline(maps, line);) {
        // address perms offset dev inode pathname
        size_t at = 0;
        // Each pass jumps to the next space, then past the run of spaces, so five passes land on
        // the pathname. An anonymous mapping ends at the inode, or with spaces only, so `at`
        // becomes npos.
        for (int field = 0; field < 5 && at != std::string::npos; ++field) at = line.find_first_not_of(' ', line.find(' ', at));
        const std::string folded = Folded(at == std::string::npos ? "(anonymous)" : line.substr(at));
        auto it = std::find_if(files.begin(), files.end(), [&](const auto& file) { return file.first == folded; });
        if (it == files.end()) files.emplace_back(folded, 1);
        else it->second++;
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    // Lists every file when there are fewer than `top` of them.
    for (size_t i = 0; i < files.size() && i < top; ++i)
        text += (text.empty() ? "" : "  ") + files[i].first + " x" + std::to_string(files[i].second);
    return text;
}

inline std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    // An unreadable file gives an empty line, which matches none of the comparisons made by
    // callers.
    std::getline(in, line);
    return line;
}

// The live pcscd of this process's mount namespace (the rig's); -1 when there is none.
inline pid_t RigPcscd()
{
    // Compared as text with each pcscd's own link, so only a pcscd sharing this mount namespace
    // matches.
    const std::string ours = ReadLink("/proc/self/ns/mnt");
    pid_t found = -1;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // Only entries whose name starts with 1 to 9 are processes; this skips names such as
        // "self" and "sys".
        if (name[0] < '1' || name[0] > '9') continue;
        const std::string base = std::string("/proc/") + name;
        if (FirstLine(base + "/comm") != "pcscd") continue;
        if (ReadLink(base + "/ns/mnt") != ours) continue;
        // A zombie is gone already.
        const std::string stat = FirstLine(base + "/stat");
        // The command name may itself contain ')' or spaces. The state letter therefore sits two
        // characters after the last ')', as in "12 (pcscd) Z …".
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
        // The first match in readdir order is returned.
        found = static_cast<pid_t>(std::atol(name));
        break;
    }
    closedir(dir);
    return found;
}

// A child's end within the bound: "ok", "exit N", "signal NAME" or "hung" (killed).
struct ChildEnd {
    // status means something only when ended is true.
    bool ended = false;
    int status = 0;
};

inline ChildEnd WaitChild(pid_t pid, long boundMs)
{
    ChildEnd end;
    const auto start = Clock::now();
    for (;;) {
        // Polled with WNOHANG every 2 ms, so the bound is kept to within a few milliseconds.
        const pid_t got = waitpid(pid, &end.status, WNOHANG);
        if (got == pid) {
            end.ended = true;
            return end;
        }
        // A waitpid error also returns with ended false.
        if (got < 0) return end;
        if (MsSince(start) > boundMs) {
            kill(pid, SIGKILL);
            // Reaping the killed child right away leaves no zombie behind.
            waitpid(pid, nullptr, 0);
            return end;
        }
        SleepMs(2);
    }
}

inline std::string EndText(const ChildEnd& end)
{
    if (!end.ended) return "hung";
    if (WIFEXITED(end.status)) return WEXITSTATUS(end.status) == 0 ? "ok" : "exit " + std::to_string(WEXITSTATUS(end.status));
    if (WIFSIGNALED(end.status)) {
        // Gives the name without its "SIG" prefix, such as "KILL"; for a number it does not know
        // it gives null, and the number is printed instead.
        const char* name = sigabbrev_np(WTERMSIG(end.status));
        return std::string("signal ") + (name != nullptr ? name : std::to_string(WTERMSIG(end.status)).c_str());
    }
    return "other";
}

// Latencies in ms: count, median, 99th percentile and longest.
inline std::string Percentiles(std::vector<double> ms)
{
    if (ms.empty()) return "count 0";
    std::sort(ms.begin(), ms.end());
    // The index is floor(q·n), capped at n-1. With 10 samples, p50 is the 6th smallest and p99 is
    // the largest; with 200 samples, p99 is index 198.
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    char text[160];
    std::snprintf(text, sizeof text, "count %zu  p50 %.3f ms  p99 %.3f ms  max %.3f ms", ms.size(), at(0.5), at(0.99),
                  ms.back());
    return text;
}

}  // namespace probe

#endif
