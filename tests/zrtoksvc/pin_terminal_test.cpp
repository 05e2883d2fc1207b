// The PIN terminal on a pseudo-terminal of its own, in a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "pin_terminal.h"

using zrsvc::PinTerminal;

namespace {

int WaitExit(pid_t pid) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

void RaiseTerm(int) { raise(SIGTERM); }

// In a background process group: the modes are set only after SIGTTOU has been delivered, so its
// handler runs while Release gives the terminal back and sends the signal that ends the run.
[[noreturn]] void ReleaseInTheBackground() {
    PinTerminal::Hold();
    if (setpgid(0, 0) != 0) _exit(120);
    struct sigaction action {};
    action.sa_handler = RaiseTerm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTTOU, &action, nullptr);
    PinTerminal::Release();
    _exit(0);
}

}  // namespace

// A signal that ends the run while the terminal is being given back finds it given back.
TEST(PinTerminal, ASignalWhileTheTerminalIsGivenBackLeavesItGivenBack) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        // A session whose controlling terminal is the slave, the run in a child of its leader.
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (setsid() < 0) _exit(121);
        const int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(122);
        const pid_t run = fork();
        if (run < 0) _exit(123);
        if (run == 0) ReleaseInTheBackground();
        _exit(WaitExit(run));
    }
    EXPECT_EQ(WaitExit(leader), 0);
    termios mode{};
    ASSERT_EQ(tcgetattr(master, &mode), 0);
    EXPECT_EQ(mode.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
    close(master);
}
