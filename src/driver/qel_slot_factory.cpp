#include "driver/qel_slot_factory.h"

#include "ckbase/exception.h"
#include "device/zr_plinq_token.h"
#include "driver/qel_brand.h"
#include "driver/qel_library.h"
#include "driver/token_storage_utl.h"
#include "support/test_point.h"
#include "tru2/nix/scard.h"

namespace qel {

namespace {
// PC/SC answers that mean "no reader": the placeholder slot is shown, no error. A service going
// away hangs up on new connections before its socket goes: a context is refused
// (SCARD_W_SECURITY_VIOLATION) or a request cut off (SCARD_F_COMM_ERROR).
bool ShowsNoReader(uint32_t rc) {
    switch (rc) {
        case SCARD_E_SERVICE_STOPPED:
        case SCARD_E_NO_READERS_AVAILABLE:
        case SCARD_E_NO_SERVICE:
        case SCARD_W_SECURITY_VIOLATION:
        case SCARD_F_COMM_ERROR:
            return true;
        default:
            return false;
    }
}
}  // namespace

SlotFactory::SlotFactory(Library* library) : library_(library), mutex_(zrck::CreateNamedMutex("MutexForInit")) {}

SlotFactory::~SlotFactory() {
    readerSlots_.clear();
    attachedSlots_.clear();
    lastList_.clear();
}

void SlotFactory::CheckDeviceError(uint32_t result) {
    if (result != 0) throw zrck::Exception(TokenStorageUtl::ConvertDeviceError(result));
}

void SlotFactory::ReadSlotList(SlotList& list) {
    list.clear();
    std::vector<std::string> names;
    {
        // One listing: names read one by one could come from two different lists.
        ZrPlinqToken probe;
        const uint32_t rc = probe.ListReaders(names);
        if (ShowsNoReader(rc)) {
            names.clear();
        } else if (rc != 0) {
            // The table stays as it is. A slot list answers no device error: a reader list that
            // cannot be read is a failure of the call.
            throw zrck::Exception(rc == SCARD_E_NO_MEMORY ? CKR_HOST_MEMORY : CKR_FUNCTION_FAILED);
        }
    }
    if (names.empty()) {
        list.push_back(std::make_shared<ShortSlotInfo>(ShortSlotInfo{GetBrandTexts(library_->GetBrand()).placeholderSlot, true}));
        return;
    }
    for (std::string& name : names) list.push_back(std::make_shared<ShortSlotInfo>(ShortSlotInfo{std::move(name)}));
}

bool SlotFactory::IsSlotListChanged(const SlotList& list) const {
    if (list.size() != lastList_.size()) return true;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i]->readerName != lastList_[i]->readerName || list[i]->placeholder != lastList_[i]->placeholder) {
            return true;
        }
    }
    return false;
}

void SlotFactory::RefreshSlots() {
    RefreshSlotTable();
    // Contexts left by connections that are gone and kept past their bound go back to the service,
    // outside the table's lock: a release waits for the service.
    nix::SCardContext::ReleaseStaleIdle();
}

void SlotFactory::RefreshSlotTable() {
    vdk::MutexIntf::Guard guard(*mutex_, "RefreshSlots");
    SlotList list;
    ReadSlotList(list);
    const size_t n = list.size();
    if (n == 0) {
        readerSlots_.clear();
        lastList_.clear();
        readerSlotCount_.store(0);
        return;
    }
    if (readerSlotCount_.load() != 0 && !IsSlotListChanged(list)) return;
    std::map<CK_SLOT_ID, std::shared_ptr<Slot>> table;
    for (size_t i = 0; i < n; ++i) {
        std::shared_ptr<Slot> slot = FindSlotByReaderName(list[i]->readerName);
        // A name listed twice keeps its slot only once; a reader named as the placeholder gets a
        // slot of its own.
        for (const auto& entry : table) {
            if (entry.second == slot) slot.reset();
        }
        if (slot && slot->IsPlaceholder() != list[i]->placeholder) slot.reset();
        if (slot) {
            slot->SetSlotID(i);
        } else {
            slot = std::make_shared<Slot>(library_, i, list[i]->readerName, list[i]->placeholder);
        }
        table[i] = slot;
    }
    readerSlots_.swap(table);
    lastList_ = list;
    readerSlotCount_.store(static_cast<int>(n));
}

CK_ULONG SlotFactory::GetSlotCount() { return static_cast<CK_ULONG>(readerSlotCount_.load()); }

CK_RV SlotFactory::CheckAndInitToken(zrck::SlotFrame& slot) {
    if (slot.IsInitialized()) return CKR_OK;
    // The card the shown token waits for is connected to without the slot lock: the connection
    // may wait for other processes to let go of the card, and the slot's other callers need not.
    if (auto* driverSlot = dynamic_cast<Slot*>(&slot)) driverSlot->ConnectShownToken();
    vdk::MutexIntf::GuardIfAvailable guard(slot.GetSlotMutex(), "CheckAndInitToken");
    if (slot.IsInitialized()) return CKR_OK;
    const CK_RV rv = slot.InitializeToken();
    if (rv == CKR_OK) slot.PostInit();
    return rv;
}

CK_RV SlotFactory::CheckAndInitTokenUnlessBusy(zrck::SlotFrame& slot, bool& busy) {
    busy = false;
    if (slot.IsInitialized()) return CKR_OK;
    // A connection to the card under way is a set-up too: its storage would be waited for.
    auto* driverSlot = dynamic_cast<Slot*>(&slot);
    vdk::MutexIntf::TryGuard guard(slot.GetSlotMutex());
    if (!guard.Owns() || (driverSlot != nullptr && driverSlot->IsConnectingToken())) {
        busy = true;
        return CKR_OK;
    }
    ZR_TEST_POINT("SlotFactory::SlotInfoSetUp");
    // The card is connected to here only when no other thread holds the token's storage: a
    // connection another thread began, even after the look above, is never waited for. The
    // set-up then reads through this call's connection.
    if (driverSlot != nullptr && !driverSlot->ConnectShownToken(false)) {
        busy = true;
        return CKR_OK;
    }
    ZR_TEST_POINT("SlotFactory::SlotInfoLooked");
    // No card connected for the shown token (none in the reader when looked at, or none that
    // answered): nothing to set up. A set-up would wait for a connection begun since.
    if (driverSlot != nullptr && driverSlot->IsShownTokenUnconnected()) return CKR_TOKEN_NOT_PRESENT;
    return CheckAndInitTokenNoEx(slot);
}

CK_ULONG SlotFactory::GetSlotTokenPresentCount() {
    // The slots of this moment; each is set up without the slot table's lock, so a set-up never
    // holds up calls that only look at the table or at other slots.
    std::vector<std::shared_ptr<Slot>> slots;
    {
        vdk::MutexIntf::Guard guard(*mutex_, "GetSlotTokenPresentCount");
        for (const auto& entry : readerSlots_) slots.push_back(entry.second);
    }
    CK_ULONG count = 0;
    for (const std::shared_ptr<Slot>& slot : slots) {
        if (HasPresentToken(*slot)) ++count;
    }
    return count;
}

std::vector<CK_SLOT_ID> SlotFactory::GetSlotList() {
    vdk::MutexIntf::Guard guard(*mutex_, "GetSlotList");
    std::vector<CK_SLOT_ID> ids;
    for (const auto& entry : readerSlots_) ids.push_back(entry.first);
    return ids;
}

std::shared_ptr<Slot> SlotFactory::FindSlotLocked(CK_SLOT_ID slotID) const {
    auto found = readerSlots_.find(slotID);
    if (found != readerSlots_.end()) return found->second;
    found = attachedSlots_.find(slotID);
    return found != attachedSlots_.end() ? found->second : std::shared_ptr<Slot>();
}

zrck::SlotPtr SlotFactory::FindSlotByID(CK_SLOT_ID slotID) {
    vdk::MutexIntf::GuardIfAvailable guard(mutex_.get(), "FindSlotByID");
    return FindSlotLocked(slotID);
}

zrck::SlotPtr SlotFactory::GetSlotByID(CK_SLOT_ID slotID) {
    std::shared_ptr<Slot> slot;
    {
        vdk::MutexIntf::Guard guard(*mutex_, "GetSlotByID");
        if (readerSlots_.empty()) RefreshSlotTable();
        slot = FindSlotLocked(slotID);
    }
    if (!slot) throw zrck::ObjNotFoundException(CKR_SLOT_ID_INVALID);
    // Outside the slot table's lock: calls on other slots, and those that only list the slots,
    // never wait for this slot's set-up.
    const CK_RV rv = CheckAndInitToken(*slot);
    if (rv != CKR_OK) throw zrck::Exception(rv);
    return slot;
}

std::shared_ptr<Slot> SlotFactory::FindSlotByReaderName(const std::string& name) {
    vdk::MutexIntf::Guard guard(*mutex_, "FindSlotByReaderName");
    for (const auto& entry : readerSlots_) {
        if (entry.second->GetReaderName() == name) return entry.second;
    }
    return std::shared_ptr<Slot>();
}

std::shared_ptr<Slot> SlotFactory::FindSlotByHWSerial(const std::string& serial) {
    vdk::MutexIntf::Guard guard(*mutex_, "FindSlotByHWSerial");
    for (const auto& entry : readerSlots_) {
        if (entry.second->GetHWSerial() == serial) return entry.second;
    }
    return std::shared_ptr<Slot>();
}

CK_SLOT_ID SlotFactory::FindNextAvailableSlot() {
    for (CK_SLOT_ID id = kFirstAttachedSlot;; ++id) {
        if (attaching_.count(id) != 0) continue;
        std::shared_ptr<Slot> slot = FindSlotLocked(id);
        // Only a slot that holds no token at all is reused: an attached token that has not been
        // set up yet still belongs to its application.
        if (!slot || (!slot->IsInitialized() && !slot->GetToken())) return id;
    }
}

std::shared_ptr<Slot> SlotFactory::AttachToken(SCARDHANDLE cardHandle) {
    std::shared_ptr<Slot> slot;
    {
        vdk::MutexIntf::Guard guard(*mutex_, "AttachToken");
        const CK_SLOT_ID id = FindNextAvailableSlot();
        slot = FindSlotLocked(id);
        if (!slot) {
            slot = std::make_shared<Slot>(library_, id, std::string());
            attachedSlots_[id] = slot;
        }
        attaching_.insert(id);
    }
    // The set-up talks to the card, which may wait for other applications to let it go: not under
    // the slot table's lock, which every slot lookup takes. The slot stays taken meanwhile.
    const struct Taken {
        SlotFactory& factory;
        CK_SLOT_ID id;
        ~Taken() {
            try {
                vdk::MutexIntf::Guard guard(*factory.mutex_, "AttachToken");
                factory.attaching_.erase(id);
            } catch (...) {
            }
        }
    } taken{*this, slot->GetSlotID()};
    slot->AttachToken(cardHandle);
    return slot;
}

}  // namespace qel
