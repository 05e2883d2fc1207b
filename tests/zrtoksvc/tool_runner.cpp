/*
 * Starts the program under test as a child process in a fresh temporary work folder and collects
 * its output, exit status and terminal state into a RunResult. The constructor creates the folder
 * and points ZRSTUB_LOG, ZRSTUB_SCRIPT and ZRSTUB_GATE at paths inside it. WriteFile, ReadFile and
 * UseLibrary prepare and inspect files there before or after a run. Run uses three pipes and
 * RunOnTerminalSteps uses a pseudo-terminal. Both build the argument list with Argv, fork, reset
 * the child with PrepareChild, exec, then drain the output and reap the child with Wait. Free
 * helpers read the call log and look for stopwatch readings in output.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zrtoksvctest {

namespace {

// Retries waitpid after EINTR so a signal arriving in this process cannot leave the child
// unreaped. A normal exit gives its code. A death by signal gives 128 plus the signal, as a shell
// reports it: SIGKILL (9) gives 137, with termSignal 9.
void Wait(pid_t pid, RunResult& result) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    result.termSignal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

// mkdtemp replaces the XXXXXX in place and creates the folder, so pattern then holds the real
// path; failure throws before any member is set up. The env_ entries set here are applied in each
// child by PrepareChild.
ToolRunner::ToolRunner() {
    char pattern[] = "/tmp/zrtoksvc-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    // mkdtemp creates the folder with mode 0700; this adds read and search access for group and
    // others.
    chmod(dir_.c_str(), 0755);
    env_["ZRSTUB_LOG"] = Path("calls.log");
    env_["ZRSTUB_SCRIPT"] = Path("script");
    env_["ZRSTUB_GATE"] = Path("gate");
}

// Removes the whole work folder through the shell; the path is single-quoted, and the name mkdtemp
// built from the fixed pattern has no quote in it.
ToolRunner::~ToolRunner() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

void ToolRunner::WriteFile(const std::string& name, const std::string& bytes, int mode) const {
    const std::string path = Path(name);
    // The temporary stream is flushed and closed at the end of this statement, so chmod acts on
    // the finished file; an existing file is truncated first.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chmod(path.c_str(), mode);
}

// A missing file yields an empty string rather than an error, which ReadLog relies on before any
// call has been logged.
std::string ToolRunner::ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file lands in the work folder, which is each child's current directory; extra is appended
// verbatim after the name line, so it must bring its own line breaks.
void ToolRunner::UseLibrary(const std::string& library, const std::string& extra) const {
    WriteFile("load-zrcryptoki.cfg", "zorvanecorp.zrcryptoki.lib.description = Test module\n"
                                     "zorvanecorp.zrcryptoki.lib.name = " + library + "\n" + extra);
}

// Runs only in the forked child, between fork and exec. A failed chdir ends the child with 126, so
// it never runs in the wrong folder.
void ToolRunner::PrepareChild() const {
    if (chdir(dir_.c_str()) != 0) _exit(126);
    // This process may ignore or block signals; the program starts as from a shell.
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    // The blocked-signal mask is also inherited across exec, so it is cleared to match a program
    // started from a shell.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit noCore{0, 0};  // a program that dies of a signal leaves no core file
    setrlimit(RLIMIT_CORE, &noCore);
    // Overwrites any inherited variable of the same name; since this runs after the fork, the test
    // process's own environment is untouched.
    for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
}

// The returned pointers point into storage, which the caller must keep alive and unchanged until
// execv. With a shell script set, the list is /bin/bash, -c, SCRIPT, BIN, args..., so BIN becomes
// $0 and args become $1 onward. For args {"-h"} and no shell, it is {BIN, "-h", nullptr}.
std::vector<char*> ToolRunner::Argv(std::vector<std::string>& storage, const std::vector<std::string>& args) const {
    storage.clear();
    if (!shell_.empty()) storage = {"/bin/bash", "-c", shell_};
    storage.push_back(ZRTOKSVC_BIN);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // execv takes non-const char*, so each string lends its own writable buffer; an empty argument
    // still points at its terminating zero.
    for (std::string& s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    return argv;
}

// Feeds input to standard input and captures standard output and standard error separately.
RunResult ToolRunner::Run(const std::vector<std::string>& args, const std::string& input) const {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> storage;
    std::vector<char*> argv = Argv(storage, args);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's standard descriptors are rebound first, then all six originals are closed.
        // If in[1] stayed open in the child, its own reads of standard input would never see end
        // of file.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        PrepareChild();
        execv(argv[0], argv.data());
        // Exit code 127 marks a failed exec, as a shell reports a missing command.
        _exit(127);
    }
    // The parent drops the child's ends. Closing out[1] and err[1] here is what lets read return 0
    // once the child has exited.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty()) {
        // A program that ends without reading its input must not end this process.
        signal(SIGPIPE, SIG_IGN);
        // The return value is ignored: a short write or EPIPE leaves the child with less input,
        // and the run goes on.
        ssize_t written = write(in[1], input.data(), input.size());
        (void)written;
    }
    // Closed even when input is empty, so a program that reads standard input sees end of file at
    // once instead of waiting.
    close(in[1]);
    RunResult result;
    // Read both pipes without letting either fill up.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Counts the pipes not yet at end of file. A read error (n < 0) also counts as the end of that
    // pipe, so the loop cannot spin on a broken descriptor.
    int open = 2;
    while (open > 0) {
        // An infinite timeout blocks until output or hangup arrives. EINTR just retries, while any
        // other poll error stops reading and goes on to reap the child.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // poll skips negative descriptors, so a closed pipe is set to -1 rather than removed.
            // A hangup sets revents and leads to the read of 0 below.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Reaping follows the draining, so the child is never blocked on a full pipe while the parent
    // waits for it.
    Wait(pid, result);
    return result;
}

// Turns each pair into a step. {"~Name: ", "abc\n"} becomes prompt "Name: " with pin false; {"PIN:
// ", "1234\n"} stays a PIN step. Answers are typed verbatim, so they carry their own newline.
RunResult ToolRunner::RunOnTerminal(const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& dialog) const {
    std::vector<TerminalStep> steps;
    for (const auto& [prompt, answer] : dialog) {
        // A prompt marked "~" reads a whole line with echo on.
        const bool line = !prompt.empty() && prompt[0] == '~';
        TerminalStep step;
        step.prompt = line ? prompt.substr(1) : prompt;
        step.pin = !line;
        step.answer = answer;
        steps.push_back(step);
    }
    return RunOnTerminalSteps(args, steps);
}

// Plays the steps on a pseudo-terminal. Standard output and standard error both reach the master,
// so everything lands in out and err stays empty.
RunResult ToolRunner::RunOnTerminalSteps(const std::vector<std::string>& args, const std::vector<TerminalStep>& steps) const {
    std::vector<std::string> storage;
    std::vector<char*> argv = Argv(storage, args);
    int master = -1;
    // forkpty makes the slave the child's controlling terminal and its standard input, output and
    // error, and returns the master to the parent.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty");
    if (pid == 0) {
        // The slave's modes are adjusted before exec, so the program sees them from its first
        // read. A value of -1 in erase_ or iutf8_ leaves the system default.
        termios modes{};
        tcgetattr(0, &modes);
        if (erase_ >= 0) modes.c_cc[VERASE] = static_cast<cc_t>(erase_);
        if (iutf8_ == 1) modes.c_iflag |= IUTF8;
        if (iutf8_ == 0) modes.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
        tcsetattr(0, TCSANOW, &modes);
        PrepareChild();
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunResult result;
    // The offset just past the last matched prompt. A repeated prompt needs a new occurrence: two
    // steps both waiting for "PIN: " need it printed twice.
    size_t seen = 0;
    // A single 30-second budget covers every step and the final drain together, not each step
    // separately.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const TerminalStep& step : steps) {
        for (;;) {
            const size_t at = result.out.find(step.prompt, seen);
            // The condition first: echo as it stands once it holds.
            const bool condition = step.ready && step.ready();
            termios mode{};
            // The master and slave share one set of terminal modes, so the parent sees the program
            // switch echo off without any output being produced.
            const bool echoOn = tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
            // Set as soon as a PIN prompt is visible while echo is still on, even if echo goes off
            // later. This shows whether the prompt was printed before echo was disabled.
            if (step.pin && at != std::string::npos && echoOn) result.echoSeenOn = true;
            // A given ready callback replaces the echo test. Without one, a line step is ready at
            // once and a PIN step once echo is off.
            const bool ready = step.ready ? condition : !step.pin || !echoOn;
            if (at != std::string::npos && ready) {
                result.echoAtStep.push_back(echoOn);
                seen = at + step.prompt.size();
                break;
            }
            // On timeout the child is killed and reaped and a partial result returned; echoAtStep
            // then has fewer entries than there are steps.
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                result.out += "\n[timed out waiting for: " + step.prompt + "]";
                Wait(pid, result);
                close(master);
                return result;
            }
            pollfd fd{master, POLLIN, 0};
            // The 10 ms poll makes the loop re-check echo and the callback even when no output
            // arrives, since turning echo off prints nothing.
            if (poll(&fd, 1, 10) > 0) {
                char buffer[4096];
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0) result.out.append(buffer, static_cast<size_t>(n));
            }
        }
        // Never zero. With byte-by-byte typing, "1234\n" goes out as five one-byte writes;
        // otherwise the whole answer goes out in one write.
        const size_t piece = byteByByte_ ? 1 : std::max<size_t>(step.answer.size(), 1);
        for (size_t at = 0; at < step.answer.size(); at += piece) {
            ssize_t written = write(master, step.answer.data() + at, std::min(piece, step.answer.size() - at));
            (void)written;
        }
        // Runs only after the answer has been written, so a callback that signals the process acts
        // on a program that already has its input.
        if (step.after) step.after(pid);
    }
    // Drains the remaining output until end of terminal. Each 100 ms of silence re-checks the
    // shared deadline; past it, the child is killed and the read below collects what is left.
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 100) == 0) {
            if (std::chrono::steady_clock::now() <= deadline) continue;
            kill(pid, SIGKILL);  // waits for more input than the dialog gave
            result.out += "\n[timed out waiting for the end]";
        }
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            result.out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // A read of 0 or an error other than EINTR ends the drain; on Linux the master reports EIO
        // once the slave side is closed.
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO once the program has ended
    }
    Wait(pid, result);
    termios mode{};
    // The modes are read after the program has exited, so they show what it left behind, such as
    // whether ECHO was restored.
    if (tcgetattr(master, &mode) == 0) result.localModes = mode.c_lflag;
    close(master);
    return result;
}

// For each occurrence of before, parses 1 to 9 hour digits, then exactly 2, 2 and 3 digits with
// ':' ':' '.' marks, then requires after. "took 0:00:01.001 s" with before "took " and after " s"
// is true. The parse cursor i is shared by both lambdas and restarts for each occurrence, and the
// search resumes one character on so overlapping starts are tried.
bool HasTimed(const std::string& text, const std::string& before, const std::string& after) {
    for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
        size_t i = at + before.size();
        const auto digits = [&](size_t least, size_t most) {
            size_t n = 0;
            while (i < text.size() && n < most && text[i] >= '0' && text[i] <= '9') ++i, ++n;
            return n >= least;
        };
        const auto mark = [&](char c) { return i < text.size() && text[i++] == c; };
        if (digits(1, 9) && mark(':') && digits(2, 2) && mark(':') && digits(2, 2) && mark('.') && digits(3, 3) &&
            text.compare(i, after.size(), after) == 0)
            return true;
    }
    return false;
}

// Splits calls.log in the work folder into lines. A missing log gives an empty list, and a final
// newline adds no empty entry.
std::vector<std::string> ReadLog(const ToolRunner& runner) {
    std::vector<std::string> lines;
    std::istringstream in(runner.ReadFile("calls.log"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A line shorter than the prefix never matches, and an empty prefix returns every line.
std::vector<std::string> Calls(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : log)
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    return lines;
}

}  // namespace zrtoksvctest
