// Calls that only ask about the slots (the slot list, slot information) answer at once while
// another application holds a reader's card in a PC/SC transaction: a card this process has set
// up and that is still in its reader is present without a command to it. The calls that use the
// card wait for it by PC/SC's rules, and check its serial number once it is free.
#include <PCSC/winscard.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../cryptoki/barrier.h"
#include "cryptoki_rig_fixture.h"
#include "driver/cache_clock.h"
#include "paced_process.h"
#include "parked_point.h"
#include "reader_view.h"

using namespace librarytest;

namespace {

constexpr const char* kUserPin = CryptokiRigTest::kUserPin;
// The bound of an asking call; the normal case takes milliseconds.
constexpr std::chrono::seconds kAskBound{1};
constexpr size_t kCards = 2;

// Another thread of this process whose call waits for the held card, parked where it holds a lock
// the asking calls might want.
enum class Other {
    kNone,
    // C_OpenSession's presence check, in the token storage's guard before its serial read.
    kStorageGuard,
    // C_CloseSession of the token's last session, under the slot lock before the close of its
    // device session.
    kSlotLock,
    // The same on a slot the application attached its own handle to.
    kAttachedSlotLock,
    // C_SetLibraryAttributes attaching an application's handle to the held card, about to connect
    // the new token's storage to it.
    kSlotTable,
};

struct Row {
    const char* name;
    bool cacheRunOut;  // the presence answers cached at set-up ran out before the hold
    Other other;
    // Serial-number reads the held card gets from the hold to the first call that uses it after
    // (the other thread's call included); -1: not counted (a set-up reads the card too).
    int serialReads;
};

const Row kRows[] = {
    {"cache fresh", false, Other::kNone, 0},
    {"cache run out", true, Other::kNone, 1},
    {"cache run out, another thread in the storage guard", true, Other::kStorageGuard, 1},
    {"cache run out, another thread under the slot lock", true, Other::kSlotLock, 1},
    // The close checks the attached token's presence after it, then the call that uses the card
    // the reader slot's token.
    {"cache run out, another thread under an attached slot's lock", true, Other::kAttachedSlotLock, 2},
    {"cache run out, another thread attaching the card", true, Other::kSlotTable, -1},
};

CK_RV Login(CK_SESSION_HANDLE session) {
    return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 8);
}

// An open, logged-in session on the slot whose token information was read after the login (a
// login leaves it to be read again): its calls send nothing more until its close.
CK_SESSION_HANDLE LoggedInSession(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(Login(session), CKR_OK);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
    return session;
}

CK_RV Attach(const ReaderView& connection, CK_SLOT_ID* attached) {
    CK_ULONG handle = static_cast<CK_ULONG>(connection.Handle());
    CK_ATTRIBUTE attach[] = {{CKA_ZR_SMART_CONTEXT, &handle, sizeof handle},
                             {CKA_ZR_SLOT_ID, attached, sizeof *attached}};
    return C_SetLibraryAttributes(attach, 2);
}

class HeldCardRig : public ::testing::Test {
protected:
    void SetUp() override {
        ZR_REQUIRE_RIG();
        tokensim::rig::RigOptions options;
        options.simulators.clear();
        for (size_t i = 0; i < kCards; ++i) {
            options.simulators.push_back({"--serial", "ZRHELD000000000" + std::to_string(i + 1), "--so-pin",
                                          "87654321", "--user-pin", kUserPin});
        }
        rig = std::make_unique<tokensim::rig::Rig>(options);
        zrck::LibraryFrame::LibraryCreatorFuncPtr = &qel::Library::Create;
        qel::CacheClock::Freeze();
    }

    void TearDown() override {
        Finalize();
        qel::CacheClock::Thaw();
        rig.reset();
    }

    // A library started afresh that has set both tokens up, as an application's first look does:
    // the slot list, then each slot's information.
    void StartAndSetUp() {
        Finalize();
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(C_Initialize(&args), CKR_OK);
        initialized = true;
        CK_SLOT_ID listed[8];
        CK_ULONG count = 8;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, listed, &count), CKR_OK);
        ASSERT_EQ(count, kCards);
        count = 8;
        ASSERT_EQ(C_GetSlotList(CK_FALSE, listed, &count), CKR_OK);
        slots.assign(listed, listed + count);
        cardSlots.assign(kCards, CK_SLOT_ID(-1));
        attachedSlots.clear();
        for (CK_SLOT_ID slot : slots) {
            CK_SLOT_INFO info{};
            ASSERT_EQ(C_GetSlotInfo(slot, &info), CKR_OK);
            const std::string description(reinterpret_cast<const char*>(info.slotDescription), 64);
            for (size_t i = 0; i < kCards; ++i) {
                if (description == rig->ReaderName(i) + std::string(64 - rig->ReaderName(i).size(), ' ')) {
                    cardSlots[i] = slot;
                }
            }
        }
        for (size_t i = 0; i < kCards; ++i) ASSERT_NE(cardSlots[i], CK_SLOT_ID(-1)) << "no slot of card " << i;
    }

    void Finalize() {
        if (initialized) C_Finalize(nullptr);
        initialized = false;
    }

    static std::shared_ptr<qel::Slot> DriverSlot(CK_SLOT_ID id) {
        return std::dynamic_pointer_cast<qel::Slot>(zrck::LibraryFrame::GetInstance()->GetSlotFactory()->FindSlotByID(id));
    }

    uint64_t CommandsSent() const {
        uint64_t total = 0;
        for (size_t i = 0; i < kCards; ++i) total += rig->Control(i).Counters()["total"];
        return total;
    }

    // The calls that only ask, each with the check of its answer: empty when the answer is right.
    std::vector<std::pair<std::string, std::function<std::string()>>> Asks() const {
        std::vector<std::pair<std::string, std::function<std::string()>>> asks;
        for (CK_BBOOL present : {CK_TRUE, CK_FALSE}) {
            const CK_ULONG expected = present ? kCards : slots.size();
            const std::string form = present ? "C_GetSlotList(TRUE" : "C_GetSlotList(FALSE";
            asks.emplace_back(form + ", count)", [expected, present]() -> std::string {
                CK_ULONG count = 0;
                const CK_RV rv = C_GetSlotList(present, nullptr, &count);
                if (rv != CKR_OK || count != expected) return "answered " + std::to_string(rv) + ", count " + std::to_string(count);
                return "";
            });
            asks.emplace_back(form + ", list)", [this, expected, present]() -> std::string {
                CK_SLOT_ID listed[8];
                CK_ULONG count = 8;
                const CK_RV rv = C_GetSlotList(present, listed, &count);
                if (rv != CKR_OK || count != expected) return "answered " + std::to_string(rv) + ", count " + std::to_string(count);
                for (CK_SLOT_ID slot : cardSlots) {
                    if (std::find(listed, listed + count, slot) == listed + count) return "slot " + std::to_string(slot) + " missing";
                }
                return "";
            });
        }
        std::vector<CK_SLOT_ID> asked = slots;
        asked.insert(asked.end(), attachedSlots.begin(), attachedSlots.end());
        for (CK_SLOT_ID slot : asked) {
            const bool card = std::find(cardSlots.begin(), cardSlots.end(), slot) != cardSlots.end() ||
                              std::find(attachedSlots.begin(), attachedSlots.end(), slot) != attachedSlots.end();
            asks.emplace_back("C_GetSlotInfo(" + std::to_string(slot) + ")", [slot, card]() -> std::string {
                CK_SLOT_INFO info{};
                const CK_RV rv = C_GetSlotInfo(slot, &info);
                if (rv != CKR_OK) return "answered " + std::to_string(rv);
                if (((info.flags & CKF_TOKEN_PRESENT) != 0) != card) return card ? "no token shown" : "a token shown";
                return "";
            });
        }
        return asks;
    }

    std::unique_ptr<tokensim::rig::Rig> rig;
    bool initialized = false;
    std::vector<CK_SLOT_ID> slots;          // every reader's slot, in list order
    std::vector<CK_SLOT_ID> cardSlots;      // the slot of each simulator's card
    std::vector<CK_SLOT_ID> attachedSlots;  // slots of the test's own handles, by card
};

TEST_F(HeldCardRig, AskingAnswersAtOnceWhileAnotherApplicationHoldsTheCard) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        StartAndSetUp();
        if (HasFatalFailure()) return;
        // What the other threads' calls need, made before the cached answers run out.
        std::vector<CK_SESSION_HANDLE> lastSessions(kCards, 0);
        std::vector<std::unique_ptr<ReaderView>> connections;
        for (size_t i = 0; i < kCards; ++i) {
            connections.push_back(std::make_unique<ReaderView>(rig->ReaderName(i)));
            if (row.other == Other::kSlotLock) lastSessions[i] = LoggedInSession(cardSlots[i]);
            if (row.other == Other::kSlotTable || row.other == Other::kAttachedSlotLock) {
                ASSERT_TRUE(connections[i]->Connect());
            }
            if (row.other == Other::kAttachedSlotLock) {
                CK_SLOT_ID attached = 0;
                ASSERT_EQ(Attach(*connections[i], &attached), CKR_OK);
                attachedSlots.push_back(attached);
                lastSessions[i] = LoggedInSession(attached);
            }
        }

        // Reader 2, then reader 1.
        for (size_t held = kCards; held-- > 0;) {
            SCOPED_TRACE("holding the card of simulator " + std::to_string(held));
            if (row.cacheRunOut) qel::CacheClock::Advance(std::chrono::seconds(6));
            PacedProcess holder({ZR_CARD_HOLDER_PROCESS, rig->ReaderName(held)});
            ASSERT_TRUE(holder.Write("hold"));
            ASSERT_TRUE(holder.Read("held")) << "the other application could not hold the card";
            bool holding = true;
            for (size_t i = 0; i < kCards; ++i) rig->Control(i).ResetCounters();

            CK_RV otherAnswer = CKR_OK;
            std::thread other;
            Joined joined{other};
            std::unique_ptr<ParkedPoint> parked;
            const std::function<void()> letGo = [&] {
                if (parked) parked->Release();
                if (holding) {
                    EXPECT_TRUE(holder.Write("end") && holder.Read("ended")) << "the hold did not end";
                }
                holding = false;
            };
            // However the iteration ends, the other thread's call can end before it is joined.
            struct LetGoAtEnd {
                const std::function<void()>& letGo;
                ~LetGoAtEnd() { letGo(); }
            } letGoAtEnd{letGo};
            if (row.other != Other::kNone) {
                Barrier go(2);
                other = std::thread([&] {
                    go.ArriveAndWait();
                    CK_SESSION_HANDLE opened = 0;
                    CK_SLOT_ID attached = 0;
                    switch (row.other) {
                        case Other::kStorageGuard:
                            otherAnswer = C_OpenSession(cardSlots[held], CKF_SERIAL_SESSION, nullptr, nullptr, &opened);
                            if (opened != 0) C_CloseSession(opened);
                            break;
                        case Other::kSlotLock:
                        case Other::kAttachedSlotLock: otherAnswer = C_CloseSession(lastSessions[held]); break;
                        case Other::kSlotTable: otherAnswer = Attach(*connections[held], &attached); break;
                        case Other::kNone: break;
                    }
                });
                // Each of the other calls waits for a token storage first once it holds the lock
                // its row names.
                parked = std::make_unique<ParkedPoint>(
                    row.other == Other::kStorageGuard ? "TokenStorage::SerialCheck" : "Lock StorageMutex",
                    ParkedPoint::Thread(other.get_id()));
                go.ArriveAndWait();
                ASSERT_TRUE(parked->AwaitParked()) << "the other thread's call never came to the held card";
                if (row.other == Other::kSlotLock || row.other == Other::kAttachedSlotLock) {
                    const CK_SLOT_ID closing = row.other == Other::kSlotLock ? cardSlots[held] : attachedSlots[held];
                    vdk::MutexIntf::TryGuard slotLock(DriverSlot(closing)->GetSlotMutex());
                    ASSERT_FALSE(slotLock.Owns()) << "the other thread does not hold the slot lock";
                }
            }

            for (const auto& ask : Asks()) {
                std::string wrong;
                std::future<void> answered = std::async(std::launch::async, [&] { wrong = ask.second(); });
                if (answered.wait_for(kAskBound) != std::future_status::ready) {
                    ADD_FAILURE() << ask.first << " waited for the held card";
                    letGo();
                }
                answered.get();
                EXPECT_EQ(wrong, "") << ask.first;
            }
            EXPECT_EQ(CommandsSent(), 0u) << "the asking calls sent the cards commands";

            letGo();
            if (other.joinable()) other.join();
            EXPECT_EQ(otherAnswer, static_cast<CK_RV>(CKR_OK)) << "the other thread's call";
            // The card is free again: a call that uses it works, after its serial check.
            CK_SESSION_HANDLE session = 0;
            ASSERT_EQ(C_OpenSession(cardSlots[held], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
            EXPECT_EQ(Login(session), CKR_OK);
            if (row.serialReads >= 0) {
                EXPECT_EQ(rig->Control(held).Count("GetAttr"), static_cast<uint64_t>(row.serialReads))
                    << "serial checks of the card once free";
            }
            EXPECT_EQ(C_CloseSession(session), CKR_OK);
        }
        // Before the test's own handles go.
        Finalize();
    }
}

}  // namespace
