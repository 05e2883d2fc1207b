// Searches of this application (L, one or several threads) while a second one (W, the
// object_writer process) keeps changing the six data objects they look for: new labels, long
// labels (the attribute file is replaced by a new one) and new values (the value moves to a new
// data file). W never deletes, so every search finds all six, under the handles L made them with.
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "dstu_e2e_fixture.h"
#include "keygen_process.h"

using namespace dstue2e;

namespace {

constexpr size_t kObjects = 6;
constexpr int kRounds = 12;
const char kApplication[] = "searched";

// An attribute file longer than one write command: a new label replaces it by a new file.
std::string LongLabel(char fill, size_t object) { return std::string(200, fill) + std::to_string(object); }

// W's steps: round after round, objects 0 and 1 get a new short label, 2 and 3 a new long one,
// 4 and 5 a new value.
std::vector<std::string> ChangeSteps(std::vector<std::string> labels, int rounds)
{
    std::vector<std::string> steps;
    for (int round = 0; round < rounds; ++round) {
        for (size_t object = 0; object < labels.size(); ++object) {
            std::string next;
            switch (object / 2) {
                case 0: next = "s" + std::to_string(object) + "-" + std::to_string(round); break;
                case 1: next = LongLabel(static_cast<char>('a' + round % 26), object); break;
                default:
                    steps.push_back("value:" + labels[object] + ":value " + std::to_string(round));
                    continue;
            }
            steps.push_back("label:" + labels[object] + ":" + next);
            labels[object] = next;
        }
    }
    return steps;
}

class SearchUnderChanges : public DstuE2eTest, public ::testing::WithParamInterface<int> {
protected:
    // Every handle the template matches, or nothing when a call fails.
    std::set<CK_OBJECT_HANDLE> Search(CK_SESSION_HANDLE in, std::vector<CK_ATTRIBUTE> search, std::string& failure)
    {
        std::set<CK_OBJECT_HANDLE> found;
        CK_RV rv = p11->C_FindObjectsInit(in, search.data(), search.size());
        CK_OBJECT_HANDLE batch[4];
        for (CK_ULONG count = 1; rv == CKR_OK && count != 0;) {
            rv = p11->C_FindObjects(in, batch, 4, &count);
            if (rv == CKR_OK) found.insert(batch, batch + count);
        }
        const CK_RV ended = p11->C_FindObjectsFinal(in);
        if (rv == CKR_OK) rv = ended;
        if (rv != CKR_OK) {
            std::ostringstream text;
            text << "(a call answered 0x" << std::hex << rv << ")";
            failure = text.str();
        }
        return found;
    }
};

TEST_P(SearchUnderChanges, EverySearchFindsEveryObject) {
    const int readers = GetParam();
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    std::string application = kApplication;
    std::vector<std::string> labels;
    std::set<CK_OBJECT_HANDLE> made;
    for (size_t object = 0; object < kObjects; ++object) {
        labels.push_back(object / 2 == 1 ? LongLabel('z', object) : "s" + std::to_string(object));
        std::string value = "first";
        made.insert(Create({{CKA_CLASS, &dataClass, sizeof dataClass},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_PRIVATE, &no, sizeof no},
                            {CKA_LABEL, &labels.back()[0], labels.back().size()},
                            {CKA_APPLICATION, &application[0], application.size()},
                            {CKA_VALUE, &value[0], value.size()}}));
    }
    ASSERT_EQ(made.size(), kObjects);
    // By class, and by a template that no change touches.
    const std::vector<std::vector<CK_ATTRIBUTE>> searches = {
        {{CKA_CLASS, &dataClass, sizeof dataClass}},
        {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_APPLICATION, &application[0], application.size()}}};

    struct Tally {
        unsigned searches = 0;
        unsigned overlapped = 0;  // searches during which W wrote to the token
        unsigned missed = 0;
        std::string first;  // the first wrong answer
    };
    std::vector<Tally> tallies(readers);
    std::atomic<bool> writing{true};
    librarytest::OtherProcess writer(librarytest::WriterArguments(ChangeSteps(labels, kRounds)), "object_writer");
    std::vector<std::thread> threads;
    for (int reader = 0; reader < readers; ++reader) {
        threads.emplace_back([&, reader] {
            Tally& tally = tallies[reader];
            CK_SESSION_HANDLE own = 0;
            if (p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) {
                tally.first = "C_OpenSession failed";
                ++tally.missed;
                return;
            }
            // Searches go on while W runs, and one more after its end.
            for (bool last = false; !last; ++tally.searches) {
                last = !writing.load();
                const uint64_t writes = rig->Control(0).Count("WriteFile");
                std::string failure;
                const std::set<CK_OBJECT_HANDLE> found = Search(own, searches[tally.searches % 2], failure);
                if (rig->Control(0).Count("WriteFile") != writes) ++tally.overlapped;
                if (found == made && failure.empty()) continue;
                if (tally.missed++ == 0) {
                    std::ostringstream text;
                    size_t kept = 0;
                    for (CK_OBJECT_HANDLE handle : found) kept += made.count(handle);
                    text << "search " << tally.searches << " by " << (tally.searches % 2 == 0 ? "class" : "application")
                         << " found " << kept << " of the " << kObjects << " handles and " << found.size() - kept
                         << " others " << failure;
                    tally.first = text.str();
                }
            }
            p11->C_CloseSession(own);
        });
    }
    const ::testing::AssertionResult written = writer.Wait();
    writing.store(false);
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(written);
    unsigned overlapped = 0;
    for (int reader = 0; reader < readers; ++reader) {
        const Tally& tally = tallies[reader];
        EXPECT_EQ(tally.missed, 0u) << "reader " << reader << ", " << tally.searches << " searches: " << tally.first;
        overlapped += tally.overlapped;
    }
    // The searches ran while W changed the objects.
    EXPECT_GT(overlapped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Readers, SearchUnderChanges, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Threads";
                         });

}  // namespace
