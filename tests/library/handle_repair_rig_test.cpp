// Handles this process (R) holds while other processes, each started fresh and run to its end,
// change the token so that a new object lands in files an old one gave up. A fresh process takes
// the first free IDs after the highest in use (from the lowest once the last ID of the range is in
// use); on a token filled up to its last IDs, each step frees exactly the IDs the next one takes.
// A handle reads its own object or answers CKR_OBJECT_HANDLE_INVALID, and a fresh search lists
// every object once.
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

// An object named X: label X (or a long one, which replaces its attribute file when set),
// application app-X, value value-X (value-X-2 once rewritten).
std::string LongLabel(const std::string& name) { return std::string(200, 'l') + name; }
std::string Hex(const std::string& text) { return UpperHex(std::vector<uint8_t>(text.begin(), text.end())); }
std::vector<std::string> Make(const std::string& name, const std::string& kind = "data")
{
    return {kind + ":" + name + ":value-" + name, "set:" + name + ":16:" + Hex("app-" + name)};
}

struct Files {
    long object = 0;
    long attribute = 0;
};

// What one handle reads: label, application and value, or the first call's failure.
struct Seen {
    CK_RV rv = CKR_OK;
    std::string label;
    std::string application;
    std::string value;
    // The object these values belong to ("" when they belong to none).
    std::string Object() const
    {
        if (application.compare(0, 4, "app-") != 0) return "";
        const std::string name = application.substr(4);
        const bool labelOk = label == name || label == LongLabel(name);
        return labelOk && value.compare(0, 6 + name.size(), "value-" + name) == 0 ? name : "";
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

    Seen Read(CK_OBJECT_HANDLE handle, bool withValue = true)
    {
        Seen seen;
        seen.application = Text(handle, CKA_APPLICATION, seen.rv);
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

    // Every data object a fresh search lists, read through its handle: the object each belongs to
    // (the fillers, without an application, are passed over), each listed once and read whole.
    std::multiset<std::string> ListedObjects()
    {
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(Find(session, CKO_DATA, "", found), CKR_OK);
        std::multiset<std::string> objects;
        for (CK_OBJECT_HANDLE handle : found) {
            const Seen seen = Read(handle);
            if (seen.rv == CKR_OK && seen.application.empty()) continue;
            EXPECT_EQ(seen.rv, CKR_OK) << "a listed handle fails";
            EXPECT_NE(seen.Object(), "") << "a listed handle reads parts of several objects: " << seen.label << ", "
                                         << seen.application << ", " << seen.value;
            objects.insert(seen.Object());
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
        held[act.hold] = One(act.hold);
        heldFiles[act.hold] = FilesOf(held[act.hold]);
        const Seen seen = Read(held[act.hold], !act.valueUnread);
        ASSERT_EQ(seen.rv, CKR_OK);
        ASSERT_EQ(seen.application, "app-" + act.hold);
    }
    for (const auto& [name, object] : c.reads) {
        SCOPED_TRACE("handle of " + name);
        const Seen seen = Read(held[name]);
        if (object.empty()) {
            EXPECT_EQ(seen.rv, CKR_OBJECT_HANDLE_INVALID) << "reads " << seen.label << ", " << seen.application << ", "
                                                          << seen.value;
        } else {
            EXPECT_EQ(seen.rv, CKR_OK);
            EXPECT_EQ(seen.Object(), object) << "reads " << seen.label << ", " << seen.application << ", " << seen.value;
        }
    }
    EXPECT_EQ(ListedObjects(), c.listed);
    // The case steered the new object into the files it meant to.
    for (const Reuse& reuse : c.reuses) {
        const Files fresh = FilesOf(One(reuse.fresh));
        const Files& old = heldFiles[reuse.old];
        EXPECT_EQ(reuse.freshAttribute ? fresh.attribute : fresh.object, reuse.oldAttribute ? old.attribute : old.object)
            << reuse.fresh << " in " << fresh.object << "/" << fresh.attribute << ", " << reuse.old << " was in "
            << old.object << "/" << old.attribute;
    }
    // Each still reads as it did.
    for (const auto& [name, object] : c.reads) {
        if (!object.empty()) {
            EXPECT_EQ(Read(held[name]).Object(), object) << "handle of " << name;
        }
    }
}

const Case kCases[] = {
    // A (125, 3); its long label takes 4; f3's value takes 1; B takes 2 and A's old attribute file.
    {"AttributeFileReused",
     {{kFill}, {{"destroy:f2"}}, {Make("A")}, Hold("A"), {{"label:A:" + LongLabel("A")}}, {{"destroy:f1"}},
      {{"value:f3:moved"}}, {Make("B")}},
     {{"B", true, "A", true}},
     {{"A", "A"}},
     {"A", "B"}},
    // The same, A's value never read by R: nothing tells A's files from another object's.
    {"AttributeFileReusedValueUnread",
     {{kFill}, {{"destroy:f2"}}, {Make("A")}, Hold("A", true), {{"label:A:" + LongLabel("A")}}, {{"destroy:f1"}},
      {{"value:f3:moved"}}, {Make("B")}},
     {{"B", true, "A", true}},
     {{"A", ""}},
     {"A", "B"}},
    // A (125, 3); its new value takes 4, its long label 5; B takes A's old data file and 1.
    {"DataFileReused",
     {{kFill}, {{"destroy:f2", "destroy:f3"}}, {Make("A")}, Hold("A"),
      {{"value:A:value-A-2", "label:A:" + LongLabel("A")}}, {{"destroy:f1"}}, {Make("B")}},
     {{"B", false, "A", false}},
     {{"A", ""}},
     {"A", "B"}},
    // A (125, 3) destroyed; f1's value takes 125; B takes 1 and A's old attribute file.
    {"DestroyedAttributeFileReused",
     {{kFill}, {{"destroy:f2"}}, {Make("A")}, Hold("A"), {{"destroy:A"}}, {{"value:f1:moved"}}, {Make("B")}},
     {{"B", true, "A", true}},
     {{"A", ""}},
     {"B"}},
    // A (125, 3) destroyed; B takes both its files.
    {"DestroyedBothFilesReused",
     {{kFill}, {{"destroy:f2"}}, {Make("A")}, Hold("A"), {{"destroy:A"}}, {Make("B")}},
     {{"B", false, "A", false}, {"B", true, "A", true}},
     {{"A", ""}},
     {"B"}},
    // A (125, 3), then P (4, 5); P destroyed; A's value takes P's old data file; B takes A's old
    // data file and 1. (P's handle is the newer one: it is matched first.)
    {"BothAlive",
     {{kFill}, {{"destroy:f2"}}, {Make("A")}, Hold("A"), {{"destroy:f3"}}, {Make("P")}, Hold("P"), {{"destroy:P"}},
      {{"value:A:value-A-2"}}, {{"destroy:f1"}}, {Make("B")}},
     {{"A", false, "P", false}, {"B", false, "A", false}},
     {{"A", "A"}, {"P", ""}},
     {"A", "B"}},
};

INSTANTIATE_TEST_SUITE_P(DataObjects, HandleRepair, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
