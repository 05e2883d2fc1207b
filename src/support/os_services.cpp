/*
 * Wraps POSIX and Linux calls for the library: single-key terminal input, the file of a loaded
 * object or of the running program, thread and process IDs, and a millisecond sleep. The path and
 * name helpers derive their result from the full names through File.
 */
#include "support/os_services.h"

#include <dlfcn.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "support/file.h"

namespace vdk {

namespace {
// Bounds both name buffers: a library name is cut to 4095 characters, and readlink is given at
// most 4095 bytes.
constexpr size_t kNameArea = 4096;

}

int getch(bool (*waitForKey)())
{
    termios saved {};
    // When stdin is not a terminal, tcgetattr fails and the mode is left untouched.
    const bool haveTerminal = tcgetattr(0, &saved) == 0;
    if (haveTerminal) {
        termios raw = saved;
        raw.c_lflag &= ~(ICANON | ECHO);
        tcsetattr(0, TCSANOW, &raw);
    }
    // A false answer from waitForKey gives EOF without reading.
    const int c = waitForKey == nullptr || waitForKey() ? getchar() : EOF;
    // Restores the saved mode before returning, whether or not a key was read.
    if (haveTerminal)
        tcsetattr(0, TCSANOW, &saved);
    return c;
}

void resetch() {}

std::string GetLibraryFullFilename(const void* address)
{
    Dl_info info {};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname)
        return std::string();
    std::string name(info.dli_fname);
    if (name.size() > kNameArea - 1)
        name.resize(kNameArea - 1);
    return name;
}

std::string GetLibraryPath(const void* address)
{
    return File::ExtractPathFromFullname(GetLibraryFullFilename(address));
}

std::string GetApplicationFullName()
{
    char target[kNameArea] = {};
    // readlink does not terminate its output, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
    if (n <= 0)
        return std::string();
    return std::string(target, static_cast<size_t>(n));
}

std::string GetApplicationPath() { return File::ExtractPathFromFullname(GetApplicationFullName()); }

std::string GetApplicationName() { return File::ExtractFileName(GetApplicationFullName()); }

unsigned long GetThreadId() { return static_cast<unsigned long>(pthread_self()); }

int GetPid() { return static_cast<int>(getpid()); }

bool SleepMs(int milliseconds)
{
    // Zero or negative values return without sleeping.
    if (milliseconds > 0)
        usleep(static_cast<useconds_t>(milliseconds) * 1000u);
    return true;
}

}  // namespace vdk
