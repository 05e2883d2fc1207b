#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "cryptoki/slot.h"
#include "cryptoki/token.h"
#include "driver/cache_clock.h"
#include "driver/removal_log.h"
#include "driver/qel_params_storage.h"
#include "driver/storage_types.h"
#include "driver/token_storage.h"
#include "driver/token_storage_host.h"

namespace zrck {
class TokDomainParams;
}

namespace qel {

class ObjectClassFactory;
class Slot;
class TokenStoredObject;

// The token of one slot: storage set-up, login and PINs, token and mechanism information, the
// mechanism table, the token's fixed objects and the objects kept in its files.
//
// Locks: tru2/lock_order.h. The object refresh reads the listing in one token transaction
// and matches the slot's registry in the same storage guard.
class Token : public zrck::Token {
public:
    static const CK_ULONG MAX_SESSIONS = 100;
    static const CK_ULONG MAX_RW_SESSIONS = 100;
    static const CK_ULONG kMinPinLength = 6;
    static const CK_ULONG kMaxPinLength = 80;

    explicit Token(Slot* slot);
    ~Token() override;

    // Storage set-up of a reader slot: the code of the presence check, 0 when usable.
    void InitializeStorage() override;
    // The storage of the token's reader; call before the token is published to other threads.
    void CreateReaderStorage();
    CK_RV InitializeReaderStorage();
    // Set-up on an application's card handle; failures are thrown. Call before the token is
    // published to other threads.
    void InitializeStorage(SCARDHANDLE cardHandle);
    // Connects the storage of a token not set up (nor lost or retired) to the card the reader
    // holds, under the storage's lock alone; the slot lock is not needed.
    // Unless `wait`, only when no other thread holds the storage: false then, nothing done.
    bool ConnectUnsetStorage(bool wait = true);

    void PostInit() override;
    bool IsObjectsInitialized() override;
    // The card of this set-up token left (or another connection replaced it): never present
    // again; the slot retires it.
    bool HasLostCard() const { return cardLost_.load(); }
    // The slot let the token go: it is never present again, and its storage never connects.
    void Retire();
    bool IsBusy() const override;
    bool IsTokenPresent() override;
    // Presence for the calls that only ask (the slot list, slot information): a set-up token whose
    // card is still in its reader with the same insertion count is present without a command to
    // the card, so another application holding the card in a transaction holds up no such call;
    // the serial-number check (with its 5-second cache) is left to the calls that use the card.
    // Any other token is asked as IsTokenPresent asks it (a card come back or new is set up).
    bool IsTokenPresentForAsking();
    void Update(bool changed) override;
    void Refresh() override {}
    void SetDirty(zrck::TokObject* object, zrck::AttributeTemplate* attributes) override;
    void CleanDirty() override {}
    bool IsTokenInitialized() override;
    bool IsUserPinInitialized() override;
    CK_ULONG GetMinPasswordLen() const override { return kMinPinLength; }
    CK_ULONG GetMaxPasswordLen() const override { return kMaxPinLength; }
    void InitializeSO(const tru::Buffer& soPin, CK_UTF8CHAR_PTR label) override;
    bool IsReadOnly() override { return false; }
    void FillTokenInfo(CK_TOKEN_INFO_PTR info) override;
    CK_ULONG GetMechanismCount() override;
    bool IsMechanismSupported(CK_MECHANISM_TYPE type) override;
    CK_ULONG FillMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG length) override;
    void FillMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) override;
    CK_ULONG GetDeviceError() override;
    void OpenSessionNotify(bool readWrite) override;
    void CloseSessionNotify(bool readWrite) override;
    CK_ULONG GetMaxSessionsCount() override { return MAX_SESSIONS; }
    CK_ULONG GetMaxRwSessionsCount() override { return MAX_RW_SESSIONS; }
    // The host's officer login, while the storage keeps the SO PIN it acts with.
    bool IsSOLogged() const override;
    bool IsLogged() override;
    bool IsUserLogged() override { return IsUserSession(); }
    void VerifyUserPassword(const tru::Buffer& pin) override;
    void Login(CK_USER_TYPE userType, const tru::Buffer& pin) override;
    void Logout() override;
    void InitPin(const tru::Buffer& pin) override;
    void ChangePin(const tru::Buffer& oldPin, const tru::Buffer& newPin) override;
    zrck::TokMechanism* GetMechanismIfSupported(CK_MECHANISM_TYPE type) override;
    std::shared_ptr<zrck::TokMechanism> HoldMechanismIfSupported(CK_MECHANISM_TYPE type) override;
    void SeedUserRandom(const tru::Buffer& seed) override;
    void GenerateUserRandom(tru::Buffer& output) override;
    bool IsUserSession() override;
    void SetUserPinInitialized(bool) override {}
    void DestroyAllObjects() override;
    // The check reads the token data revision once, in the transaction body runs in; a revision
    // this process's listing of an object's index has not seen lists the indexes again, which
    // drops an object another process destroyed or replaced. An object a listing dropped before
    // has left the token, known at no command. An object with a value no call can change, whose
    // value this process knew and that a listing saw again since, is also judged by that value:
    // its data file is read in the same transaction (TokenStoredObject::FixedValue).
    void UseObjects(const std::vector<UsedObject>& objects, ObjectUse when, const std::function<bool()>& body) override;

    // What the storage asks of its token.
    int GetBrand() const;
    // Its storage made the numbered connection to a card: a token set up before it goes; a notice
    // of the connection the token was set up on (or an earlier one), delivered late, changes
    // nothing. Never waits for the slot lock, whatever its caller holds: without it, the card is
    // marked lost for the next presence test.
    void OnTokenConnected(unsigned connection);
    void OnSlotEvent();

    // Sends the configured "ResponseDelay" to the token when it is positive.
    void SetupResponseDelay();
    EParamSet GetDefaultUAParamset();
    CK_ULONG GetMinRSAKeySize();
    CK_ULONG GetMaxRSAKeySize() const { return 2048; }
    // The storage of the token an object belongs to; CKR_FUNCTION_FAILED for a null token.
    static TokenStorage* ExtractStorage(zrck::ObjectToken* token);
    TokenStorage* GetStorage() const { return storage_.get(); }
    ParamsStorage& GetParamsStorage() { return params_; }
    Slot* GetDriverSlot() const { return slot_; }

    // Object side (qel_token_objects.cpp).
    // Makes the mechanisms the card offers and puts them in the table in one step (their objects
    // in the slot first); the replaced table's objects leave the slot after.
    void CreateMechanisms();
    // Puts the mechanism in its type's place in the table, the same way.
    void AddMechanism(zrck::TokMechanism* mechanism);
    void ClearMechanisms();
    // Whether the object is the mechanism the table names for its type.
    bool IsTableMechanism(const zrck::TokObject& object) const;
    // The token's fixed objects (domain parameters, hardware features) that are missing.
    int AddTemporaryPreliminaryObjects();
    std::shared_ptr<zrck::TokObject> ReadObject(const storage::IndexFileRecord& record);
    void RefreshObjects(zrck::Slot::ObjEnumerationData* data);
    // For an object a search is about to hand out, in the search's token transaction: a value no
    // call can change that is in doubt is confirmed (as is a data object's value its pairing with
    // its files rests on), and one this process never knew is read, so
    // that the handle is bound to what the files hold. False when the files hold another object
    // (or none): the object is dropped from the slot, and the next listing finds the files' one.
    bool ConfirmFound(zrck::TokObject& object);
    // Attribute-file records as CK attributes of the class: the flags word expands into its
    // Boolean attributes. With a target object, a cleared flag the object answers is given as
    // false, so that stored false values never fall back to a class default.
    static void ConvertAttributesFromToken(CK_OBJECT_CLASS objectClass,
                                           const std::vector<storage::AttributeBuff>& records,
                                           zrck::AttributeTemplate& attributes,
                                           const zrck::TokObject* target = nullptr);
    // Deletes the object's files when the token still holds this object (checked in the same
    // token transaction, see UseObject); CKR_OBJECT_HANDLE_INVALID, deleting nothing, otherwise.
    // Once done the object has no lifetime left; a failure leaves it to the next listing.
    void DeleteObject(TokenStoredObject* stored);
    bool IsHWObjectExists(CK_HW_FEATURE_TYPE featureType);
    bool IsDMObjectExists(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, const char* label);
    void SetInfiniteOptions(zrck::TokDomainParams* params);

private:
    // Whether a value no call can change, or a data object's value its pairing with its files
    // rests on, is still the one this process knew in the object's data file (read when in doubt);
    // an object holding another value is dropped from the slot.
    bool IsFixedValueConfirmed(zrck::TokObject& object);
    void ForgetReplaced(zrck::TokObject& object);
    // The next use of an object of its visibility lists the index again.
    void ForgetListing(const zrck::TokObject& object);
    // A listing saw the object again after another process's change.
    static void DoubtFixedValue(TokenStoredObject& stored);
    // The token as its storage's host (the framework's GetExternalRandom has another form).
    class StorageHost : public TokenStorageHost {
    public:
        explicit StorageHost(Token& token) : token_(token) {}
        int GetBrand() const override { return token_.GetBrand(); }
        void GetExternalRandom(tru::Buffer& out) override;
        void OnTokenConnected(unsigned connection) override { token_.OnTokenConnected(connection); }
        void OnSlotEvent() override { token_.OnSlotEvent(); }

    private:
        Token& token_;
    };

    void CheckPinLength(const tru::Buffer& pin) const;
    // In the storage guard of a login-state call, before its commands: a token retired meanwhile
    // (while the call waited for the storage too) sends nothing, answering CKR_DEVICE_REMOVED.
    void RequireUnretired() const;
    // The token information block by the 60-second rule.
    _TokenInfo_Struct ReadInfoBlock();
    bool IsStorageUsable() const;
    // CKR_DEVICE_REMOVED without a connected token, CKR_TOKEN_NOT_RECOGNIZED for a foreign card.
    void RequireUsableStorage() const;
    void ResetListing();
    void AwaitSetUp(bool present);
    // The objects the predicate picks leave the slot; whoever holds one finds it gone.
    void DropObjects(const std::function<bool(zrck::TokObject&)>& gone);
    // What an erase of the card takes: every object but the token's mechanisms and fixed ones.
    void DropCardObjects();
    // The mechanism in the slot as this token's (owned from here); its handle.
    CK_OBJECT_HANDLE AddMechanismObject(zrck::TokMechanism* mechanism);
    // The table's mechanism object of the type, its use count raised; looked up again when a
    // table put in meanwhile replaced it. Empty when the table has none.
    zrck::TokObjectPtr BlockTableMechanism(CK_MECHANISM_TYPE type);
    // Under the slot lock: the token's sessions and objects go with its card.
    void LoseCard();

    Slot* slot_;
    StorageHost host_{*this};
    std::unique_ptr<TokenStorage> storage_;
    // Type -> handle of the mechanism object in the slot; read by any thread while a set-up
    // fills it, so only under its own (leaf) lock.
    std::map<CK_MECHANISM_TYPE, CK_OBJECT_HANDLE> mechanisms_;
    mutable vdk::RankedMutex mechanismsMutex_{vdk::LockRank::kLeaf, "MechanismTable"};
    // The mechanism object's handle, 0 when the type is not in the table.
    CK_OBJECT_HANDLE MechanismHandle(CK_MECHANISM_TYPE type) const;
    // CKR_DEVICE_REMOVED for a token whose card left or that the slot no longer holds.
    void RequireInSlot() const;
    uint32_t publicListRevision_ = 0;
    uint32_t privateListRevision_ = 0;
    // Whether each index was listed since the last reset; an empty index counts as listed, so
    // an unchanged token costs a search the revision read alone. Reset outside the storage lock.
    std::atomic<bool> publicListed_{false};
    std::atomic<bool> privateListed_{false};
    ParamsStorage params_;
    std::unique_ptr<ObjectClassFactory> classFactory_;
    // Set by PostInit, cleared when the objects are dropped: the slot sets the token up again
    // only when this is clear, also for a token whose mechanism table is empty.
    std::atomic<bool> objectsInitialized_{false};
    std::atomic<bool> cardLost_{false};
    // The number of the storage's connection the token was last set up on.
    std::atomic<unsigned> setUpConnection_{0};
    // Set by any thread that asks the token its login state.
    std::atomic<CacheClock::Stamp> loginQueryTime_{};
    RemovalLog removals_;
};

}  // namespace qel
