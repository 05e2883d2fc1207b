// Token storage against the simulated token through the real pcscd: connection, presence,
// device sessions, PINs, random data, revision, resets and removal.
#include "../library/reader_view.h"
#include "storage_rig_fixture.h"

using namespace drivertest;
using qel::TokenStorage;

namespace {

// simulator holds the options the simulated token starts with, and brand is the brand the host
// side is set to. recognised and model are what the storage is expected to report.
struct RecognitionCase {
    const char* name;
    std::vector<std::string> simulator;
    int brand;
    bool recognised;
    uint32_t model;
};

class RecognitionTest : public StorageRigTest, public ::testing::WithParamInterface<RecognitionCase> {
protected:
    // Both values are set before the base SetUp runs, so it starts with them.
    void SetUp() override
    {
        simulatorOptions = GetParam().simulator;
        host.brand = GetParam().brand;
        StorageRigTest::SetUp();
    }
};

// A recognised token is read to its serial and connected once. An unrecognised card counts as
// present, yet it refuses presence checks and device sessions with CKR_TOKEN_NOT_RECOGNIZED.
TEST_P(RecognitionTest, AcceptsOnlyTheBrandsAtrs)
{
    const RecognitionCase& c = GetParam();
    EXPECT_TRUE(storage->IsPresent());
    EXPECT_EQ(storage->IsRecognized(), c.recognised);
    EXPECT_EQ(storage->GetModelFlag(), c.model);
    if (c.recognised) {
        EXPECT_EQ(storage->GetSerialNumber().ToString(), "SIM0000000000001");
        EXPECT_EQ(host.connected.load(), 1);
    } else {
        EXPECT_EQ(storage->VerifyTokenPresence(), CKR_TOKEN_NOT_RECOGNIZED);
        EXPECT_CKR(storage->OpenDevSessionInt(), CKR_TOKEN_NOT_RECOGNIZED);
        EXPECT_TRUE(storage->IsTokenPresentM());  // a foreign card still occupies the reader
    }
}

// A brand 1 card is refused by a host set to brand 0, and brand 1 has no lite model in its table.
// The last three cases change only the card's ATR, and the lambda names each instance after its
// case.
INSTANTIATE_TEST_SUITE_P(
    BrandsAndModels, RecognitionTest,
    ::testing::Values(RecognitionCase{"brand0_full", {}, 0, true, 0},
                      RecognitionCase{"brand0_lite", {"--model", "lite"}, 0, true, 1},
                      RecognitionCase{"brand1_full", {"--brand", "1"}, 1, true, 0},
                      RecognitionCase{"brand1_card_for_brand0_library", {"--brand", "1"}, 0, false, 0},
                      RecognitionCase{"brand1_lite_not_in_table", {"--brand", "1", "--model", "lite"}, 1, false, 0},
                      RecognitionCase{"atr_of_20_bytes", {"--atr", "long"}, 0, false, 0},
                      RecognitionCase{"nonzero_byte_16", {"--atr", "bad-tail"}, 0, false, 0},
                      RecognitionCase{"foreign_card", {"--atr", "foreign"}, 0, false, 0}),
    [](const ::testing::TestParamInfo<RecognitionCase>& info) { return std::string(info.param.name); });

class TokenStorageRig : public StorageRigTest {};

// A token with a fixed serial and the random length option set to 24, for the initialisation test.
class NewTokenRig : public StorageRigTest {
protected:
    void SetUp() override
    {
        simulatorOptions = {"--serial", kSerial, "--random-length", "24"};
        StorageRigTest::SetUp();
    }
};

// InitializeSO asks for random data once and leaves nobody logged in. InitPIN then needs the SO
// login, keeps it, and moves the revision away from 0.
TEST_F(NewTokenRig, InitialisationEndsTheLoginAndTheOfficerSetsTheUserPin)
{
    {
        TokenStorage::GlobalBusyGuard guard(*storage, "C_InitToken");
        storage->InitializeSO(Text(kSoPin), Text("fresh token"));
    }
    EXPECT_EQ(host.randomRequests.load(), 1);
    // IsSoPinKept is the check used here for whether the SO is logged in.
    EXPECT_FALSE(storage->IsSoPinKept()) << "nobody is logged in on an erased card";
    EXPECT_EQ(storage->GetTokenDataRevision(), 0u);
    {
        TokenStorage::GlobalBusyGuard guard(*storage, "C_InitPIN");
        EXPECT_CKR(storage->InitPIN(Text(kUserPin)), CKR_USER_NOT_LOGGED_IN);
    }
    storage->LoginSoM(Text(kSoPin));
    {
        TokenStorage::GlobalBusyGuard guard(*storage, "C_InitPIN");
        storage->InitPIN(Text(kUserPin));
    }
    EXPECT_TRUE(storage->IsSoPinKept());
    EXPECT_NE(storage->GetTokenDataRevision(), 0u) << "user PIN initialisation counts as a change";
    storage->LogoutUserM();
    storage->LoginUserM(Text(kUserPin));
    // The label is read back after a user login. Only its first 11 characters, the label given,
    // are compared.
    storage->ReadTokenInternalInfoM();
    EXPECT_EQ(storage->GetTokenLabelM().substr(0, 11), "fresh token");
}

TEST_F(TokenStorageRig, PresenceIsCachedThenFollowsRemovalAndSwap)
{
    // Freezing the cache clock keeps a cached answer from expiring during the test, so the
    // counters show exactly which checks reach the token.
    qel::CacheClock::Freeze();
    ASSERT_TRUE(storage->IsTokenPresentM());  // reads the serial once
    // After one check that went to the card, a second is answered from the cache with no command.
    Sim().ResetCounters();
    EXPECT_TRUE(storage->IsTokenPresentM());
    EXPECT_EQ(Sim().Counters()["total"], 0u) << "a fresh presence answer sends nothing";

    // The slot is told about the new card with the storage mutex released: another thread can
    // use the storage from inside the notification (the slot closing sessions does).
    bool usableFromAnotherThread = false;
    host.onConnected = [&] {
        // The notification runs the storage from another thread and waits for it, which finishes
        // only if the storage mutex is not held during the notification.
        std::thread other([&] { usableFromAnotherThread = !storage->GetTokenLabelM().empty(); });
        other.join();
    };
    // After the swap, the first check finds another serial and reports this token gone. Only the
    // next check connects to the new card, counted as one more connection, and its serial reads
    // back padded to 16 characters.
    rig->SwapCard("OTHERTOKEN");
    storage->ResetDeviceCache();
    EXPECT_FALSE(storage->IsTokenPresentM()) << "another token in the reader: this one is gone";
    const int connections = host.connected.load();
    storage->ResetDeviceCache();
    EXPECT_TRUE(storage->IsTokenPresentM()) << "a later check takes the new token";
    EXPECT_EQ(storage->GetSerialNumber().ToString(), "OTHERTOKEN      ");
    EXPECT_EQ(host.connected.load(), connections + 1);
    EXPECT_TRUE(usableFromAnotherThread);
    host.onConnected = nullptr;

    // With the card removed, random data fails with CKR_DEVICE_REMOVED. Once the card is put back,
    // the next presence check finds it.
    rig->RemoveCard();
    storage->ResetDeviceCache();
    EXPECT_FALSE(storage->IsTokenPresentM());
    EXPECT_CKR(storage->GenerateUserRandomM(*std::make_unique<tru::BufferDynamic>(8)), CKR_DEVICE_REMOVED);
    rig->InsertCard();
    EXPECT_TRUE(storage->IsTokenPresentM());
}

// The card is pulled while the user is logged in: the listing and the presence check report the
// removal, and the slot is told once.
TEST_F(TokenStorageRig, RemovalDuringUseReportsDeviceRemoved)
{
    storage->LoginUserM(Text(kUserPin));
    rig->RemoveCard();
    std::vector<qel::storage::IndexFileRecord> list;
    EXPECT_CKR(storage->ListObjectsM(qel::PublicObject, 0, list), CKR_DEVICE_REMOVED);
    EXPECT_EQ(storage->VerifyTokenPresence(), CKR_DEVICE_REMOVED);
    EXPECT_EQ(host.slotEvents.load(), 1);
}

// A command cut off by the pull answers "removed" once the reader is seen empty, and presence
// follows the reader's state at once, also for a card pulled and put back, whatever the cached
// presence answer says.
TEST_F(TokenStorageRig, PullCutsACommandAndPresenceFollowsTheReader)
{
    qel::CacheClock::Freeze();
    std::vector<qel::storage::IndexFileRecord> list;
    tru::BufferDynamic random(40);
    const std::vector<std::pair<const char*, std::function<void()>>> cut = {
        {"a listing", [&] { storage->ListObjectsM(qel::PublicObject, 0, list); }},
        {"a login", [&] { storage->LoginUserM(Text(kUserPin)); }},
        {"random data", [&] { storage->GenerateUserRandomM(random); }},
    };
    for (const auto& operation : cut) {
        // The login is repeated each round, as the pull leaves the connection without the card.
        storage->LoginUserM(Text(kUserPin));
        Sim().PullAfter(0);
        EXPECT_CKR(operation.second(), CKR_DEVICE_REMOVED);
        EXPECT_FALSE(storage->IsTokenPresentM()) << operation.first << " cut off";
        // The answer comes at once; the card is put back once pcscd has seen it go (a card put
        // back before that is reached again only at vpcd's next poll).
        ASSERT_TRUE(rig->WaitCardPresent(0, false, std::chrono::seconds(15)));
        rig->InsertCard();
        EXPECT_TRUE(storage->IsTokenPresentM()) << "put back after " << operation.first << " was cut off";
    }
    // From here the frozen clock keeps the presence answer cached, yet each check below follows
    // the reader.
    ASSERT_TRUE(storage->IsTokenPresentM()) << "the presence answer is now cached";

    rig->RemoveCard();
    EXPECT_FALSE(storage->IsTokenPresentM()) << "the reader is empty";
    rig->InsertCard();
    EXPECT_TRUE(storage->IsTokenPresentM());
    rig->RemoveCard();
    rig->InsertCard();
    // With the card taken out and put back between two checks, the first check says the card is
    // gone and the second takes the card put back.
    EXPECT_FALSE(storage->IsTokenPresentM()) << "pulled and put back: the connection's card is gone";
    EXPECT_TRUE(storage->IsTokenPresentM()) << "the card put back is taken";
}

// A login, a listing and a random read share one device session, opened once; destroying the
// storage closes it.
TEST_F(TokenStorageRig, OneDeviceSessionIsSharedAndClosedAtTheEnd)
{
    storage->LoginUserM(Text(kUserPin));
    std::vector<qel::storage::IndexFileRecord> list;
    storage->ListObjectsM(qel::PublicObject, 0, list);
    tru::BufferDynamic random(40);
    storage->GenerateUserRandomM(random);
    EXPECT_EQ(Sim().SessionCount(), 1u);
    EXPECT_EQ(Count("OpenSession"), 1u);
    storage.reset();
    EXPECT_EQ(Sim().SessionCount(), 0u);
}

// A forced busy status on CloseSession makes the close fail once. The session is then kept in a
// process-wide list counted by LostSessionCount, and the next storage connecting to the same
// serial closes it and drops it from the list.
TEST_F(TokenStorageRig, SessionThatCannotBeClosedIsClosedOnTheNextConnection)
{
    storage->LoginUserM(Text(kUserPin));  // also closes what earlier tests left for this serial
    const size_t before = TokenStorage::LostSessionCount();
    Sim().ForceStatus(4, 1, "CloseSession");  // busy
    storage->ClearDevSessionM();
    EXPECT_FALSE(storage->IsSessionOpened());
    EXPECT_EQ(TokenStorage::LostSessionCount(), before + 1);
    EXPECT_EQ(Sim().SessionCount(), 1u);

    auto second = NewStorage(&otherHost);  // a new connection to the same token
    EXPECT_EQ(TokenStorage::LostSessionCount(), before);
    EXPECT_EQ(Sim().SessionCount(), 0u);

    // Never listed: an all-zero handle or a blank serial.
    const uint8_t zeroSession[32] = {};
    // A handle with one nonzero byte, so only the blank serial can keep it out of the list.
    uint8_t someSession[32] = {};
    someSession[0] = 1;
    TokenStorage::SaveLostSession(Text("ZRDRV0001       "), zeroSession);
    TokenStorage::SaveLostSession(Text("                "), someSession);
    EXPECT_EQ(TokenStorage::LostSessionCount(), before);
}

// Wrong PINs fail with CKR_PIN_INCORRECT until the token locks the PIN. The loop stops at the lock
// or after ten tries, and after that the right PIN is refused too.
TEST_F(TokenStorageRig, UserLoginWrongAndLockedPins)
{
    EXPECT_CKR(storage->LoginUserM(Text("00000000")), CKR_PIN_INCORRECT);
    storage->LoginUserM(Text(kUserPin));
    EXPECT_TRUE(storage->IsUserLoggedCached());
    storage->LogoutUserM();
    EXPECT_FALSE(storage->IsUserLoggedCached());
    for (int i = 0; i < 10; ++i) {
        try {
            storage->LoginUserM(Text("00000000"));
        } catch (const zrck::Exception& e) {
            if (e.GetCode() == CKR_PIN_LOCKED) {
                break;
            }
            // Any other code ends the test here.
            ASSERT_EQ(e.GetCode(), CKR_PIN_INCORRECT);
        }
    }
    EXPECT_CKR(storage->LoginUserM(Text(kUserPin)), CKR_PIN_LOCKED);
}

// Covers a user PIN change, an SO-driven user PIN initialisation that keeps the SO logged in even
// when the token fails it half-way, an SO PIN change, and the try-count setting that needs the SO.
TEST_F(TokenStorageRig, PinChangesAndUserPinInitialisation)
{
    {
        TokenStorage::GlobalBusyGuard guard(*storage, "C_SetPIN");
        storage->ChangePIN(false, Text(kUserPin), Text("11112222"));
    }
    EXPECT_CKR(storage->VerifyUserPassword(Text(kUserPin)), CKR_PIN_INCORRECT);
    storage->VerifyUserPassword(Text("11112222"));
    // The test only checks that the PIN change asked the host side for some random data.
    EXPECT_GT(host.randomRequests.load(), 0);

    storage->LoginSoM(Text(kSoPin));
    EXPECT_TRUE(storage->IsSoPinKept());
    {
        TokenStorage::GlobalBusyGuard guard(*storage, "C_InitPIN");
        storage->InitPIN(Text("33334444"));
    }
    EXPECT_TRUE(storage->IsSoPinKept()) << "the SO stays logged in after initialising the user PIN";
    {
        // A failure half-way keeps the SO logged in as well.
        TokenStorage::GlobalBusyGuard guard(*storage, "C_InitPIN");
        // Status 11 forced once on InitUserPIN makes the call fail with CKR_DEVICE_ERROR.
        Sim().ForceStatus(11, 1, "InitUserPIN");
        EXPECT_CKR(storage->InitPIN(Text("55556666")), CKR_DEVICE_ERROR);
    }
    EXPECT_TRUE(storage->IsSoPinKept());
    // After the failed initialisation, 33334444 is still the user PIN.
    storage->VerifyUserPassword(Text("33334444"));

    {
        TokenStorage::GlobalBusyGuard guard(*storage, "C_SetPIN");
        storage->ChangePIN(true, Text(kSoPin), Text("99998888"));
    }
    storage->SetUserAuthMaxCountM(5);
    EXPECT_EQ(storage->GetUserAuthMaxCountM(), 5u);
    // LogoutUserM also ends the SO login, so the next count setting is refused as not logged in.
    storage->LogoutUserM();
    EXPECT_FALSE(storage->IsSoPinKept());
    EXPECT_CKR(storage->SetUserAuthMaxCountM(5), CKR_USER_NOT_LOGGED_IN);
    // After the change, the old SO PIN no longer works.
    EXPECT_CKR(storage->LoginSoM(Text(kSoPin)), CKR_PIN_INCORRECT);
    storage->LoginSoM(Text("99998888"));
}

// With the logout cached, the refusal costs no command. Random data comes from the token in blocks
// the storage keeps: the 10 bytes and then 22 more, 32 in all, come from one GetRand, and the 33
// after that take two further ones.
TEST_F(TokenStorageRig, RandomComesInBlocksAndNeedsALogin)
{
    Sim().ResetCounters();
    tru::BufferDynamic ten(10);
    EXPECT_CKR(storage->GenerateUserRandomM(ten), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Count("GetRand"), 0u) << "a cached logout is believed";

    storage->LoginUserM(Text(kUserPin));
    storage->GenerateUserRandomM(ten);
    EXPECT_EQ(Count("GetRand"), 1u);
    tru::BufferDynamic rest(22);
    storage->GenerateUserRandomM(rest);
    EXPECT_EQ(Count("GetRand"), 1u) << "the 22 bytes left of the block serve the next request";
    tru::BufferDynamic more(33);
    storage->GenerateUserRandomM(more);
    EXPECT_EQ(Count("GetRand"), 3u);
    // Checks that the bytes were filled, not left zero.
    EXPECT_NE(ten.ToHex(), "00000000000000000000");
    // Seeding is only expected not to fail.
    storage->SeedUserRandomM(Text("seed"));
}

// The revision reads 0 while file 0 does not exist. Each guarded call that changed the token moves
// it by one when CheckAndUpdateRevision runs, and a second connection sees the new value after its
// cache is reset.
TEST_F(TokenStorageRig, RevisionStartsRandomThenCountsAndIsSeenByASecondConnection)
{
    storage->LoginUserM(Text(kUserPin));
    EXPECT_EQ(storage->GetTokenDataRevision(), 0u) << "no file 0 yet";
    auto second = NewStorage(&otherHost);
    second->LoginUserM(Text(kUserPin));
    EXPECT_FALSE(second->IsTokenDataChangedM());

    {
        TokenStorage::GlobalBusyGuard guard(*storage, "C_CreateObject");
        long obj = 0, attr = 0;
        // ReserveNewObject fills obj and attr with the file numbers of the new object.
        storage->ReserveNewObject(qel::DATA, qel::PublicObject, obj, attr);
        storage->WriteDataFileM(obj, Text("v"));
        EXPECT_TRUE(storage->CheckAndUpdateRevision());
    }
    const uint32_t first = storage->GetTokenDataRevision();
    {
        TokenStorage::GlobalBusyGuard guard(*storage, "C_DestroyObject");
        EXPECT_FALSE(storage->CheckAndUpdateRevision()) << "nothing changed in this call";
        // 2u << 16 | 1u is 0x00020001: the object given as one number, with 2 in the upper 16 bits
        // and 1 in the lower.
        storage->DeleteStorageObject(2u << 16 | 1u, true);
        EXPECT_TRUE(storage->CheckAndUpdateRevision());
    }
    EXPECT_EQ(storage->GetTokenDataRevision(), first + 1);
    // The second connection's cached revision must be dropped before it can see the change.
    second->ResetDeviceCache();
    EXPECT_TRUE(second->IsTokenDataChangedM());
    EXPECT_EQ(second->GetTokenDataRevision(), first + 1);
}

// A file 0 of three bytes is not a revision: the read fails with CKR_FUNCTION_FAILED instead of
// giving a number.
TEST_F(TokenStorageRig, BrokenRevisionFileFails)
{
    {
        TokenStorage::BusyGuard guard(*storage, "test");
        storage->OpenDevSessionInt();
        const uint8_t three[3] = {1, 2, 3};
        storage->WriteFileD(0, 0, three, 3);
    }
    storage->ResetDeviceCache();
    EXPECT_CKR(storage->GetTokenDataRevision(), CKR_FUNCTION_FAILED);
}

// A file read asks for the size and then reads, and the cases force statuses on the read.
// Shrinking once makes the storage measure again, shrinking twice gives a device error, and a file
// deleted in between reads as empty.
TEST_F(TokenStorageRig, FileReadsTakeTwoCommandsAndSurviveAChangeBetweenThem)
{
    storage->LoginUserM(Text(kUserPin));
    // Five bytes written to file 5, read back in hex as 0200010041.
    const uint8_t content[5] = {2, 0, 1, 0, 0x41};
    {
        TokenStorage::BusyGuard guard(*storage, "test");
        storage->OpenDevSessionInt();
        storage->WriteFileD(5, 0, content, sizeof content);
    }
    // The token statuses forced on the read that follows the size: 107 "invalid offset" (the
    // file shrank), 105 "missing" (deleted in between).
    struct Case {
        const char* name;
        uint8_t status;
        unsigned times;
        std::string hex;  // what the read gives; empty with `fails`
        bool fails;
        uint64_t sizes, reads;
    };
    const Case cases[] = {
        {"plain read", 0, 0, "0200010041", false, 1, 1},
        {"file shrank: measured again", 107, 1, "0200010041", false, 2, 2},
        {"keeps shrinking: a device error", 107, 2, "", true, 2, 2},
        {"deleted in between: empty", 105, 1, "", false, 1, 1},
    };
    for (const Case& c : cases) {
        // Counters are reset and faults cleared each round, so the counts belong to one case.
        Sim().ResetCounters();
        if (c.times != 0) Sim().ForceStatus(c.status, c.times, "ReadFile");
        tru::BufferDynamic contents;
        // The guard lives to the end of the round, around the read.
        TokenStorage::BusyGuard guard(*storage, "test");
        if (c.fails) {
            EXPECT_THROW(storage->ReadFileD(5, contents), zrck::Exception) << c.name;
        } else {
            storage->ReadFileD(5, contents);
        }
        EXPECT_EQ(contents.ToHex(), c.hex) << c.name;
        EXPECT_EQ(Count("GetFileSize"), c.sizes) << c.name;
        EXPECT_EQ(Count("ReadFile"), c.reads) << c.name;
        Sim().ClearFaults();
    }

    // The card pulled between the size and the read: an error, nothing half-read.
    Sim().PullAfter(1);
    tru::BufferDynamic contents;
    {
        TokenStorage::BusyGuard guard(*storage, "test");
        EXPECT_THROW(storage->ReadFileD(5, contents), zrck::Exception);
    }
    EXPECT_TRUE(contents.Empty());
}

// The revision is read with a single four-byte ReadFile. Only a 107 on that read makes the storage
// fall back to reading the whole file, with a size query and a second read.
TEST_F(TokenStorageRig, RevisionIsReadInOneCommandAndAShortAnswerIsJudgedWhole)
{
    qel::CacheClock::Freeze();
    storage->LoginUserM(Text(kUserPin));
    Sim().ResetCounters();
    storage->ResetDeviceCache();
    EXPECT_EQ(storage->GetTokenDataRevision(), 0u) << "no file 0";
    EXPECT_EQ(Sim().Counters().at("total"), 1u);
    EXPECT_EQ(storage->GetTokenDataRevision(), 0u);
    // A missing file 0 is cached as revision 0 like any other value, and the frozen clock keeps it
    // cached.
    EXPECT_EQ(Sim().Counters().at("total"), 1u) << "revision 0 is cached like any other";

    const uint8_t revision[4] = {0x78, 0x56, 0x34, 0x12};
    {
        TokenStorage::BusyGuard guard(*storage, "test");
        storage->OpenDevSessionInt();
        // An empty file 0 reads as revision 0, so nothing has changed.
        storage->CreateFileD(0, TokenObject);  // an empty file 0: revision 0
    }
    EXPECT_FALSE(storage->IsTokenDataChangedM());
    {
        TokenStorage::BusyGuard guard(*storage, "test");
        // The bytes 78 56 34 12, read little-endian, give 0x12345678.
        storage->WriteFileD(0, 0, revision, 4);
    }
    Sim().ResetCounters();
    Sim().ForceStatus(107, 1, "ReadFile");  // a 107 on the revision read: the file read whole
    EXPECT_TRUE(storage->IsTokenDataChangedM());
    EXPECT_EQ(storage->GetTokenDataRevision(), 0x12345678u);
    EXPECT_EQ(Count("ReadFile"), 2u);
    EXPECT_EQ(Count("GetFileSize"), 1u);
    Sim().ResetCounters();
    // The revision is cached again: one read of the revision and no size query.
    EXPECT_FALSE(storage->IsTokenDataChangedM());
    EXPECT_EQ(Sim().Counters().at("total"), 1u) << "four bytes, no size query";
}

// After a card reset, the next command reconnects and is sent again. 10 is the user try count the
// simulated token starts with.
TEST_F(TokenStorageRig, CardResetRepeatsTheCommand)
{
    storage->LoginUserM(Text(kUserPin));
    std::vector<qel::storage::IndexFileRecord> list;
    rig->ResetCard();
    storage->ListObjectsM(qel::PublicObject, 0, list);  // reconnects and repeats
    rig->ResetCard();
    EXPECT_EQ(storage->GetUserAuthMaxCountM(), 10u);
}

// A device session the token no longer knows is opened again for file commands while it carried
// no login. One that carried the user's login went with the card's power: the command answers
// the removal, and no session is opened without the login for this connection's calls.
TEST_F(TokenStorageRig, InvalidSessionRenewsOnlyASessionWithoutLogin)
{
    std::vector<qel::storage::IndexFileRecord> list;
    storage->ListObjectsM(qel::PublicObject, 0, list);
    uint64_t opened = Count("OpenSession");
    Sim().ForceStatus(41, 1, "GetFileSize");  // invalid session ID
    EXPECT_EQ(storage->ListObjectsM(qel::PublicObject, 0, list), 0u);
    EXPECT_EQ(Count("OpenSession"), opened + 1) << "a session without login is opened again";

    storage->LoginUserM(Text(kUserPin));
    opened = Count("OpenSession");
    Sim().ForceStatus(41, 1, "GetFileSize");
    EXPECT_CKR(storage->ListObjectsM(qel::PublicObject, 0, list), CKR_DEVICE_REMOVED);
    EXPECT_FALSE(storage->IsSessionOpened());
    tru::BufferDynamic random(64);  // more than the storage keeps: a command is needed
    EXPECT_CKR(storage->GenerateUserRandomM(random), CKR_DEVICE_REMOVED);
    EXPECT_EQ(Count("OpenSession"), opened) << "a session was opened without the login";
}

// A BusyGuard nested in a GlobalBusyGuard: ending the inner one leaves the storage busy. While
// busy, presence is answered true without a command, even with the cache reset.
TEST_F(TokenStorageRig, BusyStateNestsAndCountsAsPresent)
{
    {
        TokenStorage::GlobalBusyGuard outer(*storage, "C_CreateObject");
        {
            TokenStorage::BusyGuard inner(*storage, "ReadDataFileM");
        }
        EXPECT_TRUE(storage->IsBusy()) << "the end of an inner guard keeps the outer one busy";
        storage->ResetDeviceCache();
        Sim().ResetCounters();
        EXPECT_TRUE(storage->IsTokenPresentM());
        EXPECT_EQ(storage->VerifyTokenPresence(), CKR_OK);
        EXPECT_EQ(Sim().Counters()["total"], 0u) << "a busy storage is present without asking";
    }
    EXPECT_FALSE(storage->IsBusy());
}

// While another application holds the card in a transaction, PC/SC refuses reader attribute reads
// at once: the storage answers that the card is held, never that the reader does not give the
// attribute, so that nobody keeps that answer for the reader.
TEST_F(TokenStorageRig, AReaderAttributeIsNotAnsweredWhileAnotherApplicationHoldsTheCard)
{
    constexpr uint32_t kVendorName = 0x10100;  // SCARD_ATTR_VENDOR_NAME, which vpcd does not give
    tru::BufferDynamic value;
    // busy starts true, so the call must clear it itself.
    bool busy = true;
    EXPECT_FALSE(storage->GetSlotAttrUnlessBusy(kVendorName, value, busy));
    ASSERT_FALSE(busy) << "the reader's own answer";
    // A separate PC/SC connection to the same reader, standing for another application.
    librarytest::ReaderView other(rig->ReaderName(0));
    ASSERT_TRUE(other.Connect());
    ASSERT_TRUE(other.BeginTransaction());
    EXPECT_FALSE(storage->GetSlotAttrUnlessBusy(kVendorName, value, busy));
    EXPECT_TRUE(busy) << "the read refused for the held card counted as the reader's answer";
    bool held = false;
    EXPECT_FALSE(storage->GetSlotAttr(kVendorName, value, &held));
    EXPECT_TRUE(held);
    other.EndTransaction();
    held = false;
    EXPECT_FALSE(storage->GetSlotAttr(kVendorName, value, &held));
    EXPECT_FALSE(held);
}

// The first set-up succeeds. With the internal error forced on every try, the call gives up with
// CKR_DEVICE_ERROR after three SetResponseDelay commands.
TEST_F(TokenStorageRig, ResponseDelaySetUpGivesUpAfterAFewAttempts)
{
    storage->SetupResponseDelay(20);
    Sim().ResetCounters();
    Sim().ForceStatus(11, 100, "SetResponseDelay");  // internal error, for ever
    EXPECT_CKR(storage->SetupResponseDelay(20), CKR_DEVICE_ERROR);
    EXPECT_EQ(Count("SetResponseDelay"), 3u);
}

TEST_F(TokenStorageRig, FileHelpers)
{
    EXPECT_TRUE(storage->IsFileExistsM(200)) << "key slots are never asked for";
    EXPECT_FALSE(storage->IsFileExistsM(9));
    EXPECT_EQ(TokenStorage::GetIndexFileIDFor(126), 0x7E);
    EXPECT_EQ(TokenStorage::GetIndexFileIDFor(128), 0xB3);
    {
        TokenStorage::BusyGuard guard(*storage, "test");
        // AllocateFileHeader(9, 8) writes an eight-byte file 9 that starts with the byte 2 and is
        // zero after it.
        storage->AllocateFileHeader(9, 8);
        uint8_t headerBytes[4] = {};
        tru::Buffer header(headerBytes, 4);
        // WriteFileHeader writes file 10 and also fills the caller's four-byte buffer with the
        // header it wrote.
        storage->WriteFileHeader(10, header);
        EXPECT_EQ(header.ToHex(), "02000000");
    }
    EXPECT_EQ(RawFile(9), "0200000000000000");
    EXPECT_EQ(storage->GetFileSizeM(10), 4u);
    // External randomness is prepared as 64 bytes.
    storage->PrepareExtRandomness();
    EXPECT_EQ(storage->GetExtRandomness().Size(), 64u);
}

// Keys are generated on the token with the user logged in. A DSTU 4145 signature verifies and
// fails with one bit flipped, and an RSA 1024 encryption gives 128 bytes that the private key
// decrypts to text containing the message. Two DSTU keys derive the same common key from each
// other's public point.
TEST_F(TokenStorageRig, OnTokenSignatureDecryptionAndAgreement)
{
    storage->LoginUserM(Text(kUserPin));
    tru::BufferDynamic dstuA, dstuB, rsaPublic;
    long slotA = 0, slotB = 0, rsaSlot = 0, attr = 0;
    {
        TokenStorage::GlobalBusyGuard guard(*storage, "C_GenerateKeyPair");
        storage->GenerateKeyPairM(DSTU4145_POLYNOMIAL_0, TokenObject, dstuA, slotA, attr);
        storage->CheckAndUpdateRevision();
    }
    {
        TokenStorage::GlobalBusyGuard guard(*storage, "C_GenerateKeyPair");
        storage->GenerateKeyPairM(DSTU4145_POLYNOMIAL_0, TokenObject, dstuB, slotB, attr);
        storage->GenerateKeyPairM(RSA_sign_1024, TokenObject, rsaPublic, rsaSlot, attr);
        storage->CheckAndUpdateRevision();
    }
    EXPECT_EQ(slotB, 181);
    EXPECT_EQ(rsaSlot, 182);

    const uint8_t hash[32] = {9, 8, 7};
    tru::BufferDynamic signature;
    storage->GenerateSignatureM(slotA, tru::Buffer(hash, 32), signature);
    EXPECT_TRUE(storage->VerifySignatureM(dstuA, DSTU4145_POLYNOMIAL_0, tru::Buffer(hash, 32), signature));
    // Flipping the lowest bit of byte 5 must make the check fail.
    signature.Data()[5] ^= 1;
    EXPECT_FALSE(storage->VerifySignatureM(dstuA, DSTU4145_POLYNOMIAL_0, tru::Buffer(hash, 32), signature));

    tru::BufferDynamic cipher, plain;
    storage->EncryptM(rsaPublic, RSA_sign_1024, Text("secret"), cipher);
    EXPECT_EQ(cipher.Size(), 128u);
    storage->DecryptM(rsaSlot, cipher, plain);
    // The decrypted buffer is only searched for the text, so padding around it does not matter.
    EXPECT_NE(plain.ToString().find("secret"), std::string::npos);

    // The peer point may come as a DER OCTET STRING.
    tru::BufferDynamic taggedB;
    // OCTET STRING tag 0x04 with one length byte; that short form holds only while the point is
    // shorter than 128 bytes.
    const uint8_t tag[2] = {0x04, static_cast<uint8_t>(dstuB.Size())};
    taggedB.Set(2, tag);
    taggedB.AppendBuffer(dstuB);
    uint8_t sboxBytes[64];
    for (uint8_t i = 0; i < 64; ++i) {
        // A fixed 64-byte table where byte i is i * 37 modulo 256; for example, 7 gives 259 - 256
        // = 3.
        sboxBytes[i] = static_cast<uint8_t>(i * 37);
    }
    const tru::Buffer sbox(sboxBytes, 64);
    vdk::SafeBuffer keyAB, keyBA;
    // Each side uses its own key slot and the other's public point. B's point comes tagged and A's
    // bare, and both must yield the same key.
    storage->DeriveCommonKeyM(slotA, taggedB, sbox, Text("info"), false, keyAB);
    storage->DeriveCommonKeyM(slotB, dstuA, sbox, Text("info"), false, keyBA);
    EXPECT_FALSE(keyAB.Empty());
    EXPECT_EQ(keyAB.ToHex(), keyBA.ToHex());
}

// With the simulated token's defaults, firmware 5.15 and the full model, every check holds and the
// label starts with tokensim.
TEST_F(TokenStorageRig, CapabilitiesFollowModelAndFirmware)
{
    EXPECT_TRUE(storage->IsRSA512Supported());  // firmware 5.15
    EXPECT_TRUE(storage->IsEcDsaSupportedM());
    EXPECT_TRUE(storage->IsDSTU_431Supported());
    EXPECT_TRUE(storage->IsDHSupportedM());
    EXPECT_EQ(storage->GetTokenLabelM().substr(0, 8), "tokensim");
}

// The version word's major and minor byte compare as one number: 5.0 is above 4.15.
struct CapabilityCase {
    const char* name;
    std::vector<std::string> simulator;
    bool rsa512;
    bool ecdsa;
    bool dstu431;
};

// Makes gtest print a case by its name.
void PrintTo(const CapabilityCase& c, std::ostream* out) { *out << c.name; }

class CapabilityTest : public StorageRigTest, public ::testing::WithParamInterface<CapabilityCase> {
protected:
    // The case's options are appended to those the fixture already has, not put in their place.
    void SetUp() override
    {
        simulatorOptions.insert(simulatorOptions.end(), GetParam().simulator.begin(), GetParam().simulator.end());
        StorageRigTest::SetUp();
    }
};

// Expected per case: 4.14 adds DSTU 431, 4.15 adds RSA-512 and 5.0 adds ECDSA. A lite model has
// none of them.
TEST_P(CapabilityTest, FollowsTheModelAndTheWholeVersion)
{
    const CapabilityCase& c = GetParam();
    EXPECT_EQ(storage->IsRSA512Supported(), c.rsa512);
    EXPECT_EQ(storage->IsEcDsaSupportedM(), c.ecdsa);
    EXPECT_EQ(storage->IsDSTU_431Supported(), c.dstu431);
}

// The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Firmware, CapabilityTest,
    ::testing::Values(CapabilityCase{"v4_13", {"--firmware", "4.13"}, false, false, false},
                      CapabilityCase{"v4_14", {"--firmware", "4.14"}, false, false, true},
                      CapabilityCase{"v4_15", {"--firmware", "4.15"}, true, false, true},
                      CapabilityCase{"v5_0", {"--firmware", "5.0"}, true, true, true},
                      CapabilityCase{"v5_13", {"--firmware", "5.13"}, true, true, true},
                      CapabilityCase{"lite_v5_15", {"--model", "lite"}, false, false, false}),
    [](const ::testing::TestParamInfo<CapabilityCase>& info) { return std::string(info.param.name); });

}  // namespace
