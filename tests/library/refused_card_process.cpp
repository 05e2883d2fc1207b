// A library process on a card the service may refuse both protocols: it uses the token (a session,
// a login with the user PIN 12345678 and a random number from the card) until the first use works, then some more times. Paced through
// stdin and stdout:
//   go    -> tries the token until it is used; answers "used" ("unused" when no use worked within
//            the bound)
//   more  -> uses it COUNT times more; answers "failed K RV": K of those uses failed, RV the first
//            failure's code (0 for none)
//   try   -> (before go) tries the token once; answers "used", or "refused N": N of the process's
//            connections so far were refused T=0 (the module's last try for a card refused T=1)
// With --hold-look, the process's first connection that asks for no T=0/T=1 connection (the look at
// a card refused both protocols) answers "looking" and waits for a line ("look") before it is made.
// This program stands between the module and PC/SC Lite: its SCardConnect is the one the module finds.
//
// usage: refused_card_process MODULE COUNT [--hold-look]
#include <dlfcn.h>

#include <PCSC/winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helper_process.h"

namespace {

bool gHoldLook = false;
unsigned long gRefusedT0 = 0;

void Answer(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// PC/SC Lite's own function: the module's client, which a module loaded RTLD_LOCAL keeps out of the
// global scope that RTLD_NEXT searches.
template <class Function>
Function Real(const char* name)
{
    static void* const client = dlopen("libpcsclite.so.1", RTLD_NOW);
    return reinterpret_cast<Function>(dlsym(client, name));
}

// One use of the token in the first slot that shows one.
CK_RV Use(CK_FUNCTION_LIST_PTR p11)
{
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_RV rv = p11->C_GetSlotList(CK_TRUE, slots, &count);
    if (rv != CKR_OK) return rv;
    if (count == 0) return CKR_TOKEN_NOT_PRESENT;
    CK_SESSION_HANDLE session = 0;
    rv = p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return rv;
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    rv = p11->C_Login(session, CKU_USER, pin, sizeof pin);
    CK_BYTE random[8];
    if (rv == CKR_OK) rv = p11->C_GenerateRandom(session, random, sizeof random);
    const CK_RV closed = p11->C_CloseSession(session);
    return rv != CKR_OK ? rv : closed;
}

}  // namespace

extern "C" LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols,
                             LPSCARDHANDLE card, LPDWORD active)
{
    static const auto real = Real<LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD)>("SCardConnect");
    if (gHoldLook && (protocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) == 0) {
        gHoldLook = false;
        Answer("looking");
        char line[16];
        if (std::fgets(line, sizeof line, stdin) == nullptr) std::exit(3);
    }
    const LONG rv = real(context, reader, share, protocols, card, active);
    if (rv == SCARD_E_PROTO_MISMATCH && protocols == SCARD_PROTOCOL_T0) ++gRefusedT0;
    return rv;
}

int main(int argc, char** argv)
{
    if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "--hold-look") == 0)) {
        std::fprintf(stderr, "usage: %s MODULE COUNT [--hold-look]\n", argv[0]);
        return 2;
    }
    const unsigned long uses = std::strtoul(argv[2], nullptr, 10);
    gHoldLook = argc == 4;
    CK_FUNCTION_LIST_PTR p11 = helperprocess::LoadModule(argv[1]);
    if (p11 == nullptr) return 1;
    Answer("ready");
    char line[16];
    while (std::fgets(line, sizeof line, stdin) != nullptr && std::strcmp(line, "try\n") == 0) {
        if (Use(p11) == CKR_OK) {
            Answer("used");
        } else {
            Answer("refused " + std::to_string(gRefusedT0));
        }
    }
    if (std::feof(stdin) || std::strcmp(line, "go\n") != 0) return 1;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Use(p11) != CKR_OK) {
        if (std::chrono::steady_clock::now() > bound) {
            Answer("unused");
            return 0;
        }
    }
    Answer("used");
    if (std::fgets(line, sizeof line, stdin) == nullptr || std::strcmp(line, "more\n") != 0) return 1;
    unsigned long failed = 0;
    CK_RV first = CKR_OK;
    for (unsigned long i = 0; i < uses; ++i) {
        const CK_RV rv = Use(p11);
        if (rv != CKR_OK && failed++ == 0) first = rv;
    }
    char text[48];
    std::snprintf(text, sizeof text, "failed %lu 0x%lX", failed, static_cast<unsigned long>(first));
    Answer(text);
    p11->C_Finalize(nullptr);
    return 0;
}
