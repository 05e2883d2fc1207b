// Handle soak: worker processes of several threads on one token, no pulls. Each thread makes,
// relabels (short and long labels: the attribute file is rewritten or replaced), rewrites
// (the value moves to a new data file) and destroys its own data objects, and searches every data
// object, reading each one's label, application and value through its handle in three calls.
// Every object carries one tag in all three, so a handle whose reads carry two tags read another
// object; a search that lists one tag under two handles listed an object twice; a thread's own
// handle must read its own object. Prints the counts, and inside the rig the token commands per
// call; exits 1 on any of these. Run inside the rig
// (bench/handle_soak/handle_soak.sh does it):
//
//   handle_soak [--seconds S] [--procs N] [--threads T] [--objects K] [--lib PATH] [--seed S]
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ckbase/zr_pkcs11.h"
#include "control_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kUserPin = "12345678";

struct Options {
    unsigned seconds = 120;
    unsigned procs = 4;
    unsigned threads = 3;
    unsigned objects = 3;  // own objects per thread at most
    std::string lib = ZR_MODULE_PATH;
    unsigned seed = 1;
} options;

// Counters shared by every worker (an anonymous shared mapping made before the fork).
struct Counters {
    std::atomic<unsigned long> operations;
    std::atomic<unsigned long> searches;
    std::atomic<unsigned long> handlesRead;
    std::atomic<unsigned long> readsAnother;  // one handle's reads carry two tags
    std::atomic<unsigned long> listedTwice;   // one search lists a tag under two handles
    std::atomic<unsigned long> ownWrong;      // a thread's own handle reads another object
    std::atomic<unsigned long> ownLost;       // a thread's own handle names nothing
    std::atomic<unsigned long> failures;      // any other answer than CKR_OK where one is due
    std::atomic<unsigned long> lastFailure;
    std::atomic<unsigned long> calls;  // the workers' Cryptoki calls, for the token commands per call
};
Counters* counters = nullptr;

CK_RV Counted(CK_RV rv)
{
    ++counters->calls;
    return rv;
}

// The tag of an object: "w.t.k"; its label is "hs:" + tag (or a long label ending in it), its
// application "app:" + tag, its value "val:" + tag + ":" + generation.
std::string LabelOf(const std::string& tag, bool longLabel)
{
    return longLabel ? std::string(200, 'l') + "hs:" + tag : "hs:" + tag;
}

// The tag a read carries, "" when it carries none of ours.
std::string TagOf(const std::string& text, const std::string& prefix)
{
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return "";
    std::string tag = text.substr(at + prefix.size());
    if (prefix == "val:") tag = tag.substr(0, tag.rfind(':'));
    return tag;
}

CK_FUNCTION_LIST_PTR LoadModule()
{
    void* library = dlopen(options.lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "handle_soak: %s\n", dlerror());
        _exit(3);
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (getList == nullptr || getList(&p11) != CKR_OK || p11->C_Initialize(&args) != CKR_OK) {
        std::fprintf(stderr, "handle_soak: cannot initialise %s\n", options.lib.c_str());
        _exit(3);
    }
    return p11;
}

class Worker {
public:
    Worker(CK_FUNCTION_LIST_PTR p11, CK_SLOT_ID slot, unsigned process, unsigned thread)
        : p11_(p11), slot_(slot), prefix_(std::to_string(process) + "." + std::to_string(thread) + "."),
          random_(options.seed * 7919u + process * 31u + thread)
    {
    }

    void Run(Clock::time_point end)
    {
        if (Counted(p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_)) != CKR_OK) {
            Fail(CKR_GENERAL_ERROR);
            return;
        }
        while (Clock::now() < end) {
            ++counters->operations;
            switch (random_() % 8) {
                case 0: case 1: Make(); break;
                case 2: Relabel(); break;
                case 3: Rewrite(); break;
                case 4: Destroy(); break;
                case 5: ReadOwn(); break;
                default: SearchAndRead(); break;
            }
        }
        while (!own_.empty()) Destroy();
        Counted(p11_->C_CloseSession(session_));
    }

private:
    struct Own {
        CK_OBJECT_HANDLE handle;
        std::string tag;
        bool longLabel;
        unsigned generation;
    };

    void Fail(CK_RV rv)
    {
        ++counters->failures;
        counters->lastFailure = rv;
    }

    // The attribute's value (asked again when it grew between the length and the value).
    std::string Read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_RV& rv)
    {
        std::string text;
        do {
            CK_ATTRIBUTE attribute{type, nullptr, 0};
            rv = Counted(p11_->C_GetAttributeValue(session_, object, &attribute, 1));
            if (rv != CKR_OK) return "";
            text.assign(attribute.ulValueLen, '\0');
            attribute.pValue = &text[0];
            rv = Counted(p11_->C_GetAttributeValue(session_, object, &attribute, 1));
            if (rv == CKR_OK) text.resize(attribute.ulValueLen);
        } while (rv == CKR_BUFFER_TOO_SMALL);
        return text;
    }

    // The tag the handle's three reads carry: "" (rv set) when a read failed, "?" when they carry
    // two tags.
    std::string ReadTag(CK_OBJECT_HANDLE object, CK_RV& rv)
    {
        const std::string label = TagOf(Read(object, CKA_LABEL, rv), "hs:");
        if (rv != CKR_OK) return "";
        const std::string application = TagOf(Read(object, CKA_APPLICATION, rv), "app:");
        if (rv != CKR_OK) return "";
        const std::string value = TagOf(Read(object, CKA_VALUE, rv), "val:");
        if (rv != CKR_OK) return "";
        if (label != application || label != value) {
            ++counters->readsAnother;
            std::fprintf(stderr, "handle %lu reads %s, %s, %s\n", static_cast<unsigned long>(object), label.c_str(),
                         application.c_str(), value.c_str());
            return "?";
        }
        return label;
    }

    bool Set(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, const std::string& text)
    {
        std::string copy = text;
        CK_ATTRIBUTE attribute{type, &copy[0], copy.size()};
        const CK_RV rv = Counted(p11_->C_SetAttributeValue(session_, object, &attribute, 1));
        if (rv != CKR_OK) Fail(rv);
        return rv == CKR_OK;
    }

    void Make()
    {
        if (own_.size() >= options.objects) return;
        const std::string tag = prefix_ + std::to_string(next_++);
        std::string label = LabelOf(tag, false);
        std::string application = "app:" + tag;
        std::string value = "val:" + tag + ":0";
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_PRIVATE, &no, sizeof no},
                                     {CKA_LABEL, &label[0], label.size()},
                                     {CKA_APPLICATION, &application[0], application.size()},
                                     {CKA_VALUE, &value[0], value.size()}};
        CK_OBJECT_HANDLE made = 0;
        const CK_RV rv = Counted(p11_->C_CreateObject(session_, attributes, 6, &made));
        if (rv == CKR_OK) {
            own_.push_back({made, tag, false, 0});
        } else if (rv != CKR_DEVICE_MEMORY) {
            Fail(rv);
        }
    }

    Own* AnyOwn() { return own_.empty() ? nullptr : &own_[random_() % own_.size()]; }

    void Relabel()
    {
        if (Own* object = AnyOwn()) {
            if (Set(object->handle, CKA_LABEL, LabelOf(object->tag, !object->longLabel))) {
                object->longLabel = !object->longLabel;
            }
        }
    }

    void Rewrite()
    {
        if (Own* object = AnyOwn()) {
            if (Set(object->handle, CKA_VALUE, "val:" + object->tag + ":" + std::to_string(object->generation + 1))) {
                ++object->generation;
            }
        }
    }

    void Destroy()
    {
        if (own_.empty()) return;
        const size_t at = random_() % own_.size();
        const CK_RV rv = Counted(p11_->C_DestroyObject(session_, own_[at].handle));
        if (rv != CKR_OK) Fail(rv);
        own_.erase(own_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void ReadOwn()
    {
        Own* object = AnyOwn();
        if (object == nullptr) return;
        CK_RV rv = CKR_OK;
        const std::string tag = ReadTag(object->handle, rv);
        if (rv == CKR_OBJECT_HANDLE_INVALID) {
            ++counters->ownLost;
            own_.erase(own_.begin() + (object - own_.data()));
        } else if (rv != CKR_OK) {
            Fail(rv);
        } else if (tag != object->tag) {
            ++counters->ownWrong;
            std::fprintf(stderr, "own handle of %s reads %s\n", object->tag.c_str(), tag.c_str());
        }
    }

    void SearchAndRead()
    {
        ++counters->searches;
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
        std::vector<CK_OBJECT_HANDLE> found;
        CK_RV rv = Counted(p11_->C_FindObjectsInit(session_, search, 1));
        CK_OBJECT_HANDLE batch[16];
        for (CK_ULONG count = 1; rv == CKR_OK && count != 0;) {
            rv = Counted(p11_->C_FindObjects(session_, batch, 16, &count));
            if (rv == CKR_OK) found.insert(found.end(), batch, batch + count);
        }
        const CK_RV ended = Counted(p11_->C_FindObjectsFinal(session_));
        if (rv == CKR_OK) rv = ended;
        if (rv != CKR_OK) {
            Fail(rv);
            return;
        }
        std::map<std::string, CK_OBJECT_HANDLE> tags;
        for (CK_OBJECT_HANDLE object : found) {
            ++counters->handlesRead;
            const std::string tag = ReadTag(object, rv);
            if (rv == CKR_OBJECT_HANDLE_INVALID) continue;  // destroyed or changed past telling since
            if (rv != CKR_OK) {
                Fail(rv);
                continue;
            }
            if (tag == "?" || tag.empty()) continue;
            const auto seen = tags.emplace(tag, object);
            if (!seen.second && seen.first->second != object) {
                ++counters->listedTwice;
                std::fprintf(stderr, "%s listed under handles %lu and %lu\n", tag.c_str(),
                             static_cast<unsigned long>(seen.first->second), static_cast<unsigned long>(object));
            }
        }
    }

    CK_FUNCTION_LIST_PTR p11_;
    CK_SLOT_ID slot_;
    CK_SESSION_HANDLE session_ = 0;
    std::string prefix_;
    std::mt19937 random_;
    unsigned next_ = 0;
    std::vector<Own> own_;
};

int RunProcess(unsigned process, Clock::time_point end)
{
    CK_FUNCTION_LIST_PTR p11 = LoadModule();
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    if (Counted(p11->C_GetSlotList(CK_TRUE, &slot, &count)) != CKR_OK || count == 0) return 3;
    CK_SESSION_HANDLE login = 0;
    std::string pin = kUserPin;
    if (Counted(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &login)) != CKR_OK ||
        Counted(p11->C_Login(login, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size())) != CKR_OK) {
        std::fprintf(stderr, "handle_soak: no login\n");
        return 3;
    }
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < options.threads; ++t) {
        threads.emplace_back([=] { Worker(p11, slot, process, t).Run(end); });
    }
    for (std::thread& thread : threads) thread.join();
    Counted(p11->C_CloseSession(login));
    Counted(p11->C_Finalize(nullptr));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--seconds") options.seconds = static_cast<unsigned>(std::stoul(value));
        else if (arg == "--procs") options.procs = static_cast<unsigned>(std::stoul(value));
        else if (arg == "--threads") options.threads = static_cast<unsigned>(std::stoul(value));
        else if (arg == "--objects") options.objects = static_cast<unsigned>(std::stoul(value));
        else if (arg == "--lib") options.lib = value;
        else if (arg == "--seed") options.seed = static_cast<unsigned>(std::stoul(value));
        else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--procs N] [--threads T] [--objects K] [--lib PATH] "
                                 "[--seed S]\n", argv[0]);
            return 2;
        }
    }
    void* shared = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 3;
    counters = new (shared) Counters{};
    // Inside the rig the simulator counts the token commands the workers' calls send.
    const char* controlPath = std::getenv("TOKENSIM_CONTROL");
    std::unique_ptr<tokensim::rig::ControlClient> control;
    if (controlPath != nullptr) {
        control = std::make_unique<tokensim::rig::ControlClient>(controlPath);
        control->ResetCounters();
    }
    const Clock::time_point end = Clock::now() + std::chrono::seconds(options.seconds);
    std::vector<pid_t> children;
    for (unsigned p = 0; p < options.procs; ++p) {
        const pid_t child = fork();
        if (child == 0) _exit(RunProcess(p, end));
        if (child > 0) children.push_back(child);
    }
    bool workersOk = children.size() == options.procs;
    for (pid_t child : children) {
        int status = 0;
        workersOk = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && workersOk;
    }
    std::printf("%u processes x %u threads, %u s: %lu operations, %lu searches, %lu handles read\n", options.procs,
                options.threads, options.seconds, counters->operations.load(), counters->searches.load(),
                counters->handlesRead.load());
    std::printf("handle reads another object: %lu\nlisted twice in one search: %lu\nown handle reads another "
                "object: %lu\nown handle names nothing: %lu\nother failures: %lu (last 0x%lX)\nworkers ended well: %s\n",
                counters->readsAnother.load(), counters->listedTwice.load(), counters->ownWrong.load(),
                counters->ownLost.load(), counters->failures.load(), counters->lastFailure.load(),
                workersOk ? "yes" : "no");
    if (control) {
        const unsigned long long commands = control->Counters()["total"];
        std::printf("token commands: %llu, %.2f per call (%lu calls)\n", commands,
                    counters->calls == 0 ? 0.0 : static_cast<double>(commands) / counters->calls.load(),
                    counters->calls.load());
    }
    const bool clean = counters->readsAnother == 0 && counters->listedTwice == 0 && counters->ownWrong == 0 && workersOk;
    return clean ? 0 : 1;
}
