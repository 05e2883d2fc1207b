// Calls on one token while the other reader holds a mute card. Inside a rig of two simulators it
// signs with an ECDSA P-256 key on the token of reader 0 ($TOKENSIM_READER_0), makes the card of
// reader 1 mute ($TOKENSIM_CONTROL_1, request `mute`; not with --no-mute), waits until the slot
// list shows one token and 3 s more, then for SECONDS (20) runs:
//   2 threads signing on token 1 (a session each, logged in once; C_SignInit + C_Sign, CKM_ECDSA),
//   2 threads listing (C_GetSlotList(CK_TRUE), then C_GetSlotInfo of every slot listed),
//   1 thread reading token 1's slot information (C_GetSlotInfo).
// It prints signatures per second and the median, 99th percentile and longest time of each kind
// of call.
//
//   mute_reader [--no-mute] MODULE [SECONDS]
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/p256_key.h"
#include "../common/sim_control.h"
#include "ckbase/zr_pkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kUserPin = "12345678";
constexpr const char* kLabel = "mute-reader-ecdsa";

// Milliseconds since `start` as a double, so calls shorter than a millisecond still get a nonzero
// time.
double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `bench::LoadModule` also calls C_Initialize with OS locking, so a null here means either the
// load or the initialisation failed.
CK_FUNCTION_LIST_PTR Load(const std::string& module)
{
    CK_FUNCTION_LIST_PTR p11 = bench::LoadModule(module);
    if (p11 == nullptr) std::fprintf(stderr, "mute_reader: cannot load and initialise %s\n", module.c_str());
    return p11;
}

using bench::FindSlot;
using bench::Slots;

// Latencies (ms) of one kind of call, gathered by several threads.
struct Latencies {
    // Guards `ms` and `failures`. Each thread keeps its own vector and merges it once through Add
    // when it stops, so the lock is taken once per thread, not once per call.
    std::mutex lock;
    std::vector<double> ms;
    unsigned long failures = 0;
    void Add(const std::vector<double>& mine, unsigned long failed)
    {
        std::lock_guard<std::mutex> guard(lock);
        ms.insert(ms.end(), mine.begin(), mine.end());
        failures += failed;
    }
};

// Sorts the gathered times in place, so it must run only after every thread has been joined.
void Print(const char* what, Latencies& latencies)
{
    auto& ms = latencies.ms;
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::printf("%-28s count 0 (failures %lu)\n", what, latencies.failures);
        return;
    }
    // Picks the entry at index floor(q × count). With 200 times, p50 is ms[100] and p99 is
    // ms[198].
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    std::printf("%-28s count %8zu  p50 %9.3f ms  p99 %9.3f ms  max %9.3f ms  (failures %lu)\n", what, ms.size(),
                at(0.5), at(0.99), ms.back(), latencies.failures);
}

}  // namespace

int main(int argc, char** argv)
{
    bool mute = true;
    std::string module;
    unsigned seconds = 20;
    std::vector<std::string> positional;
    // `--no-mute` may appear anywhere. Any other argument starting with `--` is a usage error; the
    // rest are MODULE and then an optional SECONDS.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-mute") mute = false;
        else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: mute_reader [--no-mute] MODULE [SECONDS]\n");
            return 2;
        } else positional.push_back(arg);
    }
    if (positional.empty() || positional.size() > 2) {
        std::fprintf(stderr, "usage: mute_reader [--no-mute] MODULE [SECONDS]\n");
        return 2;
    }
    module = positional[0];
    if (positional.size() == 2) seconds = static_cast<unsigned>(std::stoul(positional[1]));
    const char* reader0 = std::getenv("TOKENSIM_READER_0");
    const char* control1 = std::getenv("TOKENSIM_CONTROL_1");
    // The control socket of reader 1 is needed only when the card is to be made mute.
    if (reader0 == nullptr || (mute && control1 == nullptr)) {
        std::fprintf(stderr, "mute_reader: run inside a rig of two simulators (TOKENSIM_READER_0, TOKENSIM_CONTROL_1)\n");
        return 2;
    }

    CK_FUNCTION_LIST_PTR p11 = Load(module);
    if (p11 == nullptr) {
        std::fprintf(stderr, "mute_reader: cannot load or initialise %s\n", module.c_str());
        return 1;
    }
    CK_SLOT_ID slot = 0;
    if (!FindSlot(p11, reader0, slot)) {
        std::fprintf(stderr, "mute_reader: no token in %s\n", reader0);
        return 1;
    }
    // Opens a read-write session, logs in, and generates the labelled pair only when no private
    // key with that label is found.
    if (!bench::EnsureP256KeyPair(p11, slot, kUserPin, kLabel, "mute_reader")) {
        std::fprintf(stderr, "mute_reader: no key pair on token 1\n");
        return 1;
    }

    // The signing sessions, logged in before the card of reader 1 goes mute.
    constexpr unsigned kSigners = 2, kListers = 2;
    // Login state is shared by the application's sessions on a token, so the second session's
    // login answers CKR_USER_ALREADY_LOGGED_IN, which LoginUser counts as success.
    CK_SESSION_HANDLE sessions[kSigners] = {};
    CK_OBJECT_HANDLE key = 0;
    for (auto& session : sessions) {
        if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK ||
            bench::LoginUser(p11, session, kUserPin) != CKR_OK) {
            std::fprintf(stderr, "mute_reader: cannot open and log in a session\n");
            return 1;
        }
        // The key is looked up once, through the first session, and both signers use that handle.
        if (key == 0) key = bench::FindPrivateKey(p11, session, kLabel);
    }
    if (key == 0) {
        std::fprintf(stderr, "mute_reader: key not found\n");
        return 1;
    }

    const size_t tokensBefore = Slots(p11, CK_TRUE).size();
    if (mute) {
        if (!Control(control1, "mute")) {
            std::fprintf(stderr, "mute_reader: the mute request failed\n");
            return 1;
        }
        const auto start = Clock::now();
        // Polls every 50 ms for up to 15 s. The elapsed time is printed even when the list never
        // shrinks to one token.
        while (Slots(p11, CK_TRUE).size() != 1 && MsSince(start) < 15000)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::printf("mute: token list of 1 after %.0f ms\n", MsSince(start));
        // Three more seconds before measuring, as the usage describes.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    const size_t tokensAtStart = Slots(p11, CK_TRUE).size();
    std::printf("module %s; %s; tokens listed %zu before, %zu at start; %u s\n", module.c_str(),
                mute ? "reader 1 mute" : "no mute", tokensBefore, tokensAtStart, seconds);
    std::fflush(stdout);

    Latencies sign, slotInfo, listing;
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> signatures{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kSigners; ++i) {
        // `i` is captured by value, so each signer has its own session and its own hash.
        threads.emplace_back([&, i] {
            std::vector<double> mine;
            unsigned long failed = 0;
            CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
            CK_BYTE hash[32];
            // Signer 0 hashes the bytes 0..31 and signer 1 hashes 1..32.
            for (unsigned b = 0; b < sizeof hash; ++b) hash[b] = static_cast<CK_BYTE>(b + i);
            while (!stop) {
                CK_BYTE signature[256];
                // Reset on every pass, because C_Sign overwrites `length` with the signature's
                // size.
                CK_ULONG length = sizeof signature;
                const auto start = Clock::now();
                // The time covers C_SignInit plus C_Sign and is recorded whether the call succeeds
                // or fails. C_Sign is skipped when C_SignInit fails.
                const bool ok = p11->C_SignInit(sessions[i], &mechanism, key) == CKR_OK &&
                                p11->C_Sign(sessions[i], hash, sizeof hash, signature, &length) == CKR_OK;
                mine.push_back(MsSince(start));
                if (ok) signatures++;
                else failed++;
            }
            sign.Add(mine, failed);
        });
    }
    for (unsigned i = 0; i < kListers; ++i) {
        threads.emplace_back([&] {
            std::vector<double> mine;
            unsigned long failed = 0;
            while (!stop) {
                const auto start = Clock::now();
                CK_RV rv = CKR_OK;
                bool ok = true;
                // When C_GetSlotList fails, the list is empty and `rv` holds the error. `ok`
                // collects any C_GetSlotInfo failure, so a round counts as at most one failure.
                for (CK_SLOT_ID id : Slots(p11, CK_TRUE, &rv)) {
                    CK_SLOT_INFO info{};
                    ok = p11->C_GetSlotInfo(id, &info) == CKR_OK && ok;
                }
                mine.push_back(MsSince(start));
                if (rv != CKR_OK || !ok) failed++;
            }
            listing.Add(mine, failed);
        });
    }
    // One thread timing C_GetSlotInfo alone on token 1's slot.
    threads.emplace_back([&] {
        std::vector<double> mine;
        unsigned long failed = 0;
        while (!stop) {
            CK_SLOT_INFO info{};
            const auto start = Clock::now();
            const CK_RV rv = p11->C_GetSlotInfo(slot, &info);
            mine.push_back(MsSince(start));
            if (rv != CKR_OK) failed++;
        }
        slotInfo.Add(mine, failed);
    });

    // The clock starts after every thread has been started. Elapsed time also covers the join, so
    // the signature rate is over slightly more than SECONDS.
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Threads check `stop` only between calls, so each finishes the call in flight before merging
    // its times.
    stop = true;
    for (auto& thread : threads) thread.join();
    const double elapsed = MsSince(begin) / 1000.0;

    std::printf("signatures %lu in %.1f s: %.1f /s\n", signatures.load(), elapsed,
                static_cast<double>(signatures.load()) / elapsed);
    Print("token 1 SignInit+Sign", sign);
    Print("token 1 C_GetSlotInfo", slotInfo);
    Print("listing (list + slot infos)", listing);
    // The sessions are closed only after every thread using them has been joined.
    for (auto session : sessions) p11->C_CloseSession(session);
    p11->C_Finalize(nullptr);
    return 0;
}
