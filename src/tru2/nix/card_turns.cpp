#include "tru2/nix/card_turns.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "tru2/nix/per_process.h"

namespace nix {

// The queue file's first page, shared by the processes of the queue.
struct CardTurns::Shared {
    // Moved on when the gate or the card is let go: the words their waiters sleep on, apart, so
    // that letting the card go wakes only the process next in line.
    std::atomic<uint32_t> gateChanges;
    std::atomic<uint32_t> cardChanges;
    std::atomic<uint32_t> nextInLine;  // 1 while a process holds the gate
    std::atomic<uint32_t> takings;     // times the card was taken: the queue's progress
    // takings + 1 when the queue was found stuck: whoever is ahead is passed until the card is
    // taken again, whatever the stopped process was doing with its locks.
    std::atomic<uint32_t> stuckUntil;
    // The steady clock's time (ns) until which no turn is kept: kAfterSetUp past the last set-up.
    std::atomic<int64_t> keepNoTurnUntil;
    // When the set-up marked by each mark byte began (or last began again), on the same clock.
    std::atomic<int64_t> setUpBegun[kSetUpMarks];
};

namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "the queue's words are shared between processes");

using Clock = std::chrono::steady_clock;
constexpr size_t kPageSize = 4096;
static_assert(sizeof(CardTurns::Shared) <= kPageSize, "the queue's words fit the file's first page");
// A holder that died lets its locks go without a wake-up: waiters look again this often.
constexpr std::chrono::milliseconds kLookAgain{25};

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

// A folder of this user's that nobody else may enter or write.
bool IsOwnPrivateFolder(const struct stat& folder)
{
    return S_ISDIR(folder.st_mode) && folder.st_uid == geteuid() && (folder.st_mode & 077) == 0;
}

// A user's runtime folder: theirs, and writable by nobody else.
bool IsOwnRuntimeFolder(const std::string& path)
{
    struct stat folder {};
    return lstat(path.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && folder.st_uid == geteuid() &&
           (folder.st_mode & 022) == 0;
}

// The queue folder, made when missing and opened; -1 where it is not this user's own.
// Looked at before it is opened, so that nothing of another user's is opened; what was opened is
// then checked again.
int OpenQueueFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0 || !IsOwnPrivateFolder(named)) return -1;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat folder {};
    if (fstat(fd, &folder) != 0 || !IsOwnPrivateFolder(folder) || folder.st_ino != named.st_ino ||
        folder.st_dev != named.st_dev) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives the file's first page its blocks, extending the file to it where it is shorter; what is
// stored there stays. A store into a mapped page without a block (a hole, as ftruncate leaves)
// needs one from the file system, and where none is free (a full file system, a quota) the
// kernel ends the process with SIGBUS. False where the blocks cannot be had, or the file system
// cannot allocate them (no fallocate): posix_fallocate's stand-in there writes zeroes into bytes
// it reads as zero, over other processes' stores into a page in use.
bool AllocatePage(int fd)
{
    for (;;) {
        if (fallocate(fd, 0, 0, kPageSize) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// The queue file, made when missing, its first page allocated; -1 where it is anything but a
// regular file of this user's with one name, or its page cannot be allocated. A file made here
// and left without its page stays: another process may have opened it meanwhile.
int OpenQueueFile(int folder, const char* name)
{
    const int fd = openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat file {};
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != geteuid() || file.st_nlink != 1 ||
        (file.st_mode & 077) != 0 || !AllocatePage(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::atomic<long long> stuckAfterMs{CardTurns::kStuckAfter.count()};
std::atomic<long long> longestWaitMs{CardTurns::kLongestWait.count()};
std::atomic<long long> sliceMs{CardTurns::kSlice.count()};
std::atomic<long long> afterSetUpMs{CardTurns::kAfterSetUp.count()};
std::atomic<long long> longestSetUpMs{CardTurns::kLongestSetUp.count()};

bool QueueDisabledForTests()
{
    const char* setting = std::getenv("ZR_TEST_CARD_TURNS");
    return setting != nullptr && std::strcmp(setting, "off") == 0;
}

// This process's turns, one per queue file, kept while a connection of the process uses it (a
// reader's name may carry its token's serial: names seen must not pile up). One descriptor per
// file at a time, since closing any descriptor of a file lets go of every lock the process holds
// on it: users are counted, and the file closed, under the registry's lock.
struct Registry {
    struct Entry {
        CardTurns* turns;
        unsigned users;
    };
    std::mutex mutex;
    std::map<std::string, Entry> turns;
};
PerProcess<Registry> registry;

// Byte 0 of the file is the gate, byte 1 the card: only the process through the gate waits for
// the card, so a process that lets the card go and wants it again queues behind the one waiting.
// Process-owned locks: a forked child holds none of its parent's, and a process that dies lets
// its own go.
constexpr off_t kGate = 0;
constexpr off_t kCard = 1;
// Each process setting up a card write-locks one free byte of these; a process that dies lets
// its own go.
constexpr off_t kFirstSetUpMark = 2;

// False when the byte is held by another process, or cannot be locked at all (errno tells).
bool LockByte(int fd, off_t byte, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (fcntl(fd, F_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

int64_t Nanoseconds(Clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

void WaitForChange(std::atomic<uint32_t>& word, uint32_t seen, Clock::duration longest)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(longest).count();
    if (ns <= 0) return;
    timespec relative {};
    relative.tv_sec = static_cast<time_t>(ns / 1000000000);
    relative.tv_nsec = static_cast<long>(ns % 1000000000);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, seen, &relative, nullptr, 0);
}

// Wakes one waiter: the card has one (the process next in line), and the gate is let go each time
// the card is taken, so waking them all would only send all but one back to sleep. A woken waiter
// that passes or dies leaves the others to their next look.
void Announce(std::atomic<uint32_t>& word)
{
    word.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

}  // namespace

CardTurns::CardTurns(int fd, Shared* shared) : fd_(fd), shared_(shared) {}

CardTurns::~CardTurns()
{
    munmap(shared_, kPageSize);
    close(fd_);
}

void CardTurns::SetTimingForTests(const Timing& timing)
{
    stuckAfterMs = timing.stuckAfter.count();
    longestWaitMs = timing.longestWait.count();
    sliceMs = timing.slice.count();
    afterSetUpMs = timing.afterSetUp.count();
    longestSetUpMs = timing.longestSetUp.count();
}

std::string CardTurns::QueueFolder()
{
    const unsigned uid = geteuid();
    if (uid == 0) return "/run/zrcryptokiqel";
    const std::string runtime = "/run/user/" + std::to_string(uid);
    if (IsOwnRuntimeFolder(runtime)) return runtime + "/zrcryptokiqel";
    return "/tmp/.zrcryptokiqel-" + std::to_string(uid);
}

std::string CardTurns::QueueFilePath(const std::string& reader)
{
    struct stat service {};
    if (stat(ServiceSocket().c_str(), &service) != 0) return std::string();
    char name[96];
    std::snprintf(name, sizeof name, "/card-%llx-%llx-%016llx", static_cast<unsigned long long>(service.st_dev),
                  static_cast<unsigned long long>(service.st_ino), Fnv1a(reader));
    return QueueFolder() + name;
}

// Gives a use of a queue file back; the last one closes it.
struct CardTurns::GiveUse {
    Registry* registry;
    std::string path;
    unsigned long long process;

    void operator()(CardTurns*) const
    {
        // A child leaves what it inherited to the parent.
        if (process != GetProcessIdentity()) return;
        std::lock_guard<std::mutex> lock(registry->mutex);
        const auto entry = registry->turns.find(path);
        if (entry == registry->turns.end() || --entry->second.users != 0) return;
        delete entry->second.turns;
        registry->turns.erase(entry);
    }
};

std::shared_ptr<CardTurns> CardTurns::ForReader(const std::string& reader)
{
    if (QueueDisabledForTests()) return nullptr;
    const std::string path = QueueFilePath(reader);
    if (path.empty()) return nullptr;
    Registry& all = registry.Get();
    GiveUse release{&all, path, GetProcessIdentity()};
    CardTurns* turns = nullptr;
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        const auto kept = all.turns.find(path);
        if (kept != all.turns.end()) {
            turns = kept->second.turns;
        } else {
            const size_t slash = path.rfind('/');
            const int folder = OpenQueueFolder(path.substr(0, slash));
            if (folder < 0) return nullptr;
            const int fd = OpenQueueFile(folder, path.c_str() + slash + 1);
            close(folder);
            if (fd < 0) return nullptr;
            void* page = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (page == MAP_FAILED) {
                close(fd);
                return nullptr;
            }
            std::unique_ptr<CardTurns> fresh(new (std::nothrow) CardTurns(fd, static_cast<Shared*>(page)));
            if (!fresh) {
                munmap(page, kPageSize);
                close(fd);
                throw std::bad_alloc();
            }
            all.turns.emplace(path, Registry::Entry{fresh.get(), 0});  // on a throw fresh closes the file
            turns = fresh.release();
        }
        ++all.turns[path].users;
    }
    // Counted before: a failure here gives the use back through the same release.
    return std::shared_ptr<CardTurns>(turns, std::move(release));
}

CardTurns::Outcome CardTurns::Take()
{
    // The bound counts from here: a thread that waited for another's wait on the lock below
    // queues, if it must, only for what is left.
    const Clock::time_point begun = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (holders_++ != 0) return Outcome::kHeld;
    Outcome outcome = Outcome::kTaken;
    held_ = Queue(outcome, begun);
    if (held_) sliceEnd_ = Clock::now() + std::chrono::milliseconds(sliceMs.load());
    return outcome;
}

void CardTurns::Give()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (holders_ == 0 || --holders_ != 0) return;
    if (held_) LetGo();
}

bool CardTurns::KeepsTurn() const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held_ || Clock::now() >= sliceEnd_) return false;
    }
    // A time further ahead than a set-up sets was not set on this clock (another time namespace).
    const Clock::time_point now = Clock::now();
    const int64_t longestAgo = Nanoseconds(now - std::chrono::milliseconds(longestSetUpMs.load()));
    for (unsigned mark = 0; mark < kSetUpMarks; ++mark) {
        const int64_t begun = shared_->setUpBegun[mark].load();
        if (begun <= longestAgo || begun > Nanoseconds(now)) continue;
        // Held by another process: this process's own marks are not reported.
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = kFirstSetUpMark + mark;
        probe.l_len = 1;
        if (fcntl(fd_, F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK) return false;
    }
    // Read after the marks: a set-up sets it before it lets its mark go.
    const int64_t keepNoTurnUntil = shared_->keepNoTurnUntil.load();
    const Clock::time_point later = Clock::now();
    return keepNoTurnUntil <= Nanoseconds(later) ||
           keepNoTurnUntil > Nanoseconds(later + std::chrono::milliseconds(afterSetUpMs.load()));
}

void CardTurns::BeginSetUp()
{
    std::lock_guard<std::mutex> lock(setUpMutex_);
    if (settingUp_++ == 0) {
        for (unsigned mark = 0; mark < kSetUpMarks && setUpMark_ < 0; ++mark)
            if (LockByte(fd_, kFirstSetUpMark + mark, F_WRLCK)) setUpMark_ = static_cast<int>(mark);
    }
    // Every begin, nested ones too, counts from now. With every mark taken, nothing is marked.
    if (setUpMark_ >= 0) shared_->setUpBegun[setUpMark_].store(Nanoseconds(Clock::now()));
}

void CardTurns::EndSetUp(bool setUp)
{
    std::lock_guard<std::mutex> lock(setUpMutex_);
    if (settingUp_ == 0) return;
    if (setUp)
        shared_->keepNoTurnUntil.store(Nanoseconds(Clock::now() + std::chrono::milliseconds(afterSetUpMs.load())));
    if (--settingUp_ != 0 || setUpMark_ < 0) return;
    LockByte(fd_, kFirstSetUpMark + setUpMark_, F_UNLCK);
    setUpMark_ = -1;
}

bool CardTurns::SomeoneNextInLine() const { return shared_->nextInLine.load() != 0; }

namespace {

// Waits for one byte of the queue file until it is had, or its holder is to be passed.
class Waiter {
public:
    Waiter(int fd, CardTurns::Shared& shared, Clock::time_point deadline)
        : fd_(fd), shared_(shared), deadline_(deadline)
    {
    }

    bool Lock(off_t byte, std::atomic<uint32_t>& changes, bool& waited)
    {
        for (;;) {
            const uint32_t seen = changes.load();
            if (LockByte(fd_, byte, F_WRLCK)) return true;
            if (errno != EAGAIN && errno != EACCES) return false;  // no lock to be had: passed
            const auto now = Clock::now();
            const uint32_t takings = shared_.takings.load();
            if (shared_.stuckUntil.load() == takings + 1) return false;
            if (!waited || takings != takings_) {
                takings_ = takings;
                progressSeen_ = now;
            }
            waited = true;
            const Clock::time_point stuckAt = progressSeen_ + std::chrono::milliseconds(stuckAfterMs.load());
            if (now >= stuckAt) {
                // No process has had the card for that long: whoever is ahead is passed by all.
                shared_.stuckUntil.store(takings + 1);
                return false;
            }
            if (now >= deadline_) return false;
            const Clock::time_point wake = std::min<Clock::time_point>({deadline_, stuckAt, now + kLookAgain});
            WaitForChange(changes, seen, wake - now);
        }
    }

private:
    const int fd_;
    CardTurns::Shared& shared_;
    const Clock::time_point deadline_;
    uint32_t takings_ = 0;
    Clock::time_point progressSeen_;
};

void Release(int fd, off_t byte, std::atomic<uint32_t>& changes)
{
    LockByte(fd, byte, F_UNLCK);
    Announce(changes);
}

}  // namespace

bool CardTurns::Queue(Outcome& outcome, Clock::time_point begun)
{
    Waiter waiter(fd_, *shared_, begun + std::chrono::milliseconds(longestWaitMs.load()));
    bool waited = false;
    bool got = waiter.Lock(kGate, shared_->gateChanges, waited);
    if (got) {
        shared_->nextInLine.store(1);
        got = waiter.Lock(kCard, shared_->cardChanges, waited);
        if (got) shared_->takings.fetch_add(1);
        shared_->nextInLine.store(0);
        Release(fd_, kGate, shared_->gateChanges);
    }
    if (!got) outcome = waited ? Outcome::kPassedAfterWait : Outcome::kPassed;
    return got;
}

void CardTurns::LetGo()
{
    held_ = false;
    Release(fd_, kCard, shared_->cardChanges);
}

}  // namespace nix
