// Library bodies of the object, search and key-management functions: argument checks, the
// session, its slot and present token, the keys held for the call, then the session's work.
#include <memory>
#include <mutex>

#include "cryptoki/library.h"
#include "cryptoki/library_calls.h"
#include "cryptoki/session_frame.h"
#include "cryptoki/slot.h"
#include "cryptoki/token.h"
#include "cryptoki/unblock_guard.h"
#include "cryptoki/user.h"
#include "objects/tok_key.h"

namespace zrck {

// Looks up the session for the handle, then its slot and the token in that slot; each lookup takes
// the result of the one before, so this order is fixed, and all three run before any session lock
// is taken.
SessionCall::SessionCall(Library& library, CK_SESSION_HANDLE handle) {
    session = library.GetUser()->GetSession(handle, false);
    slot = library.GetSlot(*session);
    token = library.SessionToken(*session, *slot);
}

// Resolves a key handle: no object for the handle answers `missing`, while an object that is not a
// public, private or secret TokKey answers CKR_OBJECT_HANDLE_INVALID, whatever `missing` says.
HeldKey::HeldKey(Slot& slot, CK_OBJECT_HANDLE handle, CK_RV missing) {
    TokObjectPtr object = slot.GetBlockObjectIfExists(handle);
    if (!object) throw Exception(missing);
    // The guard is made before the class check, so a member that is already built is destroyed
    // when the constructor throws, and the object fetched above is still handed to the guard's
    // destructor on the throw below.
    mGuard.reset(new UnblockGuard(slot, object));
    const CK_OBJECT_CLASS objectClass = object->GetClass();
    // dynamic_cast is tried only for the three key classes; an object of one of them that is not a
    // TokKey still leaves mKey unset and ends in the same error.
    if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY) {
        mKey = dynamic_cast<TokKey*>(object.get());
    }
    if (mKey == nullptr) throw Exception(CKR_OBJECT_HANDLE_INVALID);
}

HeldKey::~HeldKey() = default;

// This body ignores the token and the label and runs the steps on the calling thread, so an
// exception from them reaches the library function unchanged.
void Library::RunStorageOperation(Token&, const char*, const std::function<void()>& body) { body(); }

// The creating and changing bodies below hold the session's call lock for their whole
// transaction, so another thread's call on the session cannot take part in it; the lock is
// taken before the storage lock, in the same order as every session call that reaches the
// device.

CK_RV Library::CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                            CK_OBJECT_HANDLE_PTR phObject) {
    // Argument checks come before IsReady, so bad pointers answer CKR_ARGUMENTS_BAD even before
    // initialisation; an empty template is refused here.
    if (pTemplate == nullptr || ulCount == 0 || phObject == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    SessionFrame::CallGuard serial(*call.session);
    RunStorageOperation(*call.token, "Library::CreateObject", [&] {
        AttributeTemplate attributes(pTemplate, ulCount);
        // An exception from CreateTokObject or Update skips Clear, so the guard's destructor
        // treats the call as failed and undoes the new object; Clear runs only once the token
        // update has succeeded.
        SessionFrame::IncubatorGuard transaction(*call.session);
        *phObject = call.session->CreateTokObject(attributes);
        call.token->Update(true);
        transaction.Clear();
    });
    // CKR_OK is reached only when the body finished; every failure inside it leaves as an
    // exception.
    return CKR_OK;
}

CK_RV Library::CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
    // A null template is accepted only with a count of zero, which copies the source unchanged.
    if (phNewObject == nullptr || (ulCount != 0 && pTemplate == nullptr)) return CKR_ARGUMENTS_BAD;
    if (hObject == 0) return CKR_OBJECT_HANDLE_INVALID;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    SessionFrame::CallGuard serial(*call.session);
    RunStorageOperation(*call.token, "Library::CopyObject", [&] {
        AttributeTemplate attributes(pTemplate, ulCount);
        SessionFrame::IncubatorGuard transaction(*call.session);
        *phNewObject = call.session->CopyTokObject(hObject, attributes);
        call.token->Update(true);
        transaction.Clear();
    });
    return CKR_OK;
}

CK_RV Library::DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    // A zero handle is refused before the initialisation check, like the other object calls.
    if (hObject == 0) return CKR_OBJECT_HANDLE_INVALID;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    // The wait for other users of the object runs before the storage lock is taken.
    call.session->DeleteTokObject(hObject, [this, &call](const std::function<void()>& remove) {
        RunStorageOperation(*call.token, "Library::DestroyObject", remove);
    });
    // Update runs after DeleteTokObject returns, outside the runner.
    call.token->Update(true);
    return CKR_OK;
}

CK_RV Library::GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    if (hObject == 0) return CKR_OBJECT_HANDLE_INVALID;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    *pulSize = call.session->GetObjectSize(hObject);
    return CKR_OK;
}

CK_RV Library::GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulCount) {
    if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
    if (hObject == 0) return CKR_OBJECT_HANDLE_INVALID;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    AttributeTemplate attributes(pTemplate, ulCount);
    // The session's code is returned directly, so a result other than CKR_OK from GetAttributes
    // reaches the caller without an exception.
    return call.session->GetAttributes(hObject, attributes);
}

CK_RV Library::SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulCount) {
    if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;
    if (hObject == 0) return CKR_OBJECT_HANDLE_INVALID;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    CK_RV rv = CKR_OK;
    SessionFrame::CallGuard serial(*call.session);
    // No incubator guard here because no object is created; Update runs even when UpdateAttributes
    // returned an error code, and that code is what the call returns.
    RunStorageOperation(*call.token, "Library::SetAttributeValue", [&] {
        AttributeTemplate attributes(pTemplate, ulCount);
        rv = call.session->UpdateAttributes(hObject, attributes);
        call.token->Update(true);
    });
    return rv;
}

CK_RV Library::FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    // A null template with a count of zero builds an empty template.
    if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    // A second init while a search runs answers CKR_OPERATION_ACTIVE and leaves the running search
    // as it was.
    if (call.session->IsSearchActive()) return CKR_OPERATION_ACTIVE;
    AttributeTemplate attributes(pTemplate, ulCount);
    call.session->StartSearch(attributes);
    return CKR_OK;
}

CK_RV Library::FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                           CK_ULONG_PTR pulObjectCount) {
    // A maximum of zero is refused; the count written is what Search returns.
    if (phObject == nullptr || ulMaxObjectCount == 0 || pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    *pulObjectCount = call.session->Search(phObject, ulMaxObjectCount);
    return CKR_OK;
}

CK_RV Library::FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    // FinishSearch reports false when no search was active, which maps to
    // CKR_OPERATION_NOT_INITIALIZED.
    return call.session->FinishSearch() ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV Library::GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    if (pMechanism == nullptr || phKey == nullptr || (ulCount != 0 && pTemplate == nullptr)) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    SessionFrame::CallGuard serial(*call.session);
    RunStorageOperation(*call.token, "Library::GenerateKey", [&] {
        AttributeTemplate attributes(pTemplate, ulCount);
        // The mechanism parameter is built inside the runner, so a failure there takes the same
        // exception path as the generation itself.
        const MechanismParameter mechanism(*pMechanism);
        SessionFrame::IncubatorGuard transaction(*call.session);
        *phKey = call.session->GenerateKey(mechanism, attributes);
        call.token->Update(true);
        transaction.Clear();
    });
    return CKR_OK;
}

CK_RV Library::GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                               CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                               CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    // Each template may be null only with a count of zero; both output pointers are required.
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
        (ulPublicKeyAttributeCount != 0 && pPublicKeyTemplate == nullptr) ||
        (ulPrivateKeyAttributeCount != 0 && pPrivateKeyTemplate == nullptr)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    SessionFrame::CallGuard serial(*call.session);
    RunStorageOperation(*call.token, "Library::GenerateKeyPair", [&] {
        AttributeTemplate publicAttributes(pPublicKeyTemplate, ulPublicKeyAttributeCount);
        AttributeTemplate privateAttributes(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
        const MechanismParameter mechanism(*pMechanism);
        SessionFrame::IncubatorGuard transaction(*call.session);
        const auto handles = call.session->GenerateKeyPair(mechanism, publicAttributes, privateAttributes);
        // The two handles are written only after Update succeeds; if Update throws, the caller's
        // outputs stay as they were and the guard undoes both keys.
        call.token->Update(true);
        *phPublicKey = handles.first;
        *phPrivateKey = handles.second;
        transaction.Clear();
    });
    return CKR_OK;
}

CK_RV Library::DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    if (pMechanism == nullptr || (ulAttributeCount != 0 && pTemplate == nullptr)) return CKR_ARGUMENTS_BAD;
    if (hBaseKey == 0) return CKR_KEY_HANDLE_INVALID;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    CK_RV rv = CKR_OK;
    SessionFrame::CallGuard serial(*call.session);
    RunStorageOperation(*call.token, "Library::DeriveKey", [&] {
        // Built first inside the lambda, the held base key is destroyed last, after the
        // transaction guard has finished, so the base key stays held through any rollback.
        HeldKey baseKey(*call.slot, hBaseKey, CKR_KEY_HANDLE_INVALID);
        AttributeTemplate attributes(pTemplate, ulAttributeCount);
        MechanismParameter mechanism(*pMechanism);
        SessionFrame::IncubatorGuard transaction(*call.session);
        const CK_OBJECT_HANDLE handle = call.session->DeriveKey(mechanism, *baseKey.Get(), attributes);
        // Example: phKey null with a derived handle of 0 goes on through Update and Clear and
        // returns CKR_OK; with a nonzero handle it returns early, skipping Clear, and answers
        // CKR_ARGUMENTS_BAD.
        if (phKey == nullptr && handle != 0) {
            // Nowhere to return the new key: it goes again with the transaction.
            rv = CKR_ARGUMENTS_BAD;
            return;
        }
        if (phKey != nullptr) *phKey = handle;
        call.token->Update(true);
        transaction.Clear();
    });
    return rv;
}

CK_RV Library::WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                       CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
    if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
    // The key to wrap must be named; a zero wrapping-key handle is allowed and means no wrapping
    // key.
    if (hKey == 0) return CKR_KEY_HANDLE_INVALID;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    std::unique_ptr<HeldKey> wrappingKey;
    // A nonzero wrapping handle that does not resolve answers CKR_WRAPPING_KEY_HANDLE_INVALID; it
    // is held before the wrapped key and released after it.
    if (hWrappingKey != 0) wrappingKey.reset(new HeldKey(*call.slot, hWrappingKey, CKR_WRAPPING_KEY_HANDLE_INVALID));
    HeldKey key(*call.slot, hKey, CKR_KEY_HANDLE_INVALID);
    const MechanismParameter mechanism(*pMechanism);
    // pWrappedKey is passed through as given, null included; WrapKey fills the length through
    // pulWrappedKeyLen.
    call.session->WrapKey(mechanism, wrappingKey ? wrappingKey->Get() : nullptr, *key.Get(), pWrappedKey,
                          pulWrappedKeyLen);
    call.token->Update(true);
    return CKR_OK;
}

CK_RV Library::UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                         CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                         CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    // Unlike the other creating calls, the template must be non-null even with a count of zero,
    // and the wrapped bytes must be non-empty.
    if (pMechanism == nullptr || pTemplate == nullptr || pWrappedKey == nullptr || ulWrappedKeyLen == 0 ||
        phKey == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    SessionFrame::CallGuard serial(*call.session);
    RunStorageOperation(*call.token, "Library::UnwrapKey", [&] {
        std::unique_ptr<HeldKey> unwrappingKey;
        // A zero unwrapping handle passes a null key to UnwrapKey; a nonzero one that does not
        // resolve answers CKR_UNWRAPPING_KEY_HANDLE_INVALID.
        if (hUnwrappingKey != 0) {
            unwrappingKey.reset(new HeldKey(*call.slot, hUnwrappingKey, CKR_UNWRAPPING_KEY_HANDLE_INVALID));
        }
        AttributeTemplate attributes(pTemplate, ulAttributeCount);
        const MechanismParameter mechanism(*pMechanism);
        // The buffer is made from the caller's pointer and length before the transaction starts.
        const tru::Buffer wrapped = MakeView(pWrappedKey, ulWrappedKeyLen);
        SessionFrame::IncubatorGuard transaction(*call.session);
        *phKey = call.session->UnwrapKey(mechanism, unwrappingKey ? unwrappingKey->Get() : nullptr, wrapped,
                                         attributes);
        call.token->Update(true);
        transaction.Clear();
    });
    return CKR_OK;
}

}  // namespace zrck
