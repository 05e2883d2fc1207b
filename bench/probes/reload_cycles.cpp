// The module loaded and unloaded again and again in one process. Each of N cycles (200):
// dlopen(MODULE), C_Initialize, C_GetSlotList(CK_TRUE), a session on the token of reader 0 logged
// in, one ECDSA P-256 signature (key found by its label or made), C_Finalize, dlclose. With
// --fork a child is forked each cycle after the signature and before C_Finalize: it calls
// C_Initialize, lists the slots with a token, C_Finalize, and _exits (0 when all went well and
// the token was listed); a child not ended after 30 s is killed and counted hung.
// After the first cycle and every 10 it prints its descriptors, mappings, RSS and the file of
// the libpcsclite.so.1 object the module is bound to (dlopen with RTLD_NOLOAD after the module's
// dlopen, dlinfo RTLD_DI_LINKMAP).
// With --no-finalize the session is left open and the module unloaded without C_Finalize, as an
// application that forgets it does: the figures then show what each such load leaves behind, and
// the first failure shows when the card's sessions run out.
//
//   tools/tokensim/rig.sh --sim "--so-pin 87654321 --user-pin 12345678" -- build/bench/probes/reload_cycles MODULE [--fork] [--no-finalize] [--cycles N] [--every K]
#include <link.h>
#include <sys/prctl.h>

#include <map>

#include "probe_util.h"

namespace {

using namespace probe;

std::string PcscClientPath()
{
    void* client = dlopen("libpcsclite.so.1", RTLD_NOLOAD | RTLD_NOW);
    if (client == nullptr) return "(not loaded)";
    std::string path = "(unknown)";
    link_map* map = nullptr;
    if (dlinfo(client, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) path = map->l_name;
    dlclose(client);
    return path;
}

// The child's steps; its exit status tells the first that failed.
[[noreturn]] void Child(CK_FUNCTION_LIST_PTR p11, const std::string& reader)
{
    char text[128];
    CK_RV rv = Initialize(p11);
    if (rv != CKR_OK) {
        const int n = std::snprintf(text, sizeof text, "reload_cycles: child C_Initialize 0x%lx\n", static_cast<unsigned long>(rv));
        (void)!write(2, text, static_cast<size_t>(n));
        _exit(1);
    }
    CK_SLOT_ID slot = 0;
    Slots(p11, CK_TRUE, &rv);
    if (rv != CKR_OK) _exit(2);
    const bool listed = FindSlot(p11, reader, slot);
    if (p11->C_Finalize(nullptr) != CKR_OK) _exit(4);
    _exit(listed ? 0 : 3);
}

int Usage()
{
    std::fprintf(stderr, "usage: reload_cycles MODULE [--fork] [--no-finalize] [--cycles N] [--every K]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string module;
    bool forks = false, finalize = true;
    unsigned cycles = 200, every = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fork") forks = true;
        else if (arg == "--no-finalize") finalize = false;
        else if (arg == "--cycles" && i + 1 < argc) cycles = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg == "--every" && i + 1 < argc) every = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg.rfind("--", 0) == 0 || !module.empty()) return Usage();
        else module = arg;
    }
    const std::string reader = Env("TOKENSIM_READER_0");
    if (module.empty()) return Usage();
    if (reader.empty()) {
        std::fprintf(stderr, "reload_cycles: run inside a rig (TOKENSIM_READER_0)\n");
        return 2;
    }
    std::printf("module %s; %u cycles%s%s\n", module.c_str(), cycles, forks ? ", a child forked each cycle" : "",
                finalize ? "" : ", unloaded without C_Finalize");
    std::printf("before: %s; libpcsclite.so.1 %s\n", Describe(StatsOf()).c_str(), PcscClientPath().c_str());
    std::fflush(stdout);

    unsigned signatures = 0, failedCycles = 0;
    std::map<std::string, unsigned> childEnds;
    std::string firstFailure;
    std::vector<double> cycleMs;
    for (unsigned cycle = 1; cycle <= cycles; ++cycle) {
        const auto start = Clock::now();
        std::string failure;
        Module m = Open(module);
        const std::string client = PcscClientPath();
        CK_FUNCTION_LIST_PTR p11 = m.p11;
        pid_t child = -1;
        CK_RV rv = p11 == nullptr ? CKR_GENERAL_ERROR : Initialize(p11);
        if (rv != CKR_OK) {
            failure = "C_Initialize " + std::to_string(rv);
        } else {
            CK_SLOT_ID slot = 0;
            CK_SESSION_HANDLE session = 0;
            CK_OBJECT_HANDLE key = 0;
            if (!FindSlot(p11, reader, slot)) failure = "token not listed";
            else if (cycle == 1 && !EnsureKey(p11, slot)) failure = "no key pair";
            else if (!SigningSession(p11, slot, session, key)) failure = "session, login or key";
            else if (!SignOnce(p11, session, key, cycle)) failure = "signature";
            else ++signatures;
            if (forks) {
                const pid_t parent = getpid();
                child = fork();
                if (child == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    if (getppid() != parent) _exit(9);
                    Child(p11, reader);
                }
            }
            if (finalize) {
                if (session != 0) p11->C_CloseSession(session);
                rv = p11->C_Finalize(nullptr);
                if (rv != CKR_OK && failure.empty()) failure = "C_Finalize " + std::to_string(rv);
            }
        }
        if (m.handle != nullptr) dlclose(m.handle);
        if (child > 0) childEnds[EndText(WaitChild(child, 30000))]++;
        cycleMs.push_back(MsSince(start));
        if (!failure.empty()) {
            ++failedCycles;
            if (firstFailure.empty()) firstFailure = "cycle " + std::to_string(cycle) + ": " + failure;
        }
        if (cycle == 1 || cycle % every == 0 || cycle == cycles) {
            std::printf("cycle %3u: %s; libpcsclite.so.1 %s; signatures %u, failed cycles %u", cycle,
                        Describe(StatsOf()).c_str(), client.c_str(), signatures, failedCycles);
            if (forks) {
                std::printf("; children");
                for (const auto& entry : childEnds) std::printf(" %s %u", entry.first.c_str(), entry.second);
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    std::printf("after: %s; libpcsclite.so.1 %s\n", Describe(StatsOf()).c_str(), PcscClientPath().c_str());
    std::printf("descriptors: %s\nmost mapped: %s\n", DescriptorKinds().c_str(), MappedFiles().c_str());
    std::printf("cycle time: %s\n", Percentiles(cycleMs).c_str());
    if (!firstFailure.empty()) std::printf("first failure: %s\n", firstFailure.c_str());
    if (forks) {
        std::printf("children (exit 1 C_Initialize, 2 C_GetSlotList, 3 token not listed, 4 C_Finalize):");
        for (const auto& entry : childEnds) std::printf(" %s %u", entry.first.c_str(), entry.second);
        std::printf("\n");
    }
    return 0;
}
