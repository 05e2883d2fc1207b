// Threads of one application on one token: signing with a DSTU 4145 key and searching and
// reading objects while another thread logs out and in and another creates and destroys data
// objects. No deadlock (a watchdog fails the test instead of hanging), no crash, every failure
// a result code the moment explains, and the token's objects intact afterwards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "cryptoki_rig_fixture.h"
#include "thread_stacks.h"

using namespace librarytest;

namespace {

constexpr auto kWatchdogLimit = std::chrono::minutes(3);
const std::string kSharedValue = "shared value";

// A count that other threads can wait on: the login cycle waits for what the signers did
// instead of guessing with sleeps how far they got.
class WaitableCount {
public:
    void Add() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++value_;
        }
        changed_.notify_all();
    }
    int Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void AwaitAbove(int seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return value_ > seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int value_ = 0;
};

class ConcurrencyRig : public CryptokiRigTest {
protected:
    // Records a result; codes that logging out (which also ends the sessions' operations) or a
    // concurrent destroy can explain are fine.
    void Note(CK_RV rv) {
        static const std::set<CK_RV> kExplained = {CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_OBJECT_HANDLE_INVALID,
                                                   CKR_KEY_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED};
        if (kExplained.count(rv) != 0) return;
        std::lock_guard<std::mutex> lock(noteMutex_);
        unexplained_.insert(rv);
    }

    std::set<CK_RV> Unexplained() {
        std::lock_guard<std::mutex> lock(noteMutex_);
        return unexplained_;
    }

    // Fails the whole run, with every thread's stack, when the workers do not finish in time: a
    // deadlock never ends.
    void RunGuarded(std::vector<std::thread>& workers) {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!finished.wait_for(lock, kWatchdogLimit, [&] { return done; })) {
                std::fprintf(stderr, "ConcurrencyRig: the workers did not finish: deadlock\n");
                PrintThreadStacks();
                rig.reset();
                std::_Exit(1);
            }
        });
        for (std::thread& worker : workers) worker.join();
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_one();
        watchdog.join();
    }

private:
    std::mutex noteMutex_;
    std::set<CK_RV> unexplained_;
};

TEST_F(ConcurrencyRig, SignersSearchersLoginCycleAndObjectChangesShareOneToken) {
    ASSERT_TRUE(qel::UASgnTokenTablesRegistered());
    const std::string label = "stress";
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(GenerateSigningKey(session, label, &privateKey), CKR_OK);
    for (const char* name : {"shared-1", "shared-2"}) {
        CK_OBJECT_HANDLE data = 0;
        ASSERT_EQ(CreateData(session, name, kSharedValue, true, &data), CKR_OK);
    }
    CK_OBJECT_HANDLE publicData = 0;
    ASSERT_EQ(CreateData(session, "shared-3", kSharedValue, false, &publicData), CKR_OK);

    // Every worker keeps going until the login cycle is over, which waits for the signers: after
    // each logout until a signer has found no key, after each login until one has signed.
    std::atomic<bool> cycleOver{false};
    WaitableCount keyless;
    WaitableCount signatures;
    std::atomic<int> reads{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) {
        workers.emplace_back([&] {
            const CK_SESSION_HANDLE own = OpenSession();
            for (int round = 0; round < 50 || !cycleOver; ++round) {
                std::vector<CK_OBJECT_HANDLE> keys;
                Note(Find(own, CKO_PRIVATE_KEY, label, keys));
                if (keys.empty()) {  // logged out at that moment
                    keyless.Add();
                    continue;
                }
                CK_MECHANISM hashed{CKM_GOST34311_DSTU4145, nullptr, 0};
                const CK_RV init = C_SignInit(own, &hashed, keys[0]);
                Note(init);
                if (init != CKR_OK) continue;
                CK_BYTE document[] = "a document";
                CK_BYTE signature[128];
                CK_ULONG length = sizeof signature;
                const CK_RV rv = C_Sign(own, document, sizeof document - 1, signature, &length);
                Note(rv);
                if (rv == CKR_OK) signatures.Add();
            }
        });
    }
    for (int i = 0; i < 2; ++i) {
        workers.emplace_back([&] {
            const CK_SESSION_HANDLE own = OpenSession();
            CK_OBJECT_CLASS dataClass = CKO_DATA;
            CK_ATTRIBUTE byValue[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                      {CKA_VALUE, const_cast<char*>(kSharedValue.data()), kSharedValue.size()}};
            for (int round = 0; round < 50 || !cycleOver; ++round) {
                // Matching by value reads values that were never loaded, inside the search.
                Note(C_FindObjectsInit(own, byValue, 2));
                CK_OBJECT_HANDLE found[8];
                CK_ULONG count = 0;
                const CK_RV rv = C_FindObjects(own, found, 8, &count);
                Note(rv);
                Note(C_FindObjectsFinal(own));
                for (CK_ULONG k = 0; rv == CKR_OK && k < count; ++k) {
                    char value[64];
                    CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
                    const CK_RV got = C_GetAttributeValue(own, found[k], &read, 1);
                    Note(got);
                    if (got == CKR_OK && std::string(value, read.ulValueLen) == kSharedValue) ++reads;
                }
            }
        });
    }
    workers.emplace_back([&] {
        const CK_SESSION_HANDLE own = OpenSession();
        for (int round = 0; round < 20; ++round) {
            Note(C_Logout(own));
            keyless.AwaitAbove(keyless.Get());
            Note(Login(own));
            signatures.AwaitAbove(signatures.Get());
        }
        cycleOver = true;
    });
    workers.emplace_back([&] {
        const CK_SESSION_HANDLE own = OpenSession();
        for (int round = 0; round < 40 || !cycleOver; ++round) {
            CK_OBJECT_HANDLE created = 0;
            const CK_RV rv = CreateData(own, "temporary-" + std::to_string(round), "temporary", false, &created);
            Note(rv);
            if (rv == CKR_OK) Note(C_DestroyObject(own, created));
        }
    });
    RunGuarded(workers);

    EXPECT_TRUE(Unexplained().empty()) << "first unexplained result: 0x" << std::hex << *Unexplained().begin();
    EXPECT_GE(signatures.Get(), 20) << "one under each login at least";
    EXPECT_GT(reads.load(), 0);
    // Nothing lost, nothing doubled: the three shared objects, no temporary one, one key.
    const CK_SESSION_HANDLE check = OpenSession();
    const CK_RV login = Login(check);
    ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << login;
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(check, CKO_DATA, "", found), CKR_OK);
    EXPECT_EQ(found.size(), 3u);
    ASSERT_EQ(Find(check, CKO_PRIVATE_KEY, label, found), CKR_OK);
    EXPECT_EQ(found.size(), 1u);
}

// One thread copies a token data object and then changes the copy's label (to one longer than
// the attribute file) and value (to a new data file), round after round, while two others search
// the data objects and read each one found. Every search finds the source once and no handle
// twice; every read gives a label and value written together. The copier changes a copy once a
// search begun after the copy has found it, so the change meets the reads of what it found.
TEST_F(ConcurrencyRig, CopiesChangedWhileOtherThreadsSearchAndRead) {
    constexpr int kRounds = 24;
    constexpr int kReaders = 2;
    auto changedLabel = [](int round) { return "changed-" + std::to_string(round) + std::string(200, '.'); };
    // Each label this test writes, with the value written with it.
    std::map<std::string, std::string> written = {{"source", kSharedValue}};
    for (int round = 0; round < kRounds; ++round) {
        written["copy-" + std::to_string(round)] = kSharedValue;
        written[changedLabel(round)] = "value " + std::to_string(round);
    }
    CK_OBJECT_HANDLE source = 0;
    ASSERT_EQ(CreateData(session, "source", kSharedValue, false, &source), CKR_OK);

    std::atomic<bool> copying{true};
    WaitableCount searches;
    std::atomic<int> copiesFound{0};
    std::string copierFailure;
    std::vector<std::string> readerFailures(kReaders);
    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        const CK_SESSION_HANDLE own = OpenSession();
        for (int round = 0; round < kRounds && copierFailure.empty(); ++round) {
            CK_BBOOL yes = CK_TRUE;
            std::string label = "copy-" + std::to_string(round);
            CK_ATTRIBUTE copyTemplate[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_LABEL, &label[0], label.size()}};
            CK_OBJECT_HANDLE copy = 0;
            CK_RV rv = C_CopyObject(own, source, copyTemplate, 2, &copy);
            // A search begun after the copy has ended (each reader may end one begun before).
            searches.AwaitAbove(searches.Get() + kReaders);
            std::string changed = changedLabel(round);
            std::string value = written.at(changed);
            CK_ATTRIBUTE change[] = {{CKA_LABEL, &changed[0], changed.size()}, {CKA_VALUE, &value[0], value.size()}};
            if (rv == CKR_OK) rv = C_SetAttributeValue(own, copy, change, 2);
            if (rv == CKR_OK) rv = C_DestroyObject(own, copy);
            if (rv != CKR_OK) {
                std::ostringstream text;
                text << "round " << round << ": 0x" << std::hex << rv;
                copierFailure = text.str();
            }
        }
        copying = false;
    });
    for (int reader = 0; reader < kReaders; ++reader) {
        workers.emplace_back([&, reader] {
            const CK_SESSION_HANDLE own = OpenSession();
            CK_OBJECT_CLASS dataClass = CKO_DATA;
            CK_ATTRIBUTE byClass[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
            // Until the copier is done, and once more; the first wrong answer is kept.
            for (bool last = false; !last;) {
                last = !copying;
                std::vector<CK_OBJECT_HANDLE> found;
                CK_RV rv = FindMatching(own, byClass, 1, found);
                const std::set<CK_OBJECT_HANDLE> distinct(found.begin(), found.end());
                copiesFound += static_cast<int>(distinct.size()) - static_cast<int>(distinct.count(source));
                searches.Add();
                std::ostringstream text;
                if (rv != CKR_OK) {
                    text << "search: 0x" << std::hex << rv;
                } else if (distinct.size() != found.size() || distinct.count(source) != 1) {
                    text << "a search found " << found.size() << " handles, " << distinct.size() << " distinct, "
                         << distinct.count(source) << " of them the source";
                }
                // One reader reads the newest first, the other the oldest.
                std::vector<CK_OBJECT_HANDLE> order(distinct.begin(), distinct.end());
                if (reader % 2 == 1) std::reverse(order.begin(), order.end());
                for (auto next = order.begin(); next != order.end() && text.str().empty(); ++next) {
                    char label[256];
                    char value[64];
                    CK_ATTRIBUTE read[] = {{CKA_LABEL, label, sizeof label}, {CKA_VALUE, value, sizeof value}};
                    rv = C_GetAttributeValue(own, *next, read, 2);
                    // Destroyed since the search.
                    if (rv == CKR_OBJECT_HANDLE_INVALID && *next != source) continue;
                    const std::string labelRead(label, rv == CKR_OK ? read[0].ulValueLen : 0);
                    const std::string valueRead(value, rv == CKR_OK ? read[1].ulValueLen : 0);
                    const auto known = written.find(labelRead);
                    if (rv != CKR_OK) {
                        text << "read: 0x" << std::hex << rv;
                    } else if (known == written.end() || known->second != valueRead) {
                        text << "read label \"" << labelRead.substr(0, 12) << "\" with value \"" << valueRead << "\"";
                    }
                }
                if (readerFailures[reader].empty()) readerFailures[reader] = text.str();
            }
        });
    }
    RunGuarded(workers);

    EXPECT_EQ(copierFailure, "");
    for (const std::string& failure : readerFailures) EXPECT_EQ(failure, "");
    EXPECT_GE(copiesFound.load(), kRounds) << "each copy was found";
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(Find(session, CKO_DATA, "", found), CKR_OK);
    EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{source}) << "every copy is gone";
}

// A search for session objects walks the slot without the storage guard: while one thread
// relabels a token data object, another searches by label among the session objects, the label
// given before CKA_TOKEN. Each search finds the one session object of that label, never the token
// object, whatever label it has at the moment.
TEST_F(ConcurrencyRig, TokenObjectRelabelledWhileAnotherThreadSearchesTheSessionObjects) {
    constexpr int kRounds = 24;
    const std::string shared = "shared label";
    CK_OBJECT_HANDLE tokenObject = 0;
    ASSERT_EQ(CreateData(session, "token", kSharedValue, false, &tokenObject), CKR_OK);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE sessionTemplate[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                      {CKA_TOKEN, &no, sizeof no},
                                      {CKA_LABEL, const_cast<char*>(shared.data()), shared.size()}};
    CK_OBJECT_HANDLE sessionObject = 0;
    ASSERT_EQ(C_CreateObject(session, sessionTemplate, 3, &sessionObject), CKR_OK);

    std::atomic<bool> relabelling{true};
    WaitableCount searches;
    CK_RV relabelled = CKR_OK;
    std::string searchFailure;
    std::vector<std::thread> workers(2);
    workers[0] = std::thread([&] {
        const CK_SESSION_HANDLE own = OpenSession();
        for (int round = 0; round < kRounds && relabelled == CKR_OK; ++round) {
            // The shared label every other round, long labels (a new attribute file) between.
            std::string label = round % 2 == 0 ? shared : std::string(200, static_cast<char>('a' + round % 26));
            CK_ATTRIBUTE change{CKA_LABEL, &label[0], label.size()};
            // While a search runs.
            searches.AwaitAbove(searches.Get());
            relabelled = C_SetAttributeValue(own, tokenObject, &change, 1);
        }
        relabelling = false;
    });
    workers[1] = std::thread([&] {
        const CK_SESSION_HANDLE own = OpenSession();
        CK_ATTRIBUTE search[] = {{CKA_LABEL, const_cast<char*>(shared.data()), shared.size()},
                                 {CKA_TOKEN, &no, sizeof no}};
        for (bool last = false; !last; searches.Add()) {
            last = !relabelling;
            std::vector<CK_OBJECT_HANDLE> found;
            const CK_RV rv = FindMatching(own, search, 2, found);
            if (searchFailure.empty() && (rv != CKR_OK || found != std::vector<CK_OBJECT_HANDLE>{sessionObject})) {
                std::ostringstream text;
                text << "0x" << std::hex << rv << ", " << std::dec << found.size() << " found";
                searchFailure = text.str();
            }
        }
    });
    RunGuarded(workers);

    EXPECT_EQ(relabelled, CKR_OK);
    EXPECT_EQ(searchFailure, "");
}

// A session object relabelled by one thread, short and long labels in turn, while another reads
// its label and searches the session objects by label: each label read is one that was written,
// and each search finds the object or nothing, as its label was at the moment.
TEST_F(ConcurrencyRig, SessionObjectRelabelledWhileAnotherThreadReadsAndSearchesIt) {
    constexpr int kRounds = 24;
    const std::string shortLabel = "short";
    auto labelOf = [&](int round) {
        return round % 2 == 0 ? shortLabel : std::string(200, static_cast<char>('a' + round % 26));
    };
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE sessionTemplate[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                      {CKA_TOKEN, &no, sizeof no},
                                      {CKA_LABEL, const_cast<char*>(shortLabel.data()), shortLabel.size()}};
    CK_OBJECT_HANDLE sessionObject = 0;
    ASSERT_EQ(C_CreateObject(session, sessionTemplate, 3, &sessionObject), CKR_OK);
    std::set<std::string> written;
    for (int round = 0; round < kRounds; ++round) written.insert(labelOf(round));

    std::atomic<bool> relabelling{true};
    WaitableCount reads;
    CK_RV relabelled = CKR_OK;
    std::string readFailure;
    std::vector<std::thread> workers(2);
    workers[0] = std::thread([&] {
        const CK_SESSION_HANDLE own = OpenSession();
        for (int round = 1; round < kRounds && relabelled == CKR_OK; ++round) {
            std::string label = labelOf(round);
            CK_ATTRIBUTE change{CKA_LABEL, &label[0], label.size()};
            // While a read and search run.
            reads.AwaitAbove(reads.Get());
            relabelled = C_SetAttributeValue(own, sessionObject, &change, 1);
        }
        relabelling = false;
    });
    workers[1] = std::thread([&] {
        const CK_SESSION_HANDLE own = OpenSession();
        CK_ATTRIBUTE search[] = {{CKA_LABEL, const_cast<char*>(shortLabel.data()), shortLabel.size()},
                                 {CKA_TOKEN, &no, sizeof no}};
        auto fail = [&](const std::string& what, CK_RV rv) {
            if (!readFailure.empty()) return;
            std::ostringstream text;
            text << what << ": 0x" << std::hex << rv;
            readFailure = text.str();
        };
        for (bool last = false; !last; reads.Add()) {
            last = !relabelling;
            char value[256];
            CK_ATTRIBUTE read{CKA_LABEL, value, sizeof value};
            CK_RV rv = C_GetAttributeValue(own, sessionObject, &read, 1);
            if (rv != CKR_OK || written.count(std::string(value, read.ulValueLen)) == 0) fail("label read", rv);
            std::vector<CK_OBJECT_HANDLE> found;
            rv = FindMatching(own, search, 2, found);
            if (rv != CKR_OK || !(found.empty() || found == std::vector<CK_OBJECT_HANDLE>{sessionObject})) {
                fail("search, " + std::to_string(found.size()) + " found", rv);
            }
        }
    });
    RunGuarded(workers);

    EXPECT_EQ(relabelled, CKR_OK);
    EXPECT_EQ(readFailure, "");
}

// A session verification key whose CKA_VERIFY one thread turns off and on while another
// verifies with it: each verification starts or is refused as the flag was at that moment, one
// that starts accepts the signature, and the key verifies again once the flag is back on.
TEST_F(ConcurrencyRig, SessionKeyUsageChangedWhileAnotherThreadVerifies) {
    ASSERT_TRUE(qel::UASgnTokenTablesRegistered());
    constexpr int kRounds = 24;
    const tru::Buffer& oid = qel::UA_SGN_PARAMSET_6_OID_DKE1_VALUE;
    std::vector<uint8_t> params(oid.Data(), oid.Data() + oid.Size());
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_EC_PARAMS, params.data(), params.size()}, {CKA_TOKEN, &no, sizeof no}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes}};
    CK_MECHANISM hashed{CKM_GOST34311_DSTU4145, nullptr, 0};
    CK_MECHANISM generation{CKM_DSTU4145_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(C_GenerateKeyPair(session, &generation, publicTemplate, 2, privateTemplate, 2, &publicKey, &privateKey),
              CKR_OK);
    CK_BYTE document[] = "a document";
    CK_BYTE signature[128];
    CK_ULONG signatureLength = sizeof signature;
    ASSERT_EQ(C_SignInit(session, &hashed, privateKey), CKR_OK);
    ASSERT_EQ(C_Sign(session, document, sizeof document - 1, signature, &signatureLength), CKR_OK);
    auto verify = [&](CK_SESSION_HANDLE handle) {
        const CK_RV rv = C_VerifyInit(handle, &hashed, publicKey);
        if (rv != CKR_OK) return rv;
        return C_Verify(handle, document, sizeof document - 1, signature, signatureLength);
    };

    std::atomic<bool> changing{true};
    WaitableCount verifications;
    CK_RV changed = CKR_OK;
    std::set<CK_RV> verified;
    std::vector<std::thread> workers(2);
    workers[0] = std::thread([&] {
        const CK_SESSION_HANDLE own = OpenSession();
        for (int round = 1; round <= kRounds && changed == CKR_OK; ++round) {
            CK_BBOOL flag = round % 2 == 0 ? CK_TRUE : CK_FALSE;
            CK_ATTRIBUTE change{CKA_VERIFY, &flag, sizeof flag};
            // While a verification starts.
            verifications.AwaitAbove(verifications.Get());
            changed = C_SetAttributeValue(own, publicKey, &change, 1);
        }
        changing = false;
    });
    workers[1] = std::thread([&] {
        const CK_SESSION_HANDLE own = OpenSession();
        for (bool last = false; !last; verifications.Add()) {
            last = !changing;
            verified.insert(verify(own));
        }
    });
    RunGuarded(workers);

    EXPECT_EQ(changed, CKR_OK);
    for (CK_RV rv : verified) EXPECT_TRUE(rv == CKR_OK || rv == CKR_KEY_FUNCTION_NOT_PERMITTED) << std::hex << rv;
    EXPECT_EQ(verify(session), CKR_OK) << "the flag is on again";
}

// Two threads of one application on ONE session: one signs, the other creates and destroys
// token objects. The object-changing call takes the device lock inside the session's call lock,
// in the same order as the signature, so neither waits for the other for ever.
TEST_F(ConcurrencyRig, SigningAndObjectChangesOnOneSession) {
    ASSERT_TRUE(qel::UASgnTokenTablesRegistered());
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(GenerateSigningKey(session, "one-session", &privateKey), CKR_OK);
    std::atomic<int> signatures{0};
    std::atomic<int> changes{0};
    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        for (int round = 0; round < 60; ++round) {
            CK_MECHANISM hashed{CKM_GOST34311_DSTU4145, nullptr, 0};
            const CK_RV init = C_SignInit(session, &hashed, privateKey);
            Note(init);
            if (init != CKR_OK) continue;
            CK_BYTE document[] = "a document";
            CK_BYTE signature[128];
            CK_ULONG length = sizeof signature;
            const CK_RV rv = C_Sign(session, document, sizeof document - 1, signature, &length);
            Note(rv);
            if (rv == CKR_OK) ++signatures;
        }
    });
    workers.emplace_back([&] {
        for (int round = 0; round < 30; ++round) {
            CK_OBJECT_HANDLE created = 0;
            const CK_RV rv = CreateData(session, "one-session-" + std::to_string(round), "value", false, &created);
            Note(rv);
            if (rv == CKR_OK && C_DestroyObject(session, created) == CKR_OK) ++changes;
        }
    });
    RunGuarded(workers);
    EXPECT_TRUE(Unexplained().empty()) << "first unexplained result: 0x" << std::hex << *Unexplained().begin();
    EXPECT_EQ(signatures.load(), 60);
    EXPECT_EQ(changes.load(), 30);
}

}  // namespace
