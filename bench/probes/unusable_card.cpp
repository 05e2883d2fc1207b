// What a listing process does to a card it cannot use, in the first simulator's reader: for S
// seconds (10), two threads list (the slots with a token, each one's slot and token information);
// prints, per second, the connection attempts to that reader, the exclusive connections and the
// power cycles (reconnections that unpower the card), and the listing rounds. This program stands
// between the module and PC/SC Lite to count them. MODE says what the card is:
//   atr     a card whose ATR offers neither T=0 nor T=1 (start its simulator with --atr 3B800E8E)
//   silent  a card set up, then silent (every command fails; its ATR stays shown)
//   mute    a card put in mute (shown present without an ATR)
//
//   tools/tokensim/rig.sh --sim "--atr 3B800E8E" -- build/bench/probes/unusable_card MODULE atr
//   tools/tokensim/rig.sh --sim "" --sim "--serial SIM0000000000002" -- build/bench/probes/unusable_card MODULE silent
#include <PCSC/winscard.h>

#include <atomic>

#include "probe_util.h"

namespace {

std::string gReader;  // set before the module is loaded
std::atomic<unsigned long> gAttempts{0};
std::atomic<unsigned long> gExclusive{0};
std::atomic<unsigned long> gPowerCycles{0};

// PC/SC Lite's own function: the module's client, which a module loaded RTLD_LOCAL keeps out of
// the global scope that RTLD_NEXT searches.
template <class Function>
Function Real(const char* name)
{
    static void* const client = dlopen("libpcsclite.so.1", RTLD_NOW);
    return reinterpret_cast<Function>(dlsym(client, name));
}

}  // namespace

extern "C" {

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active)
{
    static const auto real = Real<LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD)>("SCardConnect");
    if (reader != nullptr && gReader == reader) {
        if (share == SCARD_SHARE_SHARED && protocols == SCARD_PROTOCOL_T1) ++gAttempts;
        if (share == SCARD_SHARE_EXCLUSIVE) ++gExclusive;
    }
    return real(context, reader, share, protocols, card, active);
}

LONG SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization, LPDWORD active)
{
    static const auto real = Real<LONG (*)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD)>("SCardReconnect");
    if (initialization == SCARD_UNPOWER_CARD) ++gPowerCycles;
    return real(card, share, protocols, initialization, active);
}

}  // extern "C"

int main(int argc, char** argv)
{
    using namespace probe;
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: unusable_card MODULE atr|silent|mute [SECONDS]\n");
        return 2;
    }
    const std::string module = argv[1], mode = argv[2];
    const double seconds = argc == 4 ? std::stod(argv[3]) : 10.0;
    gReader = Env("TOKENSIM_READER_0");
    const std::string control = Env("TOKENSIM_CONTROL_0");
    if (gReader.empty() || control.empty() || (mode != "atr" && mode != "silent" && mode != "mute")) {
        std::fprintf(stderr, "unusable_card: run inside tools/tokensim/rig.sh, MODE atr, silent or mute\n");
        return 2;
    }
    Module m = OpenInitialized(module);
    CK_FUNCTION_LIST_PTR p11 = m.p11;
    size_t tokens = 0;
    ListRound(p11, &tokens, true);
    if (mode == "silent") Control(control, "silent");
    if (mode == "mute") Control(control, "mute");
    if (mode != "atr") {
        // Until pcscd shows the change (mute: 0.4 to 1.2 s) and a listing's cached presence ran out.
        SleepMs(6000);
        ListRound(p11, nullptr, true);
    }
    const unsigned long attempts = gAttempts, exclusive = gExclusive, cycles = gPowerCycles;
    std::atomic<unsigned long> rounds{0};
    std::atomic<size_t> fewestShown{~size_t{0}};
    std::atomic<bool> stop{false};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                size_t shown = 0;
                ListRound(p11, &shown, true);
                ++rounds;
                size_t fewest = fewestShown;
                while (shown < fewest && !fewestShown.compare_exchange_weak(fewest, shown)) {
                }
            }
        });
    }
    SleepMs(static_cast<long>(seconds * 1000));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    const double elapsed = MsSince(begin) / 1000;
    std::printf("module %s; mode %s; %zu tokens before; %.1f s, two threads: attempts %.1f /s, exclusive %.1f /s, "
                "power cycles %.1f /s; rounds %.0f /s, fewest tokens in a round %zu\n",
                module.c_str(), mode.c_str(), tokens, elapsed, (gAttempts - attempts) / elapsed,
                (gExclusive - exclusive) / elapsed, (gPowerCycles - cycles) / elapsed, rounds / elapsed,
                static_cast<size_t>(fewestShown));
    if (mode != "atr") Control(control, mode == "silent" ? "answer" : "unmute");
    p11->C_Finalize(nullptr);
    return 0;
}
