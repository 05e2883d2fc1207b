/*
 * Builds mutexes through one process-wide factory whose installed generator decides their kind:
 * POSIX mutexes, which are recursive when the factory's recursive flag is set, or mutexes that do
 * nothing. NewMutex asks the generator for a mutex and then gives it the rank looked up from its
 * name, so its Lock calls are checked against the lock order. The scoped guards lock when
 * constructed and unlock when destroyed. An unlock failure in a guard is swallowed. A generator
 * must be registered by one of the RegisterFactory methods before NewMutex is called.
 */
#include "support/mutex.h"

#include "support/vdk_exception.h"

namespace vdk {

// Null until Instance() creates it; DestroyInstance deletes it and resets it to null.
MutexFactory* MutexFactory::mInstance = nullptr;
// Shared by every recursive LinuxMutex and filled by RegisterFactory before that method installs
// the generator.
pthread_mutexattr_t MutexLinuxFactory::mAttr;

namespace {

// Unlock may throw vdk::Exception when pthread_mutex_unlock fails; the guards call this from
// destructors, where a throw would terminate the program.
void UnlockQuietly(MutexIntf* mutex)
{
    try {
        mutex->Unlock();
    } catch (...) {
    }
}

}  // namespace

MutexIntf::Guard::Guard(MutexIntf& mutex, const char* label) : mutex_(&mutex), label_(label)
{
    mutex_->Lock();
}

MutexIntf::Guard::~Guard()
{
    UnlockQuietly(mutex_);
}

MutexIntf::GuardIfAvailable::GuardIfAvailable(MutexIntf* mutex, const char* label)
    : mutex_(mutex), label_(label)
{
    if (mutex_)
        mutex_->Lock();
}

MutexIntf::GuardIfAvailable::~GuardIfAvailable()
{
    if (mutex_)
        UnlockQuietly(mutex_);
}

// A null mutex makes owns_ true, so Owns() reports success. The destructor still skips the unlock
// because mutex_ is null.
MutexIntf::TryGuard::TryGuard(MutexIntf* mutex) : mutex_(mutex), owns_(mutex == nullptr || mutex->TryLock())
{
}

MutexIntf::TryGuard::~TryGuard()
{
    if (mutex_ && owns_)
        UnlockQuietly(mutex_);
}

MutexIntf::GuardNL::GuardNL(MutexIntf& mutex) : mutex_(&mutex)
{
    mutex_->Lock();
}

MutexIntf::GuardNL::~GuardNL()
{
    UnlockQuietly(mutex_);
}

MutexIntf::GuardNLIfAvailable::GuardNLIfAvailable(MutexIntf* mutex) : mutex_(mutex)
{
    if (mutex_)
        mutex_->Lock();
}

MutexIntf::GuardNLIfAvailable::~GuardNLIfAvailable()
{
    if (mutex_)
        UnlockQuietly(mutex_);
}

MutexFactory& MutexFactory::Instance()
{
    if (!mInstance)
        mInstance = new MutexFactory();
    return *mInstance;
}

void MutexFactory::DestroyInstance()
{
    delete mInstance;
    mInstance = nullptr;
}

std::unique_ptr<MutexIntf> MutexFactory::NewMutex(const std::string& name)
{
    MutexFactory& factory = Instance();
    // Fails here rather than calling a null generator.
    if (!factory.generator_)
        throw Exception("MutexFactory: no mutex generator registered");
    // The unique_ptr takes ownership at once, so the mutex is freed if SetRank throws.
    std::unique_ptr<MutexIntf> mutex(factory.generator_(name, factory.flags_));
    mutex->SetRank(LockRankOf(name), name);
    return mutex;
}

MutexLinuxFactory::LinuxMutex::LinuxMutex(const std::string&, const pthread_mutexattr_t* attributes)
{
    // On failure the constructor throws, so the destructor never destroys a mutex that was not
    // initialised.
    const int rc = pthread_mutex_init(&mutex_, attributes);
    if (rc != 0)
        throw Exception("LinuxMutex::LinuxMutex error " + std::to_string(rc));
}

MutexLinuxFactory::LinuxMutex::~LinuxMutex()
{
    pthread_mutex_destroy(&mutex_);
}

void MutexLinuxFactory::LinuxMutex::DoLock()
{
    if (pthread_mutex_lock(&mutex_) != 0)
        throw Exception("LinuxMutex::Lock error");
}

bool MutexLinuxFactory::LinuxMutex::DoTryLock()
{
    // Any nonzero result, whether busy or an error, reads as "would wait".
    return pthread_mutex_trylock(&mutex_) == 0;
}

void MutexLinuxFactory::LinuxMutex::DoUnlock()
{
    if (pthread_mutex_unlock(&mutex_) != 0)
        throw Exception("LinuxMutex::Unlock error");
}

void MutexLinuxFactory::RegisterFactory()
{
    pthread_mutexattr_init(&mAttr);
    // The same thread may then lock again, and each lock needs its own unlock.
    pthread_mutexattr_settype(&mAttr, PTHREAD_MUTEX_RECURSIVE);
    MutexFactory::Instance().SetGenerator(&MutexLinuxFactory::GenerateLocalMutex);
}

MutexIntf* MutexLinuxFactory::GenerateLocalMutex(const std::string& name, uint32_t flags)
{
    // Without the flag, null attributes give the system default mutex.
    return new LinuxMutex(name, (flags & MutexFactory::FLAG_RECURSIVE) ? &mAttr : nullptr);
}

void MutexNullFactory::RegisterFactory()
{
    MutexFactory::Instance().SetGenerator(&MutexNullFactory::GenerateLocalMutex);
}

MutexIntf* MutexNullFactory::GenerateLocalMutex(const std::string&, uint32_t)
{
    return new NullMutex();
}

}  // namespace vdk
