// A revision step C_InitPIN owed to the card (the card took the PIN, the step's write did not go
// through) is made when the card is next set up: in one token transaction, so that another
// process's change made meanwhile is counted too, and kept owed whatever makes it fail, without
// failing the set-up.
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>

#include "cryptoki_rig_fixture.h"
#include "keygen_process.h"
#include "parked_point.h"
#include "support/test_point.h"

using namespace librarytest;

namespace {

class OwedRevisionRig : public CryptokiRigTest {
protected:
    // The revision file 0 holds (little-endian).
    uint32_t Revision() {
        const std::string hex = rig->Control(0).File(0);
        uint32_t value = 0;
        for (size_t i = 0; i < 4 && 2 * i + 1 < hex.size(); ++i) {
            value |= static_cast<uint32_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16)) << (8 * i);
        }
        return value;
    }

    // The officer's C_InitPIN answers CKR_OK while the card refuses the revision step's write: the
    // step is owed. The library is finalised then, the card left in the reader.
    void OweStep() {
        CK_OBJECT_HANDLE made = 0;
        ASSERT_EQ(CreateData(session, "first", "v", false, &made), CKR_OK);  // file 0 holds a revision
        ASSERT_EQ(C_Logout(session), CKR_OK);
        std::string so = kSoPin;
        std::string user = kUserPin;
        ASSERT_EQ(C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(&so[0]), so.size()), CKR_OK);
        const uint32_t before = Revision();
        rig->Control(0).ForceStatus(11, 1, "WriteFile");
        ASSERT_EQ(C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(&user[0]), user.size()), CKR_OK);
        ASSERT_EQ(Revision(), before) << "the step was made";
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        initialized = false;
    }

    // A new C_Initialize and the slot list with the token: the card is set up again.
    CK_RV SetUpAgain() {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        CK_RV rv = C_Initialize(&args);
        if (rv != CKR_OK) return rv;
        initialized = true;
        CK_ULONG count = 1;
        rv = C_GetSlotList(CK_TRUE, &slotId, &count);
        if (rv != CKR_OK) return rv;
        return count == 1 ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
    }
};

// The set-up that makes the step is held between its read of the revision and its write while
// another process creates an object: both steps count.
TEST_F(OwedRevisionRig, AnotherProcessesStepDuringThePaymentIsKept) {
    OweStep();
    const uint32_t before = Revision();
    CK_RV setUp = CKR_GENERAL_ERROR;
    std::thread paying;
    Joined joined{paying};
    ParkedPoint read("TokenStorage::RevisionRead");
    paying = std::thread([&] { setUp = SetUpAgain(); });
    ASSERT_TRUE(read.AwaitParked()) << "the owed step was not made";
    OtherProcess writer(WriterArguments({"data:other:v"}), "object_writer");
    std::future<::testing::AssertionResult> written =
        std::async(std::launch::async, [&writer] { return writer.Wait(); });
    // Bounded: the other process either waits for the payment's transaction or is done.
    written.wait_for(std::chrono::seconds(10));
    read.Release();
    paying.join();
    EXPECT_TRUE(written.get());
    EXPECT_EQ(setUp, CKR_OK);
    EXPECT_EQ(Revision(), before + 2) << "a revision step was lost";
}

// The card is pulled (the reader still shows it) between the step's read of the revision and its
// write: the token is not shown present, and the step is made once the card is put back and set
// up.
TEST_F(OwedRevisionRig, APullDuringThePaymentIsNoticed) {
    OweStep();
    const uint32_t before = Revision();
    struct Cleared {
        ~Cleared() { vdk::TestPoints::ClearAll(); }
    } cleared;
    bool pulled = false;
    vdk::TestPoints::Set("TokenStorage::RevisionRead", [&] {
        if (pulled) return;
        pulled = true;
        rig->Control(0).HoldRemoval();
    });
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    initialized = true;
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_TRUE(pulled);
    EXPECT_EQ(count, 0u) << "the token is shown present with its card out";
    vdk::TestPoints::ClearAll();
    rig->Control(0).ReleaseRemoval();
    ASSERT_TRUE(rig->WaitCardPresent(0, false, std::chrono::seconds(15)));
    rig->InsertCard();
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    initialized = false;
    EXPECT_EQ(SetUpAgain(), CKR_OK);
    EXPECT_EQ(Revision(), before + 1) << "the owed step was lost or made twice";
}

struct PaymentFailure {
    const char* name;
    std::function<void()> fail;
};

void PrintTo(const PaymentFailure& failure, std::ostream* out) { *out << failure.name; }

class FailedPaymentRig : public OwedRevisionRig, public ::testing::WithParamInterface<PaymentFailure> {};

// The step fails once: the set-up answers the token present, and the next set-up makes the step,
// once.
TEST_P(FailedPaymentRig, TheStepStaysOwedAndTheSetUpGoesOn) {
    OweStep();
    const uint32_t before = Revision();
    struct Cleared {
        ~Cleared() { vdk::TestPoints::ClearAll(); }
    } cleared;
    bool failed = false;
    vdk::TestPoints::Set("TokenStorage::RevisionRead", [&] {
        if (failed) return;
        failed = true;
        GetParam().fail();
    });
    EXPECT_EQ(SetUpAgain(), CKR_OK);
    EXPECT_TRUE(failed);
    vdk::TestPoints::ClearAll();
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    initialized = false;
    EXPECT_EQ(SetUpAgain(), CKR_OK);
    EXPECT_EQ(Revision(), before + 1) << "the owed step was lost or made twice";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedPaymentRig,
    ::testing::Values(PaymentFailure{"DeviceError", [] { throw zrck::Exception(CKR_DEVICE_ERROR); }},
                      PaymentFailure{"OutOfMemory", [] { throw std::bad_alloc(); }}),
    [](const ::testing::TestParamInfo<PaymentFailure>& info) { return std::string(info.param.name); });

}  // namespace
