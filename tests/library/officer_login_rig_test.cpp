// The security officer's login through the module: the officer stays the officer whatever calls
// open device sessions in between, C_InitPIN is the logged-in officer's alone, and a PIN or token
// change the card took answers CKR_OK even when the card goes during the call's bookkeeping.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ckbase/zr_pkcs11.h"
#include "rig_gtest.h"

namespace {

// The SO PIN every rig is started with; the equal-PIN flows also pass it as the user PIN, so the
// card then holds one PIN for both principals.
constexpr const char* kSoPin = "87654321";
constexpr const char* kUserPin = "12345678";

// Returns a pointer into the string's own buffer with const cast away, because the PKCS#11 calls
// take non-const pointers; it stays valid only while the string lives and is not changed.
CK_UTF8CHAR_PTR Utf8(const std::string& text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// Each test calls StartRig before Start. TearDown finalises only while `started` is set, then
// unloads the module, then drops the rig.
class OfficerRig : public ::testing::Test {
protected:
    // Builds one simulator that holds the given SO and user PINs, then loads the module and
    // fetches its function list. An ASSERT failing here returns from StartRig only, and the test
    // goes on with a null `p11`.
    void StartRig(const std::string& soPin, const std::string& userPin) {
        ZR_REQUIRE_RIG();
        tokensim::rig::RigOptions options;
        options.simulators = {{"--so-pin", soPin, "--user-pin", userPin}};
        rig = std::make_unique<tokensim::rig::Rig>(options);
        // RTLD_NODELETE keeps the module mapped after dlclose, so a later dlopen of the same path
        // in this process gets the same loaded copy back.
        module = dlopen(ZR_REAL_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(module, nullptr) << dlerror();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
        ASSERT_EQ(getList(&p11), CKR_OK);
    }

    // C_Finalize must come before dlclose because `p11` points into the module. The rig is reset
    // last so the simulated card outlives every call into the module.
    void TearDown() override {
        if (p11 != nullptr && started) p11->C_Finalize(nullptr);
        if (module != nullptr) dlclose(module);
        rig.reset();
    }

    // OS locking lets the module be called from the sessions, searcher and card-event threads the
    // tests start.
    void Start() {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(p11->C_Initialize(&args), CKR_OK);
        started = true;
        // Room for one slot with a token; the count must come back as exactly one. More than one
        // slot would answer CKR_BUFFER_TOO_SMALL under PKCS#11.
        CK_ULONG count = 1;
        ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
    }

    // The answer of C_Finalize is ignored. Clearing `started` keeps TearDown from finalising a
    // second time.
    void Stop() {
        p11->C_Finalize(nullptr);
        started = false;
    }

    // A failed open is recorded as a test failure and returns handle 0, which later calls on it
    // will reject.
    CK_SESSION_HANDLE Open() {
        CK_SESSION_HANDLE handle = 0;
        EXPECT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle), CKR_OK);
        return handle;
    }

    CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const std::string& pin) {
        return p11->C_Login(session, who, Utf8(pin), pin.size());
    }

    CK_RV InitPin(CK_SESSION_HANDLE session, const std::string& pin) {
        return p11->C_InitPIN(session, Utf8(pin), pin.size());
    }

    CK_RV SetPin(CK_SESSION_HANDLE session, const std::string& oldPin, const std::string& newPin) {
        return p11->C_SetPIN(session, Utf8(oldPin), oldPin.size(), Utf8(newPin), newPin.size());
    }

    // A PKCS#11 label is 32 bytes, blank-padded and not terminated. "erased" becomes "erased"
    // followed by 26 spaces; anything past 32 characters is cut off.
    CK_RV InitToken(const std::string& soPin, const std::string& label) {
        char padded[32];
        std::string(label).append(32, ' ').copy(padded, 32);
        return p11->C_InitToken(slot, Utf8(soPin), soPin.size(), reinterpret_cast<CK_UTF8CHAR_PTR>(padded));
    }

    // If C_GetSessionInfo fails, the zeroed info gives state 0, which is CKS_RO_PUBLIC_SESSION, so
    // state checks fail as well.
    CK_STATE State(CK_SESSION_HANDLE session) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(p11->C_GetSessionInfo(session, &info), CKR_OK);
        return info.state;
    }

    // A search of every object: it opens the device session the token needs for it.
    CK_RV Search(CK_SESSION_HANDLE session) {
        // An empty template, a null pointer with count 0, matches every object.
        CK_RV rv = p11->C_FindObjectsInit(session, nullptr, 0);
        if (rv != CKR_OK) return rv;
        CK_OBJECT_HANDLE found[16];
        CK_ULONG count = 0;
        rv = p11->C_FindObjects(session, found, 16, &count);
        // Final is always called, so the search is closed even when C_FindObjects failed. The
        // first error wins over Final's answer.
        const CK_RV final = p11->C_FindObjectsFinal(session);
        return rv != CKR_OK ? rv : final;
    }

    // Finds the hardware-feature object of type CKH_ZR_SO_PROPERTIES and writes
    // CKA_USER_AUTH_MAX_TRY on it. Only one handle is asked for, so no match answers
    // CKR_GENERAL_ERROR. Final's answer is ignored here.
    CK_RV SetMaxTries(CK_SESSION_HANDLE session, CK_ULONG tries) {
        CK_OBJECT_CLASS featureClass = CKO_HW_FEATURE;
        CK_HW_FEATURE_TYPE type = CKH_ZR_SO_PROPERTIES;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &featureClass, sizeof featureClass},
                                 {CKA_HW_FEATURE_TYPE, &type, sizeof type}};
        CK_RV rv = p11->C_FindObjectsInit(session, search, 2);
        if (rv != CKR_OK) return rv;
        CK_OBJECT_HANDLE feature = 0;
        CK_ULONG count = 0;
        rv = p11->C_FindObjects(session, &feature, 1, &count);
        p11->C_FindObjectsFinal(session);
        if (rv != CKR_OK) return rv;
        if (count != 1) return CKR_GENERAL_ERROR;
        CK_ATTRIBUTE value{CKA_USER_AUTH_MAX_TRY, &tries, sizeof tries};
        return p11->C_SetAttributeValue(session, feature, &value, 1);
    }

    // The simulator's control channel, used to read PINs, counters and files and to inject faults.
    // It is valid only after StartRig.
    const tokensim::rig::ControlClient& Card() { return rig->Control(); }

    // Owns the simulated reader and card. It is destroyed last in TearDown.
    std::unique_ptr<tokensim::rig::Rig> rig;
    void* module = nullptr;
    // Function list of the module loaded in StartRig. It is used for every call except the second
    // instance in ChangedElsewhereRig.
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SLOT_ID slot = 0;
    // True only between a successful C_Initialize and the next finalise.
    bool started = false;
};

// ---- the officer's flows ----

enum class Between { SameSession, OtherSession, OtherThread };

// One officer flow: whether the user PIN equals the SO PIN, and where the search between officer
// calls runs.
struct OfficerFlow {
    const char* name;
    const char* userPin;  // the card's user PIN at the start (equal to the SO PIN, or not)
    // Decides the interlude: a search in the officer's session, in another session, or in another
    // session on another thread.
    Between between;
};

// Lets gtest print the parameter by its name rather than its bytes.
void PrintTo(const OfficerFlow& flow, std::ostream* out) { *out << flow.name; }

class OfficerFlowRig : public OfficerRig, public ::testing::WithParamInterface<OfficerFlow> {};

// Logs the officer in once, then runs two C_InitPIN calls, a max-tries write and the officer's own
// PIN change. A search follows each one, and the officer's session must still show
// CKS_RW_SO_FUNCTIONS after every search.
TEST_P(OfficerFlowRig, TheOfficerActsAsTheOfficerWhateverCallsRanInBetween) {
    const OfficerFlow& flow = GetParam();
    StartRig(kSoPin, flow.userPin);
    Start();
    const CK_SESSION_HANDLE officer = Open();
    const CK_SESSION_HANDLE other = Open();
    ASSERT_EQ(Login(officer, CKU_SO, kSoPin), CKR_OK);
    // A call that opens a device session, then the officer's next call.
    const auto interlude = [&] {
        // An ASSERT failing inside the lambda returns from the lambda only; the test body still
        // runs the next officer call.
        switch (flow.between) {
            case Between::SameSession: ASSERT_EQ(Search(officer), CKR_OK); break;
            case Between::OtherSession: ASSERT_EQ(Search(other), CKR_OK); break;
            case Between::OtherThread: {
                CK_RV rv = CKR_GENERAL_ERROR;
                // The thread is joined at once, so the search runs on another thread but never
                // overlaps the officer's calls.
                std::thread([&] { rv = Search(other); }).join();
                ASSERT_EQ(rv, CKR_OK);
                break;
            }
        }
        EXPECT_EQ(State(officer), CKS_RW_SO_FUNCTIONS);
    };
    const std::string firstUser = "11112222";
    const std::string secondUser = "22223333";
    const std::string newSo = "99990000";
    // Counters start at zero here, so the ChangeUserPIN count below covers only the four officer
    // calls.
    Card().ResetCounters();

    // ASSERT, because the second C_InitPIN and the final user login rely on a user PIN being set.
    ASSERT_EQ(InitPin(officer, firstUser), CKR_OK);
    interlude();
    EXPECT_EQ(InitPin(officer, secondUser), CKR_OK);
    interlude();
    // 7 is read back below as the card's max-tries.
    EXPECT_EQ(SetMaxTries(officer, 7), CKR_OK);
    interlude();
    // The officer changes their own PIN with the current SO PIN, from CKS_RW_SO_FUNCTIONS.
    EXPECT_EQ(SetPin(officer, kSoPin, newSo), CKR_OK);
    interlude();
    // In the equal-PIN flows the old PIN is also the user PIN; the card must still see an SO PIN
    // change, never a user PIN change.
    EXPECT_EQ(Card().Count("ChangeUserPIN"), 0u) << "a user PIN change sent for the officer";

    EXPECT_TRUE(Card().PinIs("so", newSo));
    EXPECT_TRUE(Card().PinIs("user", secondUser));
    const auto pins = Card().Pins();
    // Zero failures on both PINs show that no call was tried under the wrong principal.
    EXPECT_EQ(pins.at("user-failures"), 0u) << "a user PIN try spent";
    EXPECT_EQ(pins.at("so-failures"), 0u);
    EXPECT_EQ(pins.at("user-locked"), 0u);
    EXPECT_EQ(pins.at("max-tries"), 7u);
    // Both principals with their PINs now.
    ASSERT_EQ(p11->C_Logout(officer), CKR_OK);
    // The user PIN in force is the one from the second C_InitPIN.
    EXPECT_EQ(Login(officer, CKU_USER, secondUser), CKR_OK);
    EXPECT_EQ(p11->C_Logout(officer), CKR_OK);
    EXPECT_EQ(Login(officer, CKU_SO, newSo), CKR_OK);
    EXPECT_EQ(p11->C_Logout(officer), CKR_OK);
}

// Six flows: three interludes, each with a user PIN distinct from or equal to the SO PIN. Test
// names come from `name`, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Flows, OfficerFlowRig,
    ::testing::Values(OfficerFlow{"SearchInTheOfficersSession", kUserPin, Between::SameSession},
                      OfficerFlow{"SearchInAnotherSession", kUserPin, Between::OtherSession},
                      OfficerFlow{"SearchInAnotherThread", kUserPin, Between::OtherThread},
                      OfficerFlow{"EqualPinsSearchInTheOfficersSession", kSoPin, Between::SameSession},
                      OfficerFlow{"EqualPinsSearchInAnotherSession", kSoPin, Between::OtherSession},
                      OfficerFlow{"EqualPinsSearchInAnotherThread", kSoPin, Between::OtherThread}),
    [](const ::testing::TestParamInfo<OfficerFlow>& info) { return std::string(info.param.name); });

// The officer's C_InitPIN and C_SetPIN calls run while another thread searches in a second session
// without pause.
TEST_F(OfficerRig, TheOfficersCallsSucceedWhileAnotherThreadSearches) {
    StartRig(kSoPin, kUserPin);
    Start();
    const CK_SESSION_HANDLE officer = Open();
    const CK_SESSION_HANDLE other = Open();
    ASSERT_EQ(Login(officer, CKU_SO, kSoPin), CKR_OK);
    std::atomic<bool> done{false};
    std::atomic<unsigned> searches{0};
    // Searches until `done`; each search must succeed even while the officer's calls are on the
    // card.
    std::thread searcher([&] {
        while (!done.load()) {
            EXPECT_EQ(Search(other), CKR_OK);
            ++searches;
        }
    });
    unsigned refused = 0;
    std::string so = kSoPin;
    // Runs at least 40 rounds, and longer until the searcher has finished 40 searches, so the two
    // threads overlap however slow either one is.
    for (unsigned i = 0; i < 40 || searches.load() < 40; ++i) {
        // Each round uses its own 8-digit PIN, 50000000 + i, so a refused call is counted rather
        // than hidden.
        if (InitPin(officer, std::to_string(50000000 + i)) != CKR_OK) ++refused;
        const std::string next = std::to_string(60000000 + i);
        // `so` moves on only when the change answered CKR_OK. The next round's old PIN and the
        // final PinIs check both depend on it.
        if (SetPin(officer, so, next) == CKR_OK) so = next;
    }
    // The searcher finishes its current search, then stops.
    done.store(true);
    searcher.join();
    EXPECT_EQ(refused, 0u);
    EXPECT_TRUE(Card().PinIs("so", so));
    EXPECT_EQ(Card().Count("ChangeUserPIN"), 0u);
    EXPECT_EQ(Card().Pins().at("user-failures"), 0u);
}

// The officer's PIN calls while another thread opens and closes sessions and a third pulls the
// card (seen or not) or cuts its power: each answer tells what the card holds, and no PIN try
// is spent.
TEST_F(OfficerRig, AnswersTellWhatTheCardHoldsWhileSessionsComeAndGoAndTheCardLeaves) {
    // Three threads share the module: this one, a session churner, and a card-event thread paced
    // by `rounds`.
    StartRig(kSoPin, kUserPin);
    Start();
    std::atomic<bool> done{false};
    std::atomic<unsigned> rounds{0};
    // Opens, searches, reads info and closes in a loop. Answers are ignored because the card may
    // be gone at any moment.
    std::thread sessions([&] {
        while (!done.load()) {
            CK_SESSION_HANDLE s = 0;
            if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                // Opening fails while no token is present; yield instead of spinning.
                std::this_thread::yield();
                continue;
            }
            Search(s);
            CK_SESSION_INFO info{};
            p11->C_GetSessionInfo(s, &info);
            p11->C_CloseSession(s);
        }
    });
    // Waits for four more officer rounds between events, then runs, by event % 3, a power cut, a
    // held removal followed by an insert, or a full removal and insert. So the events land in turn
    // at 4, 8 and 12 rounds past each start.
    std::thread cardEvents([&] {
        for (unsigned event = 0; !done.load(); ++event) {
            const unsigned seen = rounds.load();
            while (!done.load() && rounds.load() < seen + 4) std::this_thread::yield();
            if (done.load()) break;
            switch (event % 3) {
                case 0: Card().PowerCut(); break;
                case 1:
                    Card().HoldRemoval();
                    Card().Insert();
                    break;
                default:
                    rig->RemoveCard();
                    rig->InsertCard();
                    break;
            }
        }
    });
    std::string so = kSoPin;
    std::string user = kUserPin;
    CK_SESSION_HANDLE officer = 0;
    // Stops after 60 rounds run in the SO state, or after 20000 tries, which bounds the time when
    // logins keep failing.
    for (unsigned i = 0; rounds.load() < 60 && i < 20000; ++i) {
        CK_SESSION_INFO info{};
        // A session that is closed, unreadable or no longer SO is replaced by a new session and a
        // fresh login.
        if (officer == 0 || p11->C_GetSessionInfo(officer, &info) != CKR_OK || info.state != CKS_RW_SO_FUNCTIONS) {
            if (officer != 0) p11->C_CloseSession(officer);
            officer = 0;
            if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &officer) != CKR_OK) {
                officer = 0;
                continue;
            }
            // The login may fail while the card is away, but never with a wrong PIN: `so` always
            // follows the card's SO PIN.
            EXPECT_NE(Login(officer, CKU_SO, so), CKR_PIN_INCORRECT) << "round " << i;
            // A round counts only once the officer is logged in, so `rounds` measures PIN calls
            // made as the officer.
            continue;
        }
        const std::string freshUser = std::to_string(50000000 + i);
        const CK_RV init = InitPin(officer, freshUser);
        // The card is read right after the answer: CKR_OK must come back exactly when the card
        // holds the new user PIN.
        const bool userTook = Card().PinIs("user", freshUser);
        EXPECT_EQ(init == CKR_OK, userTook) << "C_InitPIN answered " << init << " at round " << i;
        // `user` follows the card, not the answer, so the final check compares against what the
        // card really took.
        if (userTook) user = freshUser;
        const std::string freshSo = std::to_string(60000000 + i);
        const CK_RV set = SetPin(officer, so, freshSo);
        const bool soTook = Card().PinIs("so", freshSo);
        EXPECT_EQ(set == CKR_OK, soTook) << "C_SetPIN answered " << set << " at round " << i;
        if (soTook) so = freshSo;
        ++rounds;
    }
    done.store(true);
    sessions.join();
    cardEvents.join();
    // Faults still armed by the last event are cleared before the final reads of the card.
    Card().ClearFaults();
    const auto pins = Card().Pins();
    EXPECT_EQ(pins.at("user-failures"), 0u) << "a user PIN try spent";
    EXPECT_EQ(pins.at("so-failures"), 0u) << "an SO PIN try spent";
    EXPECT_TRUE(Card().PinIs("so", so));
    EXPECT_TRUE(Card().PinIs("user", user));
}

// ---- the officer's PIN changed by another process ----

enum class KeptPinCall { InitPin, SetMaxTries };

// One call that needs the officer's login, and the answer expected from it once the login is over.
struct ChangedElsewhere {
    const char* name;
    KeptPinCall call;
    CK_RV notTheOfficer;  // the call's answer outside the officer's login
};

void PrintTo(const ChangedElsewhere& c, std::ostream* out) { *out << c.name; }

// Each instance calls InitPin with a fixed PIN or sets max tries to 7, chosen by the parameter.
class ChangedElsewhereRig : public OfficerRig, public ::testing::WithParamInterface<ChangedElsewhere> {
protected:
    CK_RV Call(CK_SESSION_HANDLE session) {
        return GetParam().call == KeptPinCall::InitPin ? InitPin(session, "33334444") : SetMaxTries(session, 7);
    }
};

// Another process's library (a copy of the module, loaded apart) changes the officer's PIN: the
// card refuses the PIN this process keeps once, and the officer's login here ends with it,
// where each later call spent another SO PIN try towards the lock.
TEST_P(ChangedElsewhereRig, TheOfficersLoginEndsWithTheFirstRefusal) {
    StartRig(kSoPin, kUserPin);
    Start();
    // A copy under another path, named by pid, makes dlopen load a second, separate instance. The
    // original path would return the copy already loaded with RTLD_NODELETE.
    const std::string copy = ::testing::TempDir() + "module-copy-" + std::to_string(getpid()) + ".so";
    ASSERT_EQ(std::system(("cp '" + std::string(ZR_REAL_MODULE) + "' '" + copy + "'").c_str()), 0);
    void* other = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The file can go right after dlopen; the mapping stays.
    std::remove(copy.c_str());
    ASSERT_NE(other, nullptr) << dlerror();
    CK_FUNCTION_LIST_PTR p2 = nullptr;
    ASSERT_EQ(reinterpret_cast<CK_C_GetFunctionList>(dlsym(other, "C_GetFunctionList"))(&p2), CKR_OK);
    // Distinct function lists confirm that the two instances do not share state.
    ASSERT_NE(p2, p11);

    const CK_SESSION_HANDLE officer = Open();
    // The officer logs in here before the other instance changes the PIN, so this instance still
    // holds kSoPin.
    ASSERT_EQ(Login(officer, CKU_SO, kSoPin), CKR_OK);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(p2->C_Initialize(&args), CKR_OK);
    CK_SESSION_HANDLE elsewhere = 0;
    const std::string newSo = "99990000";
    EXPECT_EQ(p2->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &elsewhere), CKR_OK);
    // 8 is the length of kSoPin.
    EXPECT_EQ(p2->C_Login(elsewhere, CKU_SO, Utf8(kSoPin), 8), CKR_OK);
    EXPECT_EQ(p2->C_SetPIN(elsewhere, Utf8(kSoPin), 8, Utf8(newSo), newSo.size()), CKR_OK);
    // The other instance is finalised and unloaded before this one's calls, so only the card holds
    // the new PIN.
    p2->C_Finalize(nullptr);
    dlclose(other);

    // The counters below cover only this instance's calls after the change.
    Card().ResetCounters();
    // The first call sends the kept PIN, and the card refuses it.
    EXPECT_EQ(Call(officer), CKR_PIN_INCORRECT);
    EXPECT_EQ(State(officer), CKS_RW_PUBLIC_SESSION) << "a session shows an officer who cannot act";
    // The three later calls answer without the officer's login and send nothing. With SetMaxTries,
    // the answer in a public session is CKR_USER_TYPE_INVALID.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(officer), GetParam().notTheOfficer);
    // One SO PIN try spent, not four.
    EXPECT_EQ(Card().Pins().at("so-failures"), 1u);
    // Exactly one command was sent: the call the card refused.
    EXPECT_EQ(Card().Count("InitUserPIN") + Card().Count("SetMaxAuthCtr"), 1u);
    // The officer logs in again with the PIN now in force.
    EXPECT_EQ(Login(officer, CKU_SO, newSo), CKR_OK);
    // With the PIN now in force the same call works, and the card's failure counter drops back to
    // 0.
    EXPECT_EQ(Call(officer), CKR_OK);
    EXPECT_EQ(Card().Pins().at("so-failures"), 0u);
}

// Two instances: C_InitPIN, and the max-tries write on the SO properties object.
INSTANTIATE_TEST_SUITE_P(Calls, ChangedElsewhereRig,
                         ::testing::Values(ChangedElsewhere{"InitPin", KeptPinCall::InitPin, CKR_USER_NOT_LOGGED_IN},
                                           ChangedElsewhere{"SetMaxTries", KeptPinCall::SetMaxTries,
                                                            CKR_USER_TYPE_INVALID}),
                         [](const ::testing::TestParamInfo<ChangedElsewhere>& info) {
                             return std::string(info.param.name);
                         });

// ---- where the library can no longer act as the officer ----

enum class Loss { Logout, PowerCut, ShortPull, Pull };

// One way the officer's login ends: a logout, a power cut, a short pull or a full pull.
struct OfficerLoss {
    const char* name;
    Loss loss;
};

void PrintTo(const OfficerLoss& loss, std::ostream* out) { *out << loss.name; }

class OfficerLossRig : public OfficerRig, public ::testing::WithParamInterface<OfficerLoss> {};

// After each loss, every session still open must show a public state, and whatever state it shows
// must match what C_InitPIN can then do on the card.
TEST_P(OfficerLossRig, ASessionShowsTheOfficerOnlyWhileTheOfficerCanAct) {
    StartRig(kSoPin, kUserPin);
    Start();
    const CK_SESSION_HANDLE officer = Open();
    const CK_SESSION_HANDLE other = Open();
    ASSERT_EQ(Login(officer, CKU_SO, kSoPin), CKR_OK);
    switch (GetParam().loss) {
        // PKCS#11 login belongs to the application, so a logout through the other session ends the
        // officer's login in every session.
        case Loss::Logout: ASSERT_EQ(p11->C_Logout(other), CKR_OK); break;
        case Loss::PowerCut: Card().PowerCut(); break;
        case Loss::ShortPull:
            // The card leaves the reader for a moment and comes back.
            Card().HoldRemoval();
            Card().Insert();
            break;
        case Loss::Pull:
            // The rig removes the card and puts it back.
            rig->RemoveCard();
            rig->InsertCard();
            break;
    }
    // A call that meets what happened to the card.
    Search(other);
    unsigned round = 0;
    // Both sessions are checked; a session that closed with its card is skipped.
    for (const CK_SESSION_HANDLE session : {officer, other}) {
        CK_SESSION_INFO info{};
        if (p11->C_GetSessionInfo(session, &info) != CKR_OK) continue;  // closed with its card
        EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION) << "the officer's login outlived what ended it";
        // ++round gives 44440001, then 44440002, so each session tries a distinct PIN.
        const std::string pin = std::to_string(44440000 + ++round);
        // Reset per session, so the InitUserPIN count covers only this call.
        Card().ResetCounters();
        const CK_RV rv = InitPin(session, pin);
        // Reached only when the state check above has already failed. It then shows whether the
        // officer could still act.
        if (info.state == CKS_RW_SO_FUNCTIONS) {
            EXPECT_EQ(rv, CKR_OK) << "a session shows an officer who cannot act";
            EXPECT_TRUE(Card().PinIs("user", pin));
        } else {
            EXPECT_NE(rv, CKR_OK);
            EXPECT_EQ(Card().Count("InitUserPIN"), 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Losses, OfficerLossRig,
                         ::testing::Values(OfficerLoss{"Logout", Loss::Logout}, OfficerLoss{"PowerCut", Loss::PowerCut},
                                           OfficerLoss{"ShortPull", Loss::ShortPull}, OfficerLoss{"Pull", Loss::Pull}),
                         [](const ::testing::TestParamInfo<OfficerLoss>& info) { return std::string(info.param.name); });

// ---- C_InitPIN without the officer ----

enum class Who { NobodyAfterInitToken, Nobody, User };

// Who holds the session that tries C_InitPIN: nobody right after C_InitToken, nobody, or the user.
struct InitPinCase {
    const char* name;
    Who who;
};

void PrintTo(const InitPinCase& c, std::ostream* out) { *out << c.name; }

class InitPinRefusedRig : public OfficerRig, public ::testing::WithParamInterface<InitPinCase> {};

// In each case C_InitPIN must be refused on the host, with no command reaching the card, and the
// card's user PIN must stay as it was.
TEST_P(InitPinRefusedRig, AnswersUserNotLoggedInAndSendsNothing) {
    StartRig(kSoPin, kUserPin);
    Start();
    std::string userPin = kUserPin;
    if (GetParam().who == Who::NobodyAfterInitToken) {
        // C_InitToken runs before any session is open and leaves the card without a user PIN,
        // which the empty `userPin` records.
        ASSERT_EQ(InitToken(kSoPin, "erased"), CKR_OK);
        userPin.clear();
    }
    const CK_SESSION_HANDLE session = Open();
    if (GetParam().who == Who::User) {
        ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    }
    Card().ResetCounters();
    EXPECT_EQ(InitPin(session, "55556666"), CKR_USER_NOT_LOGGED_IN);
    // A "total" of 0 means the refusal came from the host without a card command.
    EXPECT_EQ(Card().Counters().at("total"), 0u) << "a command sent";
    EXPECT_FALSE(Card().PinIs("user", "55556666"));
    if (!userPin.empty()) {
        EXPECT_TRUE(Card().PinIs("user", userPin));
    }
    // After C_InitToken the card has no user PIN set; otherwise the PIN the rig set is still
    // there.
    EXPECT_EQ(Card().Pins().at("user-set"), userPin.empty() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitPinRefusedRig,
                         ::testing::Values(InitPinCase{"PublicSessionRightAfterInitToken", Who::NobodyAfterInitToken},
                                           InitPinCase{"PublicSession", Who::Nobody},
                                           InitPinCase{"UserSession", Who::User}),
                         [](const ::testing::TestParamInfo<InitPinCase>& info) { return std::string(info.param.name); });

// The card refuses a command of the revision step after it took the user PIN: C_InitPIN answers
// CKR_OK, the device session the step logged the user in on is ended (the host shows the officer
// only), and the step is made when the card is next set up.
class RefusedStepRig : public OfficerRig, public ::testing::WithParamInterface<const char*> {};

// The card takes the user PIN, then a command of the revision step is forced to fail. The answer
// must still be CKR_OK, no device session may stay open, and the next set-up must make the step.
TEST_P(RefusedStepRig, LeavesNoUserLoginOnTheCard) {
    StartRig(kSoPin, kUserPin);
    Start();
    const CK_SESSION_HANDLE officer = Open();
    ASSERT_EQ(Login(officer, CKU_SO, kSoPin), CKR_OK);
    // Contents of file 0, or "none" when reading it throws RigError.
    const auto revision = [&]() -> std::string {
        try {
            return Card().File(0);
        } catch (const tokensim::rig::RigError&) {
            return "none";
        }
    };
    const std::string before = revision();
    Card().ForceStatus(11, 1, GetParam());  // internal error, the command not run
    EXPECT_EQ(InitPin(officer, "11112222"), CKR_OK);
    EXPECT_TRUE(Card().PinIs("user", "11112222"));
    EXPECT_EQ(State(officer), CKS_RW_SO_FUNCTIONS);
    // Zero device sessions: the session with the user's login was ended.
    EXPECT_EQ(Card().SessionCount(), 0u) << "a device session with the user's login left open";
    // A finalise then a new set-up; the owed step is made during the set-up.
    Stop();
    Start();
    EXPECT_NE(revision(), before) << "the revision step owed was not made";
}

// The forced status hits either the write of file 0 or the logout that follows it.
INSTANTIATE_TEST_SUITE_P(Commands, RefusedStepRig, ::testing::Values("WriteFile", "Logout"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- changes cut short ----

enum class Change { InitPin, InitToken, OfficerSetPin, UserSetPin };
enum class Cut { Pull, PowerCut };

// One change, one kind of cut, and the command count of the change when nothing cuts it.
struct CutChange {
    const char* name;
    Change change;
    Cut cut;
    uint64_t uncutCommands;  // the token commands of the uncut call
};

void PrintTo(const CutChange& c, std::ostream* out) { *out << c.name; }

class CutChangeRig : public OfficerRig, public ::testing::WithParamInterface<CutChange> {
protected:
    // The card's PINs as this test set them.
    std::string so = kSoPin;
    // The user PIN the card should hold; Took updates it when a change took.
    std::string user = kUserPin;

    // A new library, a session, the login the change needs.
    CK_SESSION_HANDLE Prepare() {
        // Each round starts a new library instance, so a round must end with Stop before the next
        // Prepare.
        Start();
        const CK_SESSION_HANDLE session = Open();
        switch (GetParam().change) {
            case Change::InitPin:
            case Change::OfficerSetPin: EXPECT_EQ(Login(session, CKU_SO, so), CKR_OK); break;
            case Change::UserSetPin: EXPECT_EQ(Login(session, CKU_USER, user), CKR_OK); break;
            // C_InitToken needs no open sessions. A user PIN cleared by the last round is set
            // again first, then the session is closed and handle 0 is returned.
            case Change::InitToken:
                // The user PIN comes back for the next round.
                if (Card().Pins().at("user-set") == 0) {
                    EXPECT_EQ(Login(session, CKU_SO, so), CKR_OK);
                    EXPECT_EQ(InitPin(session, user), CKR_OK);
                }
                EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
                return 0;
        }
        return session;
    }

    // The change with the round's new PIN; the answer.
    CK_RV Run(CK_SESSION_HANDLE session, const std::string& fresh) {
        switch (GetParam().change) {
            case Change::InitPin: return InitPin(session, fresh);
            // The session is not used; the token is reset with the current SO PIN.
            case Change::InitToken: return InitToken(so, "erased");
            case Change::OfficerSetPin: return SetPin(session, so, fresh);
            case Change::UserSetPin: return SetPin(session, user, fresh);
        }
        // Reached only by a value outside the four listed changes.
        return CKR_GENERAL_ERROR;
    }

    // Whether the card holds the change; the PINs follow it.
    bool Took(const std::string& fresh) {
        // Reads the card after the cut and moves `so` or `user` to the new PIN when the card holds
        // it.
        switch (GetParam().change) {
            case Change::InitPin:
            case Change::UserSetPin:
                if (!Card().PinIs("user", fresh)) return false;
                user = fresh;
                return true;
            // C_InitToken took when the card no longer has a user PIN set.
            case Change::InitToken: return Card().Pins().at("user-set") == 0;
            case Change::OfficerSetPin:
                if (!Card().PinIs("so", fresh)) return false;
                so = fresh;
                return true;
        }
        return false;
    }

    // Contents of file 0, or "none" when it cannot be read.
    std::string Revision() {
        try {
            return Card().File(0);
        } catch (const tokensim::rig::RigError&) {
            return "none";
        }
    }
};

TEST_P(CutChangeRig, AnswersOkExactlyWhenTheCardTookTheChange) {
    const CutChange& c = GetParam();
    StartRig(kSoPin, kUserPin);
    unsigned round = 0;
    // Each call gives a new PIN: 30000001, 30000002 and so on.
    const auto freshPin = [&] { return std::to_string(30000000 + ++round); };

    // Uncut: the command count stays as it is.
    {
        // The uncut run must send exactly `uncutCommands` commands, since that number sets how
        // many cut points the loop below tries.
        const CK_SESSION_HANDLE session = Prepare();
        const std::string fresh = freshPin();
        Card().ResetCounters();
        ASSERT_EQ(Run(session, fresh), CKR_OK);
        EXPECT_EQ(Card().Counters().at("total"), c.uncutCommands);
        ASSERT_TRUE(Took(fresh));
        Stop();
    }
    // Cuts after k commands for k = 0 up to `uncutCommands` − 1. OfficerSetPin, with 1 command, is
    // tried only with a cut before its only command.
    for (unsigned k = 0; k < c.uncutCommands; ++k) {
        const CK_SESSION_HANDLE session = Prepare();
        const std::string before = Revision();
        const std::string fresh = freshPin();
        if (c.cut == Cut::Pull) {
            Card().PullAfter(k);
        } else {
            Card().PowerCutAfter(k);
        }
        const CK_RV rv = Run(session, fresh);
        // A later round may send fewer commands (file 0 exists then): no cut at all.
        const bool pulled = Card().Request("status").find(" inserted=0") != std::string::npos;
        // Faults are cleared and the library stopped before the card is checked or put back.
        Card().ClearFaults();
        Stop();
        if (pulled) {
            // Waits up to 15 seconds on the reader before the card is put back.
            ASSERT_TRUE(rig->WaitCardPresent(0, false, std::chrono::seconds(15)));
            rig->InsertCard();
        }
        // Read after the card is back, so Took sees what the card holds.
        const bool took = Took(fresh);
        // The answer must match the card: CKR_OK when it took the change, CKR_DEVICE_REMOVED when
        // the old PIN is still in force.
        if (took) {
            EXPECT_EQ(rv, CKR_OK) << "cut after " << k << " commands: the card took the change";
        } else {
            EXPECT_EQ(rv, CKR_DEVICE_REMOVED) << "cut after " << k << " commands: the old PIN is in force";
        }
        if (c.change == Change::InitPin) {
            // The revision step tells other processes; one cut short is made at the next set-up.
            Start();
            Stop();
            EXPECT_EQ(Revision() != before, took) << "cut after " << k << " commands";
        }
    }
}

// Each count must equal what the uncut run sends: 15 for C_InitPIN, 8 for C_InitToken, 1 for the
// officer's C_SetPIN and 2 for the user's.
INSTANTIATE_TEST_SUITE_P(
    Cuts, CutChangeRig,
    ::testing::Values(CutChange{"InitPinPulled", Change::InitPin, Cut::Pull, 15},
                      CutChange{"InitPinPowerCut", Change::InitPin, Cut::PowerCut, 15},
                      CutChange{"InitTokenPulled", Change::InitToken, Cut::Pull, 8},
                      CutChange{"InitTokenPowerCut", Change::InitToken, Cut::PowerCut, 8},
                      CutChange{"OfficerSetPinPulled", Change::OfficerSetPin, Cut::Pull, 1},
                      CutChange{"OfficerSetPinPowerCut", Change::OfficerSetPin, Cut::PowerCut, 1},
                      CutChange{"UserSetPinPulled", Change::UserSetPin, Cut::Pull, 2},
                      CutChange{"UserSetPinPowerCut", Change::UserSetPin, Cut::PowerCut, 2}),
    [](const ::testing::TestParamInfo<CutChange>& info) { return std::string(info.param.name); });

}  // namespace
