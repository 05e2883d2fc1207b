#pragma once

#include <string>

namespace vdk {

// One key from the terminal, without waiting for a line end and without echo; EOF on failure.
int getch();
void resetch();

// File of the loaded object (library or program) that holds the address; "" when none does.
std::string GetLibraryFullFilename(const void* address);
std::string GetLibraryPath(const void* address);

// The running program's file, from /proc/self/exe; "" when the link cannot be read.
std::string GetApplicationFullName();
std::string GetApplicationPath();
std::string GetApplicationName();

unsigned long GetThreadId();
int GetPid();
// This process, told apart from the one it was forked from even where the child's ID is its
// parent's (an ID given again, pid 1 of a new PID namespace): the ID and a count of forks.
unsigned long long GetProcessIdentity();

// Always true; a negative duration sleeps 0.
bool SleepMs(int milliseconds);

}  // namespace vdk
