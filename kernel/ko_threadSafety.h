// Internal to the kernel: annotations that let clang check, as it compiles,
// that a field a lock guards is touched only with that lock held
// (-Wthread-safety), and a mutex and scoped locks that carry them.
//
//   ko_mutex lock_;
//   int count_ GUARDED_BY(lock_) = 0;
//   void bump() REQUIRES(lock_) { ++count_; }
//   { ko_lockGuard guard(lock_); bump(); }
//
// libstdc++'s std::mutex carries no annotations, so the kernel's locks are
// ko_mutex, a std::mutex of the same size. Other compilers see no attributes.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KO_THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") ko_mutex {
 public:
  ko_mutex() = default;
  ko_mutex(const ko_mutex&) = delete;
  ko_mutex& operator=(const ko_mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  // The std::mutex itself, for a std::unique_lock that a
  // std::condition_variable waits with (ko_uniqueLock holds one).
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a ko_mutex for its scope.
class SCOPED_CAPABILITY ko_lockGuard {
 public:
  explicit ko_lockGuard(ko_mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~ko_lockGuard() RELEASE() { m_.unlock(); }
  ko_lockGuard(const ko_lockGuard&) = delete;
  ko_lockGuard& operator=(const ko_lockGuard&) = delete;

 private:
  ko_mutex& m_;
};

// Holds a ko_mutex for its scope, may let it go and take it again, and
// gives a std::condition_variable the std::unique_lock it waits with. A wait
// lets the lock go and takes it back before it returns, so to the analysis
// the lock stays held across it.
class SCOPED_CAPABILITY ko_uniqueLock {
 public:
  explicit ko_uniqueLock(ko_mutex& m) ACQUIRE(m) : lock_(m.native()) {}
  ~ko_uniqueLock() RELEASE() {}
  ko_uniqueLock(const ko_uniqueLock&) = delete;
  ko_uniqueLock& operator=(const ko_uniqueLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // For std::condition_variable::wait and its kin.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};
