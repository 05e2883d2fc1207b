// Handles this process (R) holds while other processes, each started fresh and run to its end,
// change the token so that a new object lands in files an old one gave up. A fresh process takes
// the first free IDs after the highest in use (from the lowest once the last ID of the range is in
// use); on a token filled up to its last IDs, each step frees exactly the IDs the next one takes.
// A handle reads its own object or answers CKR_OBJECT_HANDLE_INVALID, and a fresh search lists
// every object once.
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cryptoki_rig_fixture.h"
#include "driver/qel_slot.h"
#include "driver/token_stored_object.h"
#include "keygen_process.h"

using namespace librarytest;

namespace {

// Public file IDs 1 to 124 taken by 62 data objects, fK in 2K-1 (data) and 2K (attributes);
// 125 is free.
const std::vector<std::string> kFill = {"fill:f:62"};

// An object named X (one letter): label X (or a long one, which replaces its attribute file when
// set), value value-X (value-X-2 once rewritten), and a data object's application app-X. The
// certificates all have the subject "subject".
std::string LongLabel(const std::string& name) { return std::string(200, 'l') + name; }
std::string Hex(const std::string& text) { return UpperHex(std::vector<uint8_t>(text.begin(), text.end())); }
std::vector<std::string> Make(const std::string& name, CK_OBJECT_CLASS objectClass = CKO_DATA)
{
    if (objectClass == CKO_CERTIFICATE) return {"cert:" + name + ":value-" + name};
    return {"data:" + name + ":value-" + name, "set:" + name + ":16:" + Hex("app-" + name)};
}

struct Files {
    long object = 0;
    long attribute = 0;
};

// What one handle reads: label, value and a data object's application, or the first call's
// failure.
struct Seen {
    CK_RV rv = CKR_OK;
    std::string label;
    std::string application;
    std::string value;
    // The object these values belong to ("" when they belong to none).
    std::string Object(CK_OBJECT_CLASS objectClass) const
    {
        if (value.size() < 7 || value.compare(0, 6, "value-") != 0) return "";
        const std::string name = value.substr(6, 1);
        const bool labelOk = label == name || label == LongLabel(name);
        const bool applicationOk = objectClass != CKO_DATA || application == "app-" + name;
        return labelOk && applicationOk ? name : "";
    }
};

class HandleRepairRig : public CryptokiRigTest {
protected:
    Files FilesOf(CK_OBJECT_HANDLE handle)
    {
        Files files;
        std::shared_ptr<qel::Slot> slot = DriverSlot();
        zrck::TokObjectPtr object = slot->GetBlockObjectIfExists(handle);
        if (!object) return files;
        if (auto* stored = dynamic_cast<qel::TokenStoredObject*>(object.get())) {
            files = {stored->GetObjectFile(), stored->GetAttributeFile()};
        }
        slot->ReleaseObject(object);
        return files;
    }

    std::string Text(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_RV& rv)
    {
        if (rv != CKR_OK) return "";
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        rv = C_GetAttributeValue(session, handle, &attribute, 1);
        if (rv != CKR_OK) return "";
        std::string text(attribute.ulValueLen, '\0');
        attribute.pValue = &text[0];
        rv = C_GetAttributeValue(session, handle, &attribute, 1);
        return text;
    }

    Seen Read(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS objectClass, bool withValue = true)
    {
        Seen seen;
        if (objectClass == CKO_DATA) seen.application = Text(handle, CKA_APPLICATION, seen.rv);
        seen.label = Text(handle, CKA_LABEL, seen.rv);
        if (withValue) seen.value = Text(handle, CKA_VALUE, seen.rv);
        return seen;
    }

    CK_OBJECT_HANDLE One(const std::string& label, CK_OBJECT_CLASS objectClass = CKO_DATA)
    {
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(Find(session, objectClass, label, found), CKR_OK);
        EXPECT_EQ(found.size(), 1u) << label;
        return found.empty() ? CK_INVALID_HANDLE : found[0];
    }

    // Every object of the class a fresh search lists, read through its handle: the object each
    // belongs to (the fillers are passed over), each listed once and read whole.
    std::multiset<std::string> ListedObjects(CK_OBJECT_CLASS objectClass)
    {
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(Find(session, objectClass, "", found), CKR_OK);
        std::multiset<std::string> objects;
        for (CK_OBJECT_HANDLE handle : found) {
            const Seen seen = Read(handle, objectClass);
            if (seen.rv == CKR_OK && seen.label.compare(0, 1, "f") == 0) continue;
            EXPECT_EQ(seen.rv, CKR_OK) << "a listed handle fails";
            EXPECT_NE(seen.Object(objectClass), "") << "a listed handle reads parts of several objects: " << seen.label
                                                    << ", " << seen.application << ", " << seen.value;
            objects.insert(seen.Object(objectClass));
        }
        return objects;
    }
};

// One step of a case: other processes' steps (each list a fresh process), or R finding the
// object named `hold` by its label and reading it (its value too unless `valueUnread`).
struct Act {
    Act(std::vector<std::string> otherSteps) : steps(std::move(otherSteps)) {}
    struct HoldTag {};
    Act(HoldTag, std::string name, bool unread) : hold(std::move(name)), valueUnread(unread) {}
    std::vector<std::string> steps;
    std::string hold;
    bool valueUnread = false;
};
Act Hold(const std::string& name, bool valueUnread = false) { return Act(Act::HoldTag(), name, valueUnread); }

// The file of the new object `fresh` that held object `old` gave up (object file or attribute
// file of each): how the case steers the new object.
struct Reuse {
    std::string fresh;
    bool freshAttribute;
    std::string old;
    bool oldAttribute;
};

struct Case {
    const char* name;
    CK_OBJECT_CLASS objectClass;
    std::vector<Act> acts;
    std::vector<Reuse> reuses;
    // Each held object and the object its handle reads afterwards ("" CKR_OBJECT_HANDLE_INVALID).
    std::map<std::string, std::string> reads;
    // The objects a fresh search lists.
    std::multiset<std::string> listed;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class HandleRepair : public HandleRepairRig, public ::testing::WithParamInterface<Case> {};

TEST_P(HandleRepair, AHandleReadsItsOwnObjectOrNothing) {
    const Case& c = GetParam();
    std::map<std::string, CK_OBJECT_HANDLE> held;
    std::map<std::string, Files> heldFiles;
    for (const Act& act : c.acts) {
        if (act.hold.empty()) {
            ASSERT_TRUE(WriteInAnotherProcess(act.steps)) << act.steps[0];
            continue;
        }
        held[act.hold] = One(act.hold, c.objectClass);
        heldFiles[act.hold] = FilesOf(held[act.hold]);
        const Seen seen = Read(held[act.hold], c.objectClass, !act.valueUnread);
        ASSERT_EQ(seen.rv, CKR_OK);
        ASSERT_EQ(seen.label, act.hold);
    }
    for (const auto& [name, object] : c.reads) {
        SCOPED_TRACE("handle of " + name);
        const Seen seen = Read(held[name], c.objectClass);
        if (object.empty()) {
            EXPECT_EQ(seen.rv, CKR_OBJECT_HANDLE_INVALID) << "reads " << seen.label << ", " << seen.application << ", "
                                                          << seen.value;
        } else {
            EXPECT_EQ(seen.rv, CKR_OK);
            EXPECT_EQ(seen.Object(c.objectClass), object) << "reads " << seen.label << ", " << seen.application << ", " << seen.value;
        }
    }
    EXPECT_EQ(ListedObjects(c.objectClass), c.listed);
    // The case steered the new object into the files it meant to.
    for (const Reuse& reuse : c.reuses) {
        const Files fresh = FilesOf(One(reuse.fresh, c.objectClass));
        const Files& old = heldFiles[reuse.old];
        EXPECT_EQ(reuse.freshAttribute ? fresh.attribute : fresh.object, reuse.oldAttribute ? old.attribute : old.object)
            << reuse.fresh << " in " << fresh.object << "/" << fresh.attribute << ", " << reuse.old << " was in "
            << old.object << "/" << old.attribute;
    }
    // Each still reads as it did.
    for (const auto& [name, object] : c.reads) {
        if (!object.empty()) {
            EXPECT_EQ(Read(held[name], c.objectClass).Object(c.objectClass), object) << "handle of " << name;
        }
    }
}

const Case kCases[] = {
    // A (125, 3); its long label takes 4; f3's value takes 1; B takes 2 and A's old attribute file.
    {"AttributeFileReused", CKO_DATA,
     {{kFill}, {{"destroy:f2"}}, {Make("A")}, Hold("A"), {{"label:A:" + LongLabel("A")}}, {{"destroy:f1"}},
      {{"value:f3:moved"}}, {Make("B")}},
     {{"B", true, "A", true}},
     {{"A", "A"}},
     {"A", "B"}},
    // The same, A's value never read by R: nothing tells A's files from another object's.
    {"AttributeFileReusedValueUnread", CKO_DATA,
     {{kFill}, {{"destroy:f2"}}, {Make("A")}, Hold("A", true), {{"label:A:" + LongLabel("A")}}, {{"destroy:f1"}},
      {{"value:f3:moved"}}, {Make("B")}},
     {{"B", true, "A", true}},
     {{"A", ""}},
     {"A", "B"}},
    // A (125, 3); its new value takes 4, its long label 5; B takes A's old data file and 1.
    {"DataFileReused", CKO_DATA,
     {{kFill}, {{"destroy:f2", "destroy:f3"}}, {Make("A")}, Hold("A"),
      {{"value:A:value-A-2", "label:A:" + LongLabel("A")}}, {{"destroy:f1"}}, {Make("B")}},
     {{"B", false, "A", false}},
     {{"A", ""}},
     {"A", "B"}},
    // A (125, 3) destroyed; f1's value takes 125; B takes 1 and A's old attribute file.
    {"DestroyedAttributeFileReused", CKO_DATA,
     {{kFill}, {{"destroy:f2"}}, {Make("A")}, Hold("A"), {{"destroy:A"}}, {{"value:f1:moved"}}, {Make("B")}},
     {{"B", true, "A", true}},
     {{"A", ""}},
     {"B"}},
    // A (125, 3) destroyed; B takes both its files.
    {"DestroyedBothFilesReused", CKO_DATA,
     {{kFill}, {{"destroy:f2"}}, {Make("A")}, Hold("A"), {{"destroy:A"}}, {Make("B")}},
     {{"B", false, "A", false}, {"B", true, "A", true}},
     {{"A", ""}},
     {"B"}},
    // A (125, 3), then P (4, 5); P destroyed; A's value takes P's old data file; B takes A's old
    // data file and 1. (P's handle is the newer one: it is matched first.)
    {"BothAlive", CKO_DATA,
     {{kFill}, {{"destroy:f2"}}, {Make("A")}, Hold("A"), {{"destroy:f3"}}, {Make("P")}, Hold("P"), {{"destroy:P"}},
      {{"value:A:value-A-2"}}, {{"destroy:f1"}}, {Make("B")}},
     {{"A", false, "P", false}, {"B", false, "A", false}},
     {{"A", "A"}, {"P", ""}},
     {"A", "B"}},
};

// Certificates, whose value cannot change: a handle keeps its object across a long label, and a
// certificate with the same subject in the old one's files is another object.
const Case kCertificateCases[] = {
    {"AttributeFileReused", CKO_CERTIFICATE,
     {{kFill}, {{"destroy:f2"}}, {Make("A", CKO_CERTIFICATE)}, Hold("A"), {{"label:A:" + LongLabel("A")}},
      {{"destroy:f1"}}, {{"value:f3:moved"}}, {Make("B", CKO_CERTIFICATE)}},
     {{"B", true, "A", true}},
     {{"A", "A"}},
     {"A", "B"}},
    {"DataFileReused", CKO_CERTIFICATE,
     {{kFill}, {{"destroy:f2"}}, {Make("A", CKO_CERTIFICATE)}, Hold("A"), {{"destroy:A"}}, {{"destroy:f1"}},
      {Make("B", CKO_CERTIFICATE)}},
     {{"B", false, "A", false}},
     {{"A", ""}},
     {"B"}},
    {"DestroyedAttributeFileReused", CKO_CERTIFICATE,
     {{kFill}, {{"destroy:f2"}}, {Make("A", CKO_CERTIFICATE)}, Hold("A"), {{"destroy:A"}}, {{"value:f1:moved"}},
      {Make("B", CKO_CERTIFICATE)}},
     {{"B", true, "A", true}},
     {{"A", ""}},
     {"B"}},
    {"DestroyedBothFilesReused", CKO_CERTIFICATE,
     {{kFill}, {{"destroy:f2"}}, {Make("A", CKO_CERTIFICATE)}, Hold("A"), {{"destroy:A"}}, {Make("B", CKO_CERTIFICATE)}},
     {{"B", false, "A", false}, {"B", true, "A", true}},
     {{"A", ""}},
     {"B"}},
};

INSTANTIATE_TEST_SUITE_P(Certificates, HandleRepair, ::testing::ValuesIn(kCertificateCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(DataObjects, HandleRepair, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A key pair made in the key slot and files a destroyed pair gave up (a second later, so with
// another generation date) is another pair: the old handles name nothing.
TEST_F(HandleRepairRig, AKeyPairInTheFilesOfADestroyedOneIsAnotherPair) {
    ASSERT_TRUE(qel::UASgnTokenTablesRegistered());
    const std::string generation = "keypair:" + std::to_string(CKM_DSTU4145_KEY_PAIR_GEN) + ":";
    const tru::Buffer& curve = qel::UA_SGN_PARAMSET_6_OID_DKE1_VALUE;
    const std::string params = UpperHex(std::vector<uint8_t>(curve.Data(), curve.Data() + curve.Size()));
    ASSERT_TRUE(WriteInAnotherProcess({generation + "A:" + params}));
    const CK_OBJECT_HANDLE privateKey = One("A", CKO_PRIVATE_KEY);
    const CK_OBJECT_HANDLE publicKey = One("A", CKO_PUBLIC_KEY);
    const Files privateFiles = FilesOf(privateKey);
    const Files publicFiles = FilesOf(publicKey);
    CK_RV rv = CKR_OK;
    Text(publicKey, CKA_EC_POINT, rv);
    ASSERT_EQ(rv, CKR_OK);
    const std::time_t made = std::time(nullptr);
    ASSERT_TRUE(WriteInAnotherProcess({"destroy:A"}));
    while (std::time(nullptr) <= made) usleep(20000);
    ASSERT_TRUE(WriteInAnotherProcess({generation + "B:" + params}));

    Text(privateKey, CKA_LABEL, rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << "private key";
    rv = CKR_OK;
    Text(publicKey, CKA_EC_POINT, rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << "public key";
    EXPECT_EQ(FilesOf(One("B", CKO_PRIVATE_KEY)).object, privateFiles.object) << "B's private key takes A's key slot";
    EXPECT_EQ(FilesOf(One("B", CKO_PUBLIC_KEY)).object, publicFiles.object) << "B's public key takes A's data file";
    for (const CK_OBJECT_CLASS objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(Find(session, objectClass, "", found), CKR_OK);
        EXPECT_EQ(found.size(), 1u) << "each key listed once";
    }
}


// Every call through a handle whose pairing rests on a value checks it first: where B took both
// files of A (destroyed) the old handle changes, copies, sizes and destroys nothing; where A was
// only relabelled in place, each call acts on A.
struct UseCase {
    const char* name;
    bool replaced;
    std::function<CK_RV(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)> use;
};

void PrintTo(const UseCase& c, std::ostream* out) { *out << c.name; }

class InDoubtUse : public HandleRepairRig, public ::testing::WithParamInterface<UseCase> {};

TEST_P(InDoubtUse, ACallThroughTheHandleActsOnItsOwnObjectOrNone) {
    const UseCase& c = GetParam();
    ASSERT_TRUE(WriteInAnotherProcess(kFill));
    ASSERT_TRUE(WriteInAnotherProcess({"destroy:f2"}));
    ASSERT_TRUE(WriteInAnotherProcess(Make("A")));
    const CK_OBJECT_HANDLE a = One("A");
    ASSERT_EQ(Read(a, CKO_DATA).Object(CKO_DATA), "A");
    if (c.replaced) {
        ASSERT_TRUE(WriteInAnotherProcess({"destroy:A"}));
        ASSERT_TRUE(WriteInAnotherProcess(Make("B")));
    } else {
        ASSERT_TRUE(WriteInAnotherProcess({"set:A:16:" + Hex("app-Z")}));
    }
    const CK_RV rv = c.use(session, a);
    if (c.replaced) {
        EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(ListedObjects(CKO_DATA), std::multiset<std::string>({"B"}));
    } else {
        EXPECT_EQ(rv, CKR_OK);
    }
}

const UseCase kUseCases[] = {
    {"DestroyReplaced", true, [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) { return C_DestroyObject(s, h); }},
    {"CopyReplaced", true,
     [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         CK_OBJECT_HANDLE copy = 0;
         return C_CopyObject(s, h, nullptr, 0, &copy);
     }},
    {"SetLabelReplaced", true,
     [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         char label[] = "Q";
         CK_ATTRIBUTE set{CKA_LABEL, label, 1};
         return C_SetAttributeValue(s, h, &set, 1);
     }},
    {"SizeReplaced", true,
     [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         CK_ULONG size = 0;
         return C_GetObjectSize(s, h, &size);
     }},
    {"DestroyRelabelled", false, [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) { return C_DestroyObject(s, h); }},
    {"SizeRelabelled", false,
     [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         CK_ULONG size = 0;
         return C_GetObjectSize(s, h, &size);
     }},
};

INSTANTIATE_TEST_SUITE_P(Calls, InDoubtUse, ::testing::ValuesIn(kUseCases),
                         [](const ::testing::TestParamInfo<UseCase>& info) { return std::string(info.param.name); });

// A's value moves to a new data file and B takes A's old one: the listing reads that file to tell
// A's claims apart (the first file read after those of a listing of as many records). When the
// token fails that read, the call answers the failure and the next call lists again: A's handle
// never reads B's value through A's old data file.
TEST_F(HandleRepairRig, AFailedReadOfAValueTheListingComparesLeavesNoHalfMatchedListing) {
    ASSERT_TRUE(WriteInAnotherProcess(kFill));
    ASSERT_TRUE(WriteInAnotherProcess({"destroy:f2"}));
    ASSERT_TRUE(WriteInAnotherProcess(Make("A")));
    const CK_OBJECT_HANDLE a = One("A");
    ASSERT_EQ(Read(a, CKO_DATA).Object(CKO_DATA), "A");
    const Files old = FilesOf(a);
    // Another process's change elsewhere: A is listed again, its value left unread.
    ASSERT_TRUE(WriteInAnotherProcess({"label:f10:f10x"}));
    rig->Control(0).ResetCounters();
    char text[8];
    CK_ATTRIBUTE label{CKA_LABEL, text, sizeof text};
    ASSERT_EQ(C_GetAttributeValue(session, a, &label, 1), CKR_OK);
    const uint64_t listingReads = rig->Control(0).Count("ReadFile");
    ASSERT_TRUE(WriteInAnotherProcess({"value:A:value-A-2"}));
    ASSERT_TRUE(WriteInAnotherProcess({"destroy:f1"}));
    ASSERT_TRUE(WriteInAnotherProcess(Make("B")));
    rig->Control(0).ResetCounters();
    rig->Control(0).ForceStatus(11, 1, "ReadFile", static_cast<unsigned>(listingReads));
    const CK_RV rv = C_GetAttributeValue(session, a, &label, 1);
    rig->Control(0).ClearFaults();
    EXPECT_NE(rig->Control(0).Refusals()["ReadFile"], 0u) << "a file read of the listing failed";
    EXPECT_NE(rv, CKR_OK);
    const Seen seen = Read(a, CKO_DATA);
    if (seen.rv == CKR_OK) {
        EXPECT_EQ(seen.Object(CKO_DATA), "A") << seen.label << ", " << seen.application << ", " << seen.value;
    }
    EXPECT_EQ(FilesOf(One("B")).object, old.object) << "B takes A's old data file";
    EXPECT_EQ(ListedObjects(CKO_DATA), std::multiset<std::string>({"A", "B"}));
}

}  // namespace
