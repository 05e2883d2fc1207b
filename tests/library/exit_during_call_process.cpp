// An application that returns from main while a worker thread is inside a call on the card, and
// joins the worker from an exit handler registered before it loaded the module (as applications
// that stop their threads at exit do): the module's static objects are destroyed while the call
// runs. exit_during_call_process MODULE USER_PIN random|sign|list|login|finalize [initialize|open|login]
//
// Lines on stdin and stdout pace it: it logs in (and for "sign" makes an ECDSA P-256 key pair),
// prints "ready", waits for "go" and starts the worker (C_GenerateRandom, C_SignInit and C_Sign,
// C_GetSlotList with a list, C_Logout and C_Login again and again, or C_Finalize once). The first
// card command of the named call (C_GenerateRandom, C_Sign, C_GetSlotList, C_Login, C_Finalize)
// is held in this program's SCardTransmit, the call inside the module, until the exit handler
// began; once it is held the main thread returns from main. Exits 0 when the held call ran on
// after the statics were gone; 4 when no call was inside as the exit handler began (the test
// proved nothing); 5 when the exit waited for the held call; 1 on a failed set-up.
//
// With the last argument the process first is an application on mutex callbacks of its own that
// forks inside that call (C_Initialize as it makes a mutex, C_OpenSession or C_Login as it takes
// one): the call returns in the child, which initialises the library afresh and goes on as above;
// the parent waits for it inside the callback and exits with its status.
#include <PCSC/winscard.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app_mutexes.h"
#include "helper_process.h"
#include "pcsc_interposed.h"

namespace {

using helperprocess::Check;

CK_FUNCTION_LIST_PTR p11 = nullptr;
std::thread* worker = nullptr;
std::atomic<bool> exiting{false};
thread_local bool inHeldCall = false;   // this thread is inside the call whose command is held
std::atomic<bool> commandHeld{false};   // that command reached SCardTransmit: the call is inside
std::atomic<bool> handlerBegun{false};  // the exit handler began: the held command goes on

void JoinWorkerAtExit()
{
    if (worker == nullptr) return;
    // The statics are gone: the held call runs on without them.
    const bool inside = commandHeld.load();
    handlerBegun.store(true);
    worker->join();
    if (!inside) {
        std::fprintf(stderr, "no call was inside the module as the exit began\n");
        std::fflush(stderr);
        _exit(4);
    }
}

// Runs a call whose first card command is held until the exit handler began.
template <class Call>
void HeldCall(Call call)
{
    inHeldCall = true;
    call();
    inHeldCall = false;
}

// Waits for the flag, at most `bound` milliseconds where one is given (a call that never reached
// the card would keep the test waiting).
void WaitUntil(const std::atomic<bool>& flag, int bound = -1)
{
    for (int waited = 0; !flag.load() && waited != bound; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The application's mutex callbacks over plain mutexes; armed, the next creation or lock (as the
// point says) forks. Only the child returns from that callback.
class ForkingMutexes {
public:
    enum Point { kNone, kCreate, kLock };

    static CK_C_INITIALIZE_ARGS Arguments() { return appmutex::Arguments<ForkAfterCreate, ForkAfterLock>(); }
    static void Arm(Point point) { armed_.store(point); }
    static bool InChild() { return inChild_.load(); }

private:
    static void ForkAfterCreate() { ForkIfArmed(kCreate); }
    static void ForkAfterLock() { ForkIfArmed(kLock); }
    static void ForkIfArmed(Point point)
    {
        Point expected = point;
        if (!armed_.compare_exchange_strong(expected, kNone)) return;
        const pid_t child = fork();
        if (child == 0) {
            inChild_.store(true);
            return;
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) _exit(1);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }

    static inline std::atomic<Point> armed_{kNone};
    static inline std::atomic<bool> inChild_{false};
};

// Loads the module and forks inside the named call; answers only in the child, once its own
// C_Initialize succeeded (null after a failure, on stderr).
CK_FUNCTION_LIST_PTR LoadAndForkInside(const char* path, const std::string& call, std::string pin)
{
    CK_FUNCTION_LIST_PTR list = helperprocess::FunctionList(path);
    if (list == nullptr) return nullptr;
    CK_C_INITIALIZE_ARGS args = ForkingMutexes::Arguments();
    if (call == "initialize") ForkingMutexes::Arm(ForkingMutexes::kCreate);
    const CK_RV initialized = list->C_Initialize(&args);
    if (!ForkingMutexes::InChild()) {
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        CK_SESSION_HANDLE session = 0;
        if (!Check("C_Initialize", initialized) || !Check("C_GetSlotList", list->C_GetSlotList(CK_TRUE, &slot, &count)) ||
            count != 1 ||
            !Check("C_OpenSession", list->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session))) {
            return nullptr;
        }
        ForkingMutexes::Arm(ForkingMutexes::kLock);
        // Not checked: in the child it ends on the parent's library object.
        if (call == "open") {
            list->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        } else {
            list->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
        }
    }
    if (!ForkingMutexes::InChild()) {
        std::fprintf(stderr, "no mutex callback came in C_%s\n", call.c_str());
        return nullptr;
    }
    return Check("C_Initialize in the child", list->C_Initialize(&args)) ? list : nullptr;
}

bool WaitFor(const char* line)
{
    std::string read;
    return std::getline(std::cin, read) && read == line;
}

CK_OBJECT_HANDLE MakeSigningKey(CK_SESSION_HANDLE session)
{
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_EC_PARAMS, p256, sizeof p256}, {CKA_TOKEN, &yes, sizeof yes}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes}};
    CK_MECHANISM generation{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    if (!Check("C_GenerateKeyPair", p11->C_GenerateKeyPair(session, &generation, publicTemplate, 2, privateTemplate, 2,
                                                           &publicKey, &privateKey))) {
        return 0;
    }
    return privateKey;
}

}  // namespace

extern "C" LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLength,
                              SCARD_IO_REQUEST* receivePci, LPBYTE receive, LPDWORD receiveLength)
{
    using Transmit =
        LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE, LPDWORD);
    static const auto real = pcscinterposed::ClientFunction<Transmit>("SCardTransmit");
    if (inHeldCall && !commandHeld.exchange(true)) {
        // Bounded: an exit that waited for the held call would otherwise keep the test waiting.
        WaitUntil(handlerBegun, 60000);
        if (!handlerBegun.load()) {
            std::fprintf(stderr, "the exit handler never began: the exit waits for the call\n");
            std::fflush(stderr);
            _exit(5);
        }
    }
    return real(card, sendPci, send, sendLength, receivePci, receive, receiveLength);
}

int main(int argc, char** argv)
{
    const std::string mode = argc == 4 || argc == 5 ? argv[3] : "";
    const std::string forkIn = argc == 5 ? argv[4] : "";
    if ((mode != "random" && mode != "sign" && mode != "list" && mode != "login" && mode != "finalize") ||
        (argc == 5 && forkIn != "initialize" && forkIn != "open" && forkIn != "login")) {
        std::fprintf(stderr, "usage: %s MODULE USER_PIN random|sign|list|login|finalize [initialize|open|login]\n",
                     argv[0]);
        return 2;
    }
    const bool sign = mode == "sign";
    if (std::atexit(&JoinWorkerAtExit) != 0) return 1;
    p11 = forkIn.empty() ? helperprocess::LoadModule(argv[1]) : LoadAndForkInside(argv[1], forkIn, argv[2]);
    if (p11 == nullptr) return 1;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = 0;
    if (!Check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, &slot, &count)) || count != 1 ||
        !Check("C_OpenSession",
               p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) ||
        !Check("C_Login", p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(argv[2]),
                                       std::strlen(argv[2])))) {
        return 1;
    }
    const CK_OBJECT_HANDLE key = sign ? MakeSigningKey(session) : 0;
    if (sign && key == 0) return 1;
    std::cout << "ready" << std::endl;
    if (!WaitFor("go")) return 1;
    // Never destroyed: the exit handler joins it after every static object is gone.
    const std::string pin = argv[2];
    worker = new std::thread([session, key, mode, pin] {
        do {
            if (mode == "random") {
                CK_BYTE out[32];
                HeldCall([&] { p11->C_GenerateRandom(session, out, sizeof out); });
            } else if (mode == "sign") {
                CK_BYTE data[32] = {1, 2, 3};
                CK_BYTE out[128];
                CK_ULONG length = sizeof out;
                CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
                if (p11->C_SignInit(session, &ecdsa, key) == CKR_OK) {
                    HeldCall([&] { p11->C_Sign(session, data, sizeof data, out, &length); });
                }
            } else if (mode == "list") {
                CK_SLOT_ID slots[4];
                CK_ULONG n = 4;
                HeldCall([&] { p11->C_GetSlotList(CK_TRUE, slots, &n); });
            } else if (mode == "login") {
                p11->C_Logout(session);
                HeldCall([&] {
                    p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.c_str())),
                                 pin.size());
                });
            } else {
                HeldCall([] { p11->C_Finalize(nullptr); });
                return;
            }
        } while (!exiting.load());
    });
    // Without a held command the exit handler ends the process with status 4.
    WaitUntil(commandHeld, 30000);
    exiting.store(true);
    return 0;
}
