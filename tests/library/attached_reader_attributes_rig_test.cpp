// What an attached slot tells of its card's reader: the reader's friendly name, vendor and
// version while the card is attached, nothing of them once it is detached or pulled. vpcd gives none of these
// attributes, so this program answers them for every reader as a reader driver would.
#include <PCSC/winscard.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ckbase/zr_pkcs11.h"
#include "library_rig_fixture.h"
#include "module_rig_fixture.h"
#include "reader_view.h"
#include "rig_gtest.h"

extern "C" LONG SCardGetAttrib(SCARDHANDLE card, DWORD id, LPBYTE value, LPDWORD length)
{
    auto answer = [&](const void* bytes, DWORD size) -> LONG {
        if (value != nullptr) {
            if (*length < size) return SCARD_E_INSUFFICIENT_BUFFER;
            std::memcpy(value, bytes, size);
        }
        *length = size;
        return SCARD_S_SUCCESS;
    };
    const uint32_t version = 0x02030000;
    switch (id) {
        case 0x7FFF0003: return answer("Stand-in Reader", 15);  // friendly name
        case 0x00010100: return answer("StandInVendor", 13);    // vendor name
        case 0x00010102: return answer(&version, sizeof version);  // vendor's reader version
        default: break;
    }
    using Real = LONG (*)(SCARDHANDLE, DWORD, LPBYTE, LPDWORD);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SCardGetAttrib"));
    return real(card, id, value, length);
}

namespace {

using librarytest::Field;
using librarytest::Padded;

class AttachedReaderRig : public librarytest::LibraryRigTest {
protected:
    void SetUp() override
    {
        ZR_REQUIRE_RIG();
        StartLibrary({librarytest::InitialisedToken()});
    }
};

// How the attached token goes: detached by the application, or its card pulled.
enum class Going { kDetached, kCardPulled };

void PrintTo(Going going, std::ostream* os) { *os << (going == Going::kDetached ? "detached" : "card pulled"); }

class AttachedReaderGoes : public AttachedReaderRig, public ::testing::WithParamInterface<Going> {};

// Once a call has found the token gone, the slot tells nothing of the reader its card was in. (The
// call that finds a pulled card gone describes the slot before it looks at the card.)
TEST_P(AttachedReaderGoes, TheSlotTellsNothingOfItsLastCardsReader)
{
    librarytest::ReaderView view(rig->ReaderName(0));
    ASSERT_TRUE(view.Connect());
    CK_ULONG handle = static_cast<CK_ULONG>(view.Handle());
    CK_SLOT_ID slot = 0;
    CK_ATTRIBUTE attach[] = {{CKA_ZR_SMART_CONTEXT, &handle, sizeof handle}, {CKA_ZR_SLOT_ID, &slot, sizeof slot}};
    ASSERT_EQ(C_SetLibraryAttributes(attach, 2), CKR_OK);
    CK_SLOT_INFO info{};
    ASSERT_EQ(C_GetSlotInfo(slot, &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(Field(info.slotDescription, 64), Padded("Stand-in Reader", 64));
    EXPECT_EQ(Field(info.manufacturerID, 32), Padded("StandInVendor", 32));
    EXPECT_EQ(info.hardwareVersion.major, 2);
    EXPECT_EQ(info.hardwareVersion.minor, 3);

    if (GetParam() == Going::kDetached) {
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE detach[] = {{CKA_ZR_SLOT_ID, &slot, sizeof slot}, {CKA_ZR_TOKEN_DETACH, &yes, 1}};
        ASSERT_EQ(C_SetLibraryAttributes(detach, 2), CKR_OK);
    } else {
        rig->RemoveCard();
    }
    if (GetParam() == Going::kCardPulled) {
        ASSERT_EQ(C_GetSlotInfo(slot, &info), CKR_OK);
        EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u) << "the pull was not found";
    }
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        ASSERT_EQ(C_GetSlotInfo(slot, &info), CKR_OK);
        EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
        EXPECT_EQ(Field(info.slotDescription, 64), std::string(64, ' '));
        EXPECT_EQ(Field(info.manufacturerID, 32), Padded("ZorvaneUA plc", 32));
        EXPECT_EQ(info.hardwareVersion.major, 0);
        EXPECT_EQ(info.hardwareVersion.minor, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, AttachedReaderGoes, ::testing::Values(Going::kDetached, Going::kCardPulled),
                         [](const ::testing::TestParamInfo<Going>& info) {
                             return info.param == Going::kDetached ? "Detached" : "CardPulled";
                         });

}  // namespace
