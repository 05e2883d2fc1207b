#pragma once

#include <PCSC/winscard.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "cryptoki/slot.h"
#include "device/reader_watch.h"

namespace qel {

class Library;
class Token;

// One Cryptoki slot: a PC/SC reader (its ID the reader's position) or an application's card
// handle attached through C_SetLibraryAttributes (IDs from 10000, no reader name).
class Slot : public zrck::Slot {
public:
    // Reader attributes asked through the token storage (SCardGetAttrib identifiers).
    static const uint32_t kAttrVendorName = 0x00010100;
    static const uint32_t kAttrVendorIfdVersion = 0x00010102;
    static const uint32_t kAttrVendorIfdSerial = 0x00010103;
    static const uint32_t kAttrFriendlyName = 0x7FFF0003;
    static const size_t kMaxStringArgument = 1024;
    static const CK_ULONG kMaxAttributeValue = 0x10000;

    class SlotMutexGuard {
    public:
        SlotMutexGuard(const Slot& slot, const char* label) : guard_(slot.GetSlotMutex(), label) {}

    private:
        vdk::MutexIntf::GuardIfAvailable guard_;
    };

    // placeholder: the slot shown while there is no reader, named by the brand; it has no reader
    // and never a token.
    Slot(zrck::LibraryFrame* library, CK_SLOT_ID slotID, const std::string& readerName, bool placeholder = false);
    ~Slot() override;

    bool IsInitialized() override;
    CK_RV InitializeToken() override;
    void PostInit() override;
    // Asks the token as the calls that only ask do (Token::IsTokenPresentForAsking).
    bool IsTokenPresent() override;
    bool IsCardInReader() override;
    // Connects the shown token that waits for its card to the card the reader holds, under the
    // storage's lock alone; nothing for a set-up token. Unless `wait`, only when no other thread
    // holds the token's storage: false then, nothing done.
    bool ConnectShownToken(bool wait = true);
    // Whether the shown token, not set up, has its storage busy (connecting to the card, say).
    bool IsConnectingToken() const;
    // Whether the slot shows a token waiting for its card (not set up, lost or retired) whose
    // storage is connected to no card.
    bool IsShownTokenUnconnected() const;
    bool IsRemovable() override { return true; }
    bool IsHardwareSlot() override { return true; }
    std::string GetDescription() override;
    std::string GetManufacturerId() override;
    std::string GetHWSerial() override;
    CK_VERSION GetHardwareVersion() override;
    CK_VERSION GetFirmwareVersion() override { return CK_VERSION{1, 0}; }
    CK_RV TestTokenPresence() override;
    void VerifyStringArgument(const tru::Buffer& argument) override;
    void VerifyTemplateArgument(const zrck::AttributeTemplate& attributes) override;
    vdk::MutexIntf* GetSlotMutex() const override { return mutex_.get(); }
    CK_SESSION_HANDLE CreateRegisteredSession() override;
    zrck::SessionFrame* CreateUnregisteredSession() override;
    CK_RV DetachToken(const zrck::TokenPtr& token) override;
    void DeleteStoredObject(zrck::Token& token, zrck::TokObject& object) override;
    bool EnumerateObjects(const ObjectCallback& callback, ObjEnumerationData* data) override;
    // Indexes a stored object by its storage ID (again after it got its files) and lets it be
    // refreshed from the token from then on.
    void RegisterObject(zrck::TokObject& object) override;
    void UnregisterObject(zrck::TokObject& object) override;

    // A token on the application's card handle takes the slot, set up whole before it is shown;
    // nothing changes when the handle is not usable. Attaching needs a slot without a set-up
    // token, reattaching one with it (which goes).
    void AttachToken(SCARDHANDLE cardHandle);
    void ReattachToken(SCARDHANDLE cardHandle);
    void ResetToken();
    // The token leaves the slot with everything that belonged to it: its sessions are closed
    // and its objects dropped. True for the one caller that retired it; an empty token, or one
    // the slot no longer holds, retires nothing.
    bool RetireToken(const std::shared_ptr<Token>& token);
    // Every object of the slot leaves memory (nothing is deleted on the token).
    void DropAllObjects();
    std::string GetReaderName() const;
    bool IsPlaceholder() const { return placeholder_; }
    // The registered object kept under the storage ID, its use count raised, or empty.
    zrck::TokObjectPtr GetBlockObjectIfExistsByID(uint32_t storageId);
    // The registered object kept under the storage ID, one being deleted included, its use
    // count untouched; or empty.
    zrck::TokObjectPtr GetObjectByID(uint32_t storageId);
    void UpdateTokenPresence();
    // Puts the token's mechanisms and objects in place while the slot shows no token; the
    // caller holds the slot lock.
    void SetUpUnseen(Token& token);
    // True for the token the slot shows and for the one it sets up unseen.
    bool Holds(const Token& token) const;
    void UpdateReaderName(const std::string& name);

    std::shared_ptr<Token> GetDriverToken() const;
    Library* GetDriverLibrary() const;
    uint32_t GetBrand() const;

private:
    class UnseenSetUp;
    static bool IsPresentQuietly(Token& token);
    enum class Retirement { StillPresent, Retired, RetiredElsewhere };
    // Retires a token found absent unless, asked again under the slot lock, it is present: the
    // first answer may come from before another thread set the returned card up.
    Retirement RetireUnlessPresent(const std::shared_ptr<Token>& token);
    // The handle registered under the storage ID; 0 when none is.
    CK_OBJECT_HANDLE HandleOfStorageId(uint32_t storageId);
    // Puts the mechanisms and objects of a token whose card is present in place (the caller
    // holds the slot lock); false when the card is not there.
    bool SetUp(Token& token);
    // Sets up a token on the card handle and shows it in place of the slot's token; the caller
    // holds the slot lock.
    void ShowAttached(SCARDHANDLE cardHandle);
    // Sets up the token of a card that is in the reader again; true when it is present.
    bool SetUpAgain(const std::shared_ptr<Token>& retired);
    CK_VERSION ReadHardwareVersion(std::shared_ptr<Token>& failed);
    // Reads a reader attribute through the token's storage; false when not given. Unless `wait`,
    // never waits for the storage. `busy` is set when nothing was learnt of the attribute: another
    // thread held the storage, or another application the card.
    bool ReadSlotAttribute(Token* token, uint32_t attributeId, tru::BufferDynamic& value, bool wait, bool& busy);
    // A reader attribute as a set-up token's storage once gave it (a reader's attributes stay), else
    // read through the slot's token when the slot lock and its storage are free; false when not
    // given (or busy).
    // `failed` is the token whose storage failed to read it.
    bool ReadReaderAttribute(uint32_t attributeId, std::string& value, std::shared_ptr<Token>& failed);
    // Whether this is an attached slot whose token found its card gone (and is not retired yet).
    bool HasAttachedCardLost() const;
    // Reads a reader attribute through the token's storage and keeps it when the token is set up;
    // false when not given. Unless `wait`, a storage another thread holds answers "not given" and
    // nothing is kept; nor is anything kept of a read refused while another application holds the
    // card. Throws what the storage throws.
    bool ReadAndKeepReaderAttribute(Token& token, uint32_t attributeId, std::string& value, bool wait);
    // Keeps the reader attributes C_GetSlotInfo answers, read through a token just set up (an
    // attached slot's friendly name too).
    void KeepReaderAttributes(Token& token);

    mutable std::mutex readerNameMutex_;
    std::string readerName_;
    const bool placeholder_;
    // Under readerNameMutex_: the reader attributes kept.
    std::map<uint32_t, std::string> readerAttributes_;
    ReaderWatch readerWatch_;
    // Storage ID -> handle of every registered object kept on the token; a leaf lock.
    std::mutex indexMutex_;
    std::map<uint32_t, CK_OBJECT_HANDLE> storedObjects_;
    std::atomic<bool> tokenSeen_{false};
    // The token being set up under the slot lock, which callers do not see; or null.
    std::atomic<const Token*> unseen_{nullptr};
    zrck::MutexPtr mutex_;
};

}  // namespace qel
