// Searches and the token data revision: an unchanged token costs a search the revision read
// alone, this process's own change does not make it list the indexes again, and a change made
// by another process (pkcs11-tool on the same token) is seen by this process's next search.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cryptoki_rig_fixture.h"
#include "frozen_cache_clock.h"
#include "pkcs11_tool_runner.h"

using namespace librarytest;

namespace {

// pkcs11-tool with the token library, logged in as the user; true when it succeeded.
bool OtherProcess(const std::string& arguments, std::string& output) {
    const ToolResult result =
        RunTool(ZR_REAL_MODULE, std::string("--login --pin ") + CryptokiRigTest::kUserPin + " " + arguments);
    output += result.output;
    return result.status == 0;
}

class RevisionRig : public CryptokiRigTest {
protected:
    // Searches cost what they cost whatever the machine's speed; another process's change is
    // seen while the revision read before it is still cached.
    FrozenCacheClock clock_;

    // Commands the search sent.
    uint64_t SearchCost(CK_OBJECT_CLASS objectClass, const std::string& label, std::vector<CK_OBJECT_HANDLE>& found) {
        const uint64_t before = TotalCommands();
        EXPECT_EQ(Find(session, objectClass, label, found), CKR_OK);
        return TotalCommands() - before;
    }
};

TEST_F(RevisionRig, UnchangedTokenAndOwnChangesCostOnlyTheRevisionRead) {
    std::vector<CK_OBJECT_HANDLE> found;
    SearchCost(CKO_DATA, "", found);  // the first search lists both indexes
    // The first change turns revision 0 into a random value, later ones count up; neither
    // makes the next search list the indexes again.
    CK_OBJECT_HANDLE created = 0;
    ASSERT_EQ(CreateData(session, "first", "v", true, &created), CKR_OK);
    const uint64_t afterFirst = SearchCost(CKO_DATA, "", found);
    EXPECT_EQ(found.size(), 1u);
    const uint64_t revisionRead = SearchCost(CKO_DATA, "", found);
    EXPECT_GT(revisionRead, 0u) << "every search asks the token for its revision";
    EXPECT_LE(revisionRead, 3u) << "file 0 alone: its size and contents";
    EXPECT_EQ(afterFirst, revisionRead) << "no index listing after our own first change";

    ASSERT_EQ(CreateData(session, "second", "v", false, &created), CKR_OK);
    EXPECT_EQ(SearchCost(CKO_DATA, "", found), revisionRead) << "no index listing after our own change";
    EXPECT_EQ(found.size(), 2u);
    ASSERT_EQ(C_DestroyObject(session, created), CKR_OK);
    EXPECT_EQ(SearchCost(CKO_DATA, "", found), revisionRead) << "no index listing after our own deletion";
    EXPECT_EQ(found.size(), 1u);
}

// A data object's CKA_VALUE set to the value its data file is known to hold (written or read by
// this process, nobody's change seen since) is not written again: the call costs the revision read
// alone, as any C_SetAttributeValue that changes nothing.
TEST_F(RevisionRig, SettingTheValueADataFileHoldsCostsOnlyTheRevisionRead) {
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(session, CKO_DATA, "", found), CKR_OK);  // the first search lists both indexes
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(CreateData(session, "d", "v", false, &object), CKR_OK);
    auto setCost = [&](CK_ATTRIBUTE_TYPE type, std::string value) {
        CK_ATTRIBUTE change{type, &value[0], value.size()};
        const uint64_t before = TotalCommands();
        EXPECT_EQ(C_SetAttributeValue(session, object, &change, 1), CKR_OK);
        return TotalCommands() - before;
    };
    EXPECT_EQ(setCost(CKA_VALUE, "v"), 1u) << "the value written by C_CreateObject";
    EXPECT_EQ(setCost(CKA_LABEL, "d"), 1u);
    EXPECT_GT(setCost(CKA_VALUE, "w"), 1u) << "a new value is written";
    EXPECT_EQ(setCost(CKA_VALUE, "w"), 1u) << "the value written by the last change";

    ASSERT_EQ(Find(session, CKO_DATA, "d", found), CKR_OK);
    ASSERT_EQ(found.size(), 1u);
    char buffer[8];
    CK_ATTRIBUTE read{CKA_VALUE, buffer, sizeof buffer};
    ASSERT_EQ(C_GetAttributeValue(session, found[0], &read, 1), CKR_OK);
    EXPECT_EQ(std::string(buffer, read.ulValueLen), "w");
}

TEST_F(RevisionRig, AnotherProcessesChangesAreSeenByTheNextSearch) {
    ZR_REQUIRE_TOOLS("pkcs11-tool");
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE mine = 0;
    ASSERT_EQ(CreateData(session, "mine", "v", false, &mine), CKR_OK);
    ASSERT_EQ(Find(session, CKO_DATA, "", found), CKR_OK);
    ASSERT_EQ(found.size(), 1u);

    char path[] = "/tmp/revision-rig-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "theirs", 6), 6);
    close(fd);
    std::string output;
    const bool written =
        OtherProcess(std::string("--write-object ") + path + " --type data --label theirs --private", output);
    unlink(path);
    ASSERT_TRUE(written) << output;
    // The revision read before is still cached: the search must still see the new object.
    ASSERT_EQ(Find(session, CKO_DATA, "theirs", found), CKR_OK);
    ASSERT_EQ(found.size(), 1u) << "created in another process";
    char value[16];
    CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
    ASSERT_EQ(C_GetAttributeValue(session, found[0], &read, 1), CKR_OK);
    EXPECT_EQ(std::string(value, read.ulValueLen), "theirs");

    output.clear();
    ASSERT_TRUE(OtherProcess("--delete-object --type data --label mine", output)) << output;
    ASSERT_EQ(Find(session, CKO_DATA, "", found), CKR_OK);
    EXPECT_EQ(found.size(), 1u) << "deleted in another process";
    EXPECT_EQ(C_GetAttributeValue(session, mine, &read, 1), CKR_OBJECT_HANDLE_INVALID);
}

// A certificate this process knows the value of, listed again after another process's change, is
// checked by its value when a search hands it out (its data file read: 2 commands, in the
// search's token transaction), and a read of the value then uses that read.
TEST_F(RevisionRig, CertificateListedAfterAnotherProcessesChangeIsCheckedByItsValueOnce) {
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(session, CKO_CERTIFICATE, "", found), CKR_OK);
    CK_OBJECT_HANDLE certificate = 0;
    ASSERT_EQ(CreateCertificate(session, "c", "certificate", &certificate), CKR_OK);
    char buffer[32];
    auto readCost = [&](CK_ATTRIBUTE_TYPE type, std::string& read) {
        CK_ATTRIBUTE attribute{type, buffer, sizeof buffer};
        const uint64_t before = TotalCommands();
        EXPECT_EQ(C_GetAttributeValue(session, certificate, &attribute, 1), CKR_OK);
        read.assign(buffer, attribute.ulValueLen);
        return TotalCommands() - before;
    };
    std::string read;
    EXPECT_EQ(readCost(CKA_LABEL, read), 1u) << "nobody else changed the token";

    std::string output;
    char path[] = "/tmp/revision-rig-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "theirs", 6), 6);
    close(fd);
    const bool written = OtherProcess(std::string("--write-object ") + path + " --type data --label theirs", output);
    unlink(path);
    ASSERT_TRUE(written) << output;
    uint64_t before = TotalCommands();
    ASSERT_EQ(Find(session, CKO_CERTIFICATE, "c", found), CKR_OK);
    ASSERT_EQ(found, std::vector<CK_OBJECT_HANDLE>{certificate});
    // The listing of two objects (2n+4 commands) and the certificate's check.
    EXPECT_EQ(TotalCommands() - before, 2u * 2 + 4 + 2);
    before = TotalCommands();
    ASSERT_EQ(Find(session, CKO_CERTIFICATE, "c", found), CKR_OK);
    EXPECT_EQ(TotalCommands() - before, 1u) << "checked once: the revision alone";
    EXPECT_EQ(readCost(CKA_LABEL, read), 1u) << "checked by the search";
    EXPECT_EQ(read, "c");
    EXPECT_EQ(readCost(CKA_VALUE, read), 1u) << "the value read by the check";
    EXPECT_EQ(read, "certificate");
    EXPECT_EQ(readCost(CKA_LABEL, read), 1u) << "checked once";
}

}  // namespace
