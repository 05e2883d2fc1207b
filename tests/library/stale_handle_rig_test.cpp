// Handles of token objects while another process destroys and makes objects on the same token:
// a handle names the object it was given for and nothing else, also when the other process's
// new object takes the freed files and key slot, and keeps naming an object nobody changed.
#include <unistd.h>

#include <ctime>
#include <tuple>

#include "dstu_e2e_fixture.h"
#include "keygen_process.h"

using namespace dstue2e;
using librarytest::GenerateInAnotherProcess;
using librarytest::KeyKind;
using librarytest::kKeyKinds;

namespace {

// The other process destroys, or makes a data object, instead of a key pair.
constexpr CK_MECHANISM_TYPE kNoKeyPair = CK_UNAVAILABLE_INFORMATION;

class StaleHandle : public DstuE2eTest {
protected:
    // The private key labelled `label`, of any key type.
    CK_OBJECT_HANDLE PrivateKey(const std::string& label) {
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        const std::vector<CK_OBJECT_HANDLE> found =
            Find({{CKA_CLASS, &privateClass, sizeof privateClass},
                  {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
        EXPECT_EQ(found.size(), 1u) << label;
        return found.empty() ? CK_INVALID_HANDLE : found[0];
    }

    CK_RV SignInit(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        return p11->C_SignInit(session, &mechanism, key);
    }

    CK_RV SignOnce() {
        Bytes signature(256);
        CK_ULONG length = signature.size();
        Bytes data(32, 0x5A);
        return p11->C_Sign(session, data.data(), data.size(), signature.data(), &length);
    }

    CK_RV Value(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::string& value) {
        char buffer[64];
        CK_ATTRIBUTE read{type, buffer, sizeof buffer};
        const CK_RV rv = p11->C_GetAttributeValue(session, object, &read, 1);
        if (rv == CKR_OK) value.assign(buffer, read.ulValueLen);
        return rv;
    }

    std::vector<CK_OBJECT_HANDLE> DataObjects(const std::string& label) {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        return Find({{CKA_CLASS, &dataClass, sizeof dataClass},
                     {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
    }

    static Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

    std::vector<CK_OBJECT_HANDLE> Certificates(const std::string& label) {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        return Find({{CKA_CLASS, &certificateClass, sizeof certificateClass},
                     {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
    }
};

class StaleKeyHandle : public StaleHandle, public ::testing::WithParamInterface<KeyKind> {
protected:
    // The other process's key pair labelled `label`, made after destroying what carried it.
    // A replacing pair is made in a later second than the pair before it: a pair made again
    // within the same second with the same attributes leaves the files as they were.
    ::testing::AssertionResult Other(const std::string& label, bool replace) {
        const KeyKind& kind = GetParam();
        if (replace) {
            while (std::time(nullptr) <= lastMade_) usleep(20000);
        }
        const ::testing::AssertionResult made = GenerateInAnotherProcess(kind.generation, label, params_, replace);
        lastMade_ = std::time(nullptr);
        return made;
    }

    void SetUp() override {
        StaleHandle::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        params_ = GetParam().params;
        if (GetParam().generation == CKM_DSTU4145_KEY_PAIR_GEN) params_ = CurveParams(kCurves[2]);
    }

    Bytes params_;
    std::time_t lastMade_ = 0;
};

TEST_P(StaleKeyHandle, NeverSignsWithTheKeyThatTookItsPlace) {
    const CK_MECHANISM_TYPE mechanism = GetParam().signature;
    ASSERT_TRUE(Other("kept", false));
    ASSERT_TRUE(Other("k", false));
    const CK_OBJECT_HANDLE kept = PrivateKey("kept");
    const CK_OBJECT_HANDLE first = PrivateKey("k");
    ASSERT_EQ(SignInit(mechanism, first), CKR_OK);
    ASSERT_EQ(SignOnce(), CKR_OK);

    // Another process's change that does not touch the keys leaves their handles alone.
    ASSERT_TRUE(GenerateInAnotherProcess(kNoKeyPair, "unrelated", Text("v"), false));
    ASSERT_EQ(SignInit(mechanism, kept), CKR_OK);
    EXPECT_EQ(SignOnce(), CKR_OK);
    ASSERT_EQ(SignInit(mechanism, first), CKR_OK);
    EXPECT_EQ(SignOnce(), CKR_OK);

    // Destroyed and made again with the same label: the new pair takes the freed key slot and files.
    ASSERT_TRUE(Other("k", true));
    EXPECT_EQ(SignInit(mechanism, first), CKR_KEY_HANDLE_INVALID);
    const CK_OBJECT_HANDLE second = PrivateKey("k");
    EXPECT_NE(second, first) << "the new key comes under a new handle";

    // The change lands between C_SignInit and C_Sign.
    ASSERT_EQ(SignInit(mechanism, second), CKR_OK);
    ASSERT_TRUE(Other("k", true));
    EXPECT_EQ(SignOnce(), CKR_KEY_HANDLE_INVALID);

    // Only destroyed.
    const CK_OBJECT_HANDLE third = PrivateKey("k");
    ASSERT_TRUE(GenerateInAnotherProcess(kNoKeyPair, "k", {}, true));
    EXPECT_EQ(SignInit(mechanism, third), CKR_KEY_HANDLE_INVALID);
    ASSERT_EQ(SignInit(mechanism, PrivateKey("kept")), CKR_OK);
    EXPECT_EQ(SignOnce(), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Keys, StaleKeyHandle, ::testing::ValuesIn(kKeyKinds),
                         [](const ::testing::TestParamInfo<KeyKind>& info) { return std::string(info.param.name); });

// Other processes destroy data object x and make another object in the files x left. A data
// object whose files hold another label and value could be x changed by C_SetAttributeValue
// only if its data file still held the value this process read of x: it holds another, so it is
// another object, as a certificate there is. The old handle answers CKR_OBJECT_HANDLE_INVALID
// and a search shows the new object under a new handle; an object nobody touched keeps its
// handle.
struct DataChange {
    const char* name;
    const char* step;  // object_writer's step that makes the new object
    CK_OBJECT_CLASS newClass;
    bool sameHandle;
};

class StaleDataHandle : public StaleHandle, public ::testing::WithParamInterface<DataChange> {
protected:
    ::testing::AssertionResult Writer(const std::vector<std::string>& steps) {
        return librarytest::WriteInAnotherProcess(steps);
    }
};

TEST_P(StaleDataHandle, NamesTheObjectItsFilesShow) {
    ASSERT_TRUE(Writer({"data:kept:kept value", "data:x:old value"}));
    const std::vector<CK_OBJECT_HANDLE> kept = DataObjects("kept");
    const std::vector<CK_OBJECT_HANDLE> old = DataObjects("x");
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(old.size(), 1u);
    std::string value;
    ASSERT_EQ(Value(old[0], CKA_VALUE, value), CKR_OK);

    // Destroyed by one process, made by the next: y takes the files x left (the highest in use).
    ASSERT_TRUE(Writer({"destroy:x"}));
    ASSERT_TRUE(Writer({GetParam().step}));
    CK_OBJECT_CLASS newClass = GetParam().newClass;
    char label[] = "y";
    const std::vector<CK_OBJECT_HANDLE> fresh =
        Find({{CKA_CLASS, &newClass, sizeof newClass}, {CKA_LABEL, label, 1}});
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0] == old[0], GetParam().sameHandle);
    if (GetParam().sameHandle) {
        EXPECT_EQ(Value(old[0], CKA_LABEL, value), CKR_OK);
        EXPECT_EQ(value, "y");
        EXPECT_EQ(Value(old[0], CKA_VALUE, value), CKR_OK);
        EXPECT_EQ(value, "new value");
    } else {
        EXPECT_EQ(Value(old[0], CKA_VALUE, value), CKR_OBJECT_HANDLE_INVALID) << value;
        EXPECT_EQ(Value(old[0], CKA_LABEL, value), CKR_OBJECT_HANDLE_INVALID) << value;
    }

    const std::vector<CK_OBJECT_HANDLE> keptNow = DataObjects("kept");
    EXPECT_EQ(keptNow, kept) << "nobody changed this one";
    ASSERT_EQ(Value(kept[0], CKA_VALUE, value), CKR_OK);
    EXPECT_EQ(value, "kept value");
}

const DataChange kDataChanges[] = {
    {"DataObject", "data:y:new value", CKO_DATA, false},
    {"Certificate", "cert:y:new value", CKO_CERTIFICATE, false},
};

INSTANTIATE_TEST_SUITE_P(Data, StaleDataHandle, ::testing::ValuesIn(kDataChanges),
                         [](const ::testing::TestParamInfo<DataChange>& info) { return std::string(info.param.name); });

// Another process's change makes the next call list the objects again; when the token fails to
// answer one of the listing's file reads, an object this process knows (its attribute records
// cached from its own write) is never refreshed from a half-read copy: the call answers the
// failure or the object as it is, and so does every later call.
TEST_F(StaleHandle, AFailedReadOfTheListingNeverEmptiesAnObject) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "mine";
    char value[] = "mine's value";
    CK_ATTRIBUTE mineTemplate[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_LABEL, label, sizeof label - 1},
                                   {CKA_VALUE, value, sizeof value - 1}};
    CK_OBJECT_HANDLE mine = 0;
    ASSERT_EQ(p11->C_CreateObject(session, mineTemplate, 4, &mine), CKR_OK);

    // The listing's file reads, without a fault.
    ASSERT_TRUE(librarytest::WriteInAnotherProcess({"data:other:x"}));
    rig->Control(0).ResetCounters();
    std::string read;
    ASSERT_EQ(Value(mine, CKA_LABEL, read), CKR_OK);
    ASSERT_EQ(read, "mine");
    const uint64_t reads = Count("ReadFile");
    ASSERT_GT(reads, 2u) << "the revision, the indexes and the attribute files";

    for (uint64_t skip = 0; skip < reads; ++skip) {
        SCOPED_TRACE("file read " + std::to_string(skip) + " fails");
        ASSERT_TRUE(librarytest::WriteInAnotherProcess({"data:other" + std::to_string(skip) + ":x"}));
        rig->Control(0).ForceStatus(11, 1, "ReadFile", static_cast<unsigned>(skip));
        read.clear();
        const CK_RV rv = Value(mine, CKA_LABEL, read);
        rig->Control(0).Request("clear-faults");
        if (rv == CKR_OK) {
            EXPECT_EQ(read, "mine") << "answered by a half-read listing";
        }
        read.clear();
        EXPECT_EQ(Value(mine, CKA_LABEL, read), CKR_OK);
        EXPECT_EQ(read, "mine") << "a later call still sees the half-read listing";
        EXPECT_EQ(DataObjects("mine"), std::vector<CK_OBJECT_HANDLE>{mine});
    }
}

// Certificate a, held by this process, is destroyed by one process; a fresh one makes certificate
// b in the files a left, with a's subject (every attribute that makes a certificate the same in
// its attribute file) or another. A certificate's value cannot change, so b is another object:
// every act through a's handle answers CKR_OBJECT_HANDLE_INVALID and b survives it. Certificate
// c, with a's subject too, keeps its handle.
struct CertificateAct {
    const char* name;
    CK_RV (*act)(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
};

const CertificateAct kCertificateActs[] = {
    {"Read",
     [](CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
         char buffer[64];
         CK_ATTRIBUTE read{CKA_VALUE, buffer, sizeof buffer};
         return p11->C_GetAttributeValue(session, object, &read, 1);
     }},
    {"Set",
     [](CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
         char label[] = "relabelled";
         CK_ATTRIBUTE change{CKA_LABEL, label, sizeof label - 1};
         return p11->C_SetAttributeValue(session, object, &change, 1);
     }},
    {"Copy",
     [](CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
         char label[] = "copy";
         CK_ATTRIBUTE copyTemplate{CKA_LABEL, label, sizeof label - 1};
         CK_OBJECT_HANDLE copy = 0;
         return p11->C_CopyObject(session, object, &copyTemplate, 1, &copy);
     }},
    {"Destroy",
     [](CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
         return p11->C_DestroyObject(session, object);
     }},
};

class StaleCertificateHandle : public StaleHandle,
                               public ::testing::WithParamInterface<std::tuple<CertificateAct, bool>> {};

TEST_P(StaleCertificateHandle, NeverReachesTheCertificateInItsFiles) {
    const CertificateAct& act = std::get<0>(GetParam());
    const bool sameSubject = std::get<1>(GetParam());
    ASSERT_TRUE(librarytest::WriteInAnotherProcess(
        {"data:kept:kept value", "cert:c:value of c:subject", "cert:a:value of a:subject"}));
    const std::vector<CK_OBJECT_HANDLE> kept = DataObjects("kept");
    const std::vector<CK_OBJECT_HANDLE> a = Certificates("a");
    const std::vector<CK_OBJECT_HANDLE> c = Certificates("c");
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(c.size(), 1u);
    std::string value;
    ASSERT_EQ(Value(a[0], CKA_VALUE, value), CKR_OK);
    ASSERT_EQ(value, "value of a");
    ASSERT_EQ(Value(c[0], CKA_VALUE, value), CKR_OK);

    // Each step is a process of its own, done before the next starts; this one calls nothing
    // in between. b takes the files a left (the highest in use).
    ASSERT_TRUE(librarytest::WriteInAnotherProcess({"destroy:a"}));
    ASSERT_TRUE(librarytest::WriteInAnotherProcess(
        {std::string("cert:b:value of b:") + (sameSubject ? "subject" : "another subject")}));

    EXPECT_EQ(act.act(p11, session, a[0]), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Value(a[0], CKA_VALUE, value), CKR_OBJECT_HANDLE_INVALID) << value;

    const std::vector<CK_OBJECT_HANDLE> b = Certificates("b");
    ASSERT_EQ(b.size(), 1u) << "b survives";
    EXPECT_NE(b[0], a[0]) << "b comes under a new handle";
    ASSERT_EQ(Value(b[0], CKA_VALUE, value), CKR_OK);
    EXPECT_EQ(value, "value of b");
    EXPECT_TRUE(Certificates("a").empty());
    EXPECT_TRUE(Certificates("relabelled").empty());
    EXPECT_TRUE(Certificates("copy").empty());
    EXPECT_EQ(DataObjects("kept"), kept) << "nobody changed this one";
    EXPECT_EQ(Certificates("c"), c) << "nor this one";
    ASSERT_EQ(Value(c[0], CKA_VALUE, value), CKR_OK);
    EXPECT_EQ(value, "value of c");
}

INSTANTIATE_TEST_SUITE_P(Acts, StaleCertificateHandle,
                         ::testing::Combine(::testing::ValuesIn(kCertificateActs), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<CertificateAct, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "SameSubject" : "AnotherSubject");
                         });

// Certificate a, whose value this process read, is replaced in its files by certificate b with
// a's subject. A search made next lists the token again: it must find b under a handle of its
// own, and a's handle must not stand for b in the search's answer.
TEST_F(StaleHandle, ASearchAfterACertificateReplacementFindsTheNewCertificate) {
    ASSERT_TRUE(librarytest::WriteInAnotherProcess({"cert:a:value of a:subject"}));
    const std::vector<CK_OBJECT_HANDLE> a = Certificates("a");
    ASSERT_EQ(a.size(), 1u);
    std::string value;
    ASSERT_EQ(Value(a[0], CKA_VALUE, value), CKR_OK);

    ASSERT_TRUE(librarytest::WriteInAnotherProcess({"destroy:a"}));
    ASSERT_TRUE(librarytest::WriteInAnotherProcess({"cert:b:value of b:subject"}));

    const std::vector<CK_OBJECT_HANDLE> b = Certificates("b");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(b[0], a[0]) << "the search hands out a's handle for b";
    EXPECT_EQ(Value(b[0], CKA_VALUE, value), CKR_OK);
    EXPECT_EQ(value, "value of b");
}

// As above, but this process only listed a and never read its value: the handle still names a
// alone. A listing cannot tell b from a by the attribute file, so a's value is what tells them
// apart; every act through a's handle must answer CKR_OBJECT_HANDLE_INVALID, and b must survive
// a destroy through a's handle.
class StaleUnreadCertificateHandle : public StaleCertificateHandle {};

TEST_P(StaleUnreadCertificateHandle, NeverReachesTheCertificateInItsFiles) {
    const CertificateAct& act = std::get<0>(GetParam());
    ASSERT_TRUE(librarytest::WriteInAnotherProcess({"cert:a:value of a:subject"}));
    const std::vector<CK_OBJECT_HANDLE> a = Certificates("a");
    ASSERT_EQ(a.size(), 1u);

    ASSERT_TRUE(librarytest::WriteInAnotherProcess({"destroy:a"}));
    ASSERT_TRUE(librarytest::WriteInAnotherProcess({"cert:b:value of b:subject"}));

    std::string value;
    EXPECT_EQ(act.act(p11, session, a[0]), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Value(a[0], CKA_VALUE, value), CKR_OBJECT_HANDLE_INVALID) << value;
    const std::vector<CK_OBJECT_HANDLE> b = Certificates("b");
    ASSERT_EQ(b.size(), 1u) << "b survives";
    EXPECT_NE(b[0], a[0]) << "b comes under a new handle";
}

INSTANTIATE_TEST_SUITE_P(Acts, StaleUnreadCertificateHandle,
                         ::testing::Combine(::testing::ValuesIn(kCertificateActs), ::testing::Values(true)),
                         [](const ::testing::TestParamInfo<std::tuple<CertificateAct, bool>>& info) {
                             return std::string(std::get<0>(info.param).name);
                         });

}  // namespace
