#pragma once
// Clang's thread-safety analysis (-Wthread-safety): which mutex guards a member, which functions expect it held.
// The macros are empty for other compilers. libstdc++'s std::mutex carries no annotations, so the analysis sees
// only locks taken through the wrappers below; they add nothing to std::mutex and std::shared_mutex at run time.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bump() REQUIRES(mu_) { ++count_; }
//   ...
//   base::MutexLock lock(mu_);
//   lock.Wait(cv_, [&]() REQUIRES(mu_) { return count_ > 0; });  // a predicate says what it reads under the lock
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define SV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) SV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) SV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) SV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) SV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) SV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) SV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) SV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) SV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) SV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) SV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) SV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) SV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS SV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace sv::base {

// std::mutex as a capability. Also BasicLockable, for std::condition_variable_any and std::lock_guard.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock and Lock give it up and take it again inside that scope. Waits on a
// std::condition_variable with the std::unique_lock it holds, so a wait costs what it costs on std::mutex.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
    // Takes over a lock that mu.try_lock() took.
    MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : lock_(mu.mu_, std::adopt_lock) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

    // cv.wait, wait_for and wait_until on the lock held (std::condition_variable, or _any with a stop token). A
    // predicate runs with the mutex held: annotate it REQUIRES(mu) when it reads guarded members.
    template <typename CV, typename... Args>
    decltype(auto) Wait(CV& cv, Args&&... args) {
        return cv.wait(lock_, std::forward<Args>(args)...);
    }
    template <typename CV, typename... Args>
    decltype(auto) WaitFor(CV& cv, Args&&... args) {
        return cv.wait_for(lock_, std::forward<Args>(args)...);
    }
    template <typename CV, typename... Args>
    decltype(auto) WaitUntil(CV& cv, Args&&... args) {
        return cv.wait_until(lock_, std::forward<Args>(args)...);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// std::shared_mutex as a capability: writers hold it alone (WriterLock), readers together (ReaderLock).
class CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    friend class WriterLock;
    friend class ReaderLock;
    std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
    ~WriterLock() RELEASE() {}
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }

private:
    std::unique_lock<std::shared_mutex> lock_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : lock_(mu.mu_) {}
    ~ReaderLock() RELEASE() {}
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }

private:
    std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace sv::base
