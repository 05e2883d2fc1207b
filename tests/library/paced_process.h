// A helper program of a test, paced through its stdin and stdout, one line at a time; and the
// exit_during_call_process program made to exit while a call of it is inside the module.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace librarytest {

// A helper program paced through its stdin and stdout.
class PacedProcess {
public:
    explicit PacedProcess(std::vector<std::string> arguments) {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&child_, argv[0], &actions, nullptr, argv.data(), environ) != 0) child_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fdopen(fromChild[0], "r");
    }
    ~PacedProcess() {
        if (in_ >= 0) close(in_);
        if (out_ != nullptr) fclose(out_);
        if (child_ > 0) waitpid(child_, nullptr, 0);
    }
    PacedProcess(const PacedProcess&) = delete;
    PacedProcess& operator=(const PacedProcess&) = delete;

    bool Read(const std::string& expected) {
        char line[64];
        return out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr && expected + "\n" == line;
    }
    // The next line without its end; empty when none came.
    std::string ReadLine() {
        char line[64];
        if (out_ == nullptr || std::fgets(line, sizeof line, out_) == nullptr) return std::string();
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    bool Write(const std::string& line) {
        const std::string text = line + "\n";
        return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // The exit status; 128 + the signal that ended it; -1 when it cannot be had.
    int Wait() {
        int status = 0;
        if (child_ <= 0 || waitpid(child_, &status, 0) != child_) return -1;
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t child_ = -1;
    int in_ = -1;
    FILE* out_ = nullptr;
};

// Runs the exit_during_call_process program (its path and arguments) once it is ready and
// beforeGo ran: the program holds its call's first card command until its exit handler began, so
// that the call runs on after the statics are gone. Answers its exit status, -1 when it could not be
// paced.
inline int ExitDuringHeldCall(const std::vector<std::string>& arguments, const std::function<void()>& beforeGo = {}) {
    PacedProcess other(arguments);
    if (!other.Read("ready")) return -1;
    if (beforeGo) beforeGo();
    if (!other.Write("go")) return -1;
    return other.Wait();
}

}  // namespace librarytest
