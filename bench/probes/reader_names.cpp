// A long-lived process under which readers go and come under new names. pcscd 1.9.9 as Debian
// builds it (libudev hotplug) reads its serial reader configuration only at start: SIGUSR1 reaches
// HPReCheckSerialReaders, which does nothing there (and the re-check of the libusb build cancels
// itself when the configuration changed). So each new name is made by stopping the rig's pcscd
// (by PID) and starting a pcscd of this program's own on a configuration with a new FRIENDLYNAME
// for the same vpcd port; the simulator connects again to the new reader on that port. Each name
// is also a new service. With --same-name every pcscd gets the same name, to tell the growth that
// comes with new names from the growth of service restarts.
//
// For each of N names (300) the program lists the slots with a token (C_GetSlotList(CK_TRUE),
// C_GetTokenInfo of each) until the token in the new reader is shown (bounded, --bound-ms
// 15000), and records whether and when it was; every 25 names it prints its descriptors (sockets,
// anonymous files), mappings, RSS, the slot count (C_GetSlotList(CK_FALSE)) and pcscd's sockets;
// at the end what its descriptors point at and the files with the most mappings.
//
//   tools/tokensim/rig.sh --sim "--so-pin 87654321 --user-pin 12345678" -- build/bench/probes/reader_names MODULE [--names N] [--every K] [--bound-ms MS] [--same-name]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <string>

#include "probe_util.h"

namespace {

using namespace probe;

constexpr const char* kPcscd = "/usr/sbin/pcscd";
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr const char* kPort = "0x8C7B";  // the rig's first simulator

bool Gone(pid_t pid)
{
    const std::string stat = FirstLine("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Stops a pcscd: our own child is reaped, the rig's is left to the rig to reap.
void StopPcscd(pid_t pid, bool ownChild)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto start = Clock::now();
    for (;;) {
        if (ownChild ? waitpid(pid, nullptr, WNOHANG) == pid : Gone(pid)) return;
        if (MsSince(start) > 10000) {
            kill(pid, SIGKILL);
            if (ownChild) waitpid(pid, nullptr, 0);
            return;
        }
        SleepMs(5);
    }
}

bool WriteConfig(const std::string& dir, const std::string& name)
{
    mkdir(dir.c_str(), 0755);
    std::ofstream conf(dir + "/vpcd", std::ios::trunc);
    conf << "FRIENDLYNAME \"" << name << "\"\n"
         << "DEVICENAME   /dev/null:" << kPort << "\n"
         << "LIBPATH      " << kVpcdDriver << "\n"
         << "CHANNELID    " << kPort << "\n";
    return static_cast<bool>(conf);
}

pid_t StartPcscd(const std::string& configDir, const std::string& log)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    execl(kPcscd, kPcscd, "--foreground", "--config", configDir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// Whether the token in `reader` is listed: a slot with a token, that description, token info.
bool TokenShown(CK_FUNCTION_LIST_PTR p11, const std::string& reader)
{
    for (CK_SLOT_ID id : Slots(p11, CK_TRUE)) {
        CK_SLOT_INFO info{};
        CK_TOKEN_INFO token{};
        if (p11->C_GetSlotInfo(id, &info) == CKR_OK && Trimmed(info.slotDescription, sizeof info.slotDescription) == reader &&
            p11->C_GetTokenInfo(id, &token) == CKR_OK)
            return true;
    }
    return false;
}

int Usage()
{
    std::fprintf(stderr, "usage: reader_names MODULE [--names N] [--every K] [--bound-ms MS] [--same-name]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string module;
    unsigned names = 300, every = 25;
    long boundMs = 15000;
    bool sameName = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--names" && i + 1 < argc) names = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg == "--every" && i + 1 < argc) every = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (arg == "--bound-ms" && i + 1 < argc) boundMs = std::stol(argv[++i]);
        else if (arg == "--same-name") sameName = true;
        else if (arg.rfind("--", 0) == 0 || !module.empty()) return Usage();
        else module = arg;
    }
    const std::string rigDir = Env("TOKENSIM_RIG_DIR");
    const std::string reader0 = Env("TOKENSIM_READER_0");
    if (module.empty()) return Usage();
    if (rigDir.empty() || reader0.empty()) {
        std::fprintf(stderr, "reader_names: run inside a rig (TOKENSIM_RIG_DIR, TOKENSIM_READER_0)\n");
        return 2;
    }
    pid_t pcscd = RigPcscd();
    if (pcscd < 0) {
        std::fprintf(stderr, "reader_names: no pcscd in this mount namespace\n");
        return 1;
    }
    bool ownPcscd = false;

    Module m = OpenInitialized(module);
    CK_FUNCTION_LIST_PTR p11 = m.p11;
    std::printf("module %s; %u names%s; bound %ld ms\n", module.c_str(), names, sameName ? " (all the same)" : "",
                boundMs);
    std::printf("start: token in \"%s\" shown %s; %s; pcscd sockets %ld\n", reader0.c_str(),
                TokenShown(p11, reader0) ? "yes" : "no", Describe(StatsOf()).c_str(),
                StatsOf(std::to_string(pcscd)).sockets);
    std::fflush(stdout);

    const std::string configDir = rigDir + "/names.conf.d";
    const std::string log = rigDir + "/pcscd-names.log";
    unsigned shown = 0, missed = 0;
    std::vector<double> showMs;
    std::string missedNames;
    for (unsigned n = 1; n <= names; ++n) {
        const std::string friendly = sameName ? "Probe Reader" : "Probe Reader " + std::to_string(n);
        const std::string reader = friendly + " 00 00";
        StopPcscd(pcscd, ownPcscd);
        if (!WriteConfig(configDir, friendly)) {
            std::fprintf(stderr, "reader_names: cannot write %s\n", configDir.c_str());
            return 1;
        }
        pcscd = StartPcscd(configDir, log);
        ownPcscd = true;
        const auto start = Clock::now();
        bool seen = false;
        while (!(seen = TokenShown(p11, reader)) && MsSince(start) < boundMs) SleepMs(20);
        if (seen) {
            ++shown;
            showMs.push_back(MsSince(start));
        } else {
            ++missed;
            if (missedNames.size() < 200) missedNames += " " + std::to_string(n);
        }
        if (n % every == 0 || n == names) {
            const ProcStats mine = StatsOf();
            const ProcStats service = StatsOf(std::to_string(pcscd));
            std::printf("names %3u: shown %u, not shown %u; %s; slots %zu; pcscd sockets %ld\n", n, shown, missed,
                        Describe(mine).c_str(), Slots(p11, CK_FALSE).size(), service.sockets);
            std::fflush(stdout);
        }
    }
    std::printf("shown %u of %u; time to shown: %s\n", shown, names, Percentiles(showMs).c_str());
    if (missed > 0) std::printf("not shown:%s\n", missedNames.c_str());
    p11->C_Finalize(nullptr);
    std::printf("after C_Finalize: %s; pcscd sockets %ld\n", Describe(StatsOf()).c_str(),
                StatsOf(std::to_string(pcscd)).sockets);
    std::printf("descriptors: %s\nmost mapped: %s\n", DescriptorKinds().c_str(), MappedFiles().c_str());
    StopPcscd(pcscd, ownPcscd);
    return 0;
}
