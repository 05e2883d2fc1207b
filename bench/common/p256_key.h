// What the benchmarks that sign share: the module loaded and initialised, slots found by their
// reader, a login, and an ECDSA P-256 key pair on the token found by its label or made there (token
// objects).
#ifndef BENCH_COMMON_P256_KEY_H
#define BENCH_COMMON_P256_KEY_H

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ckbase/zr_pkcs11.h"

namespace bench {

// The module's function list after C_Initialize (OS locking); null when it cannot be loaded.
inline CK_FUNCTION_LIST_PTR LoadModule(const std::string& module)
{
    void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (getList == nullptr || getList(&p11) != CKR_OK || p11->C_Initialize(&args) != CKR_OK) return nullptr;
    return p11;
}

inline CK_OBJECT_HANDLE FindPrivateKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, const char* label)
{
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                             {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    if (p11->C_FindObjectsInit(session, wanted, 2) != CKR_OK) return 0;
    p11->C_FindObjects(session, &key, 1, &found);
    p11->C_FindObjectsFinal(session);
    return found == 1 ? key : 0;
}

// Makes the pair in a logged-in read-write session.
inline CK_RV MakeP256KeyPair(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, const char* label)
{
    static const CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                                     {CKA_EC_PARAMS, const_cast<CK_BYTE*>(p256), sizeof p256}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_SIGN, &yes, sizeof yes},
                                      {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    return p11->C_GenerateKeyPair(session, &mechanism, publicTemplate, 3, privateTemplate, 4, &publicKey, &privateKey);
}

inline std::string Trimmed(const CK_UTF8CHAR* field, size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

inline std::vector<CK_SLOT_ID> Slots(CK_FUNCTION_LIST_PTR p11, CK_BBOOL tokenPresent, CK_RV* rv = nullptr)
{
    CK_SLOT_ID slots[64];
    CK_ULONG count = 64;
    const CK_RV got = p11->C_GetSlotList(tokenPresent, slots, &count);
    if (rv != nullptr) *rv = got;
    if (got != CKR_OK) return {};
    return std::vector<CK_SLOT_ID>(slots, slots + count);
}

// The slot whose description is the reader's name, among the slots with a token.
inline bool FindSlot(CK_FUNCTION_LIST_PTR p11, const std::string& reader, CK_SLOT_ID& slot)
{
    for (CK_SLOT_ID id : Slots(p11, CK_TRUE)) {
        CK_SLOT_INFO info{};
        if (p11->C_GetSlotInfo(id, &info) == CKR_OK &&
            Trimmed(info.slotDescription, sizeof info.slotDescription) == reader) {
            slot = id;
            return true;
        }
    }
    return false;
}

// Logs the user in with the PIN; a user already logged in counts as logged in.
inline CK_RV LoginUser(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, const char* pin)
{
    const CK_RV rv = p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                                  std::strlen(pin));
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

// Finds the labelled pair on the slot's token or makes it; false (the reason on stderr, after
// `who`) when that fails.
inline bool EnsureP256KeyPair(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot, const char* pin, const char* label,
                              const char* who)
{
    CK_SESSION_HANDLE session = 0;
    if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) return false;
    bool ok = LoginUser(p11, session, pin) == CKR_OK;
    if (ok && FindPrivateKey(p11, session, label) == 0) {
        const CK_RV rv = MakeP256KeyPair(p11, session, label);
        if (rv != CKR_OK) std::fprintf(stderr, "%s: C_GenerateKeyPair: 0x%lx\n", who, static_cast<unsigned long>(rv));
        ok = rv == CKR_OK;
    }
    p11->C_CloseSession(session);
    return ok;
}

}  // namespace bench

#endif
