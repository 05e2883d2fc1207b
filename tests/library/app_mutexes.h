// An application's mutex callbacks (C_Initialize's arguments) over plain, non-recursive
// std::mutex, with hooks for a test that must act inside them.
#pragma once

#include <mutex>

#include "ckbase/zr_pkcs11.h"

namespace appmutex {

using Hook = void (*)();
inline void Nothing() {}

// The four callbacks; AfterCreate runs once a mutex is made and AfterLock once one is taken, on
// the calling thread, before the callback returns to the library.
template <Hook AfterCreate = Nothing, Hook AfterLock = Nothing>
CK_C_INITIALIZE_ARGS Arguments() {
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = [](CK_VOID_PTR_PTR mutex) -> CK_RV {
        *mutex = new std::mutex();
        AfterCreate();
        return CKR_OK;
    };
    args.DestroyMutex = [](CK_VOID_PTR mutex) -> CK_RV {
        delete static_cast<std::mutex*>(mutex);
        return CKR_OK;
    };
    args.LockMutex = [](CK_VOID_PTR mutex) -> CK_RV {
        static_cast<std::mutex*>(mutex)->lock();
        AfterLock();
        return CKR_OK;
    };
    args.UnlockMutex = [](CK_VOID_PTR mutex) -> CK_RV {
        static_cast<std::mutex*>(mutex)->unlock();
        return CKR_OK;
    };
    return args;
}

}  // namespace appmutex
