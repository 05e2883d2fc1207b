// An application that initialised the library forks: the child's C_Initialize starts afresh, and
// parent and children work on the token at the same time, each through connections of its own. A
// child forked inside a call (from a mutex callback) exits during a call of its own cleanly.
//
// The test process only keeps the rig and checks the results: the application is a worker process
// it forks (the "parent"), which loads the module, forks its children and hands every answer and
// signature back through one pipe. A worker that hangs is killed with its children at the deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <map>
#include <sstream>

#include "app_mutexes.h"
#include "paced_process.h"
#include "rsa_rig_fixture.h"

namespace {

using rsatest::Bytes;
using rsatest::OpenSslKey;

constexpr std::chrono::seconds kDeadline{60};
constexpr CK_ULONG kBits = 1024;
const std::string kParentLabel = "fork parent";

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

Bytes FromHex(const std::string& text) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One line per fact ("<role>.<name> <value>"), written whole: lines from the parent and its
// children never mix in the shared pipe.
class Reporter {
public:
    Reporter(int fd, std::string role) : fd_(fd), role_(std::move(role)) {}
    void Put(const std::string& name, const std::string& value) const {
        const std::string line = role_ + "." + name + " " + value + "\n";
        if (write(fd_, line.data(), line.size()) < 0) _exit(3);
    }
    void Data(const std::string& name, const Bytes& value) const { Put(name, Hex(value)); }
    // Every answer is reported; the test expects CKR_OK unless it names the call.
    CK_RV Rv(const std::string& name, CK_RV rv) const {
        std::ostringstream text;
        text << std::hex << rv;
        Put("rv." + name, text.str());
        return rv;
    }

private:
    int fd_;
    std::string role_;
};

// A process's user session on the token's slot, through the module's function list.
class Application {
public:
    Application(CK_FUNCTION_LIST_PTR p11, const Reporter& out) : p11_(p11), out_(out) {}

    CK_RV Initialize(CK_C_INITIALIZE_ARGS args = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}) {
        return out_.Rv("C_Initialize", p11_->C_Initialize(&args));
    }

    void OpenAndLogin() {
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        out_.Rv("C_GetSlotList", p11_->C_GetSlotList(CK_TRUE, &slot, &count));
        out_.Rv("C_OpenSession", p11_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                      &session));
        std::string pin = rsatest::kUserPin;
        out_.Rv("C_Login", p11_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]),
                                         pin.size()));
    }

    // An RSA pair on the token; its modulus is reported under the label.
    CK_OBJECT_HANDLE Generate(const std::string& label) {
        CK_ULONG bits = kBits;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                         {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                         {CKA_TOKEN, &yes, sizeof yes}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                          {CKA_TOKEN, &yes, sizeof yes}};
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        out_.Rv("C_GenerateKeyPair", p11_->C_GenerateKeyPair(session, &mechanism, publicTemplate, 3, privateTemplate,
                                                              2, &publicKey, &privateKey));
        Bytes modulus(kBits / 8);
        CK_ATTRIBUTE record{CKA_MODULUS, modulus.data(), modulus.size()};
        out_.Rv("C_GetAttributeValue", p11_->C_GetAttributeValue(session, publicKey, &record, 1));
        modulus.resize(record.ulValueLen <= modulus.size() ? record.ulValueLen : 0);
        out_.Data("modulus", modulus);
        return privateKey;
    }

    CK_OBJECT_HANDLE FindPrivateKey(const std::string& label) {
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                 {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG count = 0;
        out_.Rv("C_FindObjectsInit", p11_->C_FindObjectsInit(session, search, 2));
        out_.Rv("C_FindObjects", p11_->C_FindObjects(session, found, 2, &count));
        out_.Rv("C_FindObjectsFinal", p11_->C_FindObjectsFinal(session));
        out_.Put("found", std::to_string(count));
        return found[0];
    }

    void SignInit(CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        out_.Rv("C_SignInit", p11_->C_SignInit(session, &mechanism, key));
    }

    void SignUpdate(const std::string& part) {
        auto* bytes = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(part.data()));
        out_.Rv("C_SignUpdate", p11_->C_SignUpdate(session, bytes, part.size()));
    }

    Bytes SignFinal() {
        Bytes signature(kBits / 8);
        CK_ULONG length = signature.size();
        out_.Rv("C_SignFinal", p11_->C_SignFinal(session, signature.data(), &length));
        signature.resize(length <= signature.size() ? length : 0);
        return signature;
    }

    Bytes Sign(CK_OBJECT_HANDLE key, const std::string& data) {
        SignInit(key);
        return SignNow(data);
    }

    Bytes SignNow(const std::string& data) {
        Bytes signature(kBits / 8);
        CK_ULONG length = signature.size();
        out_.Rv("C_Sign", p11_->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data())),
                                        data.size(), signature.data(), &length));
        signature.resize(length <= signature.size() ? length : 0);
        return signature;
    }

    CK_SESSION_HANDLE session = 0;

private:
    CK_FUNCTION_LIST_PTR p11_;
    const Reporter& out_;
};

struct ForkCase {
    const char* name;
    int children;
    // The parent forks with a session logged in and a multi-part signature begun; otherwise
    // right after C_Initialize, and it opens its session while the children work.
    bool sessionBeforeFork;
    // The parent runs on its own mutex callbacks, and another of its threads is parked inside a
    // signature, holding the first library lock the call took, from before the fork until its
    // children are done.
    bool threadInsideACall;
};

const ForkCase kForkCases[] = {
    {"SigningParent", 1, true, false},
    {"SigningParentTwoChildren", 2, true, false},
    {"ParentWithoutSession", 1, false, false},
    {"ParentThreadHoldsLocks", 1, true, true},
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

// The parent's mutex callbacks: plain mutexes, and a trap that parks the chosen thread with the
// next mutex it takes held, until Release.
class ParkingMutexes {
public:
    static CK_C_INITIALIZE_ARGS Arguments() { return appmutex::Arguments<appmutex::Nothing, ParkIfArmed>(); }
    // Parks the calling thread in its next lock.
    static void ArmThisThread() { armed_.store(std::this_thread::get_id()); }
    static void AwaitParked() {
        std::unique_lock<std::mutex> lock(state_);
        changed_.wait(lock, [] { return parked_; });
    }
    static void Release() {
        std::lock_guard<std::mutex> lock(state_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static void ParkIfArmed() {
        if (armed_.load() == std::this_thread::get_id()) Park();
    }
    static void Park() {
        armed_.store(std::thread::id());
        std::unique_lock<std::mutex> lock(state_);
        parked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [] { return released_; });
    }

    static inline std::atomic<std::thread::id> armed_{};
    static inline std::mutex state_;
    static inline std::condition_variable changed_;
    static inline bool parked_ = false;
    static inline bool released_ = false;
};

void WriteByte(int fd) {
    const char byte = 1;
    if (write(fd, &byte, 1) != 1) _exit(3);
}

void ReadByte(int fd) {
    char byte = 0;
    if (read(fd, &byte, 1) != 1) _exit(3);
}

struct ChildPipes {
    int ready[2];  // child to parent: initialised, then done
    int go[2];     // parent to child
};

// A forked child: before its C_Initialize nothing answers; after it nothing of the parent's is
// there; then a session of its own, a signature with the parent's key, a pair of its own.
[[noreturn]] void RunChild(CK_FUNCTION_LIST_PTR p11, int index, CK_SESSION_HANDLE parentSession, int reportFd,
                           const ChildPipes& pipes) {
    const Reporter out(reportFd, "child" + std::to_string(index));
    Application child(p11, out);
    CK_ULONG count = 0;
    out.Rv("C_GetSlotList_before_init", p11->C_GetSlotList(CK_FALSE, nullptr, &count));
    child.Initialize();
    if (parentSession != 0) {
        CK_SESSION_INFO info{};
        out.Rv("C_GetSessionInfo_parent", p11->C_GetSessionInfo(parentSession, &info));
    }
    WriteByte(pipes.ready[1]);
    ReadByte(pipes.go[0]);
    child.OpenAndLogin();
    if (parentSession != 0) out.Data("parent_key_signature", child.Sign(child.FindPrivateKey(kParentLabel), "child"));
    const CK_OBJECT_HANDLE own = child.Generate("fork child " + std::to_string(index));
    child.SignInit(own);
    child.SignUpdate("child's own ");
    child.SignUpdate("document");
    out.Data("own_signature", child.SignFinal());
    out.Rv("C_CloseSession", p11->C_CloseSession(child.session));
    out.Rv("C_Finalize", p11->C_Finalize(nullptr));
    WriteByte(pipes.ready[1]);
    _exit(0);
}

// The application: loads and initialises the module, forks the children, signs while they work,
// and once they are gone signs again.
[[noreturn]] void RunParent(const ForkCase& c, int reportFd) {
    const Reporter out(reportFd, "parent");
    void* module = dlopen(ZR_REAL_MODULE, RTLD_NOW | RTLD_LOCAL);
    auto getList =
        module != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (getList == nullptr || getList(&p11) != CKR_OK) _exit(4);
    Application parent(p11, out);
    if (c.threadInsideACall) {
        parent.Initialize(ParkingMutexes::Arguments());
    } else {
        parent.Initialize();
    }
    CK_OBJECT_HANDLE key = 0;
    auto begin = [&] {
        parent.OpenAndLogin();
        key = parent.Generate(kParentLabel);
        parent.SignInit(key);
        parent.SignUpdate("parent's multi-part ");
    };
    if (c.sessionBeforeFork) begin();
    std::thread inside;
    if (c.threadInsideACall) {
        // Its own session, so that this thread's signature goes on once it is released.
        inside = std::thread([&] {
            const Reporter insideOut(reportFd, "parent_thread");
            Application thread(p11, insideOut);
            thread.OpenAndLogin();
            thread.SignInit(key);
            ParkingMutexes::ArmThisThread();
            insideOut.Data("signature", thread.SignNow("inside"));
        });
        ParkingMutexes::AwaitParked();
    }
    std::vector<ChildPipes> pipes(c.children);
    std::vector<pid_t> children;
    for (int i = 0; i < c.children; ++i) {
        if (pipe(pipes[i].ready) != 0 || pipe(pipes[i].go) != 0) _exit(5);
        const pid_t pid = fork();
        if (pid < 0) _exit(5);
        if (pid == 0) RunChild(p11, i + 1, c.sessionBeforeFork ? parent.session : 0, reportFd, pipes[i]);
        children.push_back(pid);
    }
    for (const ChildPipes& child : pipes) ReadByte(child.ready[0]);
    // From here the children log in, sign and generate while this process signs, or while its
    // parked thread holds its locks.
    for (const ChildPipes& child : pipes) WriteByte(child.go[1]);
    size_t done = 0;
    if (c.threadInsideACall) {
        for (const ChildPipes& child : pipes) ReadByte(child.ready[0]);
        done = pipes.size();
        ParkingMutexes::Release();
        inside.join();
    }
    if (!c.sessionBeforeFork) begin();
    parent.SignUpdate("document");
    out.Data("multi_signature", parent.SignFinal());
    int round = 0;
    std::vector<pollfd> waits;
    for (const ChildPipes& child : pipes) waits.push_back({child.ready[0], POLLIN, 0});
    do {
        ++round;
        out.Data("single_signature", parent.Sign(key, "single " + std::to_string(round - 1)));
        if (done == waits.size() || poll(waits.data(), waits.size(), 0) <= 0) continue;
        for (pollfd& wait : waits) {
            if ((wait.revents & (POLLIN | POLLHUP)) == 0 || wait.fd < 0) continue;
            char byte = 0;
            if (read(wait.fd, &byte, 1) < 0) _exit(3);  // a child that died counts as done too
            wait.fd = -1;
            ++done;
        }
    } while (done < waits.size() && round < 1000);
    out.Put("single_rounds", std::to_string(round));
    for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        waitpid(children[i], &status, 0);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        out.Put("child" + std::to_string(i + 1) + "_exit", std::to_string(code));
    }
    // The children finalised: this process still works.
    out.Data("after_children_signature", parent.Sign(key, "after the children"));
    out.Rv("C_Finalize", p11->C_Finalize(nullptr));
    _exit(0);
}

class ForkRigTest : public librarytest::ModuleRigTest, public ::testing::WithParamInterface<ForkCase> {
protected:
    // Runs the application and gathers its report (each name's values in the order written);
    // false when the deadline passed, after killing the application's processes.
    bool RunApplication(std::multimap<std::string, std::string>& report, int& status) {
        int out[2];
        if (pipe(out) != 0) return false;
        const pid_t worker = fork();
        if (worker == 0) {
            setpgid(0, 0);
            close(out[0]);
            RunParent(GetParam(), out[1]);
        }
        close(out[1]);
        if (worker < 0) {
            close(out[0]);
            return false;
        }
        setpgid(worker, worker);
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        std::string text;
        bool finished = false;
        while (!finished) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd wait{out[0], POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n > 0) text.append(buffer, n);
            finished = n == 0;  // the application and all its children have gone
        }
        close(out[0]);
        if (!finished) kill(-worker, SIGKILL);
        waitpid(worker, &status, 0);
        std::istringstream lines(text);
        std::string name, value;
        while (lines >> name >> value) report.emplace(name, value);
        if (!finished) ADD_FAILURE() << "the application hung; it reported:\n" << text;
        return finished;
    }
};

// The answers that are not CKR_OK on purpose: the child's calls before its C_Initialize, and the
// parent's session handle in the child.
CK_RV Expected(const std::string& name) {
    if (name.find(".rv.C_GetSlotList_before_init") != std::string::npos) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (name.find(".rv.C_GetSessionInfo_parent") != std::string::npos) return CKR_SESSION_HANDLE_INVALID;
    return CKR_OK;
}

TEST_P(ForkRigTest, ChildStartsAfreshAndBothSignSideBySide) {
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    const ForkCase& c = GetParam();
    std::multimap<std::string, std::string> report;
    int status = -1;
    if (!RunApplication(report, status)) return;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const auto& entry : report) {
        if (entry.first.find(".rv.") == std::string::npos) continue;
        EXPECT_EQ(std::stoul(entry.second, nullptr, 16), Expected(entry.first)) << entry.first;
    }
    auto one = [&](const std::string& name) {
        EXPECT_EQ(report.count(name), 1u) << name;
        auto found = report.find(name);
        return found != report.end() ? FromHex(found->second) : Bytes();
    };
    const OpenSslKey parentKey(one("parent.modulus"), {1, 0, 1});
    EXPECT_TRUE(parentKey.VerifyDigest("SHA256", Text("parent's multi-part document"), one("parent.multi_signature")));
    EXPECT_TRUE(parentKey.VerifyDigest("SHA256", Text("after the children"), one("parent.after_children_signature")));
    int round = 0;
    auto singles = report.equal_range("parent.single_signature");
    for (auto it = singles.first; it != singles.second; ++it, ++round) {
        EXPECT_TRUE(parentKey.VerifyDigest("SHA256", Text("single " + std::to_string(round)), FromHex(it->second)))
            << round;
    }
    EXPECT_GT(round, 0);
    if (c.threadInsideACall) {
        EXPECT_TRUE(parentKey.VerifyDigest("SHA256", Text("inside"), one("parent_thread.signature")));
    }
    for (int i = 1; i <= c.children; ++i) {
        const std::string child = "child" + std::to_string(i);
        SCOPED_TRACE(child);
        EXPECT_EQ(report.count(child + ".rv.C_GetSlotList_before_init"), 1u);
        EXPECT_EQ(report.count(child + ".rv.C_Finalize"), 1u);
        const auto exit = report.find("parent." + child + "_exit");
        EXPECT_TRUE(exit != report.end() && exit->second == "0");
        const OpenSslKey own(one(child + ".modulus"), {1, 0, 1});
        EXPECT_TRUE(own.VerifyDigest("SHA256", Text("child's own document"), one(child + ".own_signature")));
        if (!c.sessionBeforeFork) continue;
        EXPECT_EQ(report.count(child + ".rv.C_GetSessionInfo_parent"), 1u);
        EXPECT_TRUE(parentKey.VerifyDigest("SHA256", Text("child"), one(child + ".parent_key_signature")));
    }
}

INSTANTIATE_TEST_SUITE_P(Forks, ForkRigTest, ::testing::ValuesIn(kForkCases),
                         [](const ::testing::TestParamInfo<ForkCase>& info) { return std::string(info.param.name); });

// An application whose mutex callback forks inside a call (named by the parameter): the call
// returns in the child, which initialises the library afresh and exits while a thread of it waits
// inside a call for the token. Nothing that call uses is freed under it (a sanitizer build reports
// any touch of freed memory and ends the child with a failure), as for a child forked between
// calls. The child's thread lists the slots with the card pulled and put back: the call sets the
// card up and, once it answers, builds the token from the process-wide tables.
class ForkInsideACallRigTest : public librarytest::ModuleRigTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ForkInsideACallRigTest, ChildExitingDuringACallTouchesNothingFreed) {
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    const int status = librarytest::ExitDuringHeldCall(
        {ZR_EXIT_DURING_CALL_PROCESS, ZR_REAL_MODULE, librarytest::kUserPin, "list", GetParam()}, [&] {
            rig->RemoveCard();
            rig->InsertCard();
        });
    EXPECT_EQ(status, 0) << "status 4: no call was inside as the exit began; 5: the exit waited for it; "
                              "others: the sanitizer's report";
}

INSTANTIATE_TEST_SUITE_P(Calls, ForkInsideACallRigTest, ::testing::Values("initialize", "open", "login"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// An application that registered a fork handler taking its own lock before it loaded the module,
// and whose threads call the module holding that lock: a thread calls the module while a fork waits
// in that handler, and every fork finishes (the program ends a deadlock after a bound, status 3).
class ForkHandlerRigTest : public librarytest::ModuleRigTest {};

TEST_F(ForkHandlerRigTest, CallsUnderTheApplicationsForkLockLetForksFinish) {
    StartRig();
    if (IsSkipped() || HasFatalFailure()) return;
    FILE* pipe = popen((std::string(ZR_FORK_HANDLER_PROCESS) + " '" + ZR_REAL_MODULE + "' 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
    EXPECT_EQ(output, "forks 5\n");
}

}  // namespace
