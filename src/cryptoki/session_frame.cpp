/*
 * Implements the engine side of a session: two operation records, where a second operation is
 * stacked over or promoted under the first, a five-slot cache that owns the mechanism clones those
 * records point into, the call guard that serialises and counts a session's calls, and logout,
 * close and session-object cleanup. Because records hold raw pointers into the cache, Put never
 * evicts an entry a record or the caller's keep names. A logout or close that finds a call running
 * only sets a flag; InSession applies a pending logout when the next call starts, and the
 * session's destructor finishes a deferred close.
 */
#include "cryptoki/session_frame.h"

#include "ckbase/exception.h"
#include "cryptoki/slot.h"
#include "cryptoki/token.h"
#include "cryptoki/unblock_guard.h"
#include "objects/tok_mechanism.h"
#include "support/test_point.h"

namespace zrck {

// A null key gives handle 0; the mode goes back to MODE_NONE so the first data call fixes
// single-part or multi-part.
void SessionFrame::TOperationParams::Set(CryptoStateEnum newKind, const TokObjectPtr& newKey,
                                         TokMechanism* newMechanism) {
    kind = newKind;
    key = newKey ? newKey->GetHandle() : 0;
    keyObject = newKey;
    mechanism = newMechanism;
    mode = MODE_NONE;
}

// Only the mechanism's resources are freed: the cache owns the mechanism object, so it can be
// reused by a later operation.
void SessionFrame::TOperationParams::ResetOperation() {
    if (mechanism != nullptr) mechanism->FreeResources();
    ClearData();
}

// Linear scan of the five slots, skipping empty ones; the first match wins.
TokMechanism* SessionFrame::MechCache::Find(CK_MECHANISM_TYPE type) const {
    for (const auto& entry : mEntries) {
        if (entry && entry->GetMechanismType() == type) return entry.get();
    }
    return nullptr;
}

// A pointer already cached is ignored, so one clone is never owned twice; otherwise the first
// empty slot takes it.
void SessionFrame::MechCache::Put(TokMechanism* mechanism, TokMechanism* keep) {
    for (const auto& entry : mEntries) {
        if (entry.get() == mechanism) return;
    }
    for (auto& entry : mEntries) {
        if (!entry) {
            entry.reset(mechanism);
            return;
        }
    }
    // When the cache is full, the loop walks from index 4 down to 0 and replaces the first entry
    // not used by either record and not equal to keep. Example: entry 4 is the primary's and entry
    // 3 is keep, so entry 2 is replaced.
    for (size_t i = SIZE; i-- > 0;) {
        TokMechanism* candidate = mEntries[i].get();
        if (candidate == mpOwner->mPrimary.mechanism || candidate == mpOwner->mSecondary.mechanism ||
            (keep != nullptr && candidate == keep)) {
            continue;
        }
        mEntries[i].reset(mechanism);
        return;
    }
    // Put owns the pointer it was given, so the pointer is deleted before the throw.
    delete mechanism;  // unreachable: at most three entries are protected
    throw Exception(CKR_GENERAL_ERROR);
}

void SessionFrame::MechCache::Clear() {
    for (auto& entry : mEntries) entry.reset();
}

size_t SessionFrame::MechCache::GetCount() const {
    size_t count = 0;
    for (const auto& entry : mEntries) count += entry ? 1 : 0;
    return count;
}

// Exit without Deactivate or ResetGuardedOperation resets the matching record, primary first, and
// clears the context login only for the primary; unlike the normal end, nothing is promoted.
SessionFrame::OperationGuard::~OperationGuard() {
    if (!mActive) return;
    if (mFrame.mPrimary.kind == mKind) {
        mFrame.mPrimary.ResetOperation();
        mFrame.mContextLoginState = CONTEXT_LOGIN_NONE;
    } else if (mFrame.mSecondary.kind == mKind) {
        mFrame.mSecondary.ResetOperation();
    }
}

// mActive is cleared first so the destructor does nothing more. Example: primary encrypt and
// secondary digest; when encrypt ends, digest is copied up and the secondary is cleared with
// ClearData, not ResetOperation, so the moved operation keeps its mechanism's resources.
void SessionFrame::OperationGuard::ResetGuardedOperation() {
    mActive = false;
    if (mFrame.mPrimary.kind == mKind) {
        mFrame.mPrimary.ResetOperation();
        if (mFrame.mSecondary.InUse()) {
            mFrame.mPrimary = mFrame.mSecondary;
            mFrame.mSecondary.ClearData();
        }
    } else if (mFrame.mSecondary.kind == mKind) {
        mFrame.mSecondary.ResetOperation();
    }
}

SessionFrame::SessionFrame()
    : mMechCache(this), mpMutexForSessionObjects(CreateNamedMutex("mpMutexForSessionObjects")) {}

SessionFrame::~SessionFrame() = default;

// The secondary record counts only when the session allows it. With no matching record, the answer
// is CKR_OPERATION_ACTIVE if the secondary is busy, else CKR_OPERATION_NOT_INITIALIZED.
TokMechanism* SessionFrame::GetCurrentMechanism(CryptoStateEnum kind, OperationModeEnum mode, bool final) {
    TOperationParams* record = nullptr;
    if (mPrimary.kind == kind) {
        record = &mPrimary;
    } else if (mSecondaryOperationAllowed && mSecondary.kind == kind) {
        record = &mSecondary;
    }
    if (record == nullptr) throw Exception(mSecondary.InUse() ? CKR_OPERATION_ACTIVE : CKR_OPERATION_NOT_INITIALIZED);
    // The first data call fixes the mode. A final call on a fresh record is CKR_DATA_LEN_RANGE;
    // Encrypt after EncryptUpdate is CKR_OPERATION_ACTIVE.
    if (record->mode == MODE_NONE) {
        if (final) throw Exception(CKR_DATA_LEN_RANGE);
        record->mode = mode;
    } else if (record->mode != mode) {
        throw Exception(CKR_OPERATION_ACTIVE);
    }
    if (record->mechanism == nullptr) throw Exception(CKR_OPERATION_NOT_INITIALIZED);
    return record->mechanism;
}

// With the primary busy, encrypt or decrypt takes the primary and pushes the old primary down.
// Example: a digest running and an encrypt init leave encrypt primary and digest secondary; other
// kinds go to the secondary.
void SessionFrame::SetCurrentOperation(CryptoStateEnum kind, const TokObjectPtr& key, TokMechanism* mechanism) {
    TOperationParams* record = &mPrimary;
    if (mPrimary.InUse()) {
        if (!mSecondaryOperationAllowed || mSecondary.InUse()) throw Exception(CKR_OPERATION_ACTIVE);
        if (kind == CRYPTO_STATE_ENCRYPT || kind == CRYPTO_STATE_DECRYPT) {
            mSecondary = mPrimary;
        } else {
            record = &mSecondary;
        }
    }
    record->Set(kind, key, mechanism);
    mMechCache.Put(mechanism);
}

// A cached clone of the type is shared by later operations of this session; a new clone is cached
// with keep protected from eviction.
TokMechanism* SessionFrame::FindMechanism(Token* token, CK_MECHANISM_TYPE type, TokMechanism* keep) {
    if (TokMechanism* cached = mMechCache.Find(type)) return cached;
    std::unique_ptr<TokMechanism> clone = CloneMechanism(token, type);
    TokMechanism* mechanism = clone.release();
    mMechCache.Put(mechanism, keep);
    return mechanism;
}

std::unique_ptr<TokMechanism> SessionFrame::CloneMechanism(Token* token, CK_MECHANISM_TYPE type) {
    // The shared pointer keeps the token's original alive while it is cloned; an unsupported type
    // answers CKR_MECHANISM_INVALID.
    const std::shared_ptr<TokMechanism> original = token->HoldMechanismIfSupported(type);
    if (original == nullptr) throw Exception(CKR_MECHANISM_INVALID);
    return std::unique_ptr<TokMechanism>(original->Clone());
}

std::vector<TokObjectPtr> SessionFrame::UseKeys(Token* token, const std::vector<KeyUse>& keys, Token::ObjectUse when,
                                                const std::function<bool()>& body) {
    std::vector<TokObjectPtr> held;
    std::vector<std::unique_ptr<UnblockGuard>> guards;
    std::vector<Token::UsedObject> used;
    for (const KeyUse& use : keys) {
        TokObjectPtr object;
        // A null key adds a null to held and nothing to used, so held stays index-aligned with
        // keys.
        if (use.key != nullptr) {
            Slot& slot = *token->GetSlot();
            object = slot.GetBlockObjectIfExists(use.key->GetHandle());
            // The guard is kept even for an object that does not match, so it is released when the
            // throw below leaves; all guards end when UseKeys returns, after body ran.
            if (object) guards.push_back(std::make_unique<UnblockGuard>(slot, object));
            if (object.get() != use.key) throw Exception(use.invalid);
            used.push_back({use.key, use.invalid});
        }
        held.push_back(object);
    }
    token->UseObjects(used, when, body);
    return held;
}

void SessionFrame::VerifyKeyOperationAllowed(TokKey* key, CK_MECHANISM_TYPE type, CK_RV code) const {
    if (key == nullptr || !key->IsMechanismAllowed(type)) throw Exception(code);
}

// The cache is cleared last because ResetOperation calls FreeResources on mechanisms the cache
// owns.
void SessionFrame::ResetAllOperations() {
    mSearchActive = false;
    mPrimary.ResetOperation();
    mSecondary.ResetOperation();
    mContextLoginState = CONTEXT_LOGIN_NONE;
    mMechCache.Clear();
}

// The mutex is taken before the closed check, so a close that ran while this call waited is seen.
// Only the outermost guard asks; depth rises only after the check, so a throw here leaves it
// unchanged and lock_ is unlocked as the member is destroyed.
SessionFrame::CallGuard::CallGuard(SessionFrame& session)
    : session_(session), lock_(session.mCallMutex, std::defer_lock) {
    ZR_TEST_POINT("SessionFrame::CallGuard");
    lock_.lock();
    if (session_.mCallDepth == 0 && session_.IsClosed()) throw Exception(CKR_SESSION_CLOSED);
    ++session_.mCallDepth;
}

SessionFrame::CallGuard::~CallGuard() { --session_.mCallDepth; }

void SessionFrame::LogoutSignaled() {
    // The lock is recursive, so a thread already in one of this session's calls resets at once; a
    // call on another thread leaves the flag for ApplyPendingLogout.
    std::unique_lock<CallMutex> call(mCallMutex, std::try_to_lock);
    if (!call.owns_lock()) {
        mLogoutPending.store(true);
        return;
    }
    mLogoutPending.store(false);
    ResetAllOperations();
}

void SessionFrame::ApplyPendingLogout() {
    // exchange reads and clears the flag in one step, so each signal resets the session once.
    if (mLogoutPending.exchange(false)) ResetAllOperations();
}

void SessionFrame::FillSessionInfo(Token* token, CK_SESSION_INFO_PTR info) {
    // The fields are zeroed first so the caller's structure is defined even when a check below
    // throws.
    info->slotID = 0;
    info->state = 0;
    info->flags = 0;
    info->ulDeviceError = 0;
    if (token == nullptr) throw Exception(CKR_SESSION_HANDLE_INVALID);
    Slot* slot = token->GetSlot();
    const CK_RV presence = slot->TestTokenPresence();
    if (presence != CKR_OK) throw Exception(presence);
    if (slot->GetToken().get() != token) throw Exception(CKR_DEVICE_REMOVED);
    info->slotID = slot->GetSlotID();
    info->flags = CKF_SERIAL_SESSION | (IsReadOnly() ? 0 : CKF_RW_SESSION);
    info->ulDeviceError = token->GetDeviceError();
    info->state = GetState(token);
}

CK_STATE SessionFrame::GetState(Token* token) {
    const bool userLogged = token != nullptr && token->IsUserLogged();
    // A read-only session never reports the SO state; in a read-write session, SO login is checked
    // before user login.
    if (IsReadOnly()) return userLogged ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    if (token != nullptr && token->IsSOLogged()) return CKS_RW_SO_FUNCTIONS;
    return userLogged ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
}

void SessionFrame::SeedRandom(Token* token, const tru::Buffer& seed) {
    token->GetSlot()->VerifyStringArgument(seed);
    token->SeedUserRandom(seed);
}

void SessionFrame::GenerateRandom(Token* token, tru::Buffer& output) { token->GenerateUserRandom(output); }

// The set is swapped out under the mutex and deleted outside it, so a second call finds it empty;
// with a null token, the handles are only dropped.
void SessionFrame::DropSessionObjects(Token* token) {
    std::unordered_set<CK_OBJECT_HANDLE> ownObjects;
    {
        vdk::MutexIntf::Guard guard(*mpMutexForSessionObjects, "Close");
        ownObjects.swap(mSessionObjects);
    }
    if (token != nullptr) {
        for (CK_OBJECT_HANDLE handle : ownObjects) token->GetSlot()->DeleteSlotMemoryObject(handle);
    }
}

void SessionFrame::Close(Token* token) {
    DropSessionObjects(token);
    ResetAllOperations();
    // Clearing the deferred flag with closed set makes the session's destructor skip a second
    // close.
    mCloseDeferred.store(false);
    mClosed.store(true);
}

void SessionFrame::CloseWithoutWaiting() {
    // The lock is recursive: this thread may be inside a call of the session itself (one that
    // found the card gone), and that call's operation must last until it ends.
    std::unique_lock<CallMutex> call(mCallMutex, std::try_to_lock);
    // Only an uncontended lock with no call inside gives a full close; otherwise later calls fail,
    // the session objects go now, and running operations stay for the deferred close.
    if (call.owns_lock() && mCallDepth == 0) {
        Close();
        return;
    }
    mCloseDeferred.store(true);
    mClosed.store(true);
    TokenPtr token = LockToken();
    DropSessionObjects(token.get());
}

}  // namespace zrck
