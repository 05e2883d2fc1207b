#include "cryptoki/slot.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "ckbase/exception.h"
#include "cryptoki/library.h"
#include "cryptoki/session_frame.h"
#include "cryptoki/token.h"
#include "cryptoki/user.h"
#include "support/test_point.h"

namespace zrck {

namespace {
User& RegistryOf(LibraryFrame* library) {
    auto* concrete = dynamic_cast<Library*>(library);
    if (concrete == nullptr || concrete->GetUserIfExists() == nullptr) throw Exception(CKR_CRYPTOKI_NOT_INITIALIZED);
    return *concrete->GetUserIfExists();
}
}  // namespace

Slot::Slot(LibraryFrame* library, CK_SLOT_ID slotID) : SlotFrame(library, slotID) {}

Slot::~Slot() {
    for (const TokObjectPtr& object : mObjects.Snapshot()) object->ClearTokenPtr();
    DeleteAllSlotMemoryObjects();
}

void Slot::SetSlotEvent() {
    mSlotEvent.store(true);
    mpLibrary->SignalSlotCondition();
}

void Slot::SetToken(const TokenPtr& token) {
    TokenPtr replaced;
    std::lock_guard<std::mutex> lock(mTokenMutex);
    replaced.swap(mToken);
    mToken = token;
}

bool Slot::DropToken(TokenPtr expected) {
    TokenPtr dropped;
    std::lock_guard<std::mutex> lock(mTokenMutex);
    if (mToken != expected) return false;
    dropped.swap(mToken);
    return true;
}

CK_OBJECT_HANDLE Slot::AddObject(const TokObjectPtr& object) {
    // A call of a retired token may come late with one; the token's objects went with it.
    if (object->IsTokenGone()) throw Exception(CKR_DEVICE_REMOVED);
    ZR_TEST_POINT("Slot::AddObject");
    const CK_OBJECT_HANDLE handle =
        mObjects.Put(object, [](TokObject& added, CK_ULONG issued) { added.SetHandle(issued); });
    RegisterObject(*object);
    // Retired between the check and the registration: its retirement may have dropped the
    // slot's objects already.
    if (object->IsTokenGone()) {
        DeleteSlotMemoryObject(handle);
        throw Exception(CKR_DEVICE_REMOVED);
    }
    return handle;
}

TokObjectPtr Slot::GetBlockObjectIfExists(CK_OBJECT_HANDLE handle) {
    return mObjects.GetIfExists(handle, [](TokObject& object) {
        if (object.IsDeleted() || object.IsTokenGone()) return false;
        object.Lock();
        return true;
    });
}

Slot::LockObjInfo Slot::GetDelBlockObjectIfExists(CK_OBJECT_HANDLE handle) {
    LockObjInfo info;
    info.object = mObjects.GetIfExists(handle, [&info](TokObject& object) {
        if (object.IsTokenGone()) return false;
        object.Lock();
        info.wasDeleted = object.SetDeleted(true);
        return true;
    });
    return info;
}

void Slot::ReleaseObject(const TokObjectPtr& object) {
    if (!object) return;
    object->Unlock();
}

bool Slot::DeleteSlotMemoryObject(CK_OBJECT_HANDLE handle) {
    TokObjectPtr object = mObjects.GetIfExists(handle);
    const bool existed = mObjects.Delete(handle);
    if (existed && object) UnregisterObject(*object);
    return existed;
}

void Slot::DeleteAllSlotMemoryObjects() {
    mObjects.EnumerateToDelete([](TokObject&, bool& remove) {
        remove = true;
        return true;
    });
}

void Slot::DeleteAllSlotPrivateMemoryObjects() {
    mObjects.EnumerateToDelete([](TokObject& object, bool& remove) {
        if (TokStorageObject::IsTokStorageObject(&object)) {
            remove = TokStorageObject::AsTokStorageObject(&object)->IsPrivateObject();
        }
        return true;
    });
}

bool Slot::EnumerateObjects(const ObjectCallback& callback, ObjEnumerationData* data) {
    return mObjects.Enumerate([&](TokObject& object) { return object.IsTokenGone() || callback(object, data); });
}

void Slot::DeleteTokenObject(Token& token, const TokObjectPtr& object) {
    const CK_OBJECT_HANDLE handle = object->GetHandle();
    // The object the call holds, whether or not the registry still lists it: a retirement or
    // a listing may have dropped it from memory, never from the token.
    std::exception_ptr failure;
    bool namesNothing = false;  // the token holds another object under its files, or none
    try {
        DeleteStoredObject(token, *object);
    } catch (const Exception& e) {
        failure = std::current_exception();
        namesNothing = e.GetCode() == CKR_OBJECT_HANDLE_INVALID;
    } catch (...) {
        failure = std::current_exception();
    }
    // A lifetime ended by the deletion: its record left the index, a later step failed.
    const TokObject::ObjectLifeTimeEnum lifeTime = object->GetLifeTime();
    const bool deleted = lifeTime != TokObject::LIFETIME_TOKEN && lifeTime != TokObject::LIFETIME_SESSION;
    // One the token refused to delete stays under its handle; a retirement drops its token's
    // objects itself.
    if (!failure || deleted || namesNothing) DeleteSlotMemoryObject(handle);
    // Moves the revision, also where the deletion's own step to do so failed: then it is done.
    token.Update(true);
    if (failure && (namesNothing || !deleted)) std::rethrow_exception(failure);
}

bool Slot::EnumerateSessions(const SessionCallback& callback) { return RegistryOf(mpLibrary).EnumerateSessions(callback); }

TokenPtr Slot::GetPresentToken() {
    const CK_RV presence = TestTokenPresence();
    if (presence != CKR_OK) throw Exception(presence);
    return GetToken();
}

CK_SESSION_HANDLE Slot::OpenSession(bool readWrite, CK_VOID_PTR application, CK_NOTIFY notify) {
    ZR_TEST_POINT("Slot::OpenSession");
    TokenPtr token;
    SessionPtr session;
    const CK_SESSION_HANDLE handle = RegisterSession(readWrite, application, notify, token, session);
    try {
        // A token dropped meanwhile may have closed its sessions before this one was
        // registered; such a session must not outlive it. Nor is a session opened on a card
        // another call has found gone (and may have answered "removed" for) since the presence
        // test: the reader is asked again now that the session is registered.
        if (GetToken() != token || !IsStillPresent(*token)) {
            if (RegistryOf(mpLibrary).UnregisterSession(handle)) {
                session->Close();
                token->CloseSessionNotify(readWrite);
            }
            throw Exception(CKR_DEVICE_REMOVED);
        }
    } catch (...) {
        ForgetSession(handle);
        throw;
    }
    return handle;
}

CK_SESSION_HANDLE Slot::RegisterSession(bool readWrite, CK_VOID_PTR application, CK_NOTIFY notify, TokenPtr& token,
                                        SessionPtr& session) {
    // Under the slot lock, as a close of sessions that ends their token's login, C_InitToken from
    // its count of the sessions to the erase, and a security officer's login from its check of the
    // read-only sessions: a session opens before such a change (and is counted or closed by it)
    // or after it (and shows what it left).
    vdk::MutexIntf::GuardIfAvailable guard(GetSlotMutex(), "OpenSession");
    token = GetToken();
    if (!token) throw Exception(CKR_TOKEN_NOT_PRESENT);
    if (token->GetSessionCount() >= token->GetMaxSessionsCount()) throw Exception(CKR_SESSION_COUNT);
    if (readWrite) {
        if (token->GetRwSessionCount() >= token->GetMaxRwSessionsCount()) throw Exception(CKR_SESSION_COUNT);
        if (token->IsReadOnly()) throw Exception(CKR_TOKEN_WRITE_PROTECTED);
    } else if (token->IsSOLogged()) {
        throw Exception(CKR_SESSION_READ_WRITE_SO_EXISTS);
    }
    const CK_SESSION_HANDLE handle = CreateRegisteredSession();
    ZR_TEST_POINT("Slot::SessionRegistered");
    try {
        session = RegistryOf(mpLibrary).GetSessionIfExists(handle);
        // Gone already: a removal of the token closed it, or it was never findable.
        if (!session) throw ObjNotFoundException(GetToken() != token ? CKR_DEVICE_REMOVED : CKR_GENERAL_ERROR);
        session->SetReadOnly(!readWrite);
        session->SetApplication(application, notify);
        token->OpenSessionNotify(readWrite);
    } catch (...) {
        ForgetSession(handle);
        throw;
    }
    return handle;
}

void Slot::ForgetSession(CK_SESSION_HANDLE handle) {
    // A session the caller never learns of must not stay registered.
    try {
        RegistryOf(mpLibrary).UnregisterSession(handle);
    } catch (...) {
    }
}

bool Slot::IsStillPresent(Token& token) {
    try {
        return token.IsTokenPresent();
    } catch (const Exception&) {
        return false;
    }
}

std::vector<TokenPtr> Slot::CloseAllSessions() {
    // Sessions are closed outside the registry lock: a session's own calls take the registry
    // lock while they hold the session, so closing under it would invert the order. Nor does
    // the close wait for a call another thread runs in a session: that thread may be the one
    // that retires the token, or hold locks taken after the session's (tru2/lock_order.h).
    std::vector<TokenPtr> owners;
    std::vector<SessionPtr> mine;
    for (const SessionPtr& session : RegistryOf(mpLibrary).GetAllSessions()) {
        if (!session->IsClosed() && session->GetSlotID() == mSlotID) mine.push_back(session);
    }
    for (const SessionPtr& session : mine) {
        // Only the caller that unregisters a session closes it and tells its token.
        if (!RegistryOf(mpLibrary).UnregisterSession(session->GetHandle())) continue;
        TokenPtr owner = session->LockToken();
        session->CloseWithoutWaiting();
        if (!owner) continue;
        owner->CloseSessionNotify(!session->IsReadOnly());
        if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
    }
    return owners;
}

bool Slot::IsATRAcceptable(const tru::Buffer& atr, const unsigned char* pattern, const unsigned char* mask,
                           unsigned long length) {
    if (BufferSize(atr) != length) return false;
    const unsigned char* bytes = BufferBytes(atr);
    for (unsigned long i = 0; i < length; ++i) {
        if ((mask[i] & bytes[i]) != pattern[i]) return false;
    }
    return true;
}

CK_RV SlotFactory::CheckAndInitTokenNoEx(SlotFrame& slot) {
    try {
        return CheckAndInitToken(slot);
    } catch (const Exception& e) {
        return e.GetCode() == CKR_OK ? CKR_GENERAL_ERROR : e.GetCode();
    }
}

bool SlotFactory::HasPresentToken(SlotFrame& slot) {
    if (CheckAndInitTokenNoEx(slot) == CKR_OK && slot.IsTokenPresent() && slot.IsInitialized()) return true;
    return CheckAndInitTokenNoEx(slot) == CKR_OK && slot.IsTokenPresent();
}

SlotPtr SlotFactory::GetSlotByIDNoEx(CK_SLOT_ID slotID) {
    try {
        return GetSlotByID(slotID);
    } catch (const Exception&) {
        return SlotPtr();
    }
}

}  // namespace zrck
