// An application that loads the module, uses it and unloads it again, cycle after cycle (as
// p11-kit's proxy, NSS and browsers' device dialogs do): reload_process MODULE CYCLES [--fork].
// Each cycle lists the slots with a token and reads the first token's information, with --fork
// also in a child forked each cycle (which initialises, lists and finalises), then finalises and
// unloads the module. From the third cycle on, what the process holds once the module is unloaded
// (descriptors, mappings of files) must be what it held after the second, no anonymous file may stay
// mapped, and the module's PC/SC client must be the system's file in every cycle. Prints a line
// per cycle; exits 0, 1 on a call that failed, 3 on something left behind.
#include <dirent.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "helper_process.h"

namespace {

int Descriptors()
{
    int count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(fds)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(fds);
    }
    return count - 1;  // the listing's own
}

// Mappings of files (what a loaded object maps: memory the allocator maps has no file, and
// varies), and those of anonymous files.
void Mappings(int& files, int& anonymous)
{
    files = anonymous = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(" /") != std::string::npos) ++files;
        if (line.find("/memfd:") != std::string::npos) ++anonymous;
    }
}

// The file the loaded PC/SC client was loaded from.
std::string ClientFile()
{
    void* client = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (client == nullptr) return "(not loaded)";
    link_map* map = nullptr;
    std::string path = dlinfo(client, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr ? map->l_name : "(unknown)";
    dlclose(client);
    return path;
}

bool ListAndRead(CK_FUNCTION_LIST_PTR p11)
{
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (!helperprocess::Check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, slots, &count))) return false;
    if (count == 0) {
        std::fprintf(stderr, "no token listed\n");
        return false;
    }
    CK_TOKEN_INFO token{};
    CK_SESSION_HANDLE session = 0;
    return helperprocess::Check("C_GetTokenInfo", p11->C_GetTokenInfo(slots[0], &token)) &&
           helperprocess::Check("C_OpenSession",
                                p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session)) &&
           helperprocess::Check("C_CloseSession", p11->C_CloseSession(session));
}

bool ForkedChildLists(CK_FUNCTION_LIST_PTR p11)
{
    const pid_t child = fork();
    if (child == 0) {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        const bool ok = helperprocess::Check("child C_Initialize", p11->C_Initialize(&args)) && ListAndRead(p11) &&
                        helperprocess::Check("child C_Finalize", p11->C_Finalize(nullptr));
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the child failed, status %d\n", status);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODULE CYCLES [--fork]\n", argv[0]);
        return 2;
    }
    const int cycles = std::atoi(argv[2]);
    const bool forks = argc > 3 && std::strcmp(argv[3], "--fork") == 0;
    int keptDescriptors = 0, keptMappings = 0;
    std::string firstClient;
    bool leftBehind = false;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return 1;
        }
        const std::string client = ClientFile();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR p11 = nullptr;
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        if (getList == nullptr || !helperprocess::Check("C_GetFunctionList", getList(&p11)) ||
            !helperprocess::Check("C_Initialize", p11->C_Initialize(&args)) || !ListAndRead(p11) ||
            (forks && !ForkedChildLists(p11)) || !helperprocess::Check("C_Finalize", p11->C_Finalize(nullptr))) {
            return 1;
        }
        if (dlclose(module) != 0) {
            std::fprintf(stderr, "dlclose: %s\n", dlerror());
            return 1;
        }
        const int descriptors = Descriptors();
        int mappings = 0, anonymous = 0;
        Mappings(mappings, anonymous);
        std::printf("cycle %d: descriptors %d, mappings of files %d, anonymous files mapped %d, client %s\n", cycle,
                    descriptors, mappings, anonymous, client.c_str());
        if (cycle == 1) firstClient = client;
        if (cycle == 2) {
            keptDescriptors = descriptors;
            keptMappings = mappings;
        }
        if (anonymous != 0 || client != firstClient || client.compare(0, 6, "/proc/") == 0 ||
            (cycle > 2 && (descriptors != keptDescriptors || mappings != keptMappings))) {
            leftBehind = true;
        }
    }
    std::fflush(stdout);
    return leftBehind ? 3 : 0;
}
