// Library bodies of the cryptographic functions: argument checks, the session and its
// present token, the key held for an initialisation, then the session's operation.
#include "cryptoki/library.h"
#include "cryptoki/library_calls.h"
#include "cryptoki/session_frame.h"
#include "cryptoki/slot.h"
#include "objects/tok_key.h"

namespace zrck {

namespace {

// Shared body of the six key-based Init calls, which differ only in the CryptoStateEnum they pass.
// The pointer and handle checks run before the readiness check, so a null mechanism on an
// uninitialised library answers CKR_ARGUMENTS_BAD, not CKR_CRYPTOKI_NOT_INITIALIZED.
CK_RV InitWithKey(Library& library, CryptoStateEnum kind, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hKey) {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    // Handle 0 is refused here without any lookup, with the same code that is handed to HeldKey
    // below.
    if (hKey == 0) return CKR_KEY_HANDLE_INVALID;
    if (!library.IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(library, hSession);
    // The key is looked up through the call's slot, and the HeldKey object lives until this scope
    // ends, so it outlasts OperationInit.
    HeldKey key(*call.slot, hKey, CKR_KEY_HANDLE_INVALID);
    // The caller's CK_MECHANISM is wrapped in a MechanismParameter first; the session receives
    // that wrapper, never pMechanism itself.
    const MechanismParameter mechanism(*pMechanism);
    call.session->OperationInit(kind, mechanism, *key.Get());
    return CKR_OK;
}

// The dual updates: input refused when empty with the code of its direction.
CK_RV DualUpdate(Library& library, CryptoStateEnum first, CryptoStateEnum second, CK_RV emptyCode,
                 CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pOut,
                 CK_ULONG_PTR pulOutLen) {
    // Checks run in the order input pointer, length, output-length pointer. For example, a valid
    // part of length 0 with a null pulOutLen answers emptyCode, not CKR_ARGUMENTS_BAD.
    if (pPart == nullptr) return CKR_ARGUMENTS_BAD;
    if (ulPartLen == 0) return emptyCode;
    if (pulOutLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!library.IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(library, hSession);
    // Both states go to a single session call with the same input view. Only the output length
    // pointer was checked; pOut reaches the session as given.
    call.session->DualUpdate(first, second, MakeView(pPart, ulPartLen), pOut, pulOutLen);
    return CKR_OK;
}

}  // namespace

CK_RV Library::EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return InitWithKey(*this, CRYPTO_STATE_ENCRYPT, hSession, pMechanism, hKey);
}

CK_RV Library::DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return InitWithKey(*this, CRYPTO_STATE_DECRYPT, hSession, pMechanism, hKey);
}

CK_RV Library::SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return InitWithKey(*this, CRYPTO_STATE_SIGN, hSession, pMechanism, hKey);
}

CK_RV Library::VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return InitWithKey(*this, CRYPTO_STATE_VERIFY, hSession, pMechanism, hKey);
}

// Signing with recovery is initialised as its own state, apart from CRYPTO_STATE_SIGN, so it takes
// this separate entry.
CK_RV Library::SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return InitWithKey(*this, CRYPTO_STATE_SIGN_RECOVER, hSession, pMechanism, hKey);
}

CK_RV Library::VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return InitWithKey(*this, CRYPTO_STATE_VERIFY_RECOVER, hSession, pMechanism, hKey);
}

// Digesting takes no key, so unlike InitWithKey there is only the mechanism pointer to check.
CK_RV Library::DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->DigestInit(MechanismParameter(*pMechanism));
    return CKR_OK;
}

CK_RV Library::DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    // A zero handle answers CKR_KEY_HANDLE_INVALID before the readiness check, as in InitWithKey.
    if (hKey == 0) return CKR_KEY_HANDLE_INVALID;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    HeldKey key(*call.slot, hKey, CKR_KEY_HANDLE_INVALID);
    // Only secret keys can be digested. A key of any other class under a valid handle fails this
    // cast and leaves by exception with CKR_OBJECT_HANDLE_INVALID, a different code from the
    // zero-handle case.
    auto* secret = dynamic_cast<TokSecretKey*>(key.Get());
    if (secret == nullptr) throw Exception(CKR_OBJECT_HANDLE_INVALID);
    call.session->DigestKey(*secret);
    return CKR_OK;
}

CK_RV Library::Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                       CK_ULONG_PTR pulEncryptedDataLen) {
    if (pData == nullptr) return CKR_ARGUMENTS_BAD;
    // Empty plaintext is refused before the output-length pointer is looked at. For example,
    // (pData valid, 0, nullptr) answers CKR_DATA_LEN_RANGE.
    if (ulDataLen == 0) return CKR_DATA_LEN_RANGE;
    if (pulEncryptedDataLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    // The output buffer is not checked here and goes to the session as given; only its length
    // pointer is required.
    call.session->Encrypt(MakeView(pData, ulDataLen), pEncryptedData, pulEncryptedDataLen);
    return CKR_OK;
}

CK_RV Library::EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                             CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    if (pPart == nullptr) return CKR_ARGUMENTS_BAD;
    // The multi-part form refuses an empty part with the same code as single-part Encrypt.
    if (ulPartLen == 0) return CKR_DATA_LEN_RANGE;
    if (pulEncryptedPartLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->EncryptUpdate(MakeView(pPart, ulPartLen), pEncryptedPart, pulEncryptedPartLen);
    return CKR_OK;
}

CK_RV Library::EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                            CK_ULONG_PTR pulLastEncryptedPartLen) {
    // There is no input to check, so the length pointer is the only argument tested.
    if (pulLastEncryptedPartLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen);
    return CKR_OK;
}

CK_RV Library::Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                       CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    if (pEncryptedData == nullptr) return CKR_ARGUMENTS_BAD;
    // Empty ciphertext answers CKR_ENCRYPTED_DATA_LEN_RANGE, the decrypting counterpart of
    // Encrypt's CKR_DATA_LEN_RANGE.
    if (ulEncryptedDataLen == 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (pulDataLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->Decrypt(MakeView(pEncryptedData, ulEncryptedDataLen), pData, pulDataLen);
    return CKR_OK;
}

CK_RV Library::DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                             CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    if (pEncryptedPart == nullptr) return CKR_ARGUMENTS_BAD;
    // The same empty-input rule as Decrypt applies to each encrypted part.
    if (ulEncryptedPartLen == 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (pulPartLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->DecryptUpdate(MakeView(pEncryptedPart, ulEncryptedPartLen), pPart, pulPartLen);
    return CKR_OK;
}

CK_RV Library::DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
    // The last-part buffer is passed on as given; only its length pointer is required.
    if (pulLastPartLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->DecryptFinal(pLastPart, pulLastPartLen);
    return CKR_OK;
}

CK_RV Library::Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen) {
    // Sign checks no lengths. Data of length 0 behind a non-null pointer reaches the session,
    // whereas Encrypt refuses it.
    if (pData == nullptr || pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->Sign(MakeView(pData, ulDataLen), pSignature, pulSignatureLen);
    return CKR_OK;
}

CK_RV Library::SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    // A zero-length part behind a non-null pointer is passed on; only a null pointer is refused.
    if (pPart == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->SignUpdate(MakeView(pPart, ulPartLen));
    return CKR_OK;
}

CK_RV Library::SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->SignFinal(pSignature, pulSignatureLen);
    return CKR_OK;
}

CK_RV Library::Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                      CK_ULONG ulSignatureLen) {
    // A zero-length signature is a bad argument here, while zero-length data still reaches the
    // session.
    if (pData == nullptr || pSignature == nullptr || ulSignatureLen == 0) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    const bool valid = call.session->Verify(MakeView(pData, ulDataLen), MakeView(pSignature, ulSignatureLen));
    // A false answer from the session becomes CKR_SIGNATURE_INVALID, and a true one becomes
    // CKR_OK.
    return valid ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV Library::VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    // As with SignUpdate, the part length is not checked here.
    if (pPart == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->VerifyUpdate(MakeView(pPart, ulPartLen));
    return CKR_OK;
}

CK_RV Library::VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    // An empty signature is refused as a bad argument, as in Verify.
    if (pSignature == nullptr || ulSignatureLen == 0) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    // The Boolean from the session maps to the return code just as in Verify.
    return call.session->VerifyFinal(MakeView(pSignature, ulSignatureLen)) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV Library::SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                           CK_ULONG_PTR pulSignatureLen) {
    if (pData == nullptr) return CKR_ARGUMENTS_BAD;
    // Unlike Sign, recovery signing refuses empty data, with CKR_DATA_LEN_RANGE.
    if (ulDataLen == 0) return CKR_DATA_LEN_RANGE;
    if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->SignRecover(MakeView(pData, ulDataLen), pSignature, pulSignatureLen);
    return CKR_OK;
}

CK_RV Library::VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                             CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    // A missing length pointer is a bad argument like in every other output call.
    if (pSignature == nullptr || ulSignatureLen == 0 || pulDataLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    // The recovered data is written through pData and pulDataLen by the session; pData itself is
    // not checked here.
    call.session->VerifyRecover(MakeView(pSignature, ulSignatureLen), pData, pulDataLen);
    return CKR_OK;
}

CK_RV Library::Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                      CK_ULONG_PTR pulDigestLen) {
    // A null data pointer is allowed only together with length 0. For example, (nullptr, 0)
    // digests empty input, while (nullptr, 5) answers CKR_ARGUMENTS_BAD.
    if ((ulDataLen != 0 && pData == nullptr) || pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->Digest(MakeView(pData, ulDataLen), pDigest, pulDigestLen);
    return CKR_OK;
}

CK_RV Library::DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    // Unlike Digest, a null part is refused even when ulPartLen is 0.
    if (pPart == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->DigestUpdate(MakeView(pPart, ulPartLen));
    return CKR_OK;
}

CK_RV Library::DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    // Only the length pointer is required; pDigest may be null as far as this check goes.
    if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsReady()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    SessionCall call(*this, hSession);
    call.session->DigestFinal(pDigest, pulDigestLen);
    return CKR_OK;
}

CK_RV Library::DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                   CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    // In all four dual updates the cipher direction is passed first and its companion second,
    // whatever order the call's name gives them.
    return DualUpdate(*this, CRYPTO_STATE_ENCRYPT, CRYPTO_STATE_DIGEST, CKR_DATA_LEN_RANGE, hSession, pPart, ulPartLen,
                      pEncryptedPart, pulEncryptedPartLen);
}

CK_RV Library::DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                   CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    // Decrypting directions report empty input as CKR_ENCRYPTED_DATA_LEN_RANGE; encrypting ones
    // use CKR_DATA_LEN_RANGE.
    return DualUpdate(*this, CRYPTO_STATE_DECRYPT, CRYPTO_STATE_DIGEST, CKR_ENCRYPTED_DATA_LEN_RANGE, hSession,
                      pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

CK_RV Library::SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    // This is the same encrypt-first pairing as DigestEncryptUpdate, with signing as the companion
    // instead of digesting.
    return DualUpdate(*this, CRYPTO_STATE_ENCRYPT, CRYPTO_STATE_SIGN, CKR_DATA_LEN_RANGE, hSession, pPart, ulPartLen,
                      pEncryptedPart, pulEncryptedPartLen);
}

CK_RV Library::DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                   CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    // Verification pairs with decryption here, mirroring SignEncryptUpdate's pairing of signing
    // with encryption.
    return DualUpdate(*this, CRYPTO_STATE_DECRYPT, CRYPTO_STATE_VERIFY, CKR_ENCRYPTED_DATA_LEN_RANGE, hSession,
                      pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

}  // namespace zrck
