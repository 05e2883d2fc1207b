// The session's object search: the handles are collected once at C_FindObjectsInit and
// handed out in batches.
#include <algorithm>
#include <unordered_set>

#include "cryptoki/session_frame.h"
#include "cryptoki/slot.h"
#include "cryptoki/token.h"
#include "cryptoki/unblock_guard.h"
#include "objects/tok_object.h"

namespace zrck {

namespace {

// Bit values: SEARCH_BOTH is SEARCH_PUBLIC and SEARCH_PRIVATE together (1 | 2 = 3). Only private
// objects are checked against them; public objects pass at any visibility.
enum SearchVisibility { SEARCH_PUBLIC = 1, SEARCH_PRIVATE = 2, SEARCH_BOTH = 3 };

// Extends the slot's enumeration record. found keeps each handle listed once; results points at
// the session's result list, which the callback fills directly.
struct SearchEnumerationData : Slot::ObjEnumerationData {
    const AttributeTemplate* attributes = nullptr;
    std::unordered_set<CK_OBJECT_HANDLE> found;
    std::vector<CK_OBJECT_HANDLE>* results = nullptr;
};

// Answers true on every path, whether the object is skipped or kept.
bool SearchCallback(TokObject& object, Slot::ObjEnumerationData* record) {
    auto* data = static_cast<SearchEnumerationData*>(record);
    if (object.IsDeleted() || !object.IsObjectMeetConditions(*data->attributes)) return true;
    if (TokStorageObject::IsTokStorageObject(&object) &&
        TokStorageObject::AsTokStorageObject(&object)->IsPrivateObject()) {
        // With no accelerator, private objects are always skipped.
        const int visibility = data->accelerator != nullptr ? data->accelerator->visibility : SEARCH_PUBLIC;
        if (visibility != SEARCH_PRIVATE && visibility != SEARCH_BOTH) return true;
    }
    if (data->found.count(object.GetHandle()) != 0) return true;
    // The confirmFound hook runs last, only for objects that passed every other check and are not
    // yet listed.
    if (data->confirmFound && !data->confirmFound(object)) return true;
    data->found.insert(object.GetHandle());
    data->results->push_back(object.GetHandle());
    return true;
}

// Accepts every class value up to CKO_MECHANISM, plus CKO_ZR_CRL.
bool IsSearchableClass(CK_OBJECT_CLASS objectClass) {
    return objectClass <= CKO_MECHANISM || objectClass == CKO_ZR_CRL;
}

}  // namespace

// Clears the results and position as well as the flag, so the next search starts empty. The
// finalizer also calls this when starting a search fails.
void SessionFrame::EndSearch() {
    std::lock_guard<CallMutex> call(GetCallMutex());
    mSearchResults.clear();
    mSearchPosition = 0;
    mSearchActive = false;
}

// Unless Dismiss was called, a throw from BeginSearch leaves no half-built search active.
SearchFinalizer::~SearchFinalizer() {
    if (!mDismissed && mSession != nullptr) mSession->EndSearch();
}

bool SessionFrame::IsSearchActive() {
    CallGuard call(*this);
    ApplyPendingLogout();
    return mSearchActive;
}

void SessionFrame::StartSearch(AttributeTemplate& attributes) {
    InSession([&](Token* token) {
        // Asked again under the call lock: two calls never start a search at once, and the
        // finalizer never ends another call's search.
        if (mSearchActive) throw Exception(CKR_OPERATION_ACTIVE);
        SearchFinalizer finalizer(this);
        BeginSearch(token, attributes);
        finalizer.Dismiss();
    });
}

// Two early returns, for a private search with no user logged in and for a class no object can
// have, leave the search active with no results. Later Search calls then return zero handles
// rather than an error.
void SessionFrame::BeginSearch(Token* token, AttributeTemplate& attributes) {
    token->GetSlot()->VerifyTemplateArgument(attributes);
    Slot::SearchAccelerator accelerator;
    accelerator.tokenObjectsWanted = true;
    accelerator.visibility = SEARCH_PUBLIC;
    mSearchResults.clear();
    mSearchPosition = 0;
    const Attribute* tokenEntry = attributes.GetAttributeIfExists(CKA_TOKEN);
    // For example, CKA_TOKEN set to false lets the slot skip token objects.
    if (tokenEntry != nullptr && !tokenEntry->GetAsBool()) accelerator.tokenObjectsWanted = false;
    const Attribute* privateEntry = attributes.GetAttributeIfExists(CKA_PRIVATE);
    // Private objects are the user's: a security officer's search sees the public ones.
    if (IsUserLogged(token)) {
        // For a logged-in user: with no CKA_PRIVATE the visibility is SEARCH_BOTH; with true it is
        // SEARCH_PRIVATE; with false it is SEARCH_PUBLIC.
        accelerator.visibility =
            privateEntry == nullptr ? SEARCH_BOTH : (privateEntry->GetAsBool() ? SEARCH_PRIVATE : SEARCH_PUBLIC);
    } else if (privateEntry != nullptr && privateEntry->GetAsBool()) {
        mSearchActive = true;
        return;
    }
    if (const Attribute* classEntry = attributes.GetAttributeIfExists(CKA_CLASS)) {
        if (classEntry->GetLength() != sizeof(CK_ULONG)) throw Exception(CKR_ATTRIBUTE_VALUE_INVALID);
        const CK_OBJECT_CLASS objectClass = classEntry->GetAsULong();
        // A class no object can have matches nothing.
        if (!IsSearchableClass(objectClass)) {
            mSearchActive = true;
            return;
        }
        accelerator.classGiven = true;
        accelerator.objectClass = objectClass;
    }
    ExecuteSearch(token, accelerator, attributes);
    mSearchActive = true;
}

void SessionFrame::ExecuteSearch(Token* token, Slot::SearchAccelerator& accelerator,
                                 const AttributeTemplate& attributes) {
    mSearchResults.clear();
    SearchEnumerationData data;
    data.accelerator = &accelerator;
    data.attributes = &attributes;
    data.results = &mSearchResults;
    data.caller = token;
    token->GetSlot()->EnumerateObjects(&SearchCallback, &data);
    // Sorted so the batches hand out handles in ascending order, whatever order the enumeration
    // used.
    std::sort(mSearchResults.begin(), mSearchResults.end());
    mSearchPosition = 0;
}

// Returns false when no search is active, and true after ending one.
bool SessionFrame::FinishSearch() {
    CallGuard call(*this);
    ApplyPendingLogout();
    if (!mSearchActive) return false;
    EndSearch();
    return true;
}

CK_ULONG SessionFrame::Search(CK_OBJECT_HANDLE* handles, CK_ULONG maximum) {
    CallGuard call(*this);
    ApplyPendingLogout();
    if (!mSearchActive) throw Exception(CKR_OPERATION_NOT_INITIALIZED);
    CK_ULONG count = 0;
    // Example: with 5 results and a maximum of 2, successive calls return 2, 2, 1 and then 0
    // handles. The search stays active until FinishSearch.
    while (count < maximum && mSearchPosition < mSearchResults.size()) {
        handles[count++] = mSearchResults[mSearchPosition++];
    }
    return count;
}

}  // namespace zrck
