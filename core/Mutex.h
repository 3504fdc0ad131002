#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Locks the compiler can check. With clang and -Wthread-safety the macros below become
// its thread-safety attributes, so that a member read without the lock it is guarded by,
// or a function called without the lock it requires, is a compile error in the clang
// build of the test command; with GCC they expand to nothing.
//
//   Mutex queueLock;
//   std::deque<Message> queue GUARDED_BY(queueLock);
//   void PopLocked() REQUIRES(queueLock);
//   { MutexLock lock(queueLock); PopLocked(); }
//
// Use these types rather than std::mutex and std::lock_guard wherever state names its
// lock: the standard types carry no annotations, so the analysis cannot see them.
// A condition variable stays a std::condition_variable; wait on it through UniqueLock,
// and mark a predicate that reads guarded state REQUIRES(lock) like a member function:
//   lock.Wait(notEmpty, [this]() REQUIRES(queueLock) { return !queue.empty(); });

#if defined(__clang__)
#define QUORIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORIX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUORIX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUORIX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUORIX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUORIX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUORIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUORIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUORIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUORIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUORIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUORIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUORIX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUORIX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUORIX_THREAD_ANNOTATION(no_thread_safety_analysis)

class UniqueLock;

// A plain (non-recursive) mutex.
class CAPABILITY("mutex") Mutex
{
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mutex.lock(); }
    void Unlock() RELEASE() { mutex.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return mutex.try_lock(); }

  private:
    friend class UniqueLock;
    std::mutex mutex;
};

// A mutex its holder may take again. The analysis does not count: a function that takes
// it while its caller may hold it is left unannotated.
class CAPABILITY("mutex") RecursiveMutex
{
  public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void Lock() ACQUIRE() { mutex.lock(); }
    void Unlock() RELEASE() { mutex.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return mutex.try_lock(); }

  private:
    std::recursive_mutex mutex;
};

// Stands for a lock that another object owns, in the annotations of an object without a
// lock of its own that the owner guards with it (see ImageBuffers). It holds nothing and
// does nothing: the owner takes its real lock and the role together, with
// MutexLock(lock, object.role), and the analysis then checks the object's callers.
class CAPABILITY("role") LockRole
{
  public:
    LockRole() = default;
    LockRole(const LockRole&) = delete;
    LockRole& operator=(const LockRole&) = delete;
};

// Holds a lock for the scope: Mutex or RecursiveMutex, optionally with the role it plays
// for an object it guards.
template <typename Lockable> class SCOPED_CAPABILITY BasicMutexLock
{
  public:
    explicit BasicMutexLock(Lockable& lockable) ACQUIRE(lockable) : lockable(lockable) { lockable.Lock(); }
    BasicMutexLock(Lockable& lockable, const LockRole& role) ACQUIRE(lockable, role) : lockable(lockable)
    {
        lockable.Lock();
    }
    // Takes over a lock the caller already holds.
    BasicMutexLock(Lockable& lockable, std::adopt_lock_t) REQUIRES(lockable) : lockable(lockable) {}
    ~BasicMutexLock() RELEASE() { lockable.Unlock(); }

    BasicMutexLock(const BasicMutexLock&) = delete;
    BasicMutexLock& operator=(const BasicMutexLock&) = delete;

  private:
    Lockable& lockable;
};

using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;

// Holds a role alone, for a single-threaded user of an object guarded by roles (a test,
// a benchmark) that has no owner's lock to take.
class SCOPED_CAPABILITY RoleLock
{
  public:
    explicit RoleLock(const LockRole& role) ACQUIRE(role) {}
    ~RoleLock() RELEASE() {}

    RoleLock(const RoleLock&) = delete;
    RoleLock& operator=(const RoleLock&) = delete;
};

// A lock that can be released and taken again within its scope, and waited on with a
// std::condition_variable.
class SCOPED_CAPABILITY UniqueLock
{
  public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock(mutex.mutex) {}
    // Not taken yet: Lock() or TryLock() takes it.
    UniqueLock(Mutex& mutex, std::defer_lock_t) EXCLUDES(mutex) : lock(mutex.mutex, std::defer_lock) {}
    ~UniqueLock() RELEASE() {}

    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void Lock() ACQUIRE() { lock.lock(); }
    void Unlock() RELEASE() { lock.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return lock.try_lock(); }
    bool OwnsLock() const { return lock.owns_lock(); }

    // Waits until `ready` returns true; the lock is held whenever `ready` runs.
    template <typename Predicate> void Wait(std::condition_variable& condition, Predicate ready)
    {
        condition.wait(lock, ready);
    }
    // Waits for at most `timeout` or a notification (or a spurious wake-up).
    template <typename Rep, typename Period>
    std::cv_status WaitFor(std::condition_variable& condition, std::chrono::duration<Rep, Period> timeout)
    {
        return condition.wait_for(lock, timeout);
    }
    // Waits until `deadline` or a notification (or a spurious wake-up).
    template <typename Clock, typename Duration>
    std::cv_status WaitUntil(std::condition_variable& condition, std::chrono::time_point<Clock, Duration> deadline)
    {
        return condition.wait_until(lock, deadline);
    }
    // As Wait, for at most `timeout`; the last result of `ready`.
    template <typename Rep, typename Period, typename Predicate>
    bool WaitFor(std::condition_variable& condition, std::chrono::duration<Rep, Period> timeout, Predicate ready)
    {
        return condition.wait_for(lock, timeout, ready);
    }

  private:
    std::unique_lock<std::mutex> lock;
};
