#include "svc_types.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cryptoki/names/ck_names.h"
#include "support/os_services.h"

namespace zrsvc {

namespace {
// Set by the handler on whichever thread takes SIGINT, read on the main one.
std::atomic<bool> glbCtrlBreakDetected{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set in a signal handler");
// A byte is written here at Ctrl-C, after the flag, so that a wait for standard input that
// watches the read end ends even when SIGINT came just before it began or went to another thread.
int gBreakPipe[2] = {-1, -1};

void Leave(int) {
    // Only async-signal-safe calls here: the text goes out with write(2).
    const int savedErrno = errno;
    static const char kText[] = "\nControl-Break detected.\n";
    ssize_t written = write(STDOUT_FILENO, kText, sizeof kText - 1);
    glbCtrlBreakDetected = true;
    if (gBreakPipe[1] >= 0)
        written = write(gBreakPipe[1], "", 1);  // non-blocking: a full pipe needs no more
    (void)written;
    errno = savedErrno;
}

void DrainBreakPipe() {
    char bytes[64];
    while (gBreakPipe[0] >= 0 && read(gBreakPipe[0], bytes, sizeof bytes) > 0) {
    }
}

// Bytes stdio has read ahead (or had pushed back) for stdin: getchar returns them without a read.
bool StdinHasBuffered() {
#if defined(__GLIBC__)
    return stdin->_IO_read_ptr < stdin->_IO_read_end;
#else
#error "no way known to see the bytes buffered in stdin with this C library"
#endif
}
}  // namespace

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other)
        Assign(other.data(), other.size());
    return *this;
}

SecretText& SecretText::operator=(const std::string& text) {
    Assign(text.data(), text.size());
    return *this;
}

void SecretText::Assign(const void* data, size_t size) {
    vdk::SafeBuffer fresh(static_cast<uint32_t>(size + 1));
    if (size != 0)
        std::memcpy(fresh.Data(), data, size);
    fresh.Data()[size] = 0;
    bytes_ = fresh;
}

void SecretText::Clear() { bytes_.Clear(); }

const char* SecretText::data() const {
    return bytes_.Empty() ? "" : reinterpret_cast<const char*>(bytes_.Data());
}

size_t SecretText::size() const { return std::strlen(data()); }

bool SecretText::operator==(const SecretText& other) const {
    return size() == other.size() && std::memcmp(data(), other.data(), size()) == 0;
}

int ReportCk(const char* function, CK_RV rv) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s returned 0x%lx %s\n", function, rv, zrck::GetCkErrorStr(rv));
    return ST_CK_FAILED;
}

void ThrowCk(const char* function, CK_RV rv) {
    ReportCk(function, rv);
    throw CkError{rv};
}

void OpenClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, the ones below it being open.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0)
            close(opened);
    }
}

void SetCtrlBreakHandler() {
    // Without it the waits for standard input end at Ctrl-C only when it interrupts their read.
    if (gBreakPipe[0] < 0 && pipe2(gBreakPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        gBreakPipe[0] = gBreakPipe[1] = -1;
    // Without SA_RESTART, so that a key read waiting at a PIN prompt returns at Ctrl-C.
    struct sigaction action {};
    action.sa_handler = Leave;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0)
        std::printf("Control-Break handler was not set.\n");
}

bool IsCtrlBreakDetected() { return glbCtrlBreakDetected; }

void SetCtrlBreakForTest(bool value) {
    glbCtrlBreakDetected = value;
    if (!value)
        DrainBreakPipe();
}

bool WaitForStdin() {
    // stdio flushes a line-buffered standard output before it reads a terminal; so does the wait.
    std::fflush(stdout);
    const nfds_t watched = gBreakPipe[0] >= 0 ? 2 : 1;
    for (;;) {
        if (IsCtrlBreakDetected())
            return false;
        // A sticky end of file makes getchar return at once too.
        if (StdinHasBuffered() || std::feof(stdin))
            return true;
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {gBreakPipe[0], POLLIN, 0}};
        const int ready = poll(fds, watched, -1);
        if (IsCtrlBreakDetected())
            return false;
        if (ready < 0 && errno == EINTR)
            continue;  // another signal (Ctrl-Z, then continued): go on waiting
        if (ready < 0)
            return true;  // a failed poll leaves it to the read
        if (fds[0].revents != 0)
            return true;  // input, its end, or a failure the read reports
        DrainBreakPipe();  // a byte from before the flag was cleared
    }
}

void SleepLoop() {
    for (int i = 0; i < 7; ++i) {
        vdk::SleepMs(1000);
        std::printf(".");
        std::fflush(stdout);
        if (IsCtrlBreakDetected())
            break;
    }
    std::printf("\n");
}

}  // namespace zrsvc
