// Library::Login beside other calls of the same session, on the in-memory doubles with the toy
// mechanisms.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "../library/parked_point.h"
#include "ckbase/exception.h"
#include "cryptoki/user.h"
#include "fake_framework.h"
#include "toy_mechanisms.h"

namespace {

using librarytest::Joined;
using librarytest::ParkedPoint;
using librarytest::WatchedThread;

// A library body's answer, the code of its exception included.
CK_RV Answer(const std::function<CK_RV()>& body) {
    try {
        return body();
    } catch (const zrck::Exception& e) {
        return e.GetCode();
    }
}

// Whether a thread came to wait for a session's call lock (held by another thread when it got to
// the lock) before its calls were done.
WatchedThread CallLockWatch(zrck::SessionFrame& session) {
    return WatchedThread("SessionFrame::CallGuard", [&session] {
        if (!session.GetCallMutex().try_lock()) return true;
        session.GetCallMutex().unlock();
        return false;
    });
}

// An initialised fake library with the toys, a read-write session with the user logged in and a
// session private key that asks for the PIN before each signature.
class LibraryLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        zrtest::FakeToken::TokenExtension().store(&zrtest::InstallToys);
        zrtest::FakeLibrary::NextConfig() = ZrFakeConfig{1, 1, 100, 100, CK_FALSE, CK_TRUE};
        zrck::LibraryFrame::LibraryCreatorFuncPtr = &zrtest::FakeLibrary::Create;
        library = static_cast<zrtest::FakeLibrary*>(zrck::LibraryFrame::GetInstance());
        CK_C_INITIALIZE_ARGS args = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
        ASSERT_EQ(CKR_OK, library->Initialize(&args));
        ASSERT_EQ(CKR_OK, Answer([&] {
                      return library->OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
                  }));
        ASSERT_EQ(CKR_OK, Login(CKU_USER));
        CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
        CK_BBOOL no = CK_FALSE;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &privateKey, sizeof privateKey},
                                     {CKA_TOKEN, &no, sizeof no},
                                     {CKA_SIGN, &yes, sizeof yes},
                                     {CKA_ALWAYS_AUTHENTICATE, &yes, sizeof yes}};
        ASSERT_EQ(CKR_OK, Answer([&] { return library->CreateObject(session, attributes, 4, &key); }));
    }
    void TearDown() override {
        library->Finalize(nullptr);
        zrck::LibraryFrame::ReleaseInstanceIfFinalized(library);
        zrck::LibraryFrame::LibraryCreatorFuncPtr = nullptr;
        zrtest::FakeToken::TokenExtension().store(nullptr);
    }

    CK_RV Login(CK_USER_TYPE user) {
        std::string pin = ZR_FAKE_USER_PIN;
        return Answer([&] {
            return library->Login(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
        });
    }
    CK_RV SignInit() {
        CK_MECHANISM mechanism{zrtest::TOY_SIGN, nullptr, 0};
        return Answer([&] { return library->SignInit(session, &mechanism, key); });
    }
    CK_RV Sign() {
        std::string data = "abcdef";
        CK_BYTE signature[4];
        CK_ULONG length = sizeof signature;
        return Answer([&] {
            return library->Sign(session, reinterpret_cast<CK_BYTE_PTR>(&data[0]), data.size(), signature, &length);
        });
    }

    zrtest::FakeLibrary* library = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
};

// A context-specific login looks at the operation waiting for it and authorises it as one call of
// the session. Another thread's calls of the session meanwhile (a signature refused for want of
// the login, which ends the operation, and a new operation on the key) come before or after the
// whole login, so the login never authorises an operation begun after its look.
TEST_F(LibraryLoginTest, AContextSpecificLoginAuthorisesOnlyTheOperationItFound) {
    ASSERT_EQ(CKR_OK, SignInit());
    const zrck::SessionPtr own = library->GetUser()->GetSession(session, false);
    WatchedThread watch = CallLockWatch(*own);
    CK_RV login = CKR_GENERAL_ERROR;
    std::thread logging, other;
    {
        Joined joinedOther{other};
        Joined joinedLogging{logging};
        ParkedPoint verified("Library::ContextLoginVerified");
        logging = std::thread([&] { login = Login(CKU_CONTEXT_SPECIFIC); });
        ASSERT_TRUE(verified.AwaitParked()) << "the login never verified the PIN";
        other = std::thread([&] {
            watch.Run([&] {
                Sign();
                SignInit();
            });
        });
        ASSERT_TRUE(watch.AwaitDoneOrWaiting());
    }
    EXPECT_EQ(CKR_OK, login);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Sign()) << "an operation begun during the login was authorised by it";
}

}  // namespace
