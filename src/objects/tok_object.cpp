/*
 * Implements the base object's link to its token and the attributes every PKCS#11 storage object
 * shares. The token link is a raw pointer plus a shared retired mark taken from the token, both
 * guarded by one mutex. ReadTokenLink is the single reader, and GetTokenPtr, IsTokenGone and
 * RequiredToken turn its answer into null, a flag or an exception. Storage objects answer
 * searches, reads, updates and setup for CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_MODIFIABLE and
 * CKA_COPYABLE, and pass CKA_CLASS and other types to the base. UpdateAttributes and SetupAll both
 * skip template entries already marked in mProcessed.
 */
#include "objects/tok_object.h"

#include "ckbase/exception.h"
#include "objects/object_token.h"
#include "objects/attribute_value.h"
#include "support/test_point.h"

namespace zrck {

void TokObject::SetTokenPtr(ObjectToken* token) {
    if (token == nullptr) return;
    // The mark is fetched before locking, so no token call runs under mTokenMutex. After the swap,
    // the local holds the previous mark, which is released only after the later-declared
    // lock_guard unlocks.
    std::shared_ptr<const std::atomic<bool>> retired = token->GetRetiredMark();
    std::lock_guard<std::mutex> lock(mTokenMutex);
    mpToken = token;
    mTokenRetired.swap(retired);
    // A new link undoes an earlier ClearTokenPtr.
    mTokenCleared = false;
}

void TokObject::ClearTokenPtr() {
    std::lock_guard<std::mutex> lock(mTokenMutex);
    // Cleared becomes set only if a token was actually linked. Clearing an object that never had
    // one leaves it tokenless rather than gone, so RequiredToken reports CKR_FUNCTION_FAILED for
    // it, not CKR_DEVICE_REMOVED.
    mTokenCleared = mTokenCleared || mpToken != nullptr;
    mpToken = nullptr;
}

ObjectToken* TokObject::GetTokenPtr() const {
    ObjectToken* token = nullptr;
    const bool gone = ReadTokenLink(token);
    // Null both when no token was ever set and when it is gone; IsTokenGone and RequiredToken tell
    // these apart.
    return gone ? nullptr : token;
}

bool TokObject::IsTokenGone() const {
    ObjectToken* token = nullptr;
    return ReadTokenLink(token);
}

ObjectToken& TokObject::RequiredToken() const {
    ObjectToken* token = nullptr;
    // The gone check comes first, so a cleared object, whose pointer is now null, reports
    // CKR_DEVICE_REMOVED instead of CKR_FUNCTION_FAILED.
    if (ReadTokenLink(token)) throw Exception(CKR_DEVICE_REMOVED);
    if (token == nullptr) throw Exception(CKR_FUNCTION_FAILED);
    return *token;
}

bool TokObject::ReadTokenLink(ObjectToken*& token) const {
    bool gone = false;
    {
        // Only the token's mark is read, never the token: a reader under any lock holds nothing
        // whose release could destroy it.
        std::lock_guard<std::mutex> lock(mTokenMutex);
        token = mpToken;
        // The mark is dereferenced only while mpToken is set, and SetTokenPtr assigns
        // mTokenRetired together with every non-null mpToken.
        gone = mTokenCleared || (mpToken != nullptr && mTokenRetired->load());
    }
    // Runs after the lock is released, on values already copied out.
    ZR_TEST_POINT("TokObject::ReadTokenLink");
    return gone;
}

void TokObject::SetOwnerSession(CK_SESSION_HANDLE session) {
    // Token and other lifetimes keep the earlier owner, 0 by default.
    if (GetLifeTime() == LIFETIME_SESSION) mOwnerSession = session;
}

void TokObject::Unlock() {
    // compare_exchange_weak reloads count on failure, so a racing Lock or Unlock just makes it
    // retry. At zero the loop exits without storing.
    unsigned int count = mLockCount.load();
    while (count != 0 && !mLockCount.compare_exchange_weak(count, count - 1)) {
    }
}

bool TokObject::IsObjectMeetConditions(const AttributeTemplate& search) const {
    const Attribute* objectClass = search.GetAttributeIfExists(CKA_CLASS);
    // A search without CKA_CLASS matches every class.
    return objectClass == nullptr || objectClass->GetAsULong() == GetClass();
}

CK_RV TokObject::FillAttribute(Attribute& attribute) {
    if (attribute.GetType() == CKA_CLASS) return PlaceULong(attribute, GetClass());
    // Every type besides CKA_CLASS is reported unavailable with CKR_ATTRIBUTE_TYPE_INVALID.
    return PlaceUnavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
}

bool TokStorageObject::IsMyAttributeType(CK_ATTRIBUTE_TYPE type) const {
    switch (type) {
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_LABEL:
        case CKA_MODIFIABLE:
        case CKA_COPYABLE:
            return true;
        default:
            return TokObject::IsMyAttributeType(type);
    }
}

bool TokStorageObject::IsObjectMeetConditions(const AttributeTemplate& search) const {
    if (!TokObject::IsObjectMeetConditions(search)) return false;
    for (CK_ULONG i = 0; i < search.GetCount(); ++i) {
        const Attribute& entry = search[i];
        bool match = true;
        // Entries of types this class does not own count as matching here. One mismatch ends the
        // search with false.
        switch (entry.GetType()) {
            case CKA_TOKEN: match = MatchBool(entry, IsTokenObject()); break;
            case CKA_PRIVATE: match = MatchBool(entry, IsPrivateObject()); break;
            case CKA_MODIFIABLE: match = MatchBool(entry, IsModifiable() != CK_FALSE); break;
            case CKA_COPYABLE: match = MatchBool(entry, IsCopyable() != CK_FALSE); break;
            case CKA_LABEL: match = MatchBytes(entry, GetLabel()); break;
            default: break;
        }
        if (!match) return false;
    }
    return true;
}

CK_RV TokStorageObject::UpdateAttributes(AttributeTemplate& attributes) {
    CK_RV first = CKR_OK;
    // Copy mode means exactly COPY_MODE (8). Any other mode refuses CKA_TOKEN, CKA_PRIVATE and
    // CKA_MODIFIABLE as read-only.
    const bool copying = mCopyMode == COPY_MODE;
    for (CK_ULONG i = 0; i < attributes.GetCount(); ++i) {
        Attribute& entry = attributes[i];
        // Entries already handled are skipped. Every other entry is marked processed, refused ones
        // included.
        if (entry.mProcessed > 0) continue;
        entry.mProcessed = 1;
        bool readOnly = false;
        switch (entry.GetType()) {
            case CKA_LABEL:
                SetLabel(ReadBytes(entry));
                break;
            case CKA_TOKEN:
                if (copying) SetLifeTime(entry.GetAsBool() ? LIFETIME_TOKEN : LIFETIME_SESSION);
                readOnly = !copying;
                break;
            case CKA_PRIVATE:
                if (copying) SetVisibility(entry.GetAsBool() ? VISIBILITY_PRIVATE : VISIBILITY_PUBLIC);
                readOnly = !copying;
                break;
            case CKA_MODIFIABLE:
                if (copying) SetModifiable(entry.GetAsBool());
                readOnly = !copying;
                break;
            case CKA_COPYABLE:
                // CKA_COPYABLE can always be turned off, but can be turned on only while copying.
                if (copying || !entry.GetAsBool()) {
                    SetCopyable(entry.GetAsBool());
                } else {
                    readOnly = true;
                }
                break;
            default:
                readOnly = true;
                break;
        }
        // Only the first refusal is reported, and later entries are still applied. For example,
        // outside copy mode {CKA_TOKEN, CKA_LABEL} sets the label and returns
        // CKR_ATTRIBUTE_READ_ONLY.
        if (readOnly && first == CKR_OK) first = CKR_ATTRIBUTE_READ_ONLY;
    }
    return first;
}

CK_RV TokStorageObject::FillAttribute(Attribute& attribute) {
    switch (attribute.GetType()) {
        case CKA_LABEL: return PlaceBytes(attribute, GetLabel());
        case CKA_MODIFIABLE: return PlaceBool(attribute, IsModifiable() != CK_FALSE);
        case CKA_COPYABLE: return PlaceBool(attribute, IsCopyable() != CK_FALSE);
        case CKA_TOKEN: return PlaceBool(attribute, IsTokenObject());
        case CKA_PRIVATE: return PlaceBool(attribute, IsPrivateObject());
        default: return TokObject::FillAttribute(attribute);
    }
}

void TokStorageObject::SetupAttribute(const Attribute& attribute) {
    switch (attribute.GetType()) {
        // CKA_CLASS is accepted and ignored. Unknown types throw here, whereas UpdateAttributes
        // only reports them.
        case CKA_CLASS: break;
        case CKA_TOKEN: SetLifeTime(attribute.GetAsBool() ? LIFETIME_TOKEN : LIFETIME_SESSION); break;
        case CKA_PRIVATE: SetVisibility(attribute.GetAsBool() ? VISIBILITY_PRIVATE : VISIBILITY_PUBLIC); break;
        case CKA_MODIFIABLE: SetModifiable(attribute.GetAsBool()); break;
        case CKA_COPYABLE: SetCopyable(attribute.GetAsBool()); break;
        case CKA_LABEL: SetLabel(ReadBytes(attribute)); break;
        default: throw Exception(CKR_ATTRIBUTE_TYPE_INVALID);
    }
}

CK_RV TokStorageObject::FillAll(AttributeTemplate& attributes) {
    CK_RV first = CKR_OK;
    for (CK_ULONG i = 0; i < attributes.GetCount(); ++i) {
        CK_RV rv;
        try {
            rv = FillAttribute(attributes[i]);
        } catch (const Exception& e) {
            // Only these three codes become an unavailable entry and let the walk continue. Any
            // other exception aborts the whole fill.
            if (e.GetCode() != CKR_ATTRIBUTE_SENSITIVE && e.GetCode() != CKR_ATTRIBUTE_TYPE_INVALID &&
                e.GetCode() != CKR_ATTRIBUTE_VALUE_INVALID) {
                throw;
            }
            rv = PlaceUnavailable(attributes[i], e.GetCode());
        }
        // first keeps the first non-OK result, whether it was returned or caught.
        if (first == CKR_OK) first = rv;
    }
    return first;
}

void TokStorageObject::SetupAll(ObjectToken* token, AttributeTemplate& attributes) {
    // The link is set before any entry is applied.
    SetTokenPtr(token);
    for (CK_ULONG i = 0; i < attributes.GetCount(); ++i) {
        // Entries marked processed by an earlier step are not applied again; any unknown type left
        // unmarked throws.
        if (attributes[i].mProcessed <= 0) SetupAttribute(attributes[i]);
    }
}

bool TokStorageObject::IsTokStorageObject(const TokObject* object) {
    if (object == nullptr) return false;
    const CK_OBJECT_CLASS objectClass = object->GetClass();
    // Every class numbered up to CKO_SECRET_KEY, plus domain parameters and CKO_ZR_CRL, counts as
    // storage.
    return objectClass <= CKO_SECRET_KEY || objectClass == CKO_DOMAIN_PARAMETERS || objectClass == CKO_ZR_CRL;
}

TokStorageObject* TokStorageObject::AsTokStorageObject(TokObject* object) {
    // A class outside that set and an object that is not a TokStorageObject both throw with code
    // CKR_OK.
    if (!IsTokStorageObject(object)) throw Exception(CKR_OK);
    auto* storage = dynamic_cast<TokStorageObject*>(object);
    if (storage == nullptr) throw Exception(CKR_OK);
    return storage;
}

int TokRandomGenerator::GetNext(tru::Buffer& output) {
    // Without a token, this throws CKR_GENERAL_ERROR instead of making a null call.
    if (mpToken == nullptr) throw Exception(CKR_GENERAL_ERROR);
    mpToken->GenerateUserRandom(output);
    return 0;
}

}  // namespace zrck
