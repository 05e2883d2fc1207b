// The token library's C_ functions in this process, through the real pcscd and the simulated
// token, with the DSTU 4145 rows in the token's tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cryptoki/library.h"
#include "cryptoki/library_frame.h"
#include "cryptoki/session_frame.h"
#include "cryptoki/user.h"
#include "ckbase/zr_pkcs11.h"
#include "driver/qel_library.h"
#include "driver/qel_slot.h"
#include "driver/qel_token.h"
#include "library_rig_fixture.h"
#include "national/ua_sgn_token_rows.h"
#include "national/ua_sgn_util.h"
#include "rig_gtest.h"
#include "tru2/lock_order.h"

namespace librarytest {

class CryptokiRigTest : public LibraryRigTest {
public:
    static constexpr const char* kUserPin = "12345678";

protected:
    void SetUp() override {
        ZR_REQUIRE_RIG();
        StartLibrary({{"--serial", "ZRHARDEN00000001", "--so-pin", "87654321", "--user-pin", kUserPin}});
        if (HasFatalFailure()) return;
        CK_ULONG count = 1;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, &slotId, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
        session = OpenSession();
        ASSERT_EQ(Login(session), CKR_OK);
    }

    CK_SESSION_HANDLE OpenSession() {
        CK_SESSION_HANDLE handle = 0;
        EXPECT_EQ(C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle), CKR_OK);
        return handle;
    }

    // The library's slot object behind a slot ID (slotId by default), for tests that reach
    // below the C_ functions.
    static std::shared_ptr<qel::Slot> DriverSlot(CK_SLOT_ID id) {
        return std::dynamic_pointer_cast<qel::Slot>(zrck::LibraryFrame::GetInstance()->GetSlotFactory()->FindSlotByID(id));
    }
    std::shared_ptr<qel::Slot> DriverSlot() const { return DriverSlot(slotId); }

    // The library's own session object behind a session handle.
    static zrck::SessionPtr OwnSession(CK_SESSION_HANDLE handle) {
        auto* library = dynamic_cast<zrck::Library*>(zrck::LibraryFrame::GetInstance());
        return library->GetUser()->GetSession(handle, false);
    }

    // C_DestroyObject's body in the fixture's session on the token there is now: `beforeStorage`
    // runs once the destruction waited for the object's users, then the deletion takes that
    // token's storage guard as C_DestroyObject does. The call's result.
    CK_RV DestroyAfter(CK_OBJECT_HANDLE object, const std::function<void()>& beforeStorage) {
        const std::shared_ptr<qel::Token> began = DriverSlot()->GetDriverToken();
        qel::TokenStorage& storage = *began->GetStorage();
        try {
            OwnSession(session)->DeleteTokObject(object, [&](const std::function<void()>& remove) {
                beforeStorage();
                qel::TokenStorage::GlobalBusyGuard guard(storage, "C_DestroyObject");
                remove();
            });
        } catch (const zrck::Exception& e) {
            return e.GetCode();
        }
        return CKR_OK;
    }

    // Runs `calls` on this thread while it holds the storage's guard as another thread's call
    // would (the lock-order check suspended for that scope). The library then takes the slot's
    // lock under the storage's, the order inverted by one thread, never by two: the
    // ThreadSanitizer suppressions name this function for that.
    template <class Calls>
    static void AsAnotherCallHoldingTheStorage(qel::TokenStorage& storage, const char* operation, Calls calls) {
        vdk::LockOrder::Suspended playsAnotherThread;
        qel::TokenStorage::BusyGuard anotherCall(storage, operation);
        calls();
    }

    static CK_RV Login(CK_SESSION_HANDLE handle) {
        return C_Login(handle, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 8);
    }

    // A token data object with this label and value; private ones need the user logged in.
    static CK_RV CreateData(CK_SESSION_HANDLE handle, const std::string& label, const std::string& value,
                            bool isPrivate, CK_OBJECT_HANDLE* created) {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL privateFlag = isPrivate ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_PRIVATE, &privateFlag, sizeof privateFlag},
                                     {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                     {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        return C_CreateObject(handle, attributes, 5, created);
    }

    // A public token X.509 certificate with this label and value, subject "subject".
    static CK_RV CreateCertificate(CK_SESSION_HANDLE handle, const std::string& label, const std::string& value,
                                   CK_OBJECT_HANDLE* created) {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        const std::string subject = "subject";
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                     {CKA_SUBJECT, const_cast<char*>(subject.data()), subject.size()},
                                     {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                     {CKA_VALUE, const_cast<char*>(value.data()), value.size()}};
        return C_CreateObject(handle, attributes, 6, created);
    }

    // Handles of the objects of that class whose label matches (all of the class when empty).
    static CK_RV Find(CK_SESSION_HANDLE handle, CK_OBJECT_CLASS objectClass, const std::string& label,
                      std::vector<CK_OBJECT_HANDLE>& found) {
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        return FindMatching(handle, search, label.empty() ? 1 : 2, found);
    }

    // Handles of the objects that match the template (every object for an empty one); the first
    // failing call's answer otherwise.
    static CK_RV FindMatching(CK_SESSION_HANDLE handle, CK_ATTRIBUTE* search, CK_ULONG attributes,
                              std::vector<CK_OBJECT_HANDLE>& found) {
        found.clear();
        CK_RV rv = C_FindObjectsInit(handle, search, attributes);
        if (rv != CKR_OK) return rv;
        CK_OBJECT_HANDLE batch[16];
        CK_ULONG count = 0;
        do {
            rv = C_FindObjects(handle, batch, 16, &count);
            found.insert(found.end(), batch, batch + (rv == CKR_OK ? count : 0));
        } while (rv == CKR_OK && count == 16);
        const CK_RV final = C_FindObjectsFinal(handle);
        return rv != CKR_OK ? rv : final;
    }

    // A DSTU 4145 key pair on the token (m = 257) under the label.
    static CK_RV GenerateSigningKey(CK_SESSION_HANDLE handle, const std::string& label, CK_OBJECT_HANDLE* privateKey) {
        // Naming the tables links them in: the mechanism is unknown without them.
        if (!qel::UASgnTokenTablesRegistered()) return CKR_GENERAL_ERROR;
        const tru::Buffer& oid = qel::UA_SGN_PARAMSET_6_OID_DKE1_VALUE;
        std::vector<uint8_t> params(oid.Data(), oid.Data() + oid.Size());
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE publicTemplate[] = {{CKA_EC_PARAMS, params.data(), params.size()},
                                         {CKA_TOKEN, &yes, sizeof yes},
                                         {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                          {CKA_TOKEN, &yes, sizeof yes},
                                          {CKA_PRIVATE, &yes, sizeof yes}};
        CK_MECHANISM generation{CKM_DSTU4145_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = 0;
        return C_GenerateKeyPair(handle, &generation, publicTemplate, 3, privateTemplate, 3, &publicKey, privateKey);
    }

    // A GOST 34.311 + DSTU 4145 signature of a short document; the result of the first failing call.
    static CK_RV Sign(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE privateKey) {
        CK_MECHANISM hashed{CKM_GOST34311_DSTU4145, nullptr, 0};
        CK_RV rv = C_SignInit(handle, &hashed, privateKey);
        if (rv != CKR_OK) return rv;
        CK_BYTE document[] = "a document";
        CK_BYTE signature[128];
        CK_ULONG length = sizeof signature;
        return C_Sign(handle, document, sizeof document - 1, signature, &length);
    }

    CK_SLOT_ID slotId = 0;
    CK_SESSION_HANDLE session = 0;
};

}  // namespace librarytest
