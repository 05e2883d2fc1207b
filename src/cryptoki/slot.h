// Slots: the framework's picture of one reader, with its token, its object registry and the
// session rules of C_OpenSession; and the abstract slot source.
#ifndef ZR_CRYPTOKI_SLOT_H
#define ZR_CRYPTOKI_SLOT_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ckbase/attribute.h"
#include "ckbase/base_access.h"
#include "cryptoki/framework_types.h"
#include "cryptoki/object_holder.h"
#include "objects/tok_object.h"

namespace zrck {

class SlotFrame {
public:
    SlotFrame(LibraryFrame* library, CK_SLOT_ID slotID) : mSlotID(slotID), mpLibrary(library) {}
    virtual ~SlotFrame() = default;

    virtual bool IsInitialized() = 0;
    virtual CK_RV InitializeToken() = 0;
    virtual void PostInit() = 0;
    // Whether the slot shows a present token, for the calls that only ask (the slot list, slot
    // information): a token set up on a card still in its reader is answered without waiting for
    // the card. The calls that use the token test it with TestTokenPresence.
    virtual bool IsTokenPresent() = 0;
    // Whether the reader holds a card now, asked without waiting for the slot's token.
    virtual bool IsCardInReader() { return IsTokenPresent(); }
    virtual bool IsRemovable() = 0;
    virtual bool IsHardwareSlot() = 0;
    // Texts for CK_SLOT_INFO; copied blank-padded, so they may be empty but never absent.
    virtual std::string GetDescription() = 0;
    virtual std::string GetManufacturerId() = 0;
    virtual std::string GetHWSerial() = 0;
    virtual CK_VERSION GetHardwareVersion() = 0;
    virtual CK_VERSION GetFirmwareVersion() = 0;
    // 0 when a token is present and usable, else the code to answer.
    virtual CK_RV TestTokenPresence() = 0;
    virtual void VerifyStringArgument(const tru::Buffer& argument) = 0;
    virtual void VerifyTemplateArgument(const AttributeTemplate& attributes) = 0;
    // The mutex guarding object use counts, or null.
    virtual vdk::MutexIntf* GetSlotMutex() const = 0;
    virtual bool IsSlotEventSet() const = 0;
    virtual void SetSlotEvent() = 0;
    virtual void ClearSlotEvent() = 0;
    virtual CK_SESSION_HANDLE CreateRegisteredSession() = 0;
    // A session no registry holds; the caller owns it.
    virtual SessionFrame* CreateUnregisteredSession() = 0;
    virtual void SetSlotID(CK_SLOT_ID slotID) { mSlotID = slotID; }

    CK_SLOT_ID GetSlotID() const { return mSlotID; }
    LibraryFrame* GetLibrary() const { return mpLibrary; }

protected:
    CK_SLOT_ID mSlotID;
    LibraryFrame* mpLibrary;
};

class Slot : public SlotFrame, public std::enable_shared_from_this<Slot> {
public:
    struct LockObjInfo {
        TokObjectPtr object;
        bool wasDeleted = false;
    };

    // Prefilter of an object enumeration, read by drivers that load token objects lazily.
    struct SearchAccelerator {
        bool tokenObjectsWanted = true;
        int visibility = 3;  // 1 public only, 2 private only, 3 both
        bool classGiven = false;
        CK_OBJECT_CLASS objectClass = 0;
    };

    struct ObjEnumerationData {
        SearchAccelerator* accelerator = nullptr;
        // The token the search's call began on, when a call makes it.
        const Token* caller = nullptr;
        // Set by the slot for the walk: asked of each object the search is about to hand out;
        // false when the object is no longer what its handle named (it is not handed out).
        std::function<bool(TokObject&)> confirmFound;
        virtual ~ObjEnumerationData() = default;
    };

    using ObjectCallback = std::function<bool(TokObject&, ObjEnumerationData*)>;
    using SessionCallback = std::function<bool(SessionFrame&)>;

    Slot(LibraryFrame* library, CK_SLOT_ID slotID);
    ~Slot() override;

    bool IsSlotEventSet() const override { return mSlotEvent.load(); }
    void SetSlotEvent() override;
    void ClearSlotEvent() override { mSlotEvent.store(false); }

    // Retires the token when the slot still shows it and none of its sessions is open, counted in
    // one step with session opening: CKR_SESSION_EXISTS, CKR_TOKEN_NOT_PRESENT for a token the slot
    // no longer shows, or CKR_OK.
    virtual CK_RV DetachToken(const TokenPtr& token) = 0;
    virtual CK_SESSION_HANDLE OpenSession(bool readWrite, CK_VOID_PTR application, CK_NOTIFY notify);
    virtual SessionFrame* OpenInternalSession() { return CreateUnregisteredSession(); }
    // Closes every session of the slot; the tokens whose sessions were closed.
    virtual std::vector<TokenPtr> CloseAllSessions();
    // The token after a successful presence test; a failed test is thrown as its code.
    virtual TokenPtr GetPresentToken();
    // Deletes the object on the token the call began on, now, and drops it from memory; other
    // holders keep its memory and find it gone. Nothing is done on any other token. Takes the
    // object the call holds, not a handle: one the registry no longer lists is deleted all the
    // same, and a failure is thrown. An object the failure left on the token stays in memory.
    void DeleteTokenObject(Token& token, const TokObjectPtr& object);
    // Deletes the copy of an object kept outside memory (on the device) through the call's
    // token; called before the object leaves the registry.
    virtual void DeleteStoredObject(Token&, TokObject&) {}
    virtual bool EnumerateObjects(const ObjectCallback& callback, ObjEnumerationData* data);
    virtual void RegisterObject(TokObject& object) = 0;
    virtual void UnregisterObject(TokObject& object) = 0;

    // The token in the slot, or empty; safe against a concurrent attach or detach.
    TokenPtr GetToken() const {
        std::lock_guard<std::mutex> lock(mTokenMutex);
        return mToken;
    }

    // An object of a retired token is refused (CKR_DEVICE_REMOVED).
    CK_OBJECT_HANDLE AddObject(const TokObjectPtr& object);
    // The object with its use count raised, or empty (absent, being deleted or of a retired
    // token).
    TokObjectPtr GetBlockObjectIfExists(CK_OBJECT_HANDLE handle);
    // Locks and marks the object deleted; the record tells whether it was marked before.
    LockObjInfo GetDelBlockObjectIfExists(CK_OBJECT_HANDLE handle);
    // Lowers a use count taken by a lookup.
    void ReleaseObject(const TokObjectPtr& object);
    bool DeleteSlotMemoryObject(CK_OBJECT_HANDLE handle);
    void DeleteAllSlotMemoryObjects();
    void DeleteAllSlotPrivateMemoryObjects();
    CK_ULONG GetObjectCount() const { return mObjects.GetCount(); }
    // A session object's changeable state is written under the registry lock and its token's
    // storage guard (C_SetAttributeValue holds both), and read under either: body runs under the
    // registry lock for a session object. That lock is never held across a card command, so a
    // read of a session object never waits for the card. A token object's state is under the
    // storage guard alone (Token::UseObjects).
    template <class Body>
    auto WithSessionObjectState(const TokObject& object, Body body) const -> decltype(body()) {
        if (object.GetLifeTime() != TokObject::LIFETIME_SESSION) return body();
        vdk::MutexIntf::Guard guard(mObjects.GetMutex(), "SessionObjectState");
        return body();
    }

    bool EnumerateSessions(const SessionCallback& callback);

    static bool IsATRAcceptable(const tru::Buffer& atr, const unsigned char* pattern, const unsigned char* mask,
                                unsigned long length);

protected:
    // For the driver: attach or drop the slot's token.
    void SetToken(const TokenPtr& token);
    // Drops the token only if it is still the given one; true for the one caller that did.
    bool DropToken(TokenPtr expected);

    std::atomic<bool> mSlotEvent{false};
    ObjectHolderSynchronized<TokObject> mObjects;
    bool mTokenAttached = false;

private:
    static bool IsStillPresent(Token& token);
    // Checks the session rules and registers a new session of the slot's token, under the slot
    // lock; the token and the session are given back.
    CK_SESSION_HANDLE RegisterSession(bool readWrite, CK_VOID_PTR application, CK_NOTIFY notify, TokenPtr& token,
                                      SessionPtr& session);
    // Unregisters a session being opened whose opening failed; a failure of that is swallowed.
    void ForgetSession(CK_SESSION_HANDLE handle);

    // The token's own lock, not the C++ library's process-wide pool behind std::atomic_load of a
    // shared_ptr: a child forked while another thread held one of those finds it taken for ever,
    // whichever of its own objects maps to it. Nothing is taken under it, and no token is let go
    // while it is held.
    mutable std::mutex mTokenMutex;
    TokenPtr mToken;
};

class SlotFactory {
public:
    virtual ~SlotFactory() = default;
    virtual void Initialize() = 0;
    virtual void RefreshSlots() = 0;
    virtual CK_ULONG GetSlotCount() = 0;
    // The code of a failed preparation, CKR_GENERAL_ERROR for an exception without one.
    virtual CK_RV CheckAndInitTokenNoEx(SlotFrame& slot);
    virtual CK_RV CheckAndInitToken(SlotFrame& slot) = 0;
    // The same, as far as it can go without waiting for another thread's work on the slot (a
    // set-up, say); busy when it could not, and nothing was done.
    virtual CK_RV CheckAndInitTokenUnlessBusy(SlotFrame& slot, bool& busy) {
        busy = false;
        return CheckAndInitTokenNoEx(slot);
    }
    // Whether the slot shows a set-up token whose card is in the reader. The first look may only
    // notice that the card of the token set up before has left (pulled and put back), or find a
    // set-up that did not hold (the card was connected again meanwhile): the card in the reader
    // now is then set up and looked at once more.
    bool HasPresentToken(SlotFrame& slot);
    virtual CK_ULONG GetSlotTokenPresentCount() = 0;
    virtual std::vector<CK_SLOT_ID> GetSlotList() = 0;
    // Never empty; an unknown ID throws ObjNotFoundException CKR_SLOT_ID_INVALID.
    virtual SlotPtr GetSlotByID(CK_SLOT_ID slotID) = 0;
    virtual SlotPtr GetSlotByIDNoEx(CK_SLOT_ID slotID);
    virtual SlotPtr FindSlotByID(CK_SLOT_ID slotID) = 0;
};

}  // namespace zrck

#endif  // ZR_CRYPTOKI_SLOT_H
