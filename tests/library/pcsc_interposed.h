// What the tests that stand between the library and PC/SC Lite (functions of the same name defined in
// the test program, which reach the real ones through Real) share.
#pragma once

#include <dlfcn.h>

#include <ctime>

namespace pcscinterposed {

// The next definition of the named function: PC/SC Lite's, or the C library's.
template <class Function>
Function Real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// PC/SC Lite's own function, for a program that loads the module: the module's client, which a
// module loaded RTLD_LOCAL keeps out of the global scope that RTLD_NEXT searches.
template <class Function>
Function ClientFunction(const char* name) {
    static void* const client = dlopen("libpcsclite.so.1", RTLD_NOW);
    return reinterpret_cast<Function>(dlsym(client, name));
}

// pcsc-lite 1.9.9's SCardGetStatusChange sleeps PCSCLITE_STATUS_POLL_RATE + 10 us for each reader
// it looks at whose card is present without an ATR: each such sleep is one look at a mute reader.
inline bool IsMuteLookSleep(const struct timespec* request) {
    return request != nullptr && request->tv_sec == 0 && request->tv_nsec == 400010000L;
}

}  // namespace pcscinterposed
