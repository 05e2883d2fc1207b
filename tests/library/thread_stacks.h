// Every thread's stack of this process, and of its child processes (the rig's pcscd and
// simulators), on stderr, for a test that declares a hang before it ends the process: the stacks
// show which calls and locks the threads wait in, on both sides of a call that never returns.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rig_gtest.h"

extern char** environ;

namespace librarytest {

namespace stacks {

struct Process {
    pid_t pid;
    std::string name;
};

// This process's children with their names, as /proc shows them.
inline std::vector<Process> ChildProcesses(pid_t parent) {
    std::vector<Process> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t nameEnd = line.rfind(')');  // the name may hold spaces and parentheses
        const size_t nameBegin = line.find('(');
        if (nameEnd == std::string::npos || nameBegin == std::string::npos) continue;
        std::istringstream rest(line.substr(nameEnd + 1));
        std::string state;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == parent) {
            children.push_back({static_cast<pid_t>(std::stol(pid)), line.substr(nameBegin + 1, nameEnd - nameBegin - 1)});
        }
    }
    closedir(proc);
    return children;
}

// One gdb run, prepared before fork: afterwards only async-signal-safe calls are made (other
// threads may hold the allocator's locks).
struct GdbRun {
    pid_t target;
    std::string header;
    std::vector<std::string> arguments;
    std::vector<char*> argv;
};

}  // namespace stacks

// gdb attaches to each process in turn from a child of ours, which supervises it, stops it once
// the limit (for all of them) is spent, and sends each process SIGCONT afterwards: a gdb stopped
// while attaching can leave every thread of its target stopped, this one among them. Returns when
// that child is done.
inline void PrintThreadStacks(std::chrono::seconds limit = std::chrono::seconds(90)) {
    const std::string gdb = tokensim::rig::ToolPath("gdb");
    if (gdb.empty()) {
        std::fprintf(stderr, "No gdb on PATH: the threads' stacks cannot be printed\n");
        std::fflush(stderr);
        return;
    }
    const pid_t self = getpid();
    std::vector<stacks::Process> processes = {{self, "this process"}};
    for (const stacks::Process& child : stacks::ChildProcesses(self)) processes.push_back(child);
    std::vector<stacks::GdbRun> runs;
    for (const stacks::Process& process : processes) {
        runs.push_back({process.pid,
                        "Stacks of every thread of process " + std::to_string(process.pid) + " (" + process.name + "):\n",
                        {gdb, "-nx", "-batch", "-p", std::to_string(process.pid), "-ex", "info threads", "-ex",
                         "thread apply all bt"},
                        {}});
    }
    for (stacks::GdbRun& run : runs) {
        for (const std::string& argument : run.arguments) run.argv.push_back(const_cast<char*>(argument.c_str()));
        run.argv.push_back(nullptr);
    }
    // gdb is no sanitized program: a preloaded sanitizer runtime would only disturb it.
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    const long pollsAllowed = static_cast<long>(limit.count()) * 10;

    // Where Yama allows tracing only by ancestors, a descendant may trace this process too.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    std::fflush(stderr);
    std::fflush(stdout);
    // _Fork runs no fork handlers: a library's may wait for a lock that a hung thread holds.
    const pid_t supervisor = _Fork();
    if (supervisor == 0) {
        long polls = 0;
        for (const stacks::GdbRun& run : runs) {
            (void)!write(STDERR_FILENO, run.header.data(), run.header.size());
            const pid_t debugger = polls <= pollsAllowed ? _Fork() : -1;
            if (debugger == 0) {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                execve(run.argv[0], run.argv.data(), envp.data());
                _exit(127);
            }
            while (debugger > 0 && waitpid(debugger, nullptr, WNOHANG) == 0) {
                if (++polls > pollsAllowed) {
                    static const char kStopped[] = "gdb did not finish in time: stopped\n";
                    (void)!write(STDERR_FILENO, kStopped, sizeof kStopped - 1);
                    kill(debugger, SIGKILL);
                    waitpid(debugger, nullptr, 0);
                    break;
                }
                poll(nullptr, 0, 100);
            }
            kill(run.target, SIGCONT);
        }
        _exit(0);
    }
    if (supervisor < 0) {
        std::fprintf(stderr, "fork failed: %s\n", std::strerror(errno));
        return;
    }
    while (waitpid(supervisor, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::fflush(stderr);
}

}  // namespace librarytest
