// Soak: worker processes of several threads each load the module and mix the work of real
// applications (logins, signatures with every kind of token key, data objects and certificates
// made, read, copied and destroyed, public keys read, searches, token-wide calls, a logout loop)
// while this controller pulls and reinserts the card at random through the simulator's control
// socket and, when asked, SIGKILLs a worker and starts it again. It checks that no worker dies of
// a signal it was not sent (with a gdb backtrace of the dying process), that nothing aborts on the
// lock order, that every signature verifies, that every value read back is the one written, and
// that no object whose C_DestroyObject answered CKR_OK is found again (a search from a fresh
// process during the run and at its end). It prints the calls by function with those over 1, 2
// and 5 s. Run inside the rig (bench/soak/soak.sh does it):
//
//   soak [--seconds S] [--procs N] [--threads T] [--pulls on|off] [--kills on|off] [--logout on|off]
//        [--lib PATH] [--in-ms LO-HI] [--out-ms LO-HI] [--seed S] [--dir DIR]
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ckbase/zr_pkcs11.h"
#include "control_client.h"

namespace {

using Clock = std::chrono::steady_clock;
// PIN for every user login: in worker threads, in PatientSession for the set-up and checker
// processes, and in the logout loop.
constexpr const char* kUserPin = "12345678";
// Every object a worker creates has a label that starts with this prefix followed by its pid, for
// example "soak/4321/0/7". CheckerMain reads the pid back from right after the prefix to find
// objects whose worker is no longer alive.
constexpr const char* kLabelPrefix = "soak/";

// Milliseconds on the steady clock. They are used only as differences and deadlines, including the
// insertion time that forked processes read through Shared.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Blocks only the calling thread.
void PauseMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Filled once by main before any fork, so every child process sees the parsed values through
// inheritance.
struct Options {
    unsigned seconds = 300;
    unsigned procs = 4;
    unsigned threads = 3;
    bool pulls = true;
    bool kills = false;
    bool logout = true;  // thread 0 of each worker runs a logout loop now and then
    // The default module path comes from the build through ZR_MODULE_PATH; --lib replaces it.
    std::string lib = ZR_MODULE_PATH;
    unsigned inLow = 300, inHigh = 6000;   // card in between pulls, ms
    unsigned outLow = 50, outHigh = 1000;  // card out, ms
    // main replaces this 0 with a value from std::random_device unless --seed is given. The
    // controller's random stream and every worker thread's seed are derived from it.
    unsigned seed = 0;
    // When left empty, main makes a fresh /tmp/soak.XXXXXX directory. Setup, worker, checker,
    // destroyed, faults and trace files all live here.
    std::string dir;
};

// The functions timed, by name.
#define SOAK_FUNCTIONS(X)                                                                                            \
    X(C_GetSlotList) X(C_GetTokenInfo) X(C_GetMechanismInfo) X(C_OpenSession) X(C_CloseSession) X(C_Login)         \
        X(C_Logout) X(C_FindObjectsInit) X(C_FindObjects) X(C_FindObjectsFinal) X(C_GetAttributeValue)             \
            X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject) X(C_SignInit) X(C_Sign) X(C_VerifyInit) X(C_Verify)

// One enumerator F_<name> per SOAK_FUNCTIONS entry, in the same order as kFunctionNames, so one
// value indexes both the names and Shared::functions. kFunctions is their count.
enum Function {
#define SOAK_ENUM(name) F_##name,
    SOAK_FUNCTIONS(SOAK_ENUM)
#undef SOAK_ENUM
        kFunctions
};

// Built from the same X-macro list, so adding a function to SOAK_FUNCTIONS keeps names and
// enumerators parallel.
const char* const kFunctionNames[] = {
#define SOAK_NAME(name) #name,
    SOAK_FUNCTIONS(SOAK_NAME)
#undef SOAK_NAME
};

// Answers counted one by one; the rest are "other".
const CK_RV kCountedAnswers[] = {CKR_OK,
                                 CKR_DEVICE_REMOVED,
                                 CKR_TOKEN_NOT_PRESENT,
                                 CKR_SESSION_HANDLE_INVALID,
                                 CKR_SESSION_CLOSED,
                                 CKR_DEVICE_ERROR,
                                 CKR_USER_NOT_LOGGED_IN,
                                 CKR_USER_ALREADY_LOGGED_IN,
                                 CKR_OBJECT_HANDLE_INVALID,
                                 CKR_KEY_HANDLE_INVALID,
                                 CKR_MECHANISM_INVALID,
                                 CKR_FUNCTION_FAILED,
                                 CKR_GENERAL_ERROR,
                                 CKR_DEVICE_MEMORY,
                                 CKR_TOKEN_NOT_RECOGNIZED,
                                 CKR_OPERATION_NOT_INITIALIZED,
                                 CKR_OPERATION_ACTIVE,
                                 CKR_SIGNATURE_INVALID};
// Number of answers counted one by one. kAnswerNames must stay the same length and order, and
// index kAnswers in FunctionFigures::answers is the "other" bucket.
constexpr size_t kAnswers = sizeof kCountedAnswers / sizeof kCountedAnswers[0];
const char* const kAnswerNames[] = {"OK",
                                    "DEVICE_REMOVED",
                                    "TOKEN_NOT_PRESENT",
                                    "SESSION_HANDLE_INVALID",
                                    "SESSION_CLOSED",
                                    "DEVICE_ERROR",
                                    "USER_NOT_LOGGED_IN",
                                    "USER_ALREADY_LOGGED_IN",
                                    "OBJECT_HANDLE_INVALID",
                                    "KEY_HANDLE_INVALID",
                                    "MECHANISM_INVALID",
                                    "FUNCTION_FAILED",
                                    "GENERAL_ERROR",
                                    "DEVICE_MEMORY",
                                    "TOKEN_NOT_RECOGNIZED",
                                    "OPERATION_NOT_INITIALIZED",
                                    "OPERATION_ACTIVE",
                                    "SIGNATURE_INVALID"};

// Indexes both Shared::faults and kFaultNames. kFaults is the count.
enum Fault {
    kCrash,            // a worker died of a signal it was not sent (a lock-order abort aside)
    kLockOrder,        // a lock-order abort in a worker's log
    kBadExit,          // a worker exited with a status other than 0
    kHang,             // a worker did not end within 60 s of the stop
    kBadSignature,     // a signature the module made does not verify
    kWrongValue,       // a value read back differs from what was written or generated
    kResurrected,      // an object destroyed with CKR_OK found again
    kMechanismMissing, // C_GetMechanismInfo refused a listed mechanism with the token present both sides
    kFaults
};
// Parallel to Fault. NoteFault writes these texts into faults.txt, and ResurrectedObjects finds
// its lines by the kResurrected text, so both read the same array.
const char* const kFaultNames[] = {"crashes (signal deaths not ours)",
                                   "lock-order aborts",
                                   "other abnormal worker exits",
                                   "workers hung at the end",
                                   "signatures that did not verify",
                                   "wrong values read back",
                                   "destroyed objects found again",
                                   "listed mechanisms refused with the token present"};

// Per-function counters that Timed updates from any thread of any process. They are atomics
// because they live in memory shared by all processes.
struct FunctionFigures {
    // Thresholds are strict: a call of exactly 1000 ms counts in none of over1, over2 or over5.
    std::atomic<uint64_t> calls{0}, over1{0}, over2{0}, over5{0}, maxMs{0};
    std::atomic<uint64_t> nearInsertion{0}, nearInsertionOver1{0};  // begun within 1 s of an insertion
    // One slot per entry of kCountedAnswers plus a last slot for every other answer.
    std::atomic<uint64_t> answers[kAnswers + 1];
};

// Shared by the controller and every worker (anonymous shared memory made before the forks), so
// a SIGKILLed worker's counts stay.
struct Shared {
    // Indexed by Function.
    FunctionFigures functions[kFunctions];
    // Indexed by Fault. Workers, the checker and the controller all increment these through
    // NoteFault.
    std::atomic<uint64_t> faults[kFaults];
    // Run totals that Report prints. actions counts every loop pass of a worker thread whether or
    // not its calls succeeded.
    std::atomic<uint64_t> actions{0}, signatures{0}, valuesChecked{0}, destroyed{0}, searchesChecked{0};
    // Set to 1 by the controller once the run time is over. Each worker thread polls it between
    // actions.
    std::atomic<int> stop{0};
    // 0 from the moment Pull removes the card until it is inserted again. Timed and TokenWide read
    // it.
    std::atomic<int> cardIn{1};
    // Set by Pull and EnsureInserted right after an insert. Run resets it to 0 before starting the
    // workers.
    std::atomic<long long> insertedAtMs{0};
};

// Set in main before the Controller forks anything, so every child uses the same mapping.
Shared* shared = nullptr;
Options options;
// destroyedPath collects one label per destroy that answered CKR_OK, appended by workers and the
// checker. faultsPath collects one line per fault.
std::string destroyedPath, faultsPath;

// What the setup process found on the token, inherited by every worker.
struct Expected {
    // In the controller it is filled by Setup from setup.txt before workers fork, so workers
    // inherit it. SetupMain fills its own copy.
    CK_SLOT_ID slot = 0;
    std::vector<CK_MECHANISM_TYPE> mechanisms;
    std::map<std::string, std::vector<CK_BYTE>> publicValues;  // key label -> CKA_EC_POINT or CKA_MODULUS
    bool hasRsa = false, hasEc = false;
} expected;

// label is the CKA_LABEL of both halves of a pair and the key into Expected::publicValues.
// publicValue is the attribute compared when reading the key back.
struct KeyKind {
    const char* label;
    CK_MECHANISM_TYPE generate;
    CK_MECHANISM_TYPE sign;
    CK_ATTRIBUTE_TYPE publicValue;
};
// SetupMain makes a pair only for kinds whose generate and sign mechanisms both appear in the
// token's mechanism list. Run picks among these three entries with Between(0, 2).
const KeyKind kKeyKinds[] = {{"soak-dstu4145", CKM_DSTU4145_KEY_PAIR_GEN, CKM_GOST34311_DSTU4145, CKA_EC_POINT},
                             {"soak-rsa", CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA256_RSA_PKCS, CKA_MODULUS},
                             {"soak-ecdsa", CKM_EC_KEY_PAIR_GEN, CKM_ECDSA_SHA256, CKA_EC_POINT}};

// Opens the file for each line with O_APPEND, so lines from different threads and processes each
// land at the end of the file. A file that cannot be opened drops the line silently.
void AppendLine(const std::string& path, const std::string& line)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

// Object events (create, copy, destroy, found) of this process, one line each, for tracing a fault.
std::string tracePath;
// Line format: time in ms, pid, event, label, handle and answer in hex. Nothing is written when
// tracing is off.
void Trace(const char* what, const std::string& label, CK_OBJECT_HANDLE handle, CK_RV rv)
{
    if (tracePath.empty()) return;
    char text[256];
    std::snprintf(text, sizeof text, "%lld %d %s %s h=%lu rv=0x%lx", NowMs(), static_cast<int>(getpid()), what,
                  label.c_str(), static_cast<unsigned long>(handle), static_cast<unsigned long>(rv));
    AppendLine(tracePath, text);
}

void NoteFault(Fault kind, const char* format, ...)
{
    shared->faults[kind]++;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char line[600];
    // The "<fault name>: " part of this prefix is what ResurrectedObjects searches for.
    std::snprintf(line, sizeof line, "[pid %d] %s: %s", getpid(), kFaultNames[kind], text);
    AppendLine(faultsPath, line);
}

// Two lowercase digits per byte, high nibble first. For example {0x0a, 0xff} becomes "0aff".
std::string Hex(const std::vector<CK_BYTE>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (CK_BYTE b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Inverse of Hex: "0aff" gives {10, 255}. An odd trailing digit is dropped by the i + 1 < size
// bound.
std::vector<CK_BYTE> FromHex(const std::string& text)
{
    std::vector<CK_BYTE> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// Each process that calls this dlopens and initializes its own copy of the module. Any failure
// exits the process with status 3, which the controller reports as a failed set-up or an abnormal
// worker exit.
CK_FUNCTION_LIST_PTR LoadModule()
{
    void* library = dlopen(options.lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "soak: %s\n", dlerror());
        _exit(3);
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (getList == nullptr || getList(&p11) != CKR_OK) {
        std::fprintf(stderr, "soak: no function list in %s\n", options.lib.c_str());
        _exit(3);
    }
    // CKF_OS_LOCKING_OK with no mutex callbacks asks the module to use native OS locking, since
    // worker threads call it concurrently.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (p11->C_Initialize(&args) != CKR_OK) {
        std::fprintf(stderr, "soak: C_Initialize failed\n");
        _exit(3);
    }
    return p11;
}

// Runs a call and counts it under its function: time, answer, begun near an insertion.
template <typename Call>
CK_RV Timed(Function function, Call&& call)
{
    // near is decided before the call. The card must be in, and the last insertion must be under
    // 1000 ms old. With insertedAtMs 10 000, a call begun at 10 600 is near and one begun at 11
    // 200 is not.
    const long long begun = NowMs();
    const bool near = shared->cardIn.load() != 0 && begun - shared->insertedAtMs.load() < 1000;
    // Whatever the call does, it is counted even when it fails.
    const CK_RV rv = call();
    const uint64_t ms = static_cast<uint64_t>(NowMs() - begun);
    FunctionFigures& f = shared->functions[function];
    f.calls++;
    // A call of 2500 ms counts in over1 and over2 but not in over5.
    if (ms > 1000) f.over1++;
    if (ms > 2000) f.over2++;
    if (ms > 5000) f.over5++;
    if (near) {
        f.nearInsertion++;
        if (ms > 1000) f.nearInsertionOver1++;
    }
    // Raises maxMs only when this call was longer. On failure compare_exchange_weak reloads seen,
    // so the loop also ends once another thread has stored a larger value.
    uint64_t seen = f.maxMs.load();
    while (ms > seen && !f.maxMs.compare_exchange_weak(seen, ms)) {
    }
    // Linear lookup; an answer not in kCountedAnswers stays in slot kAnswers, "other".
    size_t slot = kAnswers;
    for (size_t i = 0; i < kAnswers; ++i) {
        if (kCountedAnswers[i] == rv) slot = i;
    }
    f.answers[slot]++;
    return rv;
}

// Answers after which the session is gone (or not worth keeping).
bool SessionLost(CK_RV rv)
{
    // General and function failures are also treated as lost, so the worker reopens a fresh
    // session after them rather than keep using one whose state is unknown.
    return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED || rv == CKR_DEVICE_REMOVED ||
           rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_ERROR || rv == CKR_TOKEN_NOT_RECOGNIZED ||
           rv == CKR_GENERAL_ERROR || rv == CKR_FUNCTION_FAILED;
}

// pValue in CK_ATTRIBUTE is non-const, hence the cast. The pointed data must outlive every use of
// the attribute.
CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t length)
{
    return {type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// Reads one attribute whole; false when the call failed (rv tells why).
bool ReadAttribute(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>& value, CK_RV& rv)
{
    // Fixed 1024-byte buffer. On success it is shrunk to the length the module reports. A longer
    // value makes the call fail, and the caller sees that answer in rv.
    value.assign(1024, 0);
    CK_ATTRIBUTE attribute{type, value.data(), value.size()};
    rv = Timed(F_C_GetAttributeValue, [&] { return p11->C_GetAttributeValue(session, object, &attribute, 1); });
    if (rv != CKR_OK) return false;
    value.resize(attribute.ulValueLen);
    return true;
}

// Runs a whole search; false when a call of it failed.
bool Search(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tmpl,
            std::vector<CK_OBJECT_HANDLE>& found, CK_RV& rv, CK_ULONG batch = 16)
{
    // tmpl is taken by value, so a braced list at the call site lives through the whole search.
    found.clear();
    rv = Timed(F_C_FindObjectsInit, [&] { return p11->C_FindObjectsInit(session, tmpl.data(), tmpl.size()); });
    if (rv != CKR_OK) return false;
    // Fetches batches of `batch` handles until one comes back short. With batch 16, 35 objects
    // take calls returning 16, 16 and 3; exactly 32 take a fourth call returning 0.
    for (;;) {
        std::vector<CK_OBJECT_HANDLE> part(batch);
        CK_ULONG count = 0;
        rv = Timed(F_C_FindObjects, [&] { return p11->C_FindObjects(session, part.data(), part.size(), &count); });
        if (rv != CKR_OK) {
            // Ends the search before returning. This untimed call's answer is ignored, and rv
            // keeps the C_FindObjects answer. found keeps the handles collected so far.
            p11->C_FindObjectsFinal(session);
            return false;
        }
        found.insert(found.end(), part.begin(), part.begin() + count);
        if (count < batch) break;
    }
    rv = Timed(F_C_FindObjectsFinal, [&] { return p11->C_FindObjectsFinal(session); });
    return rv == CKR_OK;
}

// Every line of the destroyed file as a label. A missing file gives an empty set.
std::set<std::string> ReadDestroyed()
{
    std::set<std::string> labels;
    std::ifstream in(destroyedPath);
    std::string line;
    while (std::getline(in, line)) labels.insert(line);
    return labels;
}

// One worker thread: its own session and its own objects, labelled uniquely.
class WorkerThread {
public:
    // The seed alone decides every random choice of this thread.
    WorkerThread(CK_FUNCTION_LIST_PTR p11, unsigned index, unsigned seed) : p11_(p11), index_(index), random_(seed)
    {
    }

    void Run()
    {
        // Ready returning false means no logged-in session could be opened, for example while the
        // card is out, so the thread waits 10 ms and tries again.
        while (shared->stop.load() == 0) {
            if (!Ready()) {
                PauseMs(10);
                continue;
            }
            // Odds per pass: 24 sign, 18 data objects, 10 certificates, 12 public keys, 14
            // searches and 12 token-wide calls. Thread 0 with the logout loop on takes 5 logout
            // loops and 5 clean-ups; any other thread takes 10 clean-ups.
            const unsigned pick = Between(0, 99);
            if (pick < 24) {
                SignAndVerify(kKeyKinds[Between(0, 2)]);
            } else if (pick < 42) {
                MakeCopyDestroy(CKO_DATA);
            } else if (pick < 52) {
                MakeCopyDestroy(CKO_CERTIFICATE);
            } else if (pick < 64) {
                ReadPublicKeys();
            } else if (pick < 78) {
                SearchAndRead();
            } else if (pick < 90) {
                TokenWide();
            } else if (pick < 95 && index_ == 0 && options.logout) {
                LogoutLoop();
            } else {
                CleanUp();
            }
            shared->actions++;
        }
        // Runs once the stop flag is seen, ending this thread's session before WorkerMain joins
        // and finalizes.
        Close();
    }

private:
    // Inclusive at both ends.
    unsigned Between(unsigned low, unsigned high) { return std::uniform_int_distribution<unsigned>(low, high)(random_); }

    // Labels look like "soak/<pid>/<thread>/<n><suffix>" with n counting from 1. The third label
    // of thread 2 in pid 4321 is "soak/4321/2/3".
    std::string NewLabel(const char* suffix = "")
    {
        return std::string(kLabelPrefix) + std::to_string(getpid()) + "/" + std::to_string(index_) + "/" +
               std::to_string(++counter_) + suffix;
    }

    // A logged-in read-write session; false (after closing what is left) when none opens.
    bool Ready()
    {
        // A session handle of 0 stands for "no session" throughout this class.
        if (session_ != 0) return true;
        const CK_RV rv = Timed(F_C_OpenSession, [&] {
            return p11_->C_OpenSession(expected.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_);
        });
        if (rv != CKR_OK) {
            session_ = 0;
            return false;
        }
        // A session whose login fails is closed again, so the next pass starts from scratch.
        if (!Login()) {
            Close();
            return false;
        }
        return true;
    }

    bool Login()
    {
        // Copied into a mutable string because C_Login takes a non-const pointer.
        std::string pin = kUserPin;
        const CK_RV rv = Timed(F_C_Login, [&] {
            return p11_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
        });
        // PKCS #11 keeps the login state per application, not per session, so another thread's
        // login makes this one already logged in.
        return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
    }

    void Close()
    {
        // The handle is cleared whatever CloseSession answers.
        if (session_ != 0) Timed(F_C_CloseSession, [&] { return p11_->C_CloseSession(session_); });
        session_ = 0;
    }

    // After a failed call: drops the session when it is gone, logs in again when the login is.
    void After(CK_RV rv)
    {
        // Logs in again on the same session. Only when that fails is the session dropped. Answers
        // that are neither this nor a lost session leave the session as it is.
        if (rv == CKR_USER_NOT_LOGGED_IN) {
            if (!Login()) Close();
        } else if (SessionLost(rv)) {
            Close();
        }
    }

    // Requires exactly one match. Zero or several matches give CK_INVALID_HANDLE, and the caller
    // skips the action.
    CK_OBJECT_HANDLE FindKey(CK_OBJECT_CLASS objectClass, const char* label)
    {
        std::vector<CK_OBJECT_HANDLE> found;
        CK_RV rv = CKR_OK;
        if (!Search(p11_, session_,
                    {Attribute(CKA_CLASS, &objectClass, sizeof objectClass), Attribute(CKA_LABEL, label, strlen(label))},
                    found, rv)) {
            After(rv);
            return CK_INVALID_HANDLE;
        }
        return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
    }

    void SignAndVerify(const KeyKind& kind)
    {
        // Kinds SetupMain did not make are skipped.
        if (expected.publicValues.count(kind.label) == 0) return;
        const CK_OBJECT_HANDLE privateKey = FindKey(CKO_PRIVATE_KEY, kind.label);
        if (privateKey == CK_INVALID_HANDLE) return;
        const CK_OBJECT_HANDLE publicKey = FindKey(CKO_PUBLIC_KEY, kind.label);
        if (publicKey == CK_INVALID_HANDLE) return;
        // 1 to 300 random bytes are signed, into a 1024-byte signature buffer.
        std::vector<CK_BYTE> data(Between(1, 300));
        for (CK_BYTE& b : data) b = static_cast<CK_BYTE>(Between(0, 255));
        CK_MECHANISM mechanism{kind.sign, nullptr, 0};
        CK_RV rv = Timed(F_C_SignInit, [&] { return p11_->C_SignInit(session_, &mechanism, privateKey); });
        // Any failed step ends the action through After. Only a completed verify that answers
        // CKR_SIGNATURE_INVALID counts as a fault; DEVICE_REMOVED during a pull does not.
        if (rv != CKR_OK) return After(rv);
        std::vector<CK_BYTE> signature(1024);
        CK_ULONG length = signature.size();
        rv = Timed(F_C_Sign, [&] { return p11_->C_Sign(session_, data.data(), data.size(), signature.data(), &length); });
        if (rv != CKR_OK) return After(rv);
        signature.resize(length);
        rv = Timed(F_C_VerifyInit, [&] { return p11_->C_VerifyInit(session_, &mechanism, publicKey); });
        if (rv != CKR_OK) return After(rv);
        rv = Timed(F_C_Verify,
                   [&] { return p11_->C_Verify(session_, data.data(), data.size(), signature.data(), signature.size()); });
        if (rv == CKR_SIGNATURE_INVALID) {
            NoteFault(kBadSignature, "%s over %zu bytes", kind.label, data.size());
        } else if (rv == CKR_OK) {
            shared->signatures++;
        } else {
            After(rv);
        }
    }

    // Reads label and value of an object and compares them; false when a call failed.
    bool CheckObject(CK_OBJECT_HANDLE object, const std::string& label, const std::vector<CK_BYTE>& value)
    {
        // The label is compared byte for byte with what was written.
        std::vector<CK_BYTE> read;
        CK_RV rv = CKR_OK;
        if (!ReadAttribute(p11_, session_, object, CKA_LABEL, read, rv)) {
            After(rv);
            return false;
        }
        // A wrong label is noted but the value is still checked. The method returns false only
        // when a call fails, not when a value differs.
        if (std::string(read.begin(), read.end()) != label) {
            NoteFault(kWrongValue, "CKA_LABEL of %s read as \"%s\"", label.c_str(),
                      std::string(read.begin(), read.end()).c_str());
        }
        if (!ReadAttribute(p11_, session_, object, CKA_VALUE, read, rv)) {
            After(rv);
            return false;
        }
        if (read != value) {
            NoteFault(kWrongValue, "CKA_VALUE of %s (%zu bytes) read as %zu other bytes", label.c_str(), value.size(),
                      read.size());
        }
        shared->valuesChecked++;
        return true;
    }

    bool Destroy(CK_OBJECT_HANDLE object, const std::string& label)
    {
        // On CKR_OK the label goes both to the destroyed file, which fresh-process checks read,
        // and to destroyedHere_ with its time, which this process's own searches read.
        const CK_RV rv = Timed(F_C_DestroyObject, [&] { return p11_->C_DestroyObject(session_, object); });
        Trace("destroy", label, object, rv);
        if (rv == CKR_OK) {
            AppendLine(destroyedPath, label);
            shared->destroyed++;
            std::lock_guard<std::mutex> lock(destroyedMutex_);
            destroyedHere_[label] = NowMs();
            return true;
        }
        // Any other answer leaves the label for CleanUp. After may then close the session.
        pending_.push_back(label);  // may be on the token still: CleanUp looks for it
        After(rv);
        return false;
    }

    void MakeCopyDestroy(CK_OBJECT_CLASS objectClass)
    {
        const std::string label = NewLabel();
        // 1 to 200 random bytes as CKA_VALUE.
        std::vector<CK_BYTE> value(Between(1, 200));
        for (CK_BYTE& b : value) b = static_cast<CK_BYTE>(Between(0, 255));
        CK_BBOOL yes = CK_TRUE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        // The subject is one of four strings, so several certificates share a subject.
        const std::string subject = "CN=soak " + std::to_string(Between(0, 3));
        const std::string tag = "soak " + std::to_string(getpid()) + "/" + std::to_string(index_);
        std::vector<CK_ATTRIBUTE> tmpl = {Attribute(CKA_CLASS, &objectClass, sizeof objectClass),
                                          Attribute(CKA_TOKEN, &yes, sizeof yes),
                                          Attribute(CKA_LABEL, label.data(), label.size()),
                                          Attribute(CKA_VALUE, value.data(), value.size())};
        // Certificates get an X.509 type, a subject and this thread's tag as CKA_ID. Data objects
        // are made private and carry the tag as CKA_APPLICATION.
        if (objectClass == CKO_CERTIFICATE) {
            tmpl.push_back(Attribute(CKA_CERTIFICATE_TYPE, &x509, sizeof x509));
            tmpl.push_back(Attribute(CKA_SUBJECT, subject.data(), subject.size()));
            tmpl.push_back(Attribute(CKA_ID, tag.data(), tag.size()));
        } else {
            tmpl.push_back(Attribute(CKA_PRIVATE, &yes, sizeof yes));
            tmpl.push_back(Attribute(CKA_APPLICATION, tag.data(), tag.size()));
        }
        CK_OBJECT_HANDLE object = 0;
        CK_RV rv = Timed(F_C_CreateObject, [&] { return p11_->C_CreateObject(session_, tmpl.data(), tmpl.size(), &object); });
        Trace("create", label, object, rv);
        if (rv != CKR_OK) {
            // The object may exist even though the create failed, so its label waits for CleanUp.
            pending_.push_back(label);
            return After(rv);
        }
        // CheckObject fails only on a failed call, and After may have closed the session then.
        // Without a session the object cannot be destroyed now, so it is left to CleanUp.
        if (!CheckObject(object, label, value)) {
            if (session_ != 0) Destroy(object, label);
            else pending_.push_back(label);
            return;
        }
        // The copy differs only in its label, the original's plus "c". It must read back with the
        // same value.
        const std::string copyLabel = label + "c";
        CK_ATTRIBUTE relabel = Attribute(CKA_LABEL, copyLabel.data(), copyLabel.size());
        CK_OBJECT_HANDLE copy = 0;
        rv = Timed(F_C_CopyObject, [&] { return p11_->C_CopyObject(session_, object, &relabel, 1, &copy); });
        Trace("copy", copyLabel, copy, rv);
        // On every path each of the two labels is either destroyed or queued in pending_.
        if (rv == CKR_OK) {
            CheckObject(copy, copyLabel, value);
            if (session_ != 0) Destroy(copy, copyLabel);
            else pending_.push_back(copyLabel);
        } else {
            pending_.push_back(copyLabel);
            After(rv);
        }
        if (session_ != 0) Destroy(object, label);
        else pending_.push_back(label);
    }

    void ReadPublicKeys()
    {
        CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
        std::vector<CK_OBJECT_HANDLE> found;
        CK_RV rv = CKR_OK;
        // Lists every public key on the token, not only the soak's own.
        if (!Search(p11_, session_, {Attribute(CKA_CLASS, &publicClass, sizeof publicClass)}, found, rv)) return After(rv);
        for (CK_OBJECT_HANDLE key : found) {
            std::vector<CK_BYTE> label, value;
            if (!ReadAttribute(p11_, session_, key, CKA_LABEL, label, rv)) return After(rv);
            const std::string name(label.begin(), label.end());
            const auto known = expected.publicValues.find(name);
            // Keys whose label SetupMain did not record are skipped.
            if (known == expected.publicValues.end()) continue;
            const KeyKind* kind = nullptr;
            // Every label in publicValues was written by SetupMain from kKeyKinds, so a kind is
            // always found here.
            for (const KeyKind& k : kKeyKinds) {
                if (name == k.label) kind = &k;
            }
            if (!ReadAttribute(p11_, session_, key, kind->publicValue, value, rv)) return After(rv);
            // The value must match the one read at set-up, byte for byte.
            if (value != known->second) {
                NoteFault(kWrongValue, "public value of %s: %s instead of %s", name.c_str(), Hex(value).c_str(),
                          Hex(known->second).c_str());
            }
            shared->valuesChecked++;
        }
    }

    // Lists every data object and reads their labels while holding them; an object this process
    // destroyed before the search began must not be among them.
    void SearchAndRead()
    {
        // Taken before the search. Only destroys that answered OK strictly before this moment
        // count against it.
        const long long begun = NowMs();
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        std::vector<CK_OBJECT_HANDLE> found;
        CK_RV rv = CKR_OK;
        // Batches of 4 spread the search over more C_FindObjects calls, leaving room for other
        // threads and processes to create and destroy objects in between.
        if (!Search(p11_, session_, {Attribute(CKA_CLASS, &dataClass, sizeof dataClass)}, found, rv, 4))
            return After(rv);
        for (CK_OBJECT_HANDLE object : found) {
            std::vector<CK_BYTE> label;
            if (!ReadAttribute(p11_, session_, object, CKA_LABEL, label, rv)) {
                if (rv == CKR_OBJECT_HANDLE_INVALID) continue;  // destroyed since by another thread or process
                return After(rv);
            }
            const std::string name(label.begin(), label.end());
            Trace("found", name, object, CKR_OK);
            // destroyedHere_ is shared by all threads of this process, hence the lock.
            std::lock_guard<std::mutex> lock(destroyedMutex_);
            const auto destroyed = destroyedHere_.find(name);
            // For example, a destroy answered OK at 5000 ms and a search begun at 5003 ms that
            // finds the label report a resurrection 3 ms later.
            if (destroyed != destroyedHere_.end() && destroyed->second < begun) {
                NoteFault(kResurrected, "%s found by a search begun %lld ms after its destroy answered OK",
                          name.c_str(), begun - destroyed->second);
                destroyedHere_.erase(destroyed);  // reported once by this process
            }
        }
        shared->searchesChecked++;
    }

    void TokenWide()
    {
        CK_ULONG count = 0;
        // First call gets only the count, second fills the list. The second call's answer is
        // counted but not used.
        CK_RV rv = Timed(F_C_GetSlotList, [&] { return p11_->C_GetSlotList(CK_TRUE, nullptr, &count); });
        if (rv == CKR_OK && count > 0) {
            std::vector<CK_SLOT_ID> slots(count);
            Timed(F_C_GetSlotList, [&] { return p11_->C_GetSlotList(CK_TRUE, slots.data(), &count); });
        }
        CK_TOKEN_INFO info;
        // Token info before and after the mechanism calls, plus the insertion time, bracket the
        // calls. A refusal only counts when the token answered both times, the card is in and no
        // insertion happened in between.
        const CK_RV before = Timed(F_C_GetTokenInfo, [&] { return p11_->C_GetTokenInfo(expected.slot, &info); });
        const long long insertedBefore = shared->insertedAtMs.load();
        std::vector<CK_MECHANISM_TYPE> refused;
        for (int i = 0; i < 5 && !expected.mechanisms.empty(); ++i) {
            // Five random picks from the listed mechanisms, repeats allowed.
            const CK_MECHANISM_TYPE type = expected.mechanisms[Between(0, expected.mechanisms.size() - 1)];
            CK_MECHANISM_INFO mechanism;
            rv = Timed(F_C_GetMechanismInfo,
                       [&] { return p11_->C_GetMechanismInfo(expected.slot, type, &mechanism); });
            // Answers meaning the card is gone are expected during a pull and are not refusals.
            if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT && rv != CKR_DEVICE_REMOVED) refused.push_back(type);
        }
        const CK_RV after = Timed(F_C_GetTokenInfo, [&] { return p11_->C_GetTokenInfo(expected.slot, &info); });
        if (!refused.empty() && before == CKR_OK && after == CKR_OK && shared->cardIn.load() != 0 &&
            insertedBefore == shared->insertedAtMs.load()) {
            NoteFault(kMechanismMissing, "%zu of 5 mechanisms refused (first 0x%lx), %lld ms after an insertion",
                      refused.size(), static_cast<unsigned long>(refused[0]),
                      NowMs() - insertedBefore);
        }
    }

    void LogoutLoop()
    {
        // Up to three logout and login rounds, stopping when the session is gone. While this runs,
        // other threads of the process see the user logged out and meet CKR_USER_NOT_LOGGED_IN.
        for (int i = 0; i < 3 && session_ != 0; ++i) {
            const CK_RV rv = Timed(F_C_Logout, [&] { return p11_->C_Logout(session_); });
            // CKR_USER_NOT_LOGGED_IN is accepted because another thread may have logged out, or
            // the login state may have been lost, just before.
            if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) return After(rv);
            if (!Login()) return Close();
        }
    }

    // Destroys what a failed call may have left on the token under this thread's labels.
    void CleanUp()
    {
        // With nothing pending, the pass does token-wide calls instead.
        if (pending_.empty()) return TokenWide();
        // Takes the newest label and searches by label alone, so objects of any class are found.
        const std::string label = pending_.back();
        std::vector<CK_OBJECT_HANDLE> found;
        CK_RV rv = CKR_OK;
        if (!Search(p11_, session_, {Attribute(CKA_LABEL, label.data(), label.size())}, found, rv)) return After(rv);
        // The count of objects found goes in the handle field of the trace line.
        Trace("cleanup-search", label, found.size(), rv);
        for (CK_OBJECT_HANDLE object : found) {
            // A failed destroy requeues the label through Destroy and ends the pass.
            if (!Destroy(object, label)) return;
        }
        // Reached when every match was destroyed or none was found. Every queued copy of the label
        // is then dropped.
        pending_.erase(std::remove(pending_.begin(), pending_.end(), label), pending_.end());
    }

    CK_FUNCTION_LIST_PTR p11_;
    unsigned index_;
    std::mt19937 random_;
    // 0 when no session is open.
    CK_SESSION_HANDLE session_ = 0;
    // Counter behind NewLabel, so labels are unique within this thread of this process.
    unsigned long counter_ = 0;
    // Labels of objects that a failed call may have left on the token. CleanUp works through them
    // newest first.
    std::vector<std::string> pending_;

    // Static, so shared by every thread of one process but not across processes. A restarted
    // worker starts with an empty map.
    static std::mutex destroyedMutex_;
    static std::map<std::string, long long> destroyedHere_;  // label -> when its destroy answered OK
};

// Definitions of the process-wide destroy record the threads share.
std::mutex WorkerThread::destroyedMutex_;
std::map<std::string, long long> WorkerThread::destroyedHere_;

// A dying worker prints the backtrace of all its threads (gdb attached from a child) before it
// dies of the signal.
void OnFatalSignal(int signal)
{
    // Only snprintf and write are used to report, before the fork.
    char text[96];
    const int length = std::snprintf(text, sizeof text, "\nsoak worker %d: fatal signal %d, backtrace follows\n",
                                     static_cast<int>(getpid()), signal);
    (void)!write(2, text, length);
    const pid_t self = getpid();
    // The child runs gdb attached to the dying process, with gdb's standard output sent to
    // standard error, which Spawn pointed at the worker's log.
    const pid_t child = fork();
    if (child == 0) {
        char pid[32];
        std::snprintf(pid, sizeof pid, "%d", static_cast<int>(self));
        dup2(2, 1);
        execlp("gdb", "gdb", "-batch", "-nx", "-ex", "thread apply all bt", "-p", pid, static_cast<char*>(nullptr));
        // Reached only when gdb cannot be run.
        _exit(127);
    }
    // Waits for the backtrace so the process stays alive while gdb reads it.
    if (child > 0) waitpid(child, nullptr, 0);
    ::signal(signal, SIG_DFL);
    // Dies of the same signal, so Ended sees WIFSIGNALED with the real signal number.
    raise(signal);
}

// Only workers install these, at the start of WorkerMain.
void InstallFatalHandlers()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reports faults itself, then aborts (abort_on_error=1).
    const int signals[] = {SIGABRT};
#else
    const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
#endif
    for (int s : signals) {
        struct sigaction action {};
        action.sa_handler = OnFatalSignal;
        // SA_RESETHAND restores the default action on entry, so a fault inside the handler ends
        // the process instead of looping.
        action.sa_flags = SA_RESETHAND;
        sigaction(s, &action, nullptr);
    }
}

// Runs in a freshly forked child and never returns. Each generation of a worker is a new process
// with a new module instance.
[[noreturn]] void WorkerMain(unsigned worker, unsigned generation)
{
    InstallFatalHandlers();
    CK_FUNCTION_LIST_PTR p11 = LoadModule();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < options.threads; ++t) {
        // Different for each worker, generation and thread. With seed 5, worker 1, generation 2
        // and thread 0 the seed is 5*7919 + 131 + 34 + 0 = 39760, so a restarted worker does not
        // repeat its predecessor's choices.
        const unsigned seed = options.seed * 7919 + worker * 131 + generation * 17 + t;
        threads.emplace_back([p11, t, seed] { WorkerThread(p11, t, seed).Run(); });
    }
    // The threads end only after the controller sets the stop flag.
    for (std::thread& t : threads) t.join();
    p11->C_Finalize(nullptr);
    // _exit skips static destructors and atexit handlers. Status 0 is the only exit Ended does not
    // report.
    _exit(0);
}

// Logged-in session of a process of its own; 0 when none opened within the time.
CK_SESSION_HANDLE PatientSession(CK_FUNCTION_LIST_PTR p11, unsigned seconds)
{
    // These calls bypass Timed, so set-up and checker logins do not appear in the table.
    const long long until = NowMs() + seconds * 1000LL;
    while (NowMs() < until) {
        CK_SESSION_HANDLE session = 0;
        // Retries every 50 ms until the deadline. A session whose login failed is closed before
        // the next try.
        if (p11->C_OpenSession(expected.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) ==
            CKR_OK) {
            std::string pin = kUserPin;
            const CK_RV rv =
                p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
            if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return session;
            p11->C_CloseSession(session);
        }
        PauseMs(50);
    }
    return 0;
}

// The set-up process: the slot, the mechanisms, a key pair of each kind the token has (made
// once) and their public values, written to FILE for the controller.
[[noreturn]] void SetupMain(const std::string& file)
{
    // Runs in its own child process, with output in setup.log.
    CK_FUNCTION_LIST_PTR p11 = LoadModule();
    CK_ULONG count = 0;
    // Takes the first of at most 8 slots with a token present.
    std::vector<CK_SLOT_ID> slots(8);
    count = slots.size();
    if (p11->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK || count == 0) {
        std::fprintf(stderr, "soak: no token\n");
        _exit(1);
    }
    expected.slot = slots[0];
    // Two-call pattern: the count first, then the list. Neither answer is checked, and the second
    // count trims the vector.
    p11->C_GetMechanismList(expected.slot, nullptr, &count);
    expected.mechanisms.resize(count);
    p11->C_GetMechanismList(expected.slot, expected.mechanisms.data(), &count);
    expected.mechanisms.resize(count);
    const CK_SESSION_HANDLE session = PatientSession(p11, 10);
    if (session == 0) {
        std::fprintf(stderr, "soak: no logged-in session\n");
        _exit(1);
    }
    std::ofstream out(file);
    out << "slot " << expected.slot << "\n";
    for (CK_MECHANISM_TYPE type : expected.mechanisms) out << "mechanism " << type << "\n";
    for (const KeyKind& kind : kKeyKinds) {
        const auto has = [&](CK_MECHANISM_TYPE t) {
            return std::find(expected.mechanisms.begin(), expected.mechanisms.end(), t) != expected.mechanisms.end();
        };
        // A kind is skipped unless the token lists both its key generation and its signing
        // mechanism.
        if (!has(kind.generate) || !has(kind.sign)) continue;
        CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
        std::vector<CK_OBJECT_HANDLE> found;
        CK_RV rv = CKR_OK;
        const std::vector<CK_ATTRIBUTE> search = {Attribute(CKA_CLASS, &publicClass, sizeof publicClass),
                                                  Attribute(CKA_LABEL, kind.label, strlen(kind.label))};
        // A failed search leaves found empty, which leads to generating a new pair.
        Search(p11, session, search, found, rv);
        // An existing pair with this label is reused across runs. Only when none is found is one
        // generated, on the token and with a private key.
        if (found.empty()) {
            CK_BBOOL yes = CK_TRUE;
            CK_ULONG bits = 1024;
            const CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
            std::vector<CK_ATTRIBUTE> publicTemplate = {Attribute(CKA_TOKEN, &yes, sizeof yes),
                                                        Attribute(CKA_LABEL, kind.label, strlen(kind.label))};
            if (kind.generate == CKM_RSA_PKCS_KEY_PAIR_GEN) {
                // RSA is asked for a 1024-bit modulus, EC for the curve given by the bytes below.
                publicTemplate.push_back(Attribute(CKA_MODULUS_BITS, &bits, sizeof bits));
            } else if (kind.generate == CKM_EC_KEY_PAIR_GEN) {
                publicTemplate.push_back(Attribute(CKA_EC_PARAMS, p256, sizeof p256));
            }  // DSTU 4145: the token's default parameter set
            CK_ATTRIBUTE privateTemplate[] = {Attribute(CKA_TOKEN, &yes, sizeof yes),
                                              Attribute(CKA_PRIVATE, &yes, sizeof yes),
                                              Attribute(CKA_LABEL, kind.label, strlen(kind.label))};
            CK_MECHANISM mechanism{kind.generate, nullptr, 0};
            CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
            rv = p11->C_GenerateKeyPair(session, &mechanism, publicTemplate.data(), publicTemplate.size(),
                                        privateTemplate, 3, &publicKey, &privateKey);
            if (rv != CKR_OK) {
                std::fprintf(stderr, "soak: C_GenerateKeyPair %s: 0x%lx\n", kind.label, static_cast<unsigned long>(rv));
                _exit(1);
            }
            // Only the public handle is needed from here on, to read its value.
            found = {publicKey};
        }
        std::vector<CK_BYTE> value;
        if (!ReadAttribute(p11, session, found[0], kind.publicValue, value, rv)) {
            std::fprintf(stderr, "soak: public value of %s: 0x%lx\n", kind.label, static_cast<unsigned long>(rv));
            _exit(1);
        }
        // Lines "slot N", "mechanism N" and "key <label> <hex>" are the format Controller::Setup
        // parses.
        out << "key " << kind.label << " " << Hex(value) << "\n";
    }
    out.close();
    p11->C_Finalize(nullptr);
    // The exit status reflects whether the file was written without a stream error.
    _exit(out ? 0 : 1);
}

// A fresh process searches the token for every data object and certificate and reports any
// whose destroy answered CKR_OK; it also destroys the soak's objects of workers no longer alive
// (left by a SIGKILL).
[[noreturn]] void CheckerMain(const std::set<pid_t>& live)
{
    // Read before loading the module, so only destroys recorded up to now count.
    const std::set<std::string> destroyed = ReadDestroyed();
    CK_FUNCTION_LIST_PTR p11 = LoadModule();
    // Up to 20 rounds, each waiting up to 20 s for a session. A round with a failed search is
    // repeated. Status 0 means a complete round, 4 means none completed, and Reap counts the
    // latter as incomplete.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const CK_SESSION_HANDLE session = PatientSession(p11, 20);
        if (session == 0) break;
        bool complete = true;
        for (CK_OBJECT_CLASS objectClass : {CKO_DATA, CKO_CERTIFICATE}) {
            std::vector<CK_OBJECT_HANDLE> found;
            CK_RV rv = CKR_OK;
            if (!Search(p11, session, {Attribute(CKA_CLASS, &objectClass, sizeof objectClass)}, found, rv)) {
                complete = false;
                break;
            }
            for (CK_OBJECT_HANDLE object : found) {
                std::vector<CK_BYTE> label;
                // Objects whose label cannot be read are skipped; they may have just been
                // destroyed.
                if (!ReadAttribute(p11, session, object, CKA_LABEL, label, rv)) continue;
                const std::string name(label.begin(), label.end());
                Trace("checker-found", name, object, CKR_OK);
                if (destroyed.count(name) != 0) {
                    NoteFault(kResurrected, "%s found by a fresh process", name.c_str());
                    // Destroying it keeps later checks from reporting the same object again. This
                    // destroy is not recorded in the destroyed file.
                    p11->C_DestroyObject(session, object);  // reported once
                    continue;
                }
                if (name.rfind(kLabelPrefix, 0) != 0) continue;
                // atoi stops at the '/' after the pid, so "soak/4321/0/9" gives 4321.
                const pid_t owner = std::atoi(name.c_str() + strlen(kLabelPrefix));
                // Objects of workers not alive when the check started are removed, and recorded
                // like any other destroy, so finding one later counts as a resurrection.
                if (live.count(owner) == 0 && p11->C_DestroyObject(session, object) == CKR_OK) {
                    AppendLine(destroyedPath, name);
                }
            }
        }
        p11->C_CloseSession(session);
        if (complete) {
            p11->C_Finalize(nullptr);
            _exit(0);
        }
    }
    _exit(4);
}

// The controller's version, drawing from its own generator; inclusive at both ends.
unsigned Between(std::mt19937& random, unsigned low, unsigned high)
{
    return std::uniform_int_distribution<unsigned>(low, high)(random);
}

// Starts a child running `body` with its output in `log`.
template <typename Body>
pid_t Spawn(const std::string& log, Body&& body)
{
    // Flushed before the fork so buffered output is not written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        // The child appends stdout and stderr to the log. Each body passed here ends the process
        // itself and never returns.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        body();
    }
    // In the parent: the child's pid, or -1 when fork failed.
    return child;
}

// One worker slot. pid 0 means no process is running for it.
struct Worker {
    pid_t pid = 0;
    // Incremented on each restart. It names the log file and changes the thread seeds.
    unsigned generation = 0;
    std::string log;
    // Lets Ended excuse a SIGKILL that Kill sent. Start clears it.
    bool killedByUs = false;
};

class Controller {
public:
    // Exits with status 2 when the rig's control socket is not named in the environment.
    Controller() : control_(ControlSocket()), random_(options.seed) {}

    int Run()
    {
        // Order matters: set-up must finish before the workers fork, since they inherit what Setup
        // read.
        if (!Setup()) return 1;
        std::printf("soak: %u processes x %u threads, %u s, pulls %s (in %u-%u ms, out %u-%u ms), kills %s, logout loop %s, lib %s\n",
                    options.procs, options.threads, options.seconds, options.pulls ? "on" : "off", options.inLow,
                    options.inHigh, options.outLow, options.outHigh, options.kills ? "on" : "off", options.logout ? "on" : "off", options.lib.c_str());
        std::printf("soak: token keys:");
        for (const auto& key : expected.publicValues) std::printf(" %s", key.first.c_str());
        std::printf("; %zu mechanisms; logs in %s\n", expected.mechanisms.size(), options.dir.c_str());
        std::fflush(stdout);
        // Start of the run: insertion time zeroed, then the token's command counters reset, so
        // figures cover only the run.
        shared->insertedAtMs = 0;
        control_.ResetCounters();
        workers_.resize(options.procs);
        for (unsigned w = 0; w < options.procs; ++w) Start(w);
        const long long start = NowMs();
        const long long end = start + options.seconds * 1000LL;
        long long nextPull = options.pulls ? start + Between(random_, options.inLow, options.inHigh) : -1;
        long long nextKill = options.kills ? start + Between(random_, 8000, 25000) : -1;
        long long nextCheck = start + 30000;
        // Main loop, about every 20 ms: pull the card when due, SIGKILL a random worker when due,
        // start a fresh-process check every 30 s unless one is still running, and restart ended
        // workers.
        while (NowMs() < end) {
            const long long now = NowMs();
            if (nextPull >= 0 && now >= nextPull) {
                Pull();
                nextPull = NowMs() + Between(random_, options.inLow, options.inHigh);
            }
            if (nextKill >= 0 && now >= nextKill) {
                Kill(Between(random_, 0, options.procs - 1));
                nextKill = NowMs() + Between(random_, 8000, 25000);
            }
            if (now >= nextCheck && checker_ == 0) {
                StartChecker();
                nextCheck = NowMs() + 30000;
            }
            Reap(true);
            PauseMs(20);
        }
        const double seconds = (NowMs() - start) / 1000.0;
        shared->stop = 1;
        // The card must be in so workers can finish their calls and exit at the stop.
        EnsureInserted();
        StopWorkers();
        while (checker_ != 0) Reap(false);
        // Read before the final check, so the checker's own commands are not in the per-call
        // figure.
        tokenCommands_ = control_.Counters()["total"];
        // Final check with every worker gone, so it also removes their remaining soak objects.
        StartChecker();
        while (checker_ != 0) Reap(false);
        return Report(seconds);
    }

private:
    static std::string ControlSocket()
    {
        const char* path = std::getenv("TOKENSIM_CONTROL");
        if (path == nullptr) {
            std::fprintf(stderr, "soak: TOKENSIM_CONTROL is not set; run inside the rig (bench/soak/soak.sh)\n");
            std::exit(2);
        }
        return path;
    }

    bool Setup()
    {
        // Runs SetupMain in a child and reads its file back. Fails unless the child exited 0 and
        // at least one key pair was recorded.
        const std::string file = options.dir + "/setup.txt";
        const pid_t child = Spawn(options.dir + "/setup.log", [&] { SetupMain(file); });
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "soak: set-up failed (%s/setup.log)\n", options.dir.c_str());
            return false;
        }
        std::ifstream in(file);
        std::string word;
        // Reads words in order. Unknown words are skipped and the next word is read as a keyword.
        while (in >> word) {
            if (word == "slot") {
                in >> expected.slot;
            } else if (word == "mechanism") {
                CK_MECHANISM_TYPE type;
                in >> type;
                expected.mechanisms.push_back(type);
            } else if (word == "key") {
                std::string label, value;
                in >> label >> value;
                expected.publicValues[label] = FromHex(value);
            }
        }
        return !expected.publicValues.empty();
    }

    void Start(unsigned w)
    {
        Worker& worker = workers_[w];
        // For example worker 2 in its third generation logs to worker-2-2.log.
        worker.log = options.dir + "/worker-" + std::to_string(w) + "-" + std::to_string(worker.generation) + ".log";
        const unsigned generation = worker.generation;
        worker.pid = Spawn(worker.log, [w, generation] { WorkerMain(w, generation); });
        worker.killedByUs = false;
    }

    void Pull()
    {
        // Half the time the simulator is asked to pull after a random count from 0 to 20, then
        // status is polled every 2 ms for up to a second. The other half the card is removed at
        // once.
        try {
            if (Between(random_, 0, 1) == 0) {
                control_.Request("pull-after " + std::to_string(Between(random_, 0, 20)));
                const long long until = NowMs() + 1000;
                while (NowMs() < until && Inserted()) PauseMs(2);
                if (Inserted()) control_.Request("remove");  // no command came within the second
            } else {
                control_.Request("remove");
            }
            // The card stays out for a random time from outLow to outHigh ms.
            shared->cardIn = 0;
            ++pulls_;
            PauseMs(Between(random_, options.outLow, options.outHigh));
            control_.Request("clear-faults");
            control_.Request("insert");
            // The insertion time is stored before cardIn becomes 1, so Timed and TokenWide never
            // pair cardIn 1 with an older insertion time.
            shared->insertedAtMs = NowMs();
            shared->cardIn = 1;
        } catch (const std::exception& e) {
            // A control error is printed and the run goes on with the next pull.
            std::fprintf(stderr, "soak: control: %s\n", e.what());
        }
    }

    void EnsureInserted()
    {
        try {
            control_.Request("clear-faults");
            if (!Inserted()) {
                control_.Request("insert");
                shared->insertedAtMs = NowMs();
            }
            shared->cardIn = 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "soak: control: %s\n", e.what());
        }
    }

    // Asks the simulator for its status on each call and looks for "inserted=1" in the reply.
    bool Inserted() const { return control_.Request("status").find("inserted=1") != std::string::npos; }

    void Kill(unsigned w)
    {
        Worker& worker = workers_[w];
        // Nothing to kill between a worker's end and its restart.
        if (worker.pid <= 0) return;
        // Set before the signal is sent, so the status Reap collects is already excused.
        worker.killedByUs = true;
        kill(worker.pid, SIGKILL);
        ++kills_;
    }

    void StartChecker()
    {
        // Snapshot of the worker pids at this moment, copied into the checker's child. Objects of
        // any other soak pid are treated as left by dead workers.
        std::set<pid_t> live;
        for (const Worker& w : workers_) live.insert(w.pid);
        checker_ = Spawn(options.dir + "/checker.log", [live] { CheckerMain(live); });
        ++checks_;
    }

    // Collects ended children; a worker that ended during the run is started again.
    void Reap(bool restart)
    {
        int status = 0;
        // During the run the wait does not block; at the end it waits for a child.
        const pid_t pid = waitpid(-1, &status, restart ? WNOHANG : 0);
        if (pid <= 0) return;
        if (pid == checker_) {
            checker_ = 0;
            // A checker that died of a signal counts both as incomplete and as a crash.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++checksIncomplete_;
            if (WIFSIGNALED(status)) {
                NoteFault(kCrash, "checker process %d died of signal %d (%s/checker.log)", pid, WTERMSIG(status),
                          options.dir.c_str());
            }
            return;
        }
        const int w = Ended(pid, status);
        // Only during the run is a worker started again, with its next generation.
        if (w >= 0 && restart) {
            ++workers_[w].generation;
            Start(w);
        }
    }

    // Notes how a worker ended; its index, or -1 when PID is no worker.
    int Ended(pid_t pid, int status)
    {
        for (unsigned w = 0; w < workers_.size(); ++w) {
            Worker& worker = workers_[w];
            if (worker.pid != pid) continue;
            worker.pid = 0;
            const std::string lockOrder = LockOrderLine(worker.log);
            // A SIGABRT whose log holds the lock-order message is a lock-order fault. Any other
            // signal is a crash unless it is our own SIGKILL. A non-zero exit status is an
            // abnormal exit.
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && !lockOrder.empty()) {
                NoteFault(kLockOrder, "worker %u (pid %d): %s (%s)", w, pid, lockOrder.c_str(), worker.log.c_str());
            } else if (WIFSIGNALED(status) && !(worker.killedByUs && WTERMSIG(status) == SIGKILL)) {
                NoteFault(kCrash, "worker %u (pid %d) died of signal %d (%s)", w, pid, WTERMSIG(status),
                          worker.log.c_str());
            } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                NoteFault(kBadExit, "worker %u (pid %d) exited with %d (%s)", w, pid, WEXITSTATUS(status),
                          worker.log.c_str());
            }
            return static_cast<int>(w);
        }
        return -1;
    }

    void StopWorkers()
    {
        // Polls every 50 ms for up to 60 s, also collecting the checker if it ends meanwhile.
        const long long until = NowMs() + 60000;
        for (;;) {
            bool any = false;
            for (const Worker& w : workers_) any = any || w.pid > 0;
            if (!any) return;
            if (NowMs() > until) break;
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid > 0) {
                if (pid == checker_) checker_ = 0;
                Ended(pid, status);
                continue;
            }
            PauseMs(50);
        }
        // Workers still running after that are reported as hung, get a gdb backtrace appended to
        // their log, and are killed and collected.
        for (Worker& w : workers_) {
            if (w.pid <= 0) continue;
            NoteFault(kHang, "worker pid %d still running 60 s after the stop (backtrace in %s)", w.pid, w.log.c_str());
            const std::string command = "gdb -batch -nx -ex 'thread apply all bt' -p " + std::to_string(w.pid) +
                                        " >> " + w.log + " 2>&1";
            (void)!std::system(command.c_str());
            kill(w.pid, SIGKILL);
            waitpid(w.pid, nullptr, 0);
            w.pid = 0;
        }
    }

    // The lock-order check's message in a worker's log, if any: it aborts the process.
    static std::string LockOrderLine(const std::string& log)
    {
        // Returns the first line holding the message, or an empty string when none does or the log
        // cannot be read.
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("lock order violated") != std::string::npos) return line;
        }
        return {};
    }

    int Report(double seconds)
    {
        std::printf("\n%.0f s; %lu pulls, %lu kills, %lu fresh-process checks (%lu incomplete); %llu actions, "
                    "%llu signatures verified, %llu values checked, %llu objects destroyed, %llu searches checked\n\n",
                    seconds, pulls_, kills_, checks_, checksIncomplete_,
                    static_cast<unsigned long long>(shared->actions.load()),
                    static_cast<unsigned long long>(shared->signatures.load()),
                    static_cast<unsigned long long>(shared->valuesChecked.load()),
                    static_cast<unsigned long long>(shared->destroyed.load()),
                    static_cast<unsigned long long>(shared->searchesChecked.load()));
        std::printf("| function | calls | > 1 s | > 2 s | > 5 s | longest ms | begun < 1 s after an insertion "
                    "(> 1 s) | answers |\n|---|---|---|---|---|---|---|---|\n");
        uint64_t calls = 0, over1 = 0, over2 = 0, over5 = 0, near = 0, nearOver1 = 0;
        std::vector<unsigned> order(kFunctions);
        for (unsigned i = 0; i < kFunctions; ++i) order[i] = i;
        // Rows are sorted by calls over 1 s, most first, and ties by total calls, most first.
        std::sort(order.begin(), order.end(), [](unsigned a, unsigned b) {
            return shared->functions[a].over1.load() != shared->functions[b].over1.load()
                       ? shared->functions[a].over1.load() > shared->functions[b].over1.load()
                       : shared->functions[a].calls.load() > shared->functions[b].calls.load();
        });
        for (unsigned i : order) {
            const FunctionFigures& f = shared->functions[i];
            std::string answers;
            // Lists only the answers that occurred, the last slot named "other".
            for (size_t a = 0; a <= kAnswers; ++a) {
                if (f.answers[a].load() == 0) continue;
                answers += (answers.empty() ? "" : ", ") + std::string(a < kAnswers ? kAnswerNames[a] : "other") + " " +
                           std::to_string(f.answers[a].load());
            }
            std::printf("| %s | %llu | %llu | %llu | %llu | %llu | %llu (%llu) | %s |\n", kFunctionNames[i],
                        static_cast<unsigned long long>(f.calls.load()), static_cast<unsigned long long>(f.over1.load()),
                        static_cast<unsigned long long>(f.over2.load()), static_cast<unsigned long long>(f.over5.load()),
                        static_cast<unsigned long long>(f.maxMs.load()),
                        static_cast<unsigned long long>(f.nearInsertion.load()),
                        static_cast<unsigned long long>(f.nearInsertionOver1.load()), answers.c_str());
            calls += f.calls;
            over1 += f.over1;
            over2 += f.over2;
            over5 += f.over5;
            near += f.nearInsertion;
            nearOver1 += f.nearInsertionOver1;
        }
        std::printf("\n%s: %llu calls; %llu over 1 s, %llu over 2 s, %llu over 5 s (%llu of the calls over 1 s "
                    "begun within 1 s of an insertion, of %llu calls begun then)\n",
                    options.pulls ? "with pulls" : "without pulls", static_cast<unsigned long long>(calls),
                    static_cast<unsigned long long>(over1), static_cast<unsigned long long>(over2),
                    static_cast<unsigned long long>(over5), static_cast<unsigned long long>(nearOver1),
                    static_cast<unsigned long long>(near));
        // For example 50 000 token commands over 20 000 calls prints 2.50. No calls prints 0.
        std::printf("token commands: %llu, %.2f per call\n", tokenCommands_,
                    calls == 0 ? 0.0 : static_cast<double>(tokenCommands_) / static_cast<double>(calls));
        uint64_t faults = 0;
        std::printf("\nfaults:\n");
        for (unsigned k = 0; k < kFaults; ++k) {
            std::printf("  %-52s %llu", kFaultNames[k], static_cast<unsigned long long>(shared->faults[k].load()));
            // Kept beside the report count because one object can be reported by several searches.
            if (k == kResurrected) std::printf(" reports of %zu objects", ResurrectedObjects());
            std::printf("\n");
            faults += shared->faults[k];
        }
        std::ifstream in(faultsPath);
        std::string line;
        unsigned shown = 0;
        // shown counts every line, but only the first 60 are printed.
        while (std::getline(in, line)) {
            if (shown++ < 60) std::printf("  %s\n", line.c_str());
        }
        if (shown > 60) std::printf("  ... %u more in %s\n", shown - 60, faultsPath.c_str());
        std::printf("%s\n", faults == 0 ? "soak: clean" : "soak: FAULTS");
        // Exit status 1 when any fault was counted, 0 otherwise.
        return faults == 0 ? 0 : 1;
    }

    // Objects found again, each counted once however many searches found it.
    static size_t ResurrectedObjects()
    {
        // Both resurrection messages begin with the label, so the text after the marker up to the
        // next space is the label. A label found by a worker search and later by a checker counts
        // as one object.
        std::set<std::string> labels;
        std::ifstream in(faultsPath);
        std::string line;
        const std::string marker = std::string(kFaultNames[kResurrected]) + ": ";
        while (std::getline(in, line)) {
            const size_t at = line.find(marker);
            if (at == std::string::npos) continue;
            const size_t from = at + marker.size();
            labels.insert(line.substr(from, line.find(' ', from) - from));
        }
        return labels.size();
    }

    // The simulator's control socket. Requests to it throw on failure.
    tokensim::rig::ControlClient control_;
    // The simulator's command total taken before the final check.
    unsigned long long tokenCommands_ = 0;
    // Seeded with options.seed. It drives pull times, pull kinds, kill times and kill victims.
    std::mt19937 random_;
    std::vector<Worker> workers_;
    // pid of the running fresh-process check, or 0 when none runs.
    pid_t checker_ = 0;
    unsigned long pulls_ = 0, kills_ = 0, checks_ = 0, checksIncomplete_ = 0;
};

bool OnOff(const std::string& value)
{
    // Any other text throws, and main answers with the usage text and status 2.
    if (value == "on") return true;
    if (value == "off") return false;
    throw std::invalid_argument("on or off expected: " + value);
}

// "300-6000" gives 300 and 6000, "500" gives 500 and 500, and "900-100" is swapped to 100 and 900.
void Range(const std::string& value, unsigned& low, unsigned& high)
{
    const size_t dash = value.find('-');
    low = static_cast<unsigned>(std::stoul(value.substr(0, dash)));
    high = dash == std::string::npos ? low : static_cast<unsigned>(std::stoul(value.substr(dash + 1)));
    if (high < low) std::swap(low, high);
}

}  // namespace

int main(int argc, char** argv)
{
    // Drawn first, so a --seed given later replaces it.
    options.seed = static_cast<unsigned>(std::random_device{}());
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Every option takes a value, so a flag without one is a bad argument.
            if (i + 1 >= argc) throw std::invalid_argument(arg);
            const std::string value = argv[++i];
            if (arg == "--seconds") options.seconds = static_cast<unsigned>(std::stoul(value));
            else if (arg == "--procs") options.procs = std::max(1u, static_cast<unsigned>(std::stoul(value)));
            else if (arg == "--threads") options.threads = std::max(1u, static_cast<unsigned>(std::stoul(value)));
            else if (arg == "--pulls") options.pulls = OnOff(value);
            else if (arg == "--kills") options.kills = OnOff(value);
            else if (arg == "--logout") options.logout = OnOff(value);
            else if (arg == "--lib") options.lib = value;
            else if (arg == "--in-ms") Range(value, options.inLow, options.inHigh);
            else if (arg == "--out-ms") Range(value, options.outLow, options.outHigh);
            else if (arg == "--seed") options.seed = static_cast<unsigned>(std::stoul(value));
            else if (arg == "--dir") options.dir = value;
            else throw std::invalid_argument(arg);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "soak: bad argument %s\nusage: %s [--seconds S] [--procs N] [--threads T] [--pulls on|off] "
                     "[--kills on|off] [--logout on|off] [--lib PATH] [--in-ms LO-HI] [--out-ms LO-HI] [--seed S] [--dir DIR]\n",
                     e.what(), argv[0]);
        return 2;
    }
    // An existing --dir is reused and a failed mkdir is not reported. The temporary directory is
    // made only when no --dir is given.
    if (options.dir.empty()) {
        char folder[] = "/tmp/soak.XXXXXX";
        if (mkdtemp(folder) == nullptr) return 2;
        options.dir = folder;
    } else {
        mkdir(options.dir.c_str(), 0755);
    }
    // File paths are set before any fork, so every child writes to the same files.
    destroyedPath = options.dir + "/destroyed.txt";
    if (std::getenv("SOAK_TRACE") != nullptr) tracePath = options.dir + "/trace.txt";
    faultsPath = options.dir + "/faults.txt";
    // Shared anonymous memory made before any fork, so every child shares the counters. It is
    // never unmapped.
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return 2;
    shared = new (memory) Shared();
    // Printed so a run's random choices can be repeated with --seed.
    std::printf("soak: seed %u\n", options.seed);
    return Controller().Run();
}
