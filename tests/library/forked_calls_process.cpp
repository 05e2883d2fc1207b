// An application that loads and initialises the module (with --load-only, only loads it), then forks
// a child that makes the calls an application makes (lists, reads slots, tokens and mechanisms, logs
// in, finds objects, makes and uses keys of every kind, digests, finalises):
// forked_calls_process MODULE USER_PIN [--load-only].
//
// A child forked while another thread of its parent unloads a library (or exits) may find glibc's
// lock of exit handlers held for ever, so the child must register none: the module's objects that
// register one (static objects with a destructor) are built when the module is loaded. This program
// registers exit handlers through its own __cxa_atexit, counted in the child. Exits 0; 1 on a call
// that failed; 3 when the child registered one.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "helper_process.h"

namespace {

// Set only in the forked child, for the span of its calls, so registrations made while the parent
// loaded the module are not counted.
std::atomic<bool> gCounting{false};
// Counts registrations seen while gCounting is set; main turns a nonzero count into exit status 3.
std::atomic<int> gRegistered{0};

}  // namespace

// Every registration is passed on to the next definition, so handlers still run as usual; this
// wrapper only observes and reports while the child is counting.
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* owner)
{
    using Register = int (*)(void (*)(void*), void*, void*);
    // Resolved once, on the first registration, and reused by every later call.
    static const Register next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    if (gCounting.load()) {
        ++gRegistered;
        // The object's file and offset there (nm names it).
        Dl_info object{};
        // The printed offset is the object's address minus the base of the file that holds it. An
        // object at base + 0x2040 prints as "+0x2040", which can be matched against that file's
        // symbol table.
        if (dladdr(argument, &object) != 0) {
            std::fprintf(stderr, "an exit handler registered for %s+0x%lx\n", object.dli_fname,
                         static_cast<unsigned long>(static_cast<char*>(argument) - static_cast<char*>(object.dli_fbase)));
        } else {
            std::fprintf(stderr, "an exit handler registered for an object at %p\n", argument);
        }
    }
    // Forwarded whether or not counting is on, and the next definition's result is returned
    // unchanged.
    return next(handler, argument, owner);
}

namespace {

using helperprocess::Check;
using Bytes = std::vector<CK_BYTE>;

// Collects at most 64 handles in one C_FindObjects call; objects past the 64th are not returned.
// The search is always closed with C_FindObjectsFinal, so the session can start another search.
std::vector<CK_OBJECT_HANDLE> Find(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_ATTRIBUTE* search,
                                   CK_ULONG count)
{
    CK_OBJECT_HANDLE found[64];
    CK_ULONG got = 0;
    // Only a failed C_FindObjectsInit gives an empty list without the other two calls.
    if (!Check("C_FindObjectsInit", p11->C_FindObjectsInit(session, search, count))) return {};
    Check("C_FindObjects", p11->C_FindObjects(session, found, 64, &got));
    Check("C_FindObjectsFinal", p11->C_FindObjectsFinal(session));
    return std::vector<CK_OBJECT_HANDLE>(found, found + got);
}

// Walks the read-only calls: all slots and their info, then the slots with a token, then the first
// token's info, its mechanism list and each mechanism's info. The first slot with a token is
// returned through first.
bool ReadSlotsAndMechanisms(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID& first)
{
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (!Check("C_GetSlotList", p11->C_GetSlotList(CK_FALSE, slots, &count))) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SLOT_INFO slot{};
        if (!Check("C_GetSlotInfo", p11->C_GetSlotInfo(slots[i], &slot))) return false;
    }
    // C_GetSlotList overwrote count with the number of slots found, so it is reset to the array's
    // capacity before the second query.
    count = 16;
    // An empty list of slots with a token is passed through Check as CKR_TOKEN_NOT_PRESENT, so it
    // fails like a failed call. This keeps slots[0] from being read when no slot was returned.
    if (!Check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, slots, &count)) ||
        !Check("no token", count == 0 ? CKR_TOKEN_NOT_PRESENT : CKR_OK)) {
        return false;
    }
    first = slots[0];
    CK_TOKEN_INFO token{};
    CK_MECHANISM_TYPE mechanisms[128];
    CK_ULONG mechanismCount = 128;
    if (!Check("C_GetTokenInfo", p11->C_GetTokenInfo(first, &token)) ||
        !Check("C_GetMechanismList", p11->C_GetMechanismList(first, mechanisms, &mechanismCount))) {
        return false;
    }
    for (CK_ULONG i = 0; i < mechanismCount; ++i) {
        CK_MECHANISM_INFO info{};
        if (!Check("C_GetMechanismInfo", p11->C_GetMechanismInfo(first, mechanisms[i], &info))) return false;
    }
    return true;
}

// Runs a one-shot digest of "abc" with every mechanism whose info has CKF_DIGEST set. Each digest
// needs its own C_DigestInit because C_Digest ends the operation.
bool DigestWithEach(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot, CK_SESSION_HANDLE session)
{
    CK_MECHANISM_TYPE mechanisms[128];
    CK_ULONG count = 128;
    if (!Check("C_GetMechanismList", p11->C_GetMechanismList(slot, mechanisms, &count))) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_MECHANISM_INFO info{};
        // The result is not checked. info is zero-initialised, so a mechanism whose info cannot be
        // read has no flags and is skipped.
        p11->C_GetMechanismInfo(slot, mechanisms[i], &info);
        if ((info.flags & CKF_DIGEST) == 0) continue;
        CK_MECHANISM mechanism{mechanisms[i], nullptr, 0};
        CK_BYTE data[] = {'a', 'b', 'c'};
        CK_BYTE digest[128];
        CK_ULONG length = sizeof digest;
        if (!Check("C_DigestInit", p11->C_DigestInit(session, &mechanism)) ||
            !Check("C_Digest", p11->C_Digest(session, data, sizeof data, digest, &length))) {
            return false;
        }
    }
    return true;
}

// A token key pair made with the mechanism on the curve of params, a signature of a 32-byte hash,
// and the pair destroyed.
bool MakeAndSign(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_MECHANISM_TYPE generation,
                 CK_MECHANISM_TYPE signing, Bytes params)
{
    // The templates point at yes, label and params, so these must stay alive until
    // C_GenerateKeyPair returns. params is taken by value for this reason.
    CK_BBOOL yes = CK_TRUE;
    char label[] = "forked-child";
    CK_ATTRIBUTE publicTemplate[] = {{CKA_EC_PARAMS, params.data(), params.size()},
                                     {CKA_LABEL, label, sizeof label - 1},
                                     {CKA_TOKEN, &yes, sizeof yes}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_LABEL, label, sizeof label - 1}, {CKA_TOKEN, &yes, sizeof yes}};
    CK_MECHANISM mechanism{generation, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    // The counts 3 and 2 must match the sizes of the two templates above.
    if (!Check("C_GenerateKeyPair", p11->C_GenerateKeyPair(session, &mechanism, publicTemplate, 3, privateTemplate,
                                                           2, &publicKey, &privateKey))) {
        return false;
    }
    CK_MECHANISM sign{signing, nullptr, 0};
    // The first three bytes are 1, 2, 3 and the other 29 are zero.
    CK_BYTE hash[32] = {1, 2, 3};
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    const bool signedHash = Check("C_SignInit", p11->C_SignInit(session, &sign, privateKey)) &&
                            Check("C_Sign", p11->C_Sign(session, hash, sizeof hash, signature, &length));
    // signedHash is computed before the destroys, so the pair is removed whether or not signing
    // worked. If the first destroy fails, the second is skipped.
    return Check("C_DestroyObject", p11->C_DestroyObject(session, privateKey)) &&
           Check("C_DestroyObject", p11->C_DestroyObject(session, publicKey)) && signedHash;
}

// Reads the label of every object of each class, then makes and signs with a DSTU 4145 pair and an
// ECDSA pair. It ends by creating a DES3 key and encrypting one block with it.
bool UseKeys(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS anyClass[] = {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_SECRET_KEY,
                                  CKO_DOMAIN_PARAMETERS};
    // The loop variable is a reference so that search points at the array element itself.
    for (CK_OBJECT_CLASS& objectClass : anyClass) {
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
        for (CK_OBJECT_HANDLE object : Find(p11, session, search, 1)) {
            CK_BYTE label[64];
            CK_ATTRIBUTE read[] = {{CKA_LABEL, label, sizeof label}};
            // The result is ignored, so a missing label or one longer than 64 bytes does not fail
            // the run.
            p11->C_GetAttributeValue(session, object, read, 1);
        }
    }
    CK_OBJECT_CLASS paramsClass = CKO_DOMAIN_PARAMETERS;
    CK_KEY_TYPE dstu = CKK_DSTU4145;
    CK_ATTRIBUTE curves[] = {{CKA_CLASS, &paramsClass, sizeof paramsClass}, {CKA_KEY_TYPE, &dstu, sizeof dstu}};
    // The DSTU curve is taken from a domain-parameters object already on the token. Without one,
    // the function returns false at the next check.
    const std::vector<CK_OBJECT_HANDLE> found = Find(p11, session, curves, 2);
    Bytes dstuParams(256);
    CK_ATTRIBUTE params[] = {{CKA_EC_PARAMS, dstuParams.data(), dstuParams.size()}};
    if (found.empty() || !Check("C_GetAttributeValue", p11->C_GetAttributeValue(session, found[0], params, 1))) {
        return false;
    }
    // Trims the 256-byte buffer to the length the token reported.
    dstuParams.resize(params[0].ulValueLen);
    const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE des3Type = CKK_DES3;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE value[24];
    // Worked values: i=0 gives 0x10, i=1 gives 0x2F, i=2 gives 0x4E; the byte wraps modulo 256.
    for (size_t i = 0; i < sizeof value; ++i) value[i] = static_cast<CK_BYTE>(0x10 + 0x1F * i);
    CK_ATTRIBUTE des3Template[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                   {CKA_KEY_TYPE, &des3Type, sizeof des3Type},
                                   {CKA_ENCRYPT, &yes, sizeof yes},
                                   {CKA_VALUE, value, sizeof value}};
    // CBC with an all-zero IV over a single zero block. encrypted and length hold exactly one
    // 8-byte block.
    CK_BYTE iv[8] = {};
    CK_MECHANISM des3{CKM_DES3_CBC, iv, sizeof iv};
    CK_OBJECT_HANDLE des3Key = 0;
    CK_BYTE block[8] = {}, encrypted[8];
    CK_ULONG length = sizeof encrypted;
    // The steps run in order and stop at the first failure, so a failed ECDSA pair skips the DES3
    // steps.
    return MakeAndSign(p11, session, CKM_DSTU4145_KEY_PAIR_GEN, CKM_DSTU4145, dstuParams) &&
           MakeAndSign(p11, session, CKM_EC_KEY_PAIR_GEN, CKM_ECDSA, p256) &&
           Check("C_CreateObject", p11->C_CreateObject(session, des3Template, 4, &des3Key)) &&
           Check("C_EncryptInit", p11->C_EncryptInit(session, &des3, des3Key)) &&
           Check("C_Encrypt", p11->C_Encrypt(session, block, sizeof block, encrypted, &length));
}

// pin is taken by value so &pin[0] gives the writable pointer C_Login's parameter type asks for.
bool ChildCalls(CK_FUNCTION_LIST_PTR p11, std::string pin)
{
    // CKF_OS_LOCKING_OK lets the module use the operating system's locks. The child initialises on
    // its own, separately from the state it inherited from the parent.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_BYTE random[16];
    // Each step runs only if every earlier one succeeded, so slot and session are used only after
    // they were filled in.
    const bool used =
        Check("child C_Initialize", p11->C_Initialize(&args)) && ReadSlotsAndMechanisms(p11, slot) &&
        Check("C_OpenSession",
              p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) &&
        Check("C_Login", p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size())) &&
        Check("C_GenerateRandom", p11->C_GenerateRandom(session, random, sizeof random)) &&
        DigestWithEach(p11, slot, session) && UseKeys(p11, session) && Check("C_Logout", p11->C_Logout(session)) &&
        Check("C_CloseAllSessions", p11->C_CloseAllSessions(slot));
    // C_Finalize runs even when a step failed. Its result and used must both be true.
    return Check("child C_Finalize", p11->C_Finalize(nullptr)) && used;
}

}  // namespace

int main(int argc, char** argv)
{
    // A fourth argument other than "--load-only" falls through to the usage message and exit 2.
    const bool loadOnly = argc == 4 && std::strcmp(argv[3], "--load-only") == 0;
    if (argc != 3 && !loadOnly) {
        std::fprintf(stderr, "usage: %s MODULE USER_PIN [--load-only]\n", argv[0]);
        return 2;
    }
    // In load-only mode the parent never initialised the module, so it also skips C_Finalize
    // below.
    CK_FUNCTION_LIST_PTR p11 = loadOnly ? helperprocess::FunctionList(argv[1]) : helperprocess::LoadModule(argv[1]);
    if (p11 == nullptr) return 1;
    // A failed fork returns -1, which the child < 0 test after this block catches.
    const pid_t child = fork();
    if (child == 0) {
        // Counting starts only in the child, after fork, so registrations made by loading the
        // module in the parent are not counted.
        gCounting = true;
        const bool used = ChildCalls(p11, argv[2]);
        gCounting = false;
        if (gRegistered.load() != 0) std::fprintf(stderr, "the child registered %d exit handlers\n", gRegistered.load());
        // _exit skips the exit handlers and the stdio flush of the copied parent state. A failed
        // call (1) outranks registered handlers (3).
        _exit(!used ? 1 : gRegistered.load() != 0 ? 3 : 0);
    }
    int status = 0;
    // A child killed by a signal does not count as ended and gives 1.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        std::fprintf(stderr, "the child did not end, status %d\n", status);
        return 1;
    }
    const bool finished = loadOnly || Check("C_Finalize", p11->C_Finalize(nullptr));
    // A nonzero child status wins; otherwise the result of the parent's own C_Finalize decides.
    return WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : finished ? 0 : 1;
}
