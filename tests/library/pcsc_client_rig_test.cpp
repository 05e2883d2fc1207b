// The library's use of PC/SC Lite's client from many threads, and slots that keep their reader when
// the reader list changes. This program stands between the library and PC/SC Lite for the calls
// below: it counts calls begun while another thread is inside one of them, and can show the
// library a reader list other than pcscd's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <PCSC/winscard.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library_rig_fixture.h"
#include "locking_models.h"

namespace {

// ---- between the library and PC/SC Lite ----

std::atomic<int> gInside{0};
std::atomic<unsigned long> gCalls{0};
std::atomic<unsigned long> gOverlaps{0};

// A call of those PC/SC Lite 1.9.9 makes on its process-wide lists or reader-state array.
struct Inside {
    Inside() {
        ++gCalls;
        if (gInside.fetch_add(1) > 0) ++gOverlaps;
    }
    ~Inside() { --gInside; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

template <class Function>
Function Real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The reader list the library is shown: these names first, then pcscd's without the hidden ones.
std::mutex gEditMutex;
std::vector<std::string> gPrepended;
std::set<std::string> gHidden;

void ShowReaders(std::vector<std::string> prepended, std::set<std::string> hidden) {
    std::lock_guard<std::mutex> lock(gEditMutex);
    gPrepended = std::move(prepended);
    gHidden = std::move(hidden);
}

std::string EditedReaderList(const char* names, DWORD length) {
    std::vector<std::string> shown;
    {
        std::lock_guard<std::mutex> lock(gEditMutex);
        shown = gPrepended;
        for (size_t at = 0; names != nullptr && at < length && names[at] != '\0';) {
            const std::string name(names + at);
            if (gHidden.count(name) == 0) shown.push_back(name);
            at += name.size() + 1;
        }
    }
    std::string list;
    for (const std::string& name : shown) list.append(name).push_back('\0');
    list.push_back('\0');
    return list;
}

}  // namespace

extern "C" {

LONG SCardEstablishContext(DWORD scope, LPCVOID first, LPCVOID second, LPSCARDCONTEXT context) {
    static const auto real = Real<LONG (*)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT)>("SCardEstablishContext");
    Inside inside;
    return real(scope, first, second, context);
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT)>("SCardReleaseContext");
    Inside inside;
    return real(context);
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    static const auto real = Real<LONG (*)(SCARDHANDLE, DWORD)>("SCardDisconnect");
    if (disposition != SCARD_LEAVE_CARD) return real(card, disposition);
    Inside inside;
    return real(card, disposition);
}

LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* readers, DWORD count) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD)>("SCardGetStatusChange");
    if (timeout != 0) return real(context, timeout, readers, count);
    Inside inside;
    return real(context, timeout, readers, count);
}

// Answers the edited list in the form asked: its length, into the caller's buffer, or (with
// SCARD_AUTOALLOCATE) in memory SCardFreeMemory frees.
LONG SCardListReaders(SCARDCONTEXT context, LPCSTR groups, LPSTR names, LPDWORD length) {
    static const auto real = Real<LONG (*)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD)>("SCardListReaders");
    static const auto realFree = Real<LONG (*)(SCARDCONTEXT, LPCVOID)>("SCardFreeMemory");
    Inside inside;
    if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
    LPSTR found = nullptr;
    DWORD foundLength = SCARD_AUTOALLOCATE;
    const LONG rc = real(context, groups, reinterpret_cast<LPSTR>(&found), &foundLength);
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_NO_READERS_AVAILABLE) return rc;
    const std::string list = EditedReaderList(rc == SCARD_S_SUCCESS ? found : nullptr, foundLength);
    if (rc == SCARD_S_SUCCESS) realFree(context, found);
    if (list.size() == 1) return SCARD_E_NO_READERS_AVAILABLE;
    const DWORD needed = static_cast<DWORD>(list.size());
    if (*length == SCARD_AUTOALLOCATE) {
        if (names == nullptr) return SCARD_E_INVALID_PARAMETER;
        auto* copy = static_cast<char*>(std::malloc(needed));
        if (copy == nullptr) return SCARD_E_NO_MEMORY;
        std::memcpy(copy, list.data(), needed);
        *reinterpret_cast<LPSTR*>(names) = copy;
    } else if (names != nullptr) {
        if (*length < needed) {
            *length = needed;
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::memcpy(names, list.data(), needed);
    }
    *length = needed;
    return SCARD_S_SUCCESS;
}

}  // extern "C"

namespace {

using librarytest::kSoPin;
using librarytest::kUserPin;

CK_RV Login(CK_SESSION_HANDLE session) {
    return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                   std::strlen(kUserPin));
}

class PcscClientRig : public librarytest::LibraryRigTest {};

// Threads open sessions and log in, list the slots and ask for their information, and change the
// user's PIN (to the same PIN, so that a pull between two changes never leaves another in force),
// while the card is pulled and put back every 0.15-0.65 s: no call the library makes on PC/SC
// Lite's shared lists or reader states begins while another thread is inside one.
TEST_F(PcscClientRig, NoTwoThreadsAreInsideTheClientsUnguardedCallsAtOnce) {
    ZR_REQUIRE_RIG();
    StartLibrary({{"--serial", "ZRPCSCLOCK000001", "--so-pin", kSoPin, "--user-pin", kUserPin}});
    if (HasFatalFailure()) return;
    CK_ULONG count = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 1u);

    std::atomic<bool> stop{false};
    std::atomic<unsigned> logins{0}, listings{0}, changes{0};
    auto opener = [&] {
        while (!stop) {
            CK_SESSION_HANDLE session = 0;
            if (C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) continue;
            if (Login(session) == CKR_OK) ++logins;
            CK_SESSION_INFO info{};
            C_GetSessionInfo(session, &info);
            C_CloseSession(session);
        }
    };
    auto lister = [&] {
        while (!stop) {
            CK_SLOT_ID slots[8];
            CK_ULONG listed = 8;
            if (C_GetSlotList(listings % 2 == 0 ? CK_TRUE : CK_FALSE, slots, &listed) != CKR_OK) continue;
            for (CK_ULONG i = 0; i < listed && i < 8; ++i) {
                CK_SLOT_INFO slot{};
                C_GetSlotInfo(slots[i], &slot);
                CK_TOKEN_INFO token{};
                C_GetTokenInfo(slots[i], &token);
            }
            ++listings;
        }
    };
    auto changer = [&] {
        auto* pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin));
        while (!stop) {
            CK_SESSION_HANDLE session = 0;
            if (C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) continue;
            if (Login(session) == CKR_OK &&
                C_SetPIN(session, pin, std::strlen(kUserPin), pin, std::strlen(kUserPin)) == CKR_OK) {
                ++changes;
            }
            C_CloseSession(session);
        }
    };
    gOverlaps = 0;
    gCalls = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back(opener);
    for (int i = 0; i < 2; ++i) threads.emplace_back(lister);
    threads.emplace_back(changer);

    // Pulls through the simulator alone: this thread makes no PC/SC call meanwhile.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(150, 650);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration<double>(librarytest::StressSeconds(6));
    unsigned pulls = 0;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        rig->Control(0).Remove();
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        rig->Control(0).Insert();
        ++pulls;
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(gOverlaps.load(), 0u) << "of " << gCalls.load() << " calls on PC/SC Lite's shared state";
    EXPECT_GT(gCalls.load(), 100u);
    EXPECT_GT(pulls, 0u);
    EXPECT_GT(listings.load(), 0u);
    EXPECT_GT(logins.load(), 0u);
    EXPECT_GT(changes.load(), 0u);
}

// ---- slots keep their reader when the list changes ----

class ChangingReaderList : public PcscClientRig {
protected:
    static constexpr const char* kSerials[] = {"ZRPCSCREADER0001", "ZRPCSCREADER0002"};

    void SetUp() override {
        ZR_REQUIRE_RIG();
        StartLibrary({{"--serial", kSerials[0], "--so-pin", kSoPin, "--user-pin", kUserPin},
                      {"--serial", kSerials[1], "--so-pin", kSoPin, "--user-pin", kUserPin}});
    }
    void TearDown() override {
        PcscClientRig::TearDown();
        ShowReaders({}, {});
    }

    // The slot whose description is the reader's name, from a fresh listing.
    CK_SLOT_ID SlotOf(const std::string& reader) {
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        EXPECT_EQ(C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
        for (CK_ULONG i = 0; i < count && i < 8; ++i) {
            CK_SLOT_INFO info{};
            if (C_GetSlotInfo(slots[i], &info) != CKR_OK) continue;
            const std::string description(reinterpret_cast<const char*>(info.slotDescription),
                                          sizeof info.slotDescription);
            if (description.compare(0, reader.size(), reader) == 0 &&
                description.find_first_not_of(' ', reader.size()) == std::string::npos) {
                return slots[i];
            }
        }
        ADD_FAILURE() << "no slot for " << reader;
        return ~CK_SLOT_ID{0};
    }

    // The serial of each slot listed with a token, by slot.
    static std::vector<std::pair<CK_SLOT_ID, std::string>> TokensShown() {
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        std::vector<std::pair<CK_SLOT_ID, std::string>> shown;
        for (CK_ULONG i = 0; i < count && i < 8; ++i) {
            CK_TOKEN_INFO info{};
            const CK_RV rv = C_GetTokenInfo(slots[i], &info);
            shown.emplace_back(slots[i], rv == CKR_OK ? std::string(reinterpret_cast<const char*>(info.serialNumber),
                                                                     sizeof info.serialNumber)
                                                      : "answered " + std::to_string(rv));
        }
        return shown;
    }
};

constexpr const char* ChangingReaderList::kSerials[];

// Each slot's token connects to its own reader's card, never to the card of the reader that took
// its place in the list: a reader is listed before the slot's (a reader plugged in), or one listed
// before it goes. The second reader's card is out while the list changes, and comes later.
TEST_F(ChangingReaderList, EachSlotReachesItsOwnReadersCard) {
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string first = rig->ReaderName(0), second = rig->ReaderName(1), plugged = "Plugged In Reader 00 00";
    const struct {
        const char* name;
        std::vector<std::string> before, after;
    } rows[] = {
        {"a reader comes before them", {}, {plugged}},
        {"a reader before them goes", {plugged}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig->RemoveCard(1);
        ShowReaders(row.before, {});
        // Both slots set up: the first with its card, the second waiting for one.
        CK_TOKEN_INFO info{};
        ASSERT_EQ(C_GetTokenInfo(SlotOf(first), &info), CKR_OK);
        EXPECT_EQ(C_GetTokenInfo(SlotOf(second), &info), static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));

        ShowReaders(row.after, {});
        const CK_SLOT_ID firstSlot = SlotOf(first), secondSlot = SlotOf(second);
        using Shown = std::vector<std::pair<CK_SLOT_ID, std::string>>;
        EXPECT_EQ(TokensShown(), (Shown{{firstSlot, kSerials[0]}})) << "the list changed";

        rig->InsertCard(1);
        EXPECT_EQ(TokensShown(), (Shown{{firstSlot, kSerials[0]}, {secondSlot, kSerials[1]}}))
            << "the second reader's card came";

        rig->RemoveCard(0);
        EXPECT_EQ(TokensShown(), (Shown{{secondSlot, kSerials[1]}})) << "the first reader's card went";
        rig->InsertCard(0);
        EXPECT_EQ(TokensShown(), (Shown{{firstSlot, kSerials[0]}, {secondSlot, kSerials[1]}}))
            << "the first reader's card came back";
    }
}

}  // namespace
