#include "tru2/nix/card_turns.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

namespace nix {

namespace {

// pcsc-lite's socket, whose device and inode name the PC/SC service the readers belong to.
std::string ServiceSocket()
{
    const char* named = std::getenv("PCSCLITE_CSOCK_NAME");
    return named != nullptr && *named != '\0' ? named : "/run/pcscd/pcscd.comm";
}

unsigned long long Fnv1a(const std::string& text)
{
    unsigned long long hash = 1469598103934665603ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// The lock files a forked child inherits are closed there: a parent that dies holding the card
// would otherwise keep it held for as long as the child lives. Kept as descriptor + 1, so that
// the array's zeroes before any initialisation mean "none". A file is opened and recorded, and
// forgotten and closed, under forkMutex, which a fork holds: no child gets a file not recorded.
constexpr int kMaxKeptFiles = 64;
std::atomic<int> keptFiles[kMaxKeptFiles];
std::mutex forkMutex;

void HoldForks() { forkMutex.lock(); }
void ReleaseForks() { forkMutex.unlock(); }

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<CardTurns>> turns;
    Registry* inherited = nullptr;  // the registries this process's parents abandoned, kept reachable
};

// This process's turns. A forked child leaves its parent's registry as it was (a thread the
// child does not have may hold its mutex), never using or freeing it, and makes its own at its
// first use.
std::atomic<Registry*> registry{nullptr};
std::atomic<Registry*> abandoned{nullptr};

Registry& ThisProcessRegistry()
{
    Registry* current = registry.load();
    while (current == nullptr) {
        std::unique_ptr<Registry> fresh(new Registry);
        fresh->inherited = abandoned.load();
        if (registry.compare_exchange_strong(current, fresh.get())) return *fresh.release();
    }
    return *current;
}

// Frees the registry when the library is unloaded or the process ends, unless it is a child's.
struct RegistryRelease {
    ~RegistryRelease()
    {
        Registry* current = registry.load();
        if (current == nullptr || current->inherited != nullptr || abandoned.load() != nullptr) return;
        registry.store(nullptr);
        delete current;
    }
} registryRelease;

void CloseInheritedFiles()
{
    for (std::atomic<int>& kept : keptFiles) {
        const int fd = kept.exchange(0) - 1;
        if (fd >= 0) close(fd);
    }
    if (Registry* parents = registry.exchange(nullptr)) abandoned.store(parents);
    forkMutex.unlock();
}

[[maybe_unused]] const bool closedInChild = pthread_atfork(&HoldForks, &ReleaseForks, &CloseInheritedFiles) == 0;

void Keep(int fd)
{
    for (std::atomic<int>& kept : keptFiles) {
        int empty = 0;
        if (kept.compare_exchange_strong(empty, fd + 1)) return;
    }
}

void Forget(int fd)
{
    for (std::atomic<int>& kept : keptFiles) {
        int held = fd + 1;
        if (kept.compare_exchange_strong(held, 0)) return;
    }
}

// Only a regular file is taken: a link, a pipe or a device put in its place is refused.
int RegularOrClosed(int fd)
{
    struct stat file {};
    if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) return fd;
    close(fd);
    return -1;
}

int OpenLockFile(const std::string& path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) return RegularOrClosed(fd);
        if (errno != ENOENT) return -1;
        const int made = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (made >= 0) {
            fchmod(made, 0666);  // every user of the reader queues on it, whatever the umask
            return made;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

CardTurns::CardTurns(int fd) : fd_(fd) { Keep(fd_); }

CardTurns::~CardTurns()
{
    std::lock_guard<std::mutex> lock(forkMutex);
    Forget(fd_);
    close(fd_);
}

std::string CardTurns::LockFilePath(const std::string& reader)
{
    struct stat service {};
    if (stat(ServiceSocket().c_str(), &service) != 0) return std::string();
    char name[160];
    std::snprintf(name, sizeof name, "/tmp/.zrcryptokiqel-card-%llx-%llx-%016llx",
                  static_cast<unsigned long long>(service.st_dev), static_cast<unsigned long long>(service.st_ino),
                  Fnv1a(reader));
    return name;
}

std::shared_ptr<CardTurns> CardTurns::ForReader(const std::string& reader)
{
    const std::string name = LockFilePath(reader);
    if (name.empty()) return nullptr;
    Registry& all = ThisProcessRegistry();
    std::lock_guard<std::mutex> lock(all.mutex);
    std::weak_ptr<CardTurns>& entry = all.turns[name];
    std::shared_ptr<CardTurns> turns = entry.lock();
    if (turns) return turns;
    std::unique_ptr<CardTurns> fresh;
    {
        std::lock_guard<std::mutex> opening(forkMutex);
        const int fd = OpenLockFile(name);
        if (fd < 0) return nullptr;
        fresh.reset(new (std::nothrow) CardTurns(fd));
        if (!fresh) {
            close(fd);
            throw std::bad_alloc();
        }
    }
    turns = std::move(fresh);
    entry = turns;
    return turns;
}

namespace {

// Byte 0 of the file is the gate, byte 1 the card: only the process through the gate waits for
// the card, so a process that lets the card go and wants it again queues behind the one waiting.
constexpr off_t kGate = 0;
constexpr off_t kCard = 1;

bool LockByte(int fd, off_t byte, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

void CardTurns::Take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (holders_++ != 0) return;
    if (LockByte(fd_, kGate, F_WRLCK)) {
        LockByte(fd_, kCard, F_WRLCK);
        LockByte(fd_, kGate, F_UNLCK);
    }
}

void CardTurns::Give()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (holders_ == 0 || --holders_ != 0) return;
    LockByte(fd_, kCard, F_UNLCK);
}

}  // namespace nix
