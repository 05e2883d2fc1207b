// Back after a reinsertion: several processes of several threads use the token while the card is
// pulled every 0.3-6 s (out 0.05-0.6 s). Each thread lists the slots with tokens, keeps a
// logged-in session and writes and drops a private data object in it; one thread of each process
// lists the slots without the token flag and asks C_GetSlotInfo instead. A listing is the count
// and then the list, timed as one. Per run it prints, for
// calls begun within 2 s of pcscd showing the card: the 90th percentile and the count over 1 s of
// C_GetSlotList(CK_TRUE), and the same of C_GetSlotList(CK_FALSE) and C_GetSlotInfo; and the time
// from pcscd showing the card to each process's first successful login or card operation, over the
// insertions that lasted 2 s or more (median and 90th percentile, pairs of process and insertion
// over 2 s, pairs without one before the next pull, which count as over 2 s and as longest).
// With --before, an older build of the module runs the same seeds, run by run beside this one.
//
//   reinsertion [--before OLD_MODULE] [--runs R] [--seconds S] [--processes P] [--threads T]
//               [--seed S] [MODULE]
//
// Each run is a child process with a rig of its own, so it needs root and the rig's programs.
// A run stops by itself: calls still hanging at its end are left to the processes' exit.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ckbase/zr_pkcs11.h"
#include "rig.h"

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: one clock for every process
constexpr const char* kUserPin = "12345678";
constexpr long long kWindowNs = 2'000'000'000LL;

struct Options {
    unsigned runs = 2;
    unsigned seconds = 60;
    unsigned processes = 4;
    unsigned threads = 3;
    unsigned seed = 1;
};

long long Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// What a worker process writes for the run's parent: its timed calls and its successes.
enum Kind : int { kListPresent = 0, kListAll = 1, kSlotInfo = 2, kSuccess = 3 };
struct Record {
    int kind;
    long long begun;
    long long ns;  // the call's length; 0 for a success
};

class Worker {
public:
    Worker(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot, unsigned index, long long end)
        : p11_(p11), slot_(slot), index_(index), end_(end)
    {
    }

    void Thread(unsigned thread)
    {
        CK_SESSION_HANDLE session = 0;
        while (Now() < end_) {
            if (thread == 0) {
                Watch();
            } else {
                ListPresent();
            }
            if (session == 0 && (session = Open()) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (!Operate(session)) {
                p11_->C_CloseSession(session);
                session = 0;
            }
        }
    }

    std::vector<Record> Take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    void Note(int kind, long long begun, long long ns)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Successes are many: one in 20 ms is enough to find the first after an insertion.
        if (kind == kSuccess) {
            if (begun - lastSuccess_ < 20'000'000LL) return;
            lastSuccess_ = begun;
        }
        records_.push_back(Record{kind, begun, ns});
    }

    template <typename Call>
    CK_RV Timed(int kind, Call&& call)
    {
        const long long begun = Now();
        const CK_RV rv = call();
        Note(kind, begun, Now() - begun);
        return rv;
    }

    // As applications list: the count, then the list.
    void List(int kind, CK_BBOOL tokenPresent)
    {
        CK_SLOT_ID slots[8];
        Timed(kind, [&] {
            CK_ULONG count = 0;
            CK_RV rv = p11_->C_GetSlotList(tokenPresent, nullptr, &count);
            count = 8;
            if (rv == CKR_OK) rv = p11_->C_GetSlotList(tokenPresent, slots, &count);
            return rv;
        });
    }

    void ListPresent() { List(kListPresent, CK_TRUE); }

    void Watch()
    {
        List(kListAll, CK_FALSE);
        CK_SLOT_INFO info{};
        Timed(kSlotInfo, [&] { return p11_->C_GetSlotInfo(slot_, &info); });
    }

    CK_SESSION_HANDLE Open()
    {
        CK_SESSION_HANDLE session = 0;
        if (p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) {
            return 0;
        }
        std::string pin = kUserPin;
        const CK_RV rv = p11_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
        if (rv == CKR_OK) Note(kSuccess, Now(), 0);
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            p11_->C_CloseSession(session);
            return 0;
        }
        return session;
    }

    bool Operate(CK_SESSION_HANDLE session)
    {
        const std::string label = "reinsertion " + std::to_string(index_);
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        const char value[] = "written and dropped";
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_PRIVATE, &yes, sizeof yes},
                                     {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                     {CKA_VALUE, const_cast<char*>(value), sizeof value - 1}};
        CK_OBJECT_HANDLE object = 0;
        if (p11_->C_CreateObject(session, attributes, 5, &object) != CKR_OK) return false;
        Note(kSuccess, Now(), 0);
        return p11_->C_DestroyObject(session, object) == CKR_OK;
    }

    CK_FUNCTION_LIST_PTR p11_;
    CK_SLOT_ID slot_;
    unsigned index_;
    long long end_;
    std::mutex mutex_;
    std::vector<Record> records_;
    long long lastSuccess_ = 0;
};

// One worker process: the module, its threads until the end, then its records into the fd.
[[noreturn]] void RunWorker(const std::string& module, const Options& options, unsigned index, long long end, int fd)
{
    void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto getList = library ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (getList == nullptr || getList(&p11) != CKR_OK || p11->C_Initialize(&args) != CKR_OK) _exit(1);
    Worker worker(p11, 0, index, end);
    for (unsigned t = 0; t < options.threads; ++t) std::thread([&worker, t] { worker.Thread(t); }).detach();
    // Threads hanging in a call are not waited for beyond a grace period.
    while (Now() < end + 3'000'000'000LL) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<Record> records = worker.Take();
    const char* at = reinterpret_cast<const char*>(records.data());
    size_t left = records.size() * sizeof(Record);
    while (left > 0) {
        const ssize_t n = write(fd, at, left);
        if (n <= 0) break;
        at += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
    _exit(0);
}

struct Figures {
    double p90[3] = {0, 0, 0};  // by kind, calls begun within 2 s of the card shown
    unsigned long over1s[3] = {0, 0, 0};
    unsigned long windowCalls[3] = {0, 0, 0};
    double backP50 = 0;
    double backP90 = 0;
    unsigned long backOver2s = 0;
    unsigned long notBack = 0;
    unsigned long pairs = 0;
    unsigned insertions = 0;
};

double Percentile(std::vector<double> values, unsigned percent)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// The figures of one run from the insertion times (with the next pull of each) and the records.
Figures Compute(const std::vector<std::pair<long long, long long>>& shown,
                const std::vector<std::vector<Record>>& byProcess)
{
    Figures f;
    f.insertions = static_cast<unsigned>(shown.size());
    std::vector<double> lengths[3];
    std::vector<double> back;
    for (const std::vector<Record>& records : byProcess) {
        for (const auto& insertion : shown) {
            long long first = -1;
            for (const Record& r : records) {
                if (r.begun < insertion.first || r.begun >= insertion.second) continue;
                if (r.kind == kSuccess) {
                    if (first < 0 || r.begun < first) first = r.begun;
                } else if (r.begun < insertion.first + kWindowNs) {
                    lengths[r.kind].push_back(r.ns / 1e6);
                    if (r.ns > 1'000'000'000LL) ++f.over1s[r.kind];
                }
            }
            // Only insertions that lasted 2 s count for the recovery: a shorter one says nothing of
            // a process that was not back yet.
            if (insertion.second - insertion.first < kWindowNs) continue;
            ++f.pairs;
            if (first < 0) {
                ++f.notBack;
                ++f.backOver2s;
                back.push_back(1e12);
            } else {
                back.push_back((first - insertion.first) / 1e6);
                if (first - insertion.first > kWindowNs) ++f.backOver2s;
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        f.windowCalls[k] = lengths[k].size();
        f.p90[k] = Percentile(lengths[k], 90);
    }
    f.backP50 = Percentile(back, 50);
    f.backP90 = Percentile(back, 90);
    return f;
}

// One run in a child with its own rig; its figures come back through a pipe.
bool Measure(const std::string& module, const Options& options, unsigned seed, Figures& out)
{
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        try {
            tokensim::rig::RigOptions rigOptions;
            rigOptions.simulators = {{"--so-pin", "87654321", "--user-pin", kUserPin}};
            auto rig = std::make_unique<tokensim::rig::Rig>(rigOptions);
            const long long end = Now() + static_cast<long long>(options.seconds) * 1'000'000'000LL;
            std::vector<pid_t> workers;
            std::vector<int> reads;
            for (unsigned p = 0; p < options.processes; ++p) {
                int records[2];
                if (pipe(records) != 0) throw std::runtime_error("no pipe");
                const pid_t worker = fork();
                if (worker == 0) {
                    close(records[0]);
                    RunWorker(module, options, p, end, records[1]);
                }
                close(records[1]);
                workers.push_back(worker);
                reads.push_back(records[0]);
            }
            // The records are read while the workers run: a pipe holds little.
            std::vector<std::vector<Record>> byProcess(options.processes);
            std::vector<std::thread> readers;
            for (unsigned p = 0; p < options.processes; ++p) {
                readers.emplace_back([&, p] {
                    std::vector<char> bytes;
                    char buffer[65536];
                    ssize_t n;
                    while ((n = read(reads[p], buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
                    close(reads[p]);
                    byProcess[p].resize(bytes.size() / sizeof(Record));
                    std::memcpy(byProcess[p].data(), bytes.data(), byProcess[p].size() * sizeof(Record));
                });
            }
            std::mt19937 random(seed);
            auto between = [&](unsigned low, unsigned high) {
                return std::uniform_int_distribution<unsigned>(low, high)(random);
            };
            // (pcscd shows the card, the next pull begins)
            std::vector<std::pair<long long, long long>> shown;
            long long in = Now();
            while (Now() < end - 6'000'000'000LL) {
                std::this_thread::sleep_for(std::chrono::milliseconds(between(300, 6000)));
                const long long pull = Now();
                rig->RemoveCard();
                shown.emplace_back(in, pull);
                std::this_thread::sleep_for(std::chrono::milliseconds(between(50, 600)));
                rig->InsertCard();
                in = Now();
            }
            // The first showing is the start, not an insertion.
            if (!shown.empty()) shown.erase(shown.begin());
            shown.emplace_back(in, end);
            for (pid_t worker : workers) {
                int status = 0;
                // Bounded: a worker writes and exits by itself 3 s after the end.
                for (int i = 0; i < 200 && waitpid(worker, &status, WNOHANG) == 0; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                if (waitpid(worker, &status, WNOHANG) == 0) {
                    kill(worker, SIGKILL);
                    waitpid(worker, &status, 0);
                }
            }
            for (std::thread& reader : readers) reader.join();
            const Figures f = Compute(shown, byProcess);
            dprintf(fds[1], "%f %f %f %lu %lu %lu %lu %lu %lu %f %f %lu %lu %lu %u\n", f.p90[0], f.p90[1], f.p90[2],
                    f.over1s[0], f.over1s[1], f.over1s[2], f.windowCalls[0], f.windowCalls[1], f.windowCalls[2],
                    f.backP50, f.backP90, f.backOver2s, f.notBack, f.pairs, f.insertions);
            close(fds[1]);
            rig.reset();
            _exit(0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "reinsertion: %s: %s\n", module.c_str(), e.what());
            _exit(1);
        }
    }
    close(fds[1]);
    FILE* from = fdopen(fds[0], "r");
    const int fields = std::fscanf(from, "%lf %lf %lf %lu %lu %lu %lu %lu %lu %lf %lf %lu %lu %lu %u", &out.p90[0],
                                   &out.p90[1], &out.p90[2], &out.over1s[0], &out.over1s[1], &out.over1s[2],
                                   &out.windowCalls[0], &out.windowCalls[1], &out.windowCalls[2], &out.backP50,
                                   &out.backP90, &out.backOver2s, &out.notBack, &out.pairs, &out.insertions);
    std::fclose(from);
    int status = 0;
    waitpid(child, &status, 0);
    return fields == 15;
}

void PrintRow(const char* name, unsigned run, const Figures& f)
{
    std::printf("| %s | %u | %u | %.0f | %lu/%lu | %.0f | %lu/%lu | %.0f | %lu/%lu | ", name, run, f.insertions,
                f.p90[kListPresent], f.over1s[kListPresent], f.windowCalls[kListPresent], f.p90[kListAll],
                f.over1s[kListAll], f.windowCalls[kListAll], f.p90[kSlotInfo], f.over1s[kSlotInfo],
                f.windowCalls[kSlotInfo]);
    for (double back : {f.backP50, f.backP90}) {
        if (back >= 1e11) {
            std::printf("none |");
        } else {
            std::printf("%.0f |", back);
        }
    }
    std::printf(" %lu/%lu | %lu |\n", f.backOver2s, f.pairs, f.notBack);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string before;
    std::string module = ZR_MODULE_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool valued = i + 1 < argc;
        auto number = [&] { return static_cast<unsigned>(std::stoul(argv[++i])); };
        if (arg == "--before" && valued) {
            before = argv[++i];
        } else if (arg == "--runs" && valued) {
            options.runs = number();
        } else if (arg == "--seconds" && valued) {
            options.seconds = std::max(15u, number());
        } else if (arg == "--processes" && valued) {
            options.processes = std::max(1u, number());
        } else if (arg == "--threads" && valued) {
            options.threads = std::max(2u, number());
        } else if (arg == "--seed" && valued) {
            options.seed = number();
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr,
                         "usage: %s [--before OLD_MODULE] [--runs R] [--seconds S] [--processes P] "
                         "[--threads T] [--seed S] [MODULE]\n",
                         argv[0]);
            return 2;
        } else {
            module = arg;
        }
    }
    const std::string why = tokensim::rig::Rig::WhyUnavailable();
    if (!why.empty()) {
        std::fprintf(stderr, "reinsertion: %s\n", why.c_str());
        return 1;
    }
    std::printf("%u runs of %u s, %u processes of %u threads, pulls every 0.3-6 s, seeds from %u\n"
                "calls begun within 2 s of pcscd showing the card: p90 ms, over 1 s / all\n\n",
                options.runs, options.seconds, options.processes, options.threads, options.seed);
    std::printf("| module | run | insertions | C_GetSlotList(TRUE) p90 | > 1 s | C_GetSlotList(FALSE) p90 | > 1 s | "
                "C_GetSlotInfo p90 | > 1 s | first login or operation p50 ms | p90 ms | > 2 s / pairs | none |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (unsigned run = 0; run < options.runs; ++run) {
        Figures f;
        if (!before.empty()) {
            if (!Measure(before, options, options.seed + run, f)) return 1;
            PrintRow("before", run, f);
            std::fflush(stdout);
        }
        f = Figures();
        if (!Measure(module, options, options.seed + run, f)) return 1;
        PrintRow("this", run, f);
        std::fflush(stdout);
    }
    return 0;
}
