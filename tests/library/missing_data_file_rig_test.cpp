// Tokens written by earlier versions of the library hold data objects and certificates filed
// without a data file (a value never set was never written). Such an object reads as empty,
// searches whose template holds CKA_VALUE work, and it can be copied. A missing data file is
// followed to another file only where a data object's value moved.
#include "cryptoki_rig_fixture.h"
#include "driver/lazy_data.h"
#include "driver/qel_slot.h"
#include "driver/qel_token.h"
#include "driver/token_stored_object.h"

using namespace librarytest;

namespace {

class MissingDataFileRig : public CryptokiRigTest {
protected:
    // The object's data file.
    long DataFileOf(CK_OBJECT_HANDLE handle) {
        std::shared_ptr<qel::Slot> slot = DriverSlot();
        zrck::TokObjectPtr object = slot->GetBlockObjectIfExists(handle);
        EXPECT_TRUE(object);
        auto* stored = object ? dynamic_cast<qel::TokenStoredObject*>(object.get()) : nullptr;
        EXPECT_NE(stored, nullptr);
        const long dataFile = stored != nullptr ? stored->GetObjectFile() : 0;
        if (object) slot->ReleaseObject(object);
        return dataFile;
    }

    // Taken before the storage guard: the slot's lock ranks below it.
    qel::TokenStorage& Storage() { return *DriverSlot()->GetDriverToken()->GetStorage(); }

    // Deletes the object's data file through the device layer: the token as an earlier version
    // left it.
    void DropDataFile(CK_OBJECT_HANDLE handle) {
        const long dataFile = DataFileOf(handle);
        ASSERT_NE(dataFile, 0);
        qel::TokenStorage& storage = Storage();
        qel::TokenStorage::GlobalBusyGuard guard(storage, "test");
        storage.DeleteObjectD(dataFile);
        ASSERT_FALSE(storage.IsFileExistsD(dataFile));
    }

    // Overwrites the version word of the object's data file through the device layer: a data
    // file whose contents are damaged.
    void DamageDataFile(CK_OBJECT_HANDLE handle) {
        const long dataFile = DataFileOf(handle);
        ASSERT_NE(dataFile, 0);
        qel::TokenStorage& storage = Storage();
        qel::TokenStorage::GlobalBusyGuard guard(storage, "test");
        const uint8_t badVersion[2] = {0xFF, 0xFF};
        storage.WriteFileD(dataFile, 0, badVersion, sizeof badVersion);
    }

    // The token as another process leaves it after moving the object's value to a new data file
    // holding `other`: the object's record replaced by one of item type `itemType` naming the new
    // file and the object's attribute file, the old data file deleted. The revision stays, so
    // this process reads the value without listing the objects again.
    void MoveValue(CK_OBJECT_HANDLE handle, uint16_t itemType, const std::string& other) {
        std::shared_ptr<qel::Slot> slot = DriverSlot();
        zrck::TokObjectPtr object = slot->GetBlockObjectIfExists(handle);
        ASSERT_TRUE(object);
        auto* stored = dynamic_cast<qel::TokenStoredObject*>(object.get());
        ASSERT_NE(stored, nullptr);
        const qel::storage::IndexFileRecord record{stored->GetTokenIndexType(),
                                                   static_cast<uint16_t>(stored->GetObjectFile()),
                                                   static_cast<uint16_t>(stored->GetAttributeFile())};
        // The move is made here, not by another process: the fixed value the search read when it
        // handed the object out is put in doubt and out of memory, as another process's change
        // listed since would.
        if (qel::LazyData* value = stored->FixedValue()) {
            const qel::LazyData unread;
            value->RefreshData(unread);
        }
        slot->ReleaseObject(object);
        qel::TokenStorage& storage = *slot->GetDriverToken()->GetStorage();
        qel::TokenStorage::GlobalBusyGuard guard(storage, "test");
        const long indexFile = qel::TokenStorage::GetIndexFileIDFor(record.objectFile);
        const long fresh = storage.GetFreeFileID(record.objectFile < 0x80 ? qel::PublicObject : qel::PrivateObject);
        storage.WriteDataFileM(fresh, tru::Buffer(other.data(), static_cast<uint32_t>(other.size())));
        ASSERT_TRUE(storage.DeleteFromIndexFile(indexFile, record));
        storage.AddToIndexFileByID(indexFile, itemType, fresh, record.attributeFile);
        storage.DeleteObjectD(record.objectFile);
    }

    // A new library state: nothing read before is kept in memory.
    void Restart() {
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(C_Initialize(&args), CKR_OK);
        session = OpenSession();
        ASSERT_EQ(Login(session), CKR_OK);
    }

    CK_RV Value(CK_OBJECT_HANDLE object, std::string& value, CK_ATTRIBUTE_TYPE type = CKA_VALUE) {
        char buffer[256];
        CK_ATTRIBUTE read{type, buffer, sizeof buffer};
        const CK_RV rv = C_GetAttributeValue(session, object, &read, 1);
        if (rv == CKR_OK) value.assign(buffer, read.ulValueLen);
        return rv;
    }

    CK_OBJECT_HANDLE Labelled(CK_OBJECT_CLASS objectClass, const std::string& label) {
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(Find(session, objectClass, label, found), CKR_OK);
        EXPECT_EQ(found.size(), 1u) << label;
        return found.empty() ? CK_INVALID_HANDLE : found[0];
    }
};

TEST_F(MissingDataFileRig, ObjectWithoutItsDataFileReadsEmptyIsFoundAndCopied) {
    CK_OBJECT_HANDLE data = 0, full = 0, certificate = 0;
    ASSERT_EQ(CreateData(session, "old", "", false, &data), CKR_OK);
    ASSERT_EQ(CreateData(session, "full", "abc", false, &full), CKR_OK);
    ASSERT_EQ(CreateCertificate(session, "old cert", "certificate", &certificate), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(DropDataFile(data));
    ASSERT_NO_FATAL_FAILURE(DropDataFile(certificate));
    ASSERT_NO_FATAL_FAILURE(Restart());

    struct Old {
        CK_OBJECT_CLASS objectClass;
        std::string label;
    };
    for (const Old& old : {Old{CKO_DATA, "old"}, Old{CKO_CERTIFICATE, "old cert"}}) {
        SCOPED_TRACE(old.label);
        const CK_OBJECT_HANDLE object = Labelled(old.objectClass, old.label);
        std::string read = "not read";
        EXPECT_EQ(Value(object, read), CKR_OK);
        EXPECT_EQ(read, "");
        CK_ULONG size = 0;
        EXPECT_EQ(C_GetObjectSize(session, object, &size), CKR_OK);
        std::string copyLabel = old.label + " copy";
        CK_ATTRIBUTE copyTemplate[] = {{CKA_LABEL, &copyLabel[0], copyLabel.size()}};
        CK_OBJECT_HANDLE copy = 0;
        ASSERT_EQ(C_CopyObject(session, object, copyTemplate, 1, &copy), CKR_OK);
        read = "not read";
        EXPECT_EQ(Value(copy, read), CKR_OK);
        EXPECT_EQ(read, "");
    }

    // A template with CKA_VALUE reads every data object's value.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    std::string wanted = "abc";
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_VALUE, &wanted[0], wanted.size()}};
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(FindMatching(session, search, 2, found), CKR_OK);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], Labelled(CKO_DATA, "full"));
}

// A certificate whose data file is damaged is still found, like an object whose attribute file
// is damaged: only a read of its value fails. One damaged object never hides the others, nor
// itself from the search a client runs to destroy it.
TEST_F(MissingDataFileRig, CertificateWithADamagedDataFileIsFoundAndDestroyed) {
    CK_OBJECT_HANDLE damaged = 0, intact = 0;
    ASSERT_EQ(CreateCertificate(session, "damaged", "certificate one", &damaged), CKR_OK);
    ASSERT_EQ(CreateCertificate(session, "intact", "certificate two", &intact), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(DamageDataFile(damaged));
    ASSERT_NO_FATAL_FAILURE(Restart());

    // As pkcs11-tool --list-objects searches: an empty template.
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(FindMatching(session, nullptr, 0, found), CKR_OK);
    EXPECT_GE(found.size(), 2u);

    damaged = Labelled(CKO_CERTIFICATE, "damaged");
    intact = Labelled(CKO_CERTIFICATE, "intact");
    ASSERT_NE(damaged, CK_INVALID_HANDLE);
    std::string read;
    EXPECT_NE(Value(damaged, read), CKR_OK);
    EXPECT_EQ(Value(intact, read), CKR_OK);
    EXPECT_EQ(read, "certificate two");
    EXPECT_EQ(C_DestroyObject(session, damaged), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> left;
    EXPECT_EQ(Find(session, CKO_CERTIFICATE, "damaged", left), CKR_OK);
    EXPECT_TRUE(left.empty());
}

// The object's attribute file replaced (a label longer than one write command changed): the
// missing data file is judged by the record that names the new attribute file.
TEST_F(MissingDataFileRig, ObjectWithoutItsDataFileReadsEmptyAfterItsAttributeFileMoved) {
    const std::string label(200, 'o');
    CK_OBJECT_HANDLE data = 0;
    ASSERT_EQ(CreateData(session, label, "", false, &data), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(DropDataFile(data));
    ASSERT_NO_FATAL_FAILURE(Restart());
    data = Labelled(CKO_DATA, label);
    std::string other(200, 'p');
    CK_ATTRIBUTE relabel{CKA_LABEL, &other[0], other.size()};
    ASSERT_EQ(C_SetAttributeValue(session, data, &relabel, 1), CKR_OK);
    std::string read = "not read";
    EXPECT_EQ(Value(data, read), CKR_OK);
    EXPECT_EQ(read, "");
}

// Another object's record names the object's attribute file and a new data file. Only a data
// object follows its value there, and only from a record of its own item type: a certificate or a
// key whose data file is gone is gone, and never reads another object's file.
struct MovedValue {
    const char* name;
    CK_OBJECT_CLASS objectClass;
    bool ownItemType;  // else the record is of another stored class's item type
    CK_RV expected;
};

class MovedValueRig : public MissingDataFileRig, public ::testing::WithParamInterface<MovedValue> {};

TEST_P(MovedValueRig, FollowsOnlyADataObjectsOwnRecord) {
    const MovedValue& moved = GetParam();
    CK_OBJECT_HANDLE object = 0;
    CK_ATTRIBUTE_TYPE valueType = CKA_VALUE;
    if (moved.objectClass == CKO_DATA) {
        ASSERT_EQ(CreateData(session, "x", "own value", false, &object), CKR_OK);
    } else if (moved.objectClass == CKO_CERTIFICATE) {
        ASSERT_EQ(CreateCertificate(session, "x", "own value", &object), CKR_OK);
    } else {
        CK_OBJECT_HANDLE privateKey = 0;
        ASSERT_EQ(GenerateSigningKey(session, "x", &privateKey), CKR_OK);
        valueType = CKA_EC_POINT;
    }
    ASSERT_NO_FATAL_FAILURE(Restart());
    object = Labelled(moved.objectClass, "x");
    uint16_t itemType = 0;
    {
        zrck::TokObjectPtr held = DriverSlot()->GetBlockObjectIfExists(object);
        ASSERT_TRUE(held);
        itemType = dynamic_cast<qel::TokenStoredObject&>(*held).GetTokenIndexType();
        DriverSlot()->ReleaseObject(held);
    }
    const uint16_t otherType = itemType == qel::DATA ? qel::CERTIFICATE : qel::DATA;
    const uint16_t recordType = moved.ownItemType ? itemType : otherType;
    ASSERT_NO_FATAL_FAILURE(MoveValue(object, recordType, "another file"));
    std::string read = "not read";
    EXPECT_EQ(Value(object, read, valueType), moved.expected) << read;
    if (moved.expected == CKR_OK) {
        EXPECT_EQ(read, "another file");
    }
}

const MovedValue kMovedValues[] = {
    {"DataObjectOwnRecord", CKO_DATA, true, CKR_OK},
    {"DataObjectOtherRecord", CKO_DATA, false, CKR_OBJECT_HANDLE_INVALID},
    {"CertificateOwnRecord", CKO_CERTIFICATE, true, CKR_OBJECT_HANDLE_INVALID},
    {"CertificateOtherRecord", CKO_CERTIFICATE, false, CKR_OBJECT_HANDLE_INVALID},
    {"PublicKeyOwnRecord", CKO_PUBLIC_KEY, true, CKR_OBJECT_HANDLE_INVALID},
    {"PublicKeyOtherRecord", CKO_PUBLIC_KEY, false, CKR_OBJECT_HANDLE_INVALID},
};

INSTANTIATE_TEST_SUITE_P(Classes, MovedValueRig, ::testing::ValuesIn(kMovedValues),
                         [](const ::testing::TestParamInfo<MovedValue>& info) { return std::string(info.param.name); });

}  // namespace
