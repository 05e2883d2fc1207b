// What the benchmarks that sign share: the module loaded and initialised, and an ECDSA P-256 key
// pair on the token found by its label or made there (token objects).
#ifndef BENCH_COMMON_P256_KEY_H
#define BENCH_COMMON_P256_KEY_H

#include <dlfcn.h>

#include <cstring>
#include <string>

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

}  // namespace bench

#endif
