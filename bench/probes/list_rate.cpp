// How fast one thread lists with an idle card: for S seconds (10), rounds of
// C_GetSlotList(CK_TRUE) and C_GetSlotInfo of every slot listed; prints the rounds and the median,
// 99th percentile and longest round. Run it beside a parallel build to load the machine, and
// alternate the modules run by run.
//
//   tools/tokensim/rig.sh --sim "--so-pin 87654321 --user-pin 12345678" -- build/bench/probes/list_rate MODULE [SECONDS]
#include "probe_util.h"

int main(int argc, char** argv)
{
    using namespace probe;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: list_rate MODULE [SECONDS]\n");
        return 2;
    }
    const std::string module = argv[1];
    const double seconds = argc == 3 ? std::stod(argv[2]) : 10.0;
    Module m = OpenInitialized(module);
    CK_FUNCTION_LIST_PTR p11 = m.p11;
    size_t tokens = 0;
    ListRound(p11, &tokens);
    std::vector<double> rounds;
    unsigned long failed = 0;
    const auto begin = Clock::now();
    while (MsSince(begin) < seconds * 1000) {
        const auto start = Clock::now();
        if (!ListRound(p11)) ++failed;
        rounds.push_back(MsSince(start));
    }
    const double elapsed = MsSince(begin) / 1000;
    std::printf("module %s; %zu tokens listed; %.1f s: rounds %zu (%.0f /s, failed %lu); %s\n", module.c_str(), tokens,
                elapsed, rounds.size(), rounds.size() / elapsed, failed, Percentiles(rounds).c_str());
    p11->C_Finalize(nullptr);
    return 0;
}
