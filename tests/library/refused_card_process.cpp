// A library process beside a card the service refuses both protocols, paced through stdin and
// stdout. It stands between the module and PC/SC Lite (its functions are the ones the module finds)
// and counts what the module asked of the service:
//   try N -> lists the slots with a token, again and again, until the module made N more connection
//            attempts to READER (or the bound passed); answers "tokens K attempts A looks L odd O":
//            K tokens in the last listing, A attempts made, L looks at a card without an ATR so far
//            (each one waits 0.4 s in PC/SC Lite's client), O connections other than shared T=0/T=1
//            (direct ones included), and reconnections, disconnections and transaction ends other
//            than SCARD_LEAVE_CARD, so far
//   use   -> uses the token SERIAL (a session, a login with the user PIN 12345678, a random number)
//            until it works; answers "used", or "unused" when it did not within the bound
//
// usage: refused_card_process MODULE READER SERIAL
#include <time.h>

#include <PCSC/winscard.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helper_process.h"
#include "pcsc_interposed.h"

namespace {

using pcscinterposed::ClientFunction;

constexpr std::chrono::seconds kBound{30};

std::string gReader;
std::atomic<unsigned long> gAttempts{0};
std::atomic<unsigned long> gMuteLooks{0};
std::atomic<unsigned long> gOdd{0};

void Answer(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The slots that show a token now; K of them.
CK_RV ListTokens(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID* slots, CK_ULONG& count)
{
    count = 8;
    return p11->C_GetSlotList(CK_TRUE, slots, &count);
}

// One use of the token with the serial given, in whichever slot shows it.
CK_RV Use(CK_FUNCTION_LIST_PTR p11, const std::string& serial)
{
    CK_SLOT_ID slots[8];
    CK_ULONG count = 0;
    CK_RV rv = ListTokens(p11, slots, count);
    if (rv != CKR_OK) return rv;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info;
        if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK ||
            std::string(reinterpret_cast<const char*>(info.serialNumber), serial.size()) != serial)
            continue;
        CK_SESSION_HANDLE session = 0;
        rv = p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv != CKR_OK) return rv;
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
        rv = p11->C_Login(session, CKU_USER, pin, sizeof pin);
        CK_BYTE random[8];
        if (rv == CKR_OK) rv = p11->C_GenerateRandom(session, random, sizeof random);
        const CK_RV closed = p11->C_CloseSession(session);
        return rv != CKR_OK ? rv : closed;
    }
    return CKR_TOKEN_NOT_PRESENT;
}

}  // namespace

extern "C" {

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active)
{
    static const auto real = ClientFunction<LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD)>("SCardConnect");
    if (share != SCARD_SHARE_SHARED || protocols == 0 ||
        (protocols & ~static_cast<DWORD>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) != 0)
        ++gOdd;
    if (reader != nullptr && gReader == reader && share == SCARD_SHARE_SHARED && protocols == SCARD_PROTOCOL_T1)
        ++gAttempts;
    return real(context, reader, share, protocols, card, active);
}

LONG SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization, LPDWORD active)
{
    static const auto real = ClientFunction<LONG (*)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD)>("SCardReconnect");
    if (initialization != SCARD_LEAVE_CARD || share != SCARD_SHARE_SHARED) ++gOdd;
    return real(card, share, protocols, initialization, active);
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition)
{
    static const auto real = ClientFunction<LONG (*)(SCARDHANDLE, DWORD)>("SCardDisconnect");
    if (disposition != SCARD_LEAVE_CARD) ++gOdd;
    return real(card, disposition);
}

LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition)
{
    static const auto real = ClientFunction<LONG (*)(SCARDHANDLE, DWORD)>("SCardEndTransaction");
    if (disposition != SCARD_LEAVE_CARD) ++gOdd;
    return real(card, disposition);
}

int nanosleep(const struct timespec* request, struct timespec* remaining)
{
    static const auto real = pcscinterposed::Real<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    if (pcscinterposed::IsMuteLookSleep(request)) ++gMuteLooks;
    return real(request, remaining);
}

}  // extern "C"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s MODULE READER SERIAL\n", argv[0]);
        return 2;
    }
    gReader = argv[2];
    const std::string serial = argv[3];
    CK_FUNCTION_LIST_PTR p11 = helperprocess::LoadModule(argv[1]);
    if (p11 == nullptr) return 1;
    Answer("ready");
    char line[32];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const auto bound = std::chrono::steady_clock::now() + kBound;
        if (std::strncmp(line, "try ", 4) == 0) {
            const unsigned long until = gAttempts + std::strtoul(line + 4, nullptr, 10);
            CK_SLOT_ID slots[8];
            CK_ULONG count = 0;
            do {
                if (ListTokens(p11, slots, count) != CKR_OK) count = 0;
            } while (gAttempts < until && std::chrono::steady_clock::now() < bound);
            char text[96];
            std::snprintf(text, sizeof text, "tokens %lu attempts %lu looks %lu odd %lu",
                          static_cast<unsigned long>(count), gAttempts.load(), gMuteLooks.load(), gOdd.load());
            Answer(text);
        } else if (std::strcmp(line, "use\n") == 0) {
            CK_RV rv = Use(p11, serial);
            while (rv != CKR_OK && std::chrono::steady_clock::now() < bound) rv = Use(p11, serial);
            Answer(rv == CKR_OK ? "used" : "unused");
        } else {
            return 1;
        }
    }
    p11->C_Finalize(nullptr);
    return 0;
}
