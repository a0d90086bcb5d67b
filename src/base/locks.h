// Mutexes whose discipline the compiler checks: Clang's thread-safety
// analysis (-Wthread-safety) reads these attributes; GCC ignores them. A
// member GUARDED_BY(mu) is touched only with mu held, a function
// REQUIRES(mu) is called with it held, EXCLUDES(mu) without it.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define OMBRIX_TSA(x) __attribute__((x))
#else
#define OMBRIX_TSA(x)
#endif

#define CAPABILITY(x) OMBRIX_TSA(capability(x))
#define SCOPED_CAPABILITY OMBRIX_TSA(scoped_lockable)
#define GUARDED_BY(x) OMBRIX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) OMBRIX_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) OMBRIX_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OMBRIX_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) OMBRIX_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) OMBRIX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OMBRIX_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) OMBRIX_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) OMBRIX_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS OMBRIX_TSA(no_thread_safety_analysis)

namespace ombrix::base {

// std::mutex as a capability.
class CAPABILITY("mutex") checked_mutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    std::mutex &native() { return m_; }

  private:
    std::mutex m_;
};

// std::lock_guard for it.
class SCOPED_CAPABILITY checked_lock {
  public:
    explicit checked_lock(checked_mutex &m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~checked_lock() RELEASE() { m_.unlock(); }
    checked_lock(const checked_lock &) = delete;
    checked_lock &operator=(const checked_lock &) = delete;

  private:
    checked_mutex &m_;
};

// std::unique_lock for it: released and taken again by hand, and waited
// on (a condition variable's wait gives the mutex back before it returns,
// so the analysis rightly sees it held throughout).
class SCOPED_CAPABILITY checked_unique_lock {
  public:
    explicit checked_unique_lock(checked_mutex &m) ACQUIRE(m) : lk_(m.native()) {}
    ~checked_unique_lock() RELEASE() {}
    checked_unique_lock(const checked_unique_lock &) = delete;
    checked_unique_lock &operator=(const checked_unique_lock &) = delete;
    void lock() ACQUIRE() { lk_.lock(); }
    void unlock() RELEASE() { lk_.unlock(); }
    std::unique_lock<std::mutex> &native() { return lk_; }

  private:
    std::unique_lock<std::mutex> lk_;
};

// The opposite: released for a scope (a long call made unlocked), taken
// again at its end.
class SCOPED_CAPABILITY checked_unlock {
  public:
    explicit checked_unlock(checked_mutex &m) RELEASE(m) : m_(m) { m_.unlock(); }
    ~checked_unlock() RELEASE() { m_.lock(); } // the analysis's convention for scopes
    checked_unlock(const checked_unlock &) = delete;
    checked_unlock &operator=(const checked_unlock &) = delete;

  private:
    checked_mutex &m_;
};

// The calling thread's name as ps, top and /proc show it (15 bytes at most,
// the kernel's limit), so that a stuck or busy thread says which room it is.
inline void name_this_thread(const char *name) { pthread_setname_np(pthread_self(), name); }

} // namespace ombrix::base
