// The session's cryptographic operations: initialisations check what may run beside the
// current operation, the key's class, usage and mechanisms; data calls run under the
// operation guard and keep or end the operation.
#include "cryptoki/session_frame.h"
#include "cryptoki/slot.h"
#include "cryptoki/token.h"
#include "objects/tok_key.h"
#include "objects/tok_mechanism.h"

namespace zrck {

namespace {

// Whether an operation of the kind may start beside a primary operation of another kind.
bool MayStartBeside(CryptoStateEnum kind, CryptoStateEnum primary) {
    // Encryption and decryption may run beside a signing, verification or digest primary
    // operation, and those three beside an encryption or decryption primary. For example, a
    // primary DIGEST with ENCRYPT starting returns true, while a primary ENCRYPT with DECRYPT
    // starting returns false. The recover kinds always fall to false. These are the same four
    // pairs DualUpdate dispatches on.
    switch (kind) {
        case CRYPTO_STATE_ENCRYPT:
        case CRYPTO_STATE_DECRYPT:
            return primary == CRYPTO_STATE_SIGN || primary == CRYPTO_STATE_VERIFY || primary == CRYPTO_STATE_DIGEST;
        case CRYPTO_STATE_SIGN:
        case CRYPTO_STATE_VERIFY:
        case CRYPTO_STATE_DIGEST:
            return primary == CRYPTO_STATE_ENCRYPT || primary == CRYPTO_STATE_DECRYPT;
        default:
            return false;
    }
}

// Casts to the concrete key type. An object whose class attribute names one class but which is not
// of the matching C++ type is reported as CKR_KEY_TYPE_INCONSISTENT, never returned as null.
template <class Key>
Key& KeyAs(TokKey& key) {
    auto* typed = dynamic_cast<Key*>(&key);
    if (typed == nullptr) throw Exception(CKR_KEY_TYPE_INCONSISTENT);
    return *typed;
}

// The usage flag is read as the key's changeable state is (Slot::WithSessionObjectState).
template <class Flag>
void RequireUsage(const Slot& slot, const TokKey& key, Flag flag) {
    // The flag is a callable, evaluated through the slot rather than read directly; a false result
    // refuses the key before any mechanism initialisation runs.
    if (!slot.WithSessionObjectState(key, flag)) throw Exception(CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// The keys of a data call are checked in the token transaction of the commands it sends; a call
// that gives a result computed with them (a signature, output data, a verification) is checked
// even when it sends none, a length answer or a part fed in only when it sends one.
Token::ObjectUse KeyUseFor(bool result) {
    // For example, Sign with an output buffer passes ends true and gets BeforeItsCommands; a
    // SignUpdate gets ItsCommands.
    return result ? Token::ObjectUse::BeforeItsCommands : Token::ObjectUse::ItsCommands;
}

}  // namespace

TokMechanism* SessionFrame::InitMechanism(Token* token, CryptoStateEnum kind, CK_MECHANISM_TYPE type) {
    // With no primary operation, any kind starts. Otherwise a second one needs the secondary slot
    // enabled and free, and an allowed pair. For example, with SIGN primary, a first ENCRYPT init
    // passes, but a second ENCRYPT init then finds the secondary in use and gets
    // CKR_OPERATION_ACTIVE. This check precedes the mechanism lookup, so an active conflict is
    // reported first.
    if (mPrimary.InUse() &&
        (!mSecondaryOperationAllowed || mSecondary.InUse() || !MayStartBeside(kind, mPrimary.kind))) {
        throw Exception(CKR_OPERATION_ACTIVE);
    }
    return FindMechanism(token, type);
}

// Picks the mechanism initialisation for the key's class; a class the kind does not take
// is CKR_KEY_TYPE_INCONSISTENT, a usage flag that is off CKR_KEY_FUNCTION_NOT_PERMITTED.
// A started signature or decryption with a key that asks for it waits for the
// context-specific login.
void SessionFrame::StartKeyOperation(CryptoStateEnum kind, TokMechanism& mechanism, const MechanismParameter& parameter,
                                     TokKey& key, const Slot& slot) {
    const CK_OBJECT_CLASS keyClass = key.GetClass();
    bool needsLogin = false;
    // Only private keys used for decryption, signing or sign-recover consult the
    // always-authenticate flag. The cast here already rejects a private-class object of the wrong
    // type, before any usage check.
    if (keyClass == CKO_PRIVATE_KEY && (kind == CRYPTO_STATE_DECRYPT || kind == CRYPTO_STATE_SIGN ||
                                        kind == CRYPTO_STATE_SIGN_RECOVER)) {
        needsLogin = KeyAs<TokPrivateKey>(key).GetNeedAlwaysAuthenticate() != CK_FALSE;
    }
    // Each branch checks the class, casts, then checks the usage flag before calling the
    // mechanism's init. A refused key therefore never reaches the mechanism, and an init that
    // throws leaves the login state untouched.
    switch (kind) {
        case CRYPTO_STATE_ENCRYPT:
            if (keyClass == CKO_PUBLIC_KEY) {
                auto& typed = KeyAs<TokPublicKey>(key);
                RequireUsage(slot, key, [&] { return typed.GetCouldEncrypt(); });
                mechanism.EncryptInit(*this, parameter, typed);
            } else if (keyClass == CKO_SECRET_KEY) {
                auto& typed = KeyAs<TokSecretKey>(key);
                RequireUsage(slot, key, [&] { return typed.GetCouldEncrypt(); });
                mechanism.EncryptInit(*this, parameter, typed);
            } else {
                throw Exception(CKR_KEY_TYPE_INCONSISTENT);
            }
            break;
        case CRYPTO_STATE_DECRYPT:
            if (keyClass == CKO_PRIVATE_KEY) {
                auto& typed = KeyAs<TokPrivateKey>(key);
                RequireUsage(slot, key, [&] { return typed.GetCouldDecrypt(); });
                mechanism.DecryptInit(*this, parameter, typed);
            } else if (keyClass == CKO_SECRET_KEY) {
                auto& typed = KeyAs<TokSecretKey>(key);
                RequireUsage(slot, key, [&] { return typed.GetCouldDecrypt(); });
                mechanism.DecryptInit(*this, parameter, typed);
            } else {
                throw Exception(CKR_KEY_TYPE_INCONSISTENT);
            }
            break;
        case CRYPTO_STATE_SIGN:
            if (keyClass == CKO_PRIVATE_KEY) {
                auto& typed = KeyAs<TokPrivateKey>(key);
                RequireUsage(slot, key, [&] { return typed.GetCouldSign(); });
                mechanism.SignInit(*this, parameter, typed);
            } else if (keyClass == CKO_SECRET_KEY) {
                auto& typed = KeyAs<TokSecretKey>(key);
                RequireUsage(slot, key, [&] { return typed.GetCouldSign(); });
                mechanism.SignInit(*this, parameter, typed);
            } else {
                throw Exception(CKR_KEY_TYPE_INCONSISTENT);
            }
            break;
        case CRYPTO_STATE_VERIFY:
            if (keyClass == CKO_PUBLIC_KEY) {
                auto& typed = KeyAs<TokPublicKey>(key);
                RequireUsage(slot, key, [&] { return typed.GetCouldVerify(); });
                mechanism.VerifyInit(*this, parameter, typed);
            } else if (keyClass == CKO_SECRET_KEY) {
                auto& typed = KeyAs<TokSecretKey>(key);
                RequireUsage(slot, key, [&] { return typed.GetCouldVerify(); });
                mechanism.VerifyInit(*this, parameter, typed);
            } else {
                throw Exception(CKR_KEY_TYPE_INCONSISTENT);
            }
            break;
        // The recover kinds take only one asymmetric class each: a private key to sign-recover, a
        // public key to verify-recover. Secret keys are refused for both.
        case CRYPTO_STATE_SIGN_RECOVER: {
            if (keyClass != CKO_PRIVATE_KEY) throw Exception(CKR_KEY_TYPE_INCONSISTENT);
            auto& typed = KeyAs<TokPrivateKey>(key);
            RequireUsage(slot, key, [&] { return typed.GetCouldSignRecover(); });
            mechanism.SignRecoverInit(*this, parameter, typed);
            break;
        }
        case CRYPTO_STATE_VERIFY_RECOVER: {
            if (keyClass != CKO_PUBLIC_KEY) throw Exception(CKR_KEY_TYPE_INCONSISTENT);
            auto& typed = KeyAs<TokPublicKey>(key);
            RequireUsage(slot, key, [&] { return typed.GetCouldVerifyRecover(); });
            mechanism.VerifyRecoverInit(*this, parameter, typed);
            break;
        }
        default:
            // Digest has no key and starts through DigestInit, so reaching here means a kind this
            // dispatch does not handle.
            throw Exception(CKR_GENERAL_ERROR);
    }
    // Only an operation that started waits for the context-specific login.
    if (needsLogin) mContextLoginState = CONTEXT_LOGIN_WAITING;
}

// The order matters. First the concurrency check and mechanism lookup, then whether the key allows
// the mechanism, then the key is used at once while the operation starts. Only after all of that
// succeeds is the operation recorded with the held key object.
void SessionFrame::OperationInit(CryptoStateEnum kind, const MechanismParameter& parameter, TokKey& key) {
    InSession([&](Token* token) {
        TokMechanism* mechanism = InitMechanism(token, kind, parameter.GetType());
        VerifyKeyOperationAllowed(&key, parameter.GetType(), CKR_KEY_TYPE_INCONSISTENT);
        // This is cleared before the start, so a waiting state left from an earlier operation
        // cannot carry over; StartKeyOperation sets it again only when its key asks.
        mContextLoginState = CONTEXT_LOGIN_NONE;
        const std::vector<TokObjectPtr> held =
            UseKeys(token, {{&key, CKR_KEY_HANDLE_INVALID}}, Token::ObjectUse::Now, [&] {
                StartKeyOperation(kind, *mechanism, parameter, key, *token->GetSlot());
                return true;
            });
        // held[0] corresponds to the single key entry passed to UseKeys; the recorded operation
        // keeps that object.
        SetCurrentOperation(kind, held[0], mechanism);
    });
}

// Digests use no key, so there are no usage, class or context-login checks, and the operation is
// recorded with a null key.
void SessionFrame::DigestInit(const MechanismParameter& parameter) {
    InSession([&](Token* token) {
        TokMechanism* mechanism = InitMechanism(token, CRYPTO_STATE_DIGEST, parameter.GetType());
        mechanism->DigestInit(*this, parameter);
        SetCurrentOperation(CRYPTO_STATE_DIGEST, nullptr, mechanism);
    });
}

// The order of the two checks decides which error wins when both apply. With CHECK_LOGIN_FIRST, an
// empty SignUpdate while a login is waiting gets CKR_USER_NOT_LOGGED_IN. An empty Sign in the same
// state gets CKR_DATA_LEN_RANGE if the mechanism refuses empty data.
void SessionFrame::CheckCall(TokMechanism& mechanism, int checks, const tru::Buffer* input) const {
    auto login = [&] {
        if ((checks & (CHECK_LOGIN | CHECK_LOGIN_FIRST)) != 0 && mContextLoginState == CONTEXT_LOGIN_WAITING) {
            throw Exception(CKR_USER_NOT_LOGGED_IN);
        }
    };
    auto empty = [&] {
        // Only a present, zero-length input is judged; a null input pointer means the call has no
        // data to check.
        if (input == nullptr || input->Size() != 0) return;
        bool allowed = true;
        if ((checks & CHECK_EMPTY_SIGN) != 0) allowed = mechanism.IsSignNullDataAvailable();
        // If both empty flags were set, the digest answer would overwrite the sign answer, since
        // it is assigned last.
        if ((checks & CHECK_EMPTY_DIGEST) != 0) allowed = mechanism.IsDigestNullDataAvailable();
        if (!allowed) throw Exception(CKR_DATA_LEN_RANGE);
    };
    if ((checks & CHECK_LOGIN_FIRST) != 0) {
        login();
        empty();
    } else {
        empty();
        login();
    }
}

// The guard is taken before the mechanism lookup and checks. The call result decides the ending:
// false means the output buffer was too small and raises BufferTooSmallException after the guard
// is deactivated. true with ends set resets the operation.
void SessionFrame::GuardedCall(CryptoStateEnum kind, OperationModeEnum mode, bool final, int checks,
                               const tru::Buffer* input, bool ends,
                               const std::function<bool(TokMechanism&)>& call, TokObject* usedKey) {
    InSession([&](Token* token) {
        OperationGuard guard(*this, kind);
        TokMechanism* mechanism = GetCurrentMechanism(kind, mode, final);
        CheckCall(*mechanism, checks, input);
        bool done = false;
        const Token::ObjectUse when =
            usedKey != nullptr ? Token::ObjectUse::Now : KeyUseFor(ends || (checks & CHECK_RESULT) != 0);
        UseKeys(token, {{OperationKey(kind), CKR_KEY_HANDLE_INVALID}, {usedKey, CKR_KEY_HANDLE_INVALID}}, when, [&] {
            done = call(*mechanism);
            return done;
        });
        guard.Deactivate();
        // A short buffer keeps the operation, so the caller can ask again.
        if (!done) throw BufferTooSmallException();
        // Update calls pass ends false, so a successful update leaves the operation running for
        // the next part.
        if (ends) guard.ResetGuardedOperation();
    });
}

// A null output is a length query: ends is false, so the operation stays for the real call.
void SessionFrame::Encrypt(const tru::Buffer& data, unsigned char* out, CK_ULONG* outLen) {
    GuardedCall(CRYPTO_STATE_ENCRYPT, MODE_SINGLE_PART, false, 0, nullptr, out != nullptr,
                [&](TokMechanism& m) { return m.Encrypt(*this, data, out, outLen); });
}

void SessionFrame::EncryptUpdate(const tru::Buffer& data, unsigned char* out, CK_ULONG* outLen) {
    // With an output buffer, CHECK_RESULT makes the keys be checked even if no command is sent; a
    // null output only asks for the length.
    GuardedCall(CRYPTO_STATE_ENCRYPT, MODE_MULTI_PART, false, out != nullptr ? CHECK_RESULT : 0, nullptr, false,
                [&](TokMechanism& m) { return m.EncryptUpdate(*this, data, out, outLen); });
}

void SessionFrame::EncryptFinal(unsigned char* out, CK_ULONG* outLen) {
    GuardedCall(CRYPTO_STATE_ENCRYPT, MODE_MULTI_PART, false, 0, nullptr, out != nullptr,
                [&](TokMechanism& m) { return m.EncryptFinal(*this, out, outLen); });
}

void SessionFrame::Decrypt(const tru::Buffer& data, unsigned char* out, CK_ULONG* outLen) {
    // CHECK_LOGIN refuses the call while a key that needs context-specific login is still waiting
    // for it.
    GuardedCall(CRYPTO_STATE_DECRYPT, MODE_SINGLE_PART, false, CHECK_LOGIN, nullptr, out != nullptr,
                [&](TokMechanism& m) { return m.Decrypt(*this, data, out, outLen); });
}

void SessionFrame::DecryptUpdate(const tru::Buffer& data, unsigned char* out, CK_ULONG* outLen) {
    GuardedCall(CRYPTO_STATE_DECRYPT, MODE_MULTI_PART, false, CHECK_LOGIN | (out != nullptr ? CHECK_RESULT : 0),
                nullptr, false, [&](TokMechanism& m) { return m.DecryptUpdate(*this, data, out, outLen); });
}

void SessionFrame::DecryptFinal(unsigned char* out, CK_ULONG* outLen) {
    GuardedCall(CRYPTO_STATE_DECRYPT, MODE_MULTI_PART, false, CHECK_LOGIN, nullptr, out != nullptr,
                [&](TokMechanism& m) { return m.DecryptFinal(*this, out, outLen); });
}

void SessionFrame::Sign(const tru::Buffer& data, unsigned char* out, CK_ULONG* outLen) {
    // The empty-data check runs before the login check here, unlike SignUpdate, which asks for
    // CHECK_LOGIN_FIRST.
    GuardedCall(CRYPTO_STATE_SIGN, MODE_SINGLE_PART, false, CHECK_EMPTY_SIGN | CHECK_LOGIN, &data, out != nullptr,
                [&](TokMechanism& m) { return m.Sign(*this, data, out, outLen); });
}

void SessionFrame::SignUpdate(const tru::Buffer& data) {
    GuardedCall(CRYPTO_STATE_SIGN, MODE_MULTI_PART, false, CHECK_LOGIN_FIRST | CHECK_EMPTY_SIGN, &data, false,
                [&](TokMechanism& m) {
                    m.SignUpdate(*this, data);
                    return true;
                });
}

void SessionFrame::SignFinal(unsigned char* out, CK_ULONG* outLen) {
    // The final argument is true here and in VerifyFinal, but false in the other finals.
    GuardedCall(CRYPTO_STATE_SIGN, MODE_MULTI_PART, true, CHECK_LOGIN, nullptr, out != nullptr,
                [&](TokMechanism& m) { return m.SignFinal(*this, out, outLen); });
}

bool SessionFrame::Verify(const tru::Buffer& data, const tru::Buffer& signature) {
    bool valid = false;
    // Verification always ends the operation and the callback always returns true. An invalid
    // signature comes back as false through valid, never as a short buffer.
    GuardedCall(CRYPTO_STATE_VERIFY, MODE_SINGLE_PART, false, CHECK_EMPTY_SIGN, &data, true, [&](TokMechanism& m) {
        valid = m.Verify(*this, data, signature);
        return true;
    });
    return valid;
}

void SessionFrame::VerifyUpdate(const tru::Buffer& data) {
    GuardedCall(CRYPTO_STATE_VERIFY, MODE_MULTI_PART, false, CHECK_EMPTY_SIGN, &data, false, [&](TokMechanism& m) {
        m.VerifyUpdate(*this, data);
        return true;
    });
}

bool SessionFrame::VerifyFinal(const tru::Buffer& signature) {
    bool valid = false;
    // No checks are requested, so a pending context login or empty data does not stop the final
    // verification.
    GuardedCall(CRYPTO_STATE_VERIFY, MODE_MULTI_PART, true, 0, nullptr, true, [&](TokMechanism& m) {
        valid = m.VerifyFinal(*this, signature);
        return true;
    });
    return valid;
}

void SessionFrame::SignRecover(const tru::Buffer& data, unsigned char* out, CK_ULONG* outLen) {
    // The login is checked, but there is no empty-data check, because no input buffer is passed.
    GuardedCall(CRYPTO_STATE_SIGN_RECOVER, MODE_SINGLE_PART, false, CHECK_LOGIN, nullptr, out != nullptr,
                [&](TokMechanism& m) { return m.SignRecover(*this, data, out, outLen); });
}

void SessionFrame::VerifyRecover(const tru::Buffer& signature, unsigned char* out, CK_ULONG* outLen) {
    GuardedCall(CRYPTO_STATE_VERIFY_RECOVER, MODE_SINGLE_PART, false, 0, nullptr, out != nullptr,
                [&](TokMechanism& m) { return m.VerifyRecover(*this, signature, out, outLen); });
}

void SessionFrame::Digest(const tru::Buffer& data, unsigned char* out, CK_ULONG* outLen) {
    GuardedCall(CRYPTO_STATE_DIGEST, MODE_SINGLE_PART, false, CHECK_EMPTY_DIGEST, &data, out != nullptr,
                [&](TokMechanism& m) { return m.Digest(*this, data, out, outLen); });
}

void SessionFrame::DigestUpdate(const tru::Buffer& data) {
    GuardedCall(CRYPTO_STATE_DIGEST, MODE_MULTI_PART, false, CHECK_EMPTY_DIGEST, &data, false, [&](TokMechanism& m) {
        m.DigestUpdate(*this, data);
        return true;
    });
}

// This is the only guarded call that passes a used key, so the digested key is used at once. A key
// with an empty wrap value gets CKR_KEY_INDIGESTIBLE. The operation never ends here.
void SessionFrame::DigestKey(TokSecretKey& key) {
    GuardedCall(
        CRYPTO_STATE_DIGEST, MODE_MULTI_PART, false, 0, nullptr, false,
        [&](TokMechanism& m) {
            const tru::Buffer value = key.GetValueToWrap();
            if (value.Size() == 0) throw Exception(CKR_KEY_INDIGESTIBLE);
            m.DigestUpdate(*this, value);
            return true;
        },
        &key);
}

void SessionFrame::DigestFinal(unsigned char* out, CK_ULONG* outLen) {
    GuardedCall(CRYPTO_STATE_DIGEST, MODE_MULTI_PART, false, 0, nullptr, out != nullptr,
                [&](TokMechanism& m) { return m.DigestFinal(*this, out, outLen); });
}

// There is no OperationGuard or CheckCall here. Both multi-part mechanisms are fetched first, so a
// missing operation fails before any key is used. The first kind's mechanism runs the combined
// update with the second's; for example, ENCRYPT with SIGN calls SignEncryptUpdate.
void SessionFrame::DualUpdate(CryptoStateEnum first, CryptoStateEnum second, const tru::Buffer& data,
                              unsigned char* out, CK_ULONG* outLen) {
    InSession([&](Token* token) {
        TokMechanism* one = GetCurrentMechanism(first, MODE_MULTI_PART, false);
        TokMechanism* other = GetCurrentMechanism(second, MODE_MULTI_PART, false);
        // A decryption whose key waits for its context-specific login is refused here too.
        if (first == CRYPTO_STATE_DECRYPT && mContextLoginState == CONTEXT_LOGIN_WAITING) {
            throw Exception(CKR_USER_NOT_LOGGED_IN);
        }
        bool done = false;
        UseKeys(token, {{OperationKey(first), CKR_KEY_HANDLE_INVALID}, {OperationKey(second), CKR_KEY_HANDLE_INVALID}},
                KeyUseFor(out != nullptr), [&] {
                    if (first == CRYPTO_STATE_ENCRYPT && second == CRYPTO_STATE_DIGEST) {
                        done = one->DigestEncryptUpdate(*this, *other, data, out, outLen);
                    } else if (first == CRYPTO_STATE_DECRYPT && second == CRYPTO_STATE_DIGEST) {
                        done = one->DecryptDigestUpdate(*this, *other, data, out, outLen);
                    } else if (first == CRYPTO_STATE_ENCRYPT && second == CRYPTO_STATE_SIGN) {
                        done = one->SignEncryptUpdate(*this, *other, data, out, outLen);
                    } else if (first == CRYPTO_STATE_DECRYPT && second == CRYPTO_STATE_VERIFY) {
                        done = one->DecryptVerifyUpdate(*this, *other, data, out, outLen);
                    } else {
                        throw Exception(CKR_GENERAL_ERROR);
                    }
                    return done;
                });
        // A short output buffer leaves both operations running, since nothing is reset in this
        // method.
        if (!done) throw BufferTooSmallException();
    });
}

}  // namespace zrck
