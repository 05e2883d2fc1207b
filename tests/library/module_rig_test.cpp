// The token library through its C functions against the simulated token: slots and token
// information, login and PIN rules, removal and return, configuration, vendor attributes.
#include <PCSC/winscard.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>

#include "keygen_process.h"
#include "module_rig_fixture.h"
#include "paced_process.h"

using namespace librarytest;

namespace {

// ModuleRig adds nothing to the fixture; it gives these tests their own suite name, and PinRules
// derives from it to add parameters.
class ModuleRig : public ModuleRigTest {};

// Set by a sanitizer build: a leak check now, without ending the process (non-zero: leaks).
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

// The fixed-length text fields of CK_INFO, CK_SLOT_INFO and CK_TOKEN_INFO are blank-padded and not
// NUL-terminated, so each is compared over its full width against a padded expectation.
TEST_F(ModuleRig, ReadersBecomeSlotsWithTheirTokens) {
    Start();
    // Start may mark the test skipped or fail fatally; every test here returns at once in that
    // case, since p11 and rig cannot be relied on then.
    if (IsSkipped() || HasFatalFailure()) return;
    CK_INFO info;
    ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(Field(info.manufacturerID, 32), Padded("ZorvaneUA plc", 32));
    EXPECT_EQ(Field(info.libraryDescription, 32), Padded("Zorvane Cryptoki QEL Token", 32));
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.cryptokiVersion.minor, 30);

    CK_ULONG count = 0;
    // The usual two-call pattern: a null list asks only for the count, then a buffer of that size
    // is filled. With CK_FALSE every reader counts, while the later CK_TRUE call counts only
    // readers holding a card, which is one of the two.
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 2u) << "one vpcd entry gives two readers";
    std::vector<CK_SLOT_ID> slots(count);
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, slots.data(), &count), CKR_OK);
    EXPECT_EQ(slots, (std::vector<CK_SLOT_ID>{0, 1}));
    CK_ULONG present = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &present), CKR_OK);
    EXPECT_EQ(present, 1u);

    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(p11->C_GetSlotInfo(0, &slotInfo), CKR_OK);
    // Slot 0's description is its reader's name, blank-padded to the 64 bytes of the field.
    EXPECT_EQ(Field(slotInfo.slotDescription, 64), Padded(rig->ReaderName(0), 64));
    EXPECT_EQ(slotInfo.flags, static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
    EXPECT_EQ(slotInfo.firmwareVersion.major, 1);
    ASSERT_EQ(p11->C_GetSlotInfo(1, &slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
    // A slot id beyond the listed ones gives CKR_SLOT_ID_INVALID rather than an empty slot.
    EXPECT_EQ(p11->C_GetSlotInfo(9999, &slotInfo), CKR_SLOT_ID_INVALID);

    CK_TOKEN_INFO token;
    // utcTime is prefilled with 'u' so the test can tell whether C_GetTokenInfo wrote into it.
    std::memset(token.utcTime, 'u', sizeof token.utcTime);
    ASSERT_EQ(p11->C_GetTokenInfo(0, &token), CKR_OK);
    EXPECT_EQ(Field(token.label, 32), Padded("tokensim", 32));
    EXPECT_EQ(Field(token.serialNumber, 16), "ZRDRV2SIM0000001");
    EXPECT_EQ(token.flags & (CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED),
              static_cast<CK_FLAGS>(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED));
    EXPECT_EQ(token.ulMinPinLen, 6u);
    EXPECT_EQ(token.ulMaxPinLen, 80u);
    // A ulMaxSessionCount of 0 is CK_EFFECTIVELY_INFINITE in PKCS#11, while the public-memory
    // total is reported as unavailable.
    EXPECT_EQ(token.ulMaxSessionCount, 0u);
    EXPECT_EQ(token.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(token.firmwareVersion.major, 1);
    EXPECT_EQ(token.utcTime[0], 'u') << "the time field is left as the caller gave it";
    // Slot 1 exists but holds no card, so its slot info succeeds while its token query fails with
    // CKR_TOKEN_NOT_PRESENT.
    EXPECT_EQ(p11->C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(ModuleRig, NewTokenReportsOnlyTheBasicFlags) {
    // With this serial, the checks below expect the simulated token to report itself as neither
    // initialized nor having a user PIN.
    Start(nullptr, {{"--serial", "NEWTOKEN00000001"}});
    if (IsSkipped() || HasFatalFailure()) return;
    CK_TOKEN_INFO token;
    ASSERT_EQ(p11->C_GetTokenInfo(0, &token), CKR_OK);
    // The PIN-counter flags are masked out because they may vary. Of the rest, only CKF_RNG and
    // CKF_LOGIN_REQUIRED may be set, so CKF_TOKEN_INITIALIZED and CKF_USER_PIN_INITIALIZED must
    // both be clear.
    EXPECT_EQ(token.flags & ~static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY),
              static_cast<CK_FLAGS>(CKF_RNG | CKF_LOGIN_REQUIRED));
    // An uninitialized token's label reads as 32 blanks.
    EXPECT_EQ(Field(token.label, 32), std::string(32, ' '));
    const CK_SESSION_HANDLE session = Open();
    // With no user PIN set, a user login with the PIN that works on the standard token is refused
    // with CKR_USER_PIN_NOT_INITIALIZED.
    EXPECT_EQ(Login(session, CKU_USER, kUserPin), CKR_USER_PIN_NOT_INITIALIZED);
}

// One parameterized case. name becomes the test-name suffix through the naming lambda of the
// instantiation, call runs on a freshly opened session, and expected is compared with what call
// returns.
struct PinCase {
    const char* name;
    // The call receives the fixture so that it can reach Login, SetPin, Open and p11 of the
    // running test.
    std::function<CK_RV(ModuleRigTest&, CK_SESSION_HANDLE)> call;
    CK_RV expected;
};

class PinRules : public ModuleRig, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinRules, AnswerAsPkcs11Says) {
    Start();
    if (IsSkipped() || HasFatalFailure()) return;
    // Each case runs in a new fixture with its own Start and gets its session from Open before the
    // call.
    EXPECT_EQ(GetParam().call(*this, Open()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinRules,
    ::testing::Values(
        PinCase{"LoginFiveBytes", [](ModuleRigTest& t, CK_SESSION_HANDLE s) { return t.Login(s, CKU_USER, "12345"); },
                CKR_PIN_INCORRECT},
        PinCase{"LoginEightyOneBytes",
                [](ModuleRigTest& t, CK_SESSION_HANDLE s) { return t.Login(s, CKU_USER, std::string(81, '1')); },
                CKR_PIN_INCORRECT},
        PinCase{"LoginWrongPin", [](ModuleRigTest& t, CK_SESSION_HANDLE s) { return t.Login(s, CKU_USER, "00000000"); },
                CKR_PIN_INCORRECT},
        PinCase{"LoginUser", [](ModuleRigTest& t, CK_SESSION_HANDLE s) { return t.Login(s, CKU_USER, kUserPin); },
                CKR_OK},
        PinCase{"LoginTwiceReachesTheDevice",
                [](ModuleRigTest& t, CK_SESSION_HANDLE s) {
                    // A second user login on the same session returns CKR_OK, not
                    // CKR_USER_ALREADY_LOGGED_IN.
                    t.Login(s, CKU_USER, kUserPin);
                    return t.Login(s, CKU_USER, kUserPin);
                },
                CKR_OK},
        PinCase{"SoWhileUserLoggedIn",
                [](ModuleRigTest& t, CK_SESSION_HANDLE s) {
                    // Once one user type is logged in, logging in as the other fails with
                    // CKR_USER_ANOTHER_ALREADY_LOGGED_IN; the next case checks the reverse order.
                    t.Login(s, CKU_USER, kUserPin);
                    return t.Login(s, CKU_SO, kSoPin);
                },
                CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        PinCase{"UserWhileSoLoggedIn",
                [](ModuleRigTest& t, CK_SESSION_HANDLE s) {
                    t.Login(s, CKU_SO, kSoPin);
                    return t.Login(s, CKU_USER, kUserPin);
                },
                CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        PinCase{"SoWithReadOnlySessionOpen",
                [](ModuleRigTest& t, CK_SESSION_HANDLE s) {
                    // An extra read-only session on slot 0 blocks an SO login on any session of
                    // that token, giving CKR_SESSION_READ_ONLY_EXISTS.
                    t.Open(0, false);
                    return t.Login(s, CKU_SO, kSoPin);
                },
                CKR_SESSION_READ_ONLY_EXISTS},
        PinCase{"ChangeWithoutLogin",
                [](ModuleRigTest& t, CK_SESSION_HANDLE s) { return t.SetPin(s, kUserPin, "87654320"); },
                CKR_USER_NOT_LOGGED_IN},
        PinCase{"ChangeToFiveBytes",
                [](ModuleRigTest& t, CK_SESSION_HANDLE s) {
                    t.Login(s, CKU_USER, kUserPin);
                    // A new PIN of 5 bytes is refused with CKR_PIN_LEN_RANGE, while 80 bytes, the
                    // upper bound, is accepted by the next case.
                    return t.SetPin(s, kUserPin, "12345");
                },
                CKR_PIN_LEN_RANGE},
        PinCase{"ChangeToEightyBytes",
                [](ModuleRigTest& t, CK_SESSION_HANDLE s) {
                    t.Login(s, CKU_USER, kUserPin);
                    return t.SetPin(s, kUserPin, std::string(80, '7'));
                },
                CKR_OK},
        PinCase{"InitPinAsUser",
                [](ModuleRigTest& t, CK_SESSION_HANDLE s) {
                    t.Login(s, CKU_USER, kUserPin);
                    // C_InitPIN belongs to the SO, so a user login alone gives
                    // CKR_USER_NOT_LOGGED_IN.
                    return t.p11->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("99999999")), 8);
                },
                CKR_USER_NOT_LOGGED_IN},
        PinCase{"InitPinShort",
                [](ModuleRigTest& t, CK_SESSION_HANDLE s) {
                    t.Login(s, CKU_SO, kSoPin);
                    // Even as SO, a 5-byte new user PIN is out of range.
                    return t.p11->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("99999")), 5);
                },
                CKR_PIN_LEN_RANGE},
        PinCase{"InitTokenShortPin",
                [](ModuleRigTest& t, CK_SESSION_HANDLE s) {
                    // PKCS#11 refuses C_InitToken while sessions are open on the token, so the
                    // given session is closed first; the short SO PIN is then what must fail.
                    t.p11->C_CloseSession(s);
                    CK_UTF8CHAR label[32];
                    // The label is 32 bytes, blank-padded and not terminated.
                    std::memset(label, ' ', sizeof label);
                    return t.p11->C_InitToken(0, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("12345")), 5,
                                              label);
                },
                CKR_PIN_LEN_RANGE}),
    [](const ::testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

TEST_F(ModuleRig, SecurityOfficerLogoutForgetsTheSoPin) {
    Start();
    if (IsSkipped() || HasFatalFailure()) return;
    const CK_SESSION_HANDLE session = Open();
    // After an SO logout the session is public again, so C_InitPIN must fail as not logged in;
    // nothing of the SO login carries over.
    ASSERT_EQ(Login(session, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    EXPECT_EQ(p11->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("99999999")), 8),
              CKR_USER_NOT_LOGGED_IN);
}

TEST_F(ModuleRig, RemovalIsReportedOnceThenTheTokenReturns) {
    // The clock is built before Start. Advancing it lets the test pass the cache's five seconds
    // without sleeping.
    FrozenCacheClock clock;
    Start();
    if (IsSkipped() || HasFatalFailure()) return;
    const CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    // The card is pulled from reader 0 while a logged-in user session is open.
    rig->RemoveCard(0);
    // The storage believes a presence answer for five seconds: let them pass.
    clock.Advance(std::chrono::seconds(6));
    CK_TOKEN_INFO token;
    // The first query after the removal reports CKR_DEVICE_REMOVED once; the second already sees
    // an empty slot.
    EXPECT_EQ(p11->C_GetTokenInfo(0, &token), CKR_DEVICE_REMOVED);
    EXPECT_EQ(p11->C_GetTokenInfo(0, &token), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_INFO sessionInfo;
    // Any non-OK result passes, because the exact code for a closed session is not fixed here.
    EXPECT_NE(p11->C_GetSessionInfo(session, &sessionInfo), CKR_OK) << "the removal closed the session";
    CK_SLOT_INFO slotInfo;
    // Slot info still succeeds for an empty slot; only CKF_TOKEN_PRESENT drops.
    ASSERT_EQ(p11->C_GetSlotInfo(0, &slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);

    rig->InsertCard(0);
    // No clock advance is needed after inserting: the next token query already finds the card,
    // with the same serial.
    ASSERT_EQ(p11->C_GetTokenInfo(0, &token), CKR_OK);
    EXPECT_EQ(Field(token.serialNumber, 16), "ZRDRV2SIM0000001");
    // The old session stays gone, so a new one is opened and the same PIN logs in.
    const CK_SESSION_HANDLE again = Open();
    EXPECT_EQ(Login(again, CKU_USER, kUserPin), CKR_OK);
}

TEST_F(ModuleRig, UnloadingTheLibraryFreesWhatItKeeps) {
    // The token offers national key agreement, so listing its GOST S-boxes builds the GOST
    // tables' process-wide instance, which C_Finalize frees with the rest.
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    // Load, use and unload twice, as an application that unloads the library between uses.
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps the module's symbols
        // from resolving references of later-loaded libraries.
        module = dlopen(ZR_REAL_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
        ASSERT_NE(getList, nullptr);
        // p11 is refilled each cycle, because the table from the previous cycle belonged to a
        // closed image.
        ASSERT_EQ(getList(&p11), CKR_OK);
        ASSERT_EQ(Initialize(nullptr), CKR_OK);
        const CK_SESSION_HANDLE session = Open();
        EXPECT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
        CK_OBJECT_CLASS paramsClass = CKO_DOMAIN_PARAMETERS;
        CK_KEY_TYPE gost = CKK_GOST28147_NAT;
        // The class CKO_DOMAIN_PARAMETERS together with the key type CKK_GOST28147_NAT selects the
        // S-box objects. The 16 handles of room exceed the ten expected, so any extra object would
        // show in count.
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &paramsClass, sizeof paramsClass}, {CKA_KEY_TYPE, &gost, sizeof gost}};
        ASSERT_EQ(p11->C_FindObjectsInit(session, search, 2), CKR_OK);
        CK_OBJECT_HANDLE found[16];
        CK_ULONG count = 0;
        EXPECT_EQ(p11->C_FindObjects(session, found, 16, &count), CKR_OK);
        EXPECT_EQ(count, 10u) << "the ten named S-boxes";
        EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
        // C_Finalize comes before dlclose. initialized is cleared so that the fixture no longer
        // treats the unloaded module as initialized.
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        initialized = false;
        EXPECT_EQ(dlclose(module), 0);
        module = nullptr;
        // The simulator's count of open device sessions must be 0 once the module is finalized and
        // closed.
        EXPECT_EQ(rig->Control(0).SessionCount(), 0u) << "the device session was closed";
    }
    // The weak symbol is null in a build without the leak sanitizer, and the check is skipped
    // there. With the sanitizer, a non-zero return means blocks are still leaked after both
    // cycles.
    if (__lsan_do_recoverable_leak_check != nullptr) {
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory of the unloaded library was never freed";
    }
}

// An application that loads, uses and unloads the module cycle after cycle, with a child forked in
// each cycle or without: nothing of the module stays behind (descriptors, mappings, a copy of the
// PC/SC client), and the module is bound to the system's client in every cycle (a copy left loaded
// would stand for it under its name).
TEST_F(ModuleRig, ReloadsLeaveNothingBehind) {
    // StartRig brings up the simulated readers and token without loading the module; the helper
    // program loads the module itself.
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    // The helper gets the module path and a cycle count of 8. The text names the run if RunToEnd
    // reports that the helper did not finish cleanly.
    EXPECT_TRUE(RunToEnd({ZR_RELOAD_PROCESS, ZR_REAL_MODULE, "8"}, "cycles of load, use and unload"));
    EXPECT_TRUE(RunToEnd({ZR_RELOAD_PROCESS, ZR_REAL_MODULE, "8", "--fork"}, "cycles with a child forked in each"));
}

// A child forked while another thread of the parent unloads a library can find glibc's lock of exit
// handlers held for ever: none of the child's calls, of any kind, registers one (the module's static
// objects are built when it is loaded, not at their first use), also where the parent had only
// loaded the module.
TEST_F(ModuleRig, AForkedChildRegistersNoExitHandler) {
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_TRUE(RunToEnd({ZR_FORKED_CALLS_PROCESS, ZR_REAL_MODULE, kUserPin}, "a child's calls"));
    // With --load-only, the parent only loads the module before forking.
    EXPECT_TRUE(RunToEnd({ZR_FORKED_CALLS_PROCESS, ZR_REAL_MODULE, kUserPin, "--load-only"},
                         "a child's calls, the module only loaded before the fork"));
}

TEST_F(ModuleRig, FinalizeFromAnExitHandlerAfterTheStaticObjectsAreGone) {
    // The other process's exit handler was registered before it loaded the module, so it runs
    // after the module's static objects were destroyed; it must still get answers.
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    // Three runs: with a token present, with the slot emptied by RemoveCard, and with no PC/SC
    // service at all.
    EXPECT_TRUE(RunToEnd({ZR_EXIT_FINALIZE_PROCESS, ZR_REAL_MODULE}, "C_Finalize at exit with a token"));
    rig->RemoveCard(0);
    EXPECT_TRUE(RunToEnd({ZR_EXIT_FINALIZE_PROCESS, ZR_REAL_MODULE}, "C_Finalize at exit without a token"));
    // PCSCLITE_CSOCK_NAME points the PC/SC client at a socket path under the work directory
    // instead of the service's. The single quotes keep each path one shell word, and std::system
    // returns 0 only when the helper exits with status 0.
    const std::string noService = "PCSCLITE_CSOCK_NAME='" + rig->WorkDir() + "/no-pcscd' '" +
                                  ZR_EXIT_FINALIZE_PROCESS + "' '" + ZR_REAL_MODULE + "'";
    EXPECT_EQ(std::system(noService.c_str()), 0) << "C_Finalize at exit without a PC/SC service";
}

// A process that returns from main while a thread of it is inside a call, held at its first card
// command, and joins that thread in an exit handler that runs after the module's static objects
// are gone: the call ends without touching freed memory (a sanitizer build reports any such touch
// and ends the process with a failure). Calls of every kind: one that sets up a card put back, a
// login, the last C_Finalize.
TEST_F(ModuleRig, ACallRunningWhileTheProcessExitsTouchesNothingFreed) {
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    struct Case {
        const char* operation;
        // operation is passed to the helper as its last argument.
        bool cardPutBack;  // pulled and put back first: the call sets the card up
    };
    // Five operations are covered; only "list" has its card pulled and put back first, so that its
    // call must set the card up anew.
    const Case cases[] = {{"random", false}, {"sign", false}, {"list", true}, {"login", false}, {"finalize", false}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.operation);
        // ExitDuringHeldCall receives putBack together with the command; for cases without
        // cardPutBack the lambda does nothing.
        const auto putBack = [&] {
            if (!test.cardPutBack) return;
            rig->RemoveCard();
            rig->InsertCard();
        };
        const int status =
            ExitDuringHeldCall({ZR_EXIT_DURING_CALL_PROCESS, ZR_REAL_MODULE, kUserPin, test.operation}, putBack);
        EXPECT_EQ(status, 0) << "status 4: no call was inside as the exit began; 5: the exit waited for it; "
                                  "others: the sanitizer's report";
    }
}

TEST_F(ModuleRig, ResponseDelayIsSentOnlyWhenConfigured) {
    // The configuration is given as module text: a comment line and then one key. The first token
    // query is expected to send SetResponseDelay to the device exactly once.
    Start("# token tuning\nResponseDelay = 7\n");
    if (IsSkipped() || HasFatalFailure()) return;
    CK_TOKEN_INFO token;
    ASSERT_EQ(p11->C_GetTokenInfo(0, &token), CKR_OK);
    // Control(0).Count counts the commands of the given name that the simulator received on reader
    // 0.
    EXPECT_EQ(rig->Control(0).Count("SetResponseDelay"), 1u);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    // The library is finalized and then initialized again with a zero delay. The simulator's count
    // is still expected to be 1 afterwards, so the new setup added nothing.
    ASSERT_EQ(Initialize("ResponseDelay = 0"), CKR_OK);
    ASSERT_EQ(p11->C_GetTokenInfo(0, &token), CKR_OK);
    EXPECT_EQ(rig->Control(0).Count("SetResponseDelay"), 1u) << "a delay of 0 sends nothing";
}

// An empty CK_BBOOL reads as false only when configured; detach or attach tells which.
CK_RV AttachWithEmptyFlag(ModuleRigTest& t) {
    CK_ULONG count = 0;
    t.p11->C_GetSlotList(CK_FALSE, nullptr, &count);
    CK_SLOT_ID slot = 0;
    // CKA_ZR_TOKEN_DETACH is given with no value. Read as false, it means attach, which then lacks
    // CKA_ZR_SMART_CONTEXT and gives CKR_TEMPLATE_INCOMPLETE; otherwise the empty value is
    // CKR_ATTRIBUTE_VALUE_INVALID.
    CK_ATTRIBUTE attributes[] = {{CKA_ZR_SLOT_ID, &slot, sizeof slot}, {CKA_ZR_TOKEN_DETACH, nullptr, 0}};
    return t.setAttributes(attributes, 2);
}

TEST_F(ModuleRig, MozillaCompatibilityReadsEmptyBooleansAsFalse) {
    // With MozillaNSSCompatibility on, the empty flag reads as false, so an attach without a
    // handle is attempted.
    Start("MozillaNSSCompatibility = true");
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(AttachWithEmptyFlag(*this), CKR_TEMPLATE_INCOMPLETE) << "read as false: attach without a handle";
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    // A text without "=" parses to nothing, so the compatibility setting is off again, and
    // Initialize still succeeds.
    ASSERT_EQ(Initialize("no equals sign here"), CKR_OK) << "a text that does not parse is an empty configuration";
    EXPECT_EQ(AttachWithEmptyFlag(*this), CKR_ATTRIBUTE_VALUE_INVALID);
}

// 1 is CKR_CANCEL; the application's random callback refuses every request with it.
CK_RV CancelingRandom(CK_BYTE_PTR, CK_ULONG) { return 1; }

TEST_F(ModuleRig, VendorAttributesGuardTheirInputs) {
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    // The module is loaded but not initialized, so the vendor attributes are tried before
    // C_Initialize.
    LoadModule();
    CK_SLOT_ID slot = 0;
    CK_ULONG handle = 1;
    CK_ATTRIBUTE attach[] = {{CKA_ZR_SMART_CONTEXT, &handle, sizeof handle}, {CKA_ZR_SLOT_ID, &slot, sizeof slot}};
    // An attach needs the slot table, which only C_Initialize builds.
    EXPECT_EQ(setAttributes(attach, 2), CKR_CRYPTOKI_NOT_INITIALIZED) << "no slot table before C_Initialize";
    auto callback = &CancelingRandom;
    // The callback attribute must be exactly the size of a function pointer, so 4 bytes is refused
    // where pointers are 8 bytes. A null value with the right size is refused too.
    CK_ATTRIBUTE wrongLength[] = {{CKA_ZR_EXT_RANDOM_CALLBACK, &callback, 4}};
    EXPECT_EQ(setAttributes(wrongLength, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_ATTRIBUTE nullValue[] = {{CKA_ZR_EXT_RANDOM_CALLBACK, nullptr, sizeof callback}};
    EXPECT_EQ(setAttributes(nullValue, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    // The value is the address of the pointer variable, not the function itself.
    CK_ATTRIBUTE install[] = {{CKA_ZR_EXT_RANDOM_CALLBACK, &callback, sizeof callback}};
    EXPECT_EQ(setAttributes(install, 1), CKR_OK) << "the callback may come before C_Initialize";

    ASSERT_EQ(Initialize(nullptr), CKR_OK);
    CK_ATTRIBUTE onlySlot[] = {{CKA_ZR_SLOT_ID, &slot, sizeof slot}};
    // A slot id alone names neither an attach, which needs a handle, nor a detach, which needs the
    // flag.
    EXPECT_EQ(setAttributes(onlySlot, 1), CKR_TEMPLATE_INCOMPLETE);
    CK_SLOT_ID unknown = 4242;
    CK_BBOOL yes = CK_TRUE;
    // Detaching slot 4242, which no attach created, gives CKR_SLOT_ID_INVALID.
    CK_ATTRIBUTE detachUnknown[] = {{CKA_ZR_SLOT_ID, &unknown, sizeof unknown}, {CKA_ZR_TOKEN_DETACH, &yes, 1}};
    EXPECT_EQ(setAttributes(detachUnknown, 2), CKR_SLOT_ID_INVALID);

    // The user PIN change draws random bytes from the application's callback.
    const CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    // CKR_FUNCTION_CANCELED, which comes from the callback's CKR_CANCEL, shows that the callback
    // installed before C_Initialize is still in use.
    EXPECT_EQ(SetPin(session, kUserPin, "11112222"), CKR_FUNCTION_CANCELED);
}

TEST_F(ModuleRig, AttachedCardHandlesGetSlotsFrom10000) {
    Start();
    if (IsSkipped() || HasFatalFailure()) return;
    SCARDCONTEXT context = 0;
    // The test makes its own PC/SC context and card handle, and the handle's number is passed to
    // the module as CKA_ZR_SMART_CONTEXT.
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context, rig->ReaderName(0).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           &card, &protocol),
              SCARD_S_SUCCESS);
    CK_ULONG handle = static_cast<CK_ULONG>(card);

    uint8_t small[2];
    // Only 2 bytes are given for the slot id output, so the module refuses with
    // CKR_BUFFER_TOO_SMALL and writes the needed size into ulValueLen.
    CK_ATTRIBUTE tooSmall[] = {{CKA_ZR_SMART_CONTEXT, &handle, sizeof handle}, {CKA_ZR_SLOT_ID, small, sizeof small}};
    EXPECT_EQ(setAttributes(tooSmall, 2), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall[1].ulValueLen, sizeof(CK_SLOT_ID));
    CK_SLOT_INFO slotInfo;
    // 10000 is the first attached slot id; after the refused attach it does not exist.
    EXPECT_EQ(p11->C_GetSlotInfo(10000, &slotInfo), CKR_SLOT_ID_INVALID) << "a refused attach attaches nothing";

    CK_SLOT_ID first = 0;
    CK_ATTRIBUTE attach[] = {{CKA_ZR_SMART_CONTEXT, &handle, sizeof handle}, {CKA_ZR_SLOT_ID, &first, sizeof first}};
    ASSERT_EQ(setAttributes(attach, 2), CKR_OK);
    // Attached slots are numbered from 10000 upward and are kept out of C_GetSlotList.
    EXPECT_EQ(first, 10000u);
    CK_TOKEN_INFO token;
    ASSERT_EQ(p11->C_GetTokenInfo(first, &token), CKR_OK);
    EXPECT_EQ(Field(token.serialNumber, 16), "ZRDRV2SIM0000001");
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u) << "attached slots are not listed";

    CK_SLOT_ID second = 0;
    // The same handle with a new output variable attaches the same card again, as a second slot.
    attach[1].pValue = &second;
    ASSERT_EQ(setAttributes(attach, 2), CKR_OK);
    EXPECT_EQ(second, 10001u) << "a slot whose token is present is never reused";

    const CK_SESSION_HANDLE session = Open(first);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE detach[] = {{CKA_ZR_SLOT_ID, &first, sizeof first}, {CKA_ZR_TOKEN_DETACH, &yes, 1}};
    // Detach is refused with CKR_SESSION_EXISTS while a session is open on the slot and succeeds
    // once that session is closed; the slot id still answers C_GetSlotInfo afterwards.
    EXPECT_EQ(setAttributes(detach, 2), CKR_SESSION_EXISTS);
    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
    EXPECT_EQ(setAttributes(detach, 2), CKR_OK);
    EXPECT_EQ(p11->C_GetSlotInfo(first, &slotInfo), CKR_OK) << "a detached slot is still found";

    CK_SLOT_ID third = 0;
    attach[1].pValue = &third;
    ASSERT_EQ(setAttributes(attach, 2), CKR_OK);
    // The next attach takes the detached slot 10000 again, while 10001 still holds its token.
    EXPECT_EQ(third, 10000u) << "the detached slot is reused";
    // The module is finalized, and initialized cleared, before the test releases its own card
    // handle and context.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    initialized = false;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}

// A card handle the token cannot be set up on (no handle of pcscd's) attaches nothing. Attached as
// a new slot, the call fails and leaves the slot empty: the next attach takes it. Reattached to a
// slot whose token works, the call fails and the token and its session go on as before. A
// reattach with a usable handle sets the slot's token up on it.
TEST_F(ModuleRig, ARefusedAttachLeavesTheSlotAsItWas) {
    Start();
    if (IsSkipped() || HasFatalFailure()) return;
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context, rig->ReaderName(0).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           &card, &protocol),
              SCARD_S_SUCCESS);
    CK_ULONG usable = static_cast<CK_ULONG>(card);
    // bogus is any number other than the test's own handle; the assertion only checks that the two
    // differ.
    CK_ULONG bogus = 0x7A5A3A1A;
    ASSERT_NE(bogus, usable);

    CK_SLOT_ID refused = 0;
    CK_ATTRIBUTE attachBogus[] = {{CKA_ZR_SMART_CONTEXT, &bogus, sizeof bogus}, {CKA_ZR_SLOT_ID, &refused, sizeof refused}};
    // An attach with the bogus handle fails with CKR_TOKEN_NOT_PRESENT and leaves its slot free,
    // so the usable handle then gets 10000.
    EXPECT_EQ(setAttributes(attachBogus, 2), CKR_TOKEN_NOT_PRESENT);
    CK_SLOT_ID first = 0;
    CK_ATTRIBUTE attach[] = {{CKA_ZR_SMART_CONTEXT, &usable, sizeof usable}, {CKA_ZR_SLOT_ID, &first, sizeof first}};
    ASSERT_EQ(setAttributes(attach, 2), CKR_OK);
    EXPECT_EQ(first, 10000u) << "the slot of the refused attach was not reused";
    CK_TOKEN_INFO token{};
    ASSERT_EQ(p11->C_GetTokenInfo(first, &token), CKR_OK);

    const CK_SESSION_HANDLE session = Open(first);
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    CK_BBOOL no = CK_FALSE;
    // Slot id, handle and a false detach flag together reattach an existing slot to a new handle.
    CK_ATTRIBUTE reattachBogus[] = {{CKA_ZR_SLOT_ID, &first, sizeof first},
                                    {CKA_ZR_SMART_CONTEXT, &bogus, sizeof bogus},
                                    {CKA_ZR_TOKEN_DETACH, &no, 1}};
    // Any failure code passes; what matters is that the slot's token and logged-in session are
    // unchanged afterwards.
    EXPECT_NE(setAttributes(reattachBogus, 3), CKR_OK);
    EXPECT_EQ(p11->C_GetTokenInfo(first, &token), CKR_OK) << "the refused reattach left a dead token";
    CK_SESSION_INFO info{};
    ASSERT_EQ(p11->C_GetSessionInfo(session, &info), CKR_OK) << "the refused reattach closed the session";
    // The session is still a read-write session with the user logged in.
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));

    CK_ATTRIBUTE reattach[] = {{CKA_ZR_SLOT_ID, &first, sizeof first},
                               {CKA_ZR_SMART_CONTEXT, &usable, sizeof usable},
                               {CKA_ZR_TOKEN_DETACH, &no, 1}};
    // The same reattach with the usable handle succeeds, and a new session logs in on it.
    ASSERT_EQ(setAttributes(reattach, 3), CKR_OK);
    EXPECT_EQ(p11->C_GetTokenInfo(first, &token), CKR_OK);
    const CK_SESSION_HANDLE again = Open(first);
    EXPECT_EQ(Login(again, CKU_USER, kUserPin), CKR_OK);
    // All sessions are closed first, because detach is refused while any session exists on the
    // slot.
    ASSERT_EQ(p11->C_CloseAllSessions(first), CKR_OK);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE detach[] = {{CKA_ZR_SLOT_ID, &first, sizeof first}, {CKA_ZR_TOKEN_DETACH, &yes, 1}};
    EXPECT_EQ(setAttributes(detach, 2), CKR_OK);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    initialized = false;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}

}  // namespace
