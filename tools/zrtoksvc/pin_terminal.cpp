#include "pin_terminal.h"

#include <langinfo.h>
#include <locale.h>
#include <stdio_ext.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "svc_types.h"

namespace zrsvc {

namespace {

termios gFound{};  // the modes the run found
termios gHeldModes{};
bool gFoundRead = false;
bool gUtf8 = false;  // the terminal takes characters of several bytes
volatile sig_atomic_t gHeld = 0;

// The crashes: their default action (a core dump) stays, once the terminal is back.
constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP};
// The other signals whose default action ends the process, with SIGRTMIN..SIGRTMAX (SIGINT is
// Ctrl-C, polled): the end of a failed command, also for SIGQUIT, SIGXCPU and SIGXFSZ.
constexpr int kEndingSignals[] = {
    SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// A stack of its own for the handlers, so that a stack overflow still gives the terminal back.
alignas(16) char gSignalStack[64 * 1024];

void SetModes(const termios& modes) { tcsetattr(STDIN_FILENO, TCSANOW, &modes); }

void SetAction(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// A signal that would end the run: the terminal back, then the end of a failed command.
void GiveBackAndEnd(int) {
    PinTerminal::Release();
    _exit(ST_ERROR);
}

// A signal that would dump core: the terminal back, then the default action. Raised again here,
// it is delivered at the handler's return, before a faulting instruction runs again.
void GiveBackAndCrash(int signal) {
    PinTerminal::Release();
    SetAction(signal, SIG_DFL);
    raise(signal);
}

// Takes the signal over only while its action is the default one: an ignored signal ends
// nothing, and a handler the loaded library set is its own. Nothing interrupts the handler.
void TakeOver(int signal, void (*handler)(int)) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) != 0 || action.sa_handler != SIG_DFL)
        return;
    action.sa_handler = handler;
    action.sa_flags = SA_ONSTACK;
    sigfillset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// The handlers' own stack, unless this thread has one already.
void SetSignalStack() {
    stack_t found{};
    if (sigaltstack(nullptr, &found) != 0 || (found.ss_flags & SS_DISABLE) == 0)
        return;
    stack_t own{};
    own.ss_sp = gSignalStack;
    own.ss_size = sizeof gSignalStack;
    sigaltstack(&own, nullptr);
}

void TakeOverEndingSignals() {
    SetSignalStack();
    for (int signal : kCrashSignals)
        TakeOver(signal, GiveBackAndCrash);
    for (int signal : kEndingSignals)
        TakeOver(signal, GiveBackAndEnd);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        TakeOver(signal, GiveBackAndEnd);
}

// IUTF8 on the terminal, or a UTF-8 character type in the user's locale.
bool TakesUtf8(const termios& modes) {
    if ((modes.c_iflag & IUTF8) != 0)
        return true;
    const locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (user == static_cast<locale_t>(0))
        return false;
    const bool utf8 = strcasecmp(nl_langinfo_l(CODESET, user), "UTF-8") == 0;
    freelocale(user);
    return utf8;
}

// Ctrl-Z: the terminal back while stopped, the PIN modes again once continued.
void GiveBackWhileStopped(int signal) {
    const bool held = gHeld != 0;
    PinTerminal::Release();
    SetAction(signal, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, signal);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    raise(signal);  // stops here until continued
    SetAction(signal, GiveBackWhileStopped);
    if (held) {
        gHeld = 1;
        SetModes(gHeldModes);
    }
}

}  // namespace

void PinTerminal::Hold() {
    if (gHeld != 0)
        return;
    if (!gFoundRead) {
        if (tcgetattr(STDIN_FILENO, &gFound) != 0)
            return;
        gFoundRead = true;
        gUtf8 = TakesUtf8(gFound);
        gHeldModes = gFound;
        gHeldModes.c_lflag &= ~(ICANON | ECHO);
        gHeldModes.c_cc[VMIN] = 1;
        gHeldModes.c_cc[VTIME] = 0;
        TakeOverEndingSignals();
        SetAction(SIGTSTP, GiveBackWhileStopped);
    }
    gHeld = 1;  // first, so that a signal arriving now gives the terminal back
    SetModes(gHeldModes);
}

void PinTerminal::Release() {
    // No handler runs between the test and the modes set, where it would find the terminal
    // given back before it is.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    if (gHeld != 0) {
        SetModes(gFound);
        gHeld = 0;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool PinTerminal::Held() { return gHeld != 0; }

bool PinTerminal::IsErase(int c) {
    if (gHeld == 0)
        return false;
    const cc_t erase = gFound.c_cc[VERASE];
    return c == 0x7F || c == '\b' || (erase != _POSIX_VDISABLE && c == erase);
}

size_t PinTerminal::EraseLast(uint8_t* typed, size_t length) {
    // On a UTF-8 terminal the continuation bytes (10xxxxxx) go with the byte that began them.
    while (length > 0) {
        const uint8_t c = typed[--length];
        typed[length] = 0;
        if (!gUtf8 || (c & 0xC0) != 0x80)
            break;
    }
    return length;
}

void PinTerminal::DropTypedAhead() {
    if (gHeld == 0)
        return;
    tcflush(STDIN_FILENO, TCIFLUSH);
    __fpurge(stdin);
}

}  // namespace zrsvc
