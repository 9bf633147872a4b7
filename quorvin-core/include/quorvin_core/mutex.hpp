// Locks the thread-safety analysis can follow (thread_annotations.hpp): thin wrappers over
// the standard ones, as leveldb's port::Mutex is.
//
//   Mutex      std::mutex; lock it with MutexLock (scoped) for fields marked GUARDED_BY
//   CondVar    a condition variable waited on with a Mutex held: write the wait as a loop
//              (`while (!ready_) cv_.wait(mutex_);`) so the analysis sees the guarded reads
//   SharedMutex, ReaderLock, WriterLock   std::shared_mutex and its two kinds of hold
//
// Same cost as the standard types; not copyable, not movable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "quorvin_core/thread_annotations.hpp"

namespace quorvin_core {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // Tells the analysis that the caller holds the mutex (where it cannot see it).
    void assert_held() const ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

class CondVar {
public:
    // Releases `m`, waits for a notification (or a spurious wake-up), takes `m` again.
    void wait(Mutex& m) REQUIRES(m) {
        std::unique_lock<std::mutex> lock(m.m_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();
    }
    // Like wait, until `deadline` at the latest: false when it passed.
    template <typename Clock, typename Duration>
    bool wait_until(Mutex& m, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(m) {
        std::unique_lock<std::mutex> lock(m.m_, std::adopt_lock);
        bool in_time = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return in_time;
    }
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

class CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~ReaderLock() RELEASE() { m_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& m_;
};

class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~WriterLock() RELEASE() { m_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& m_;
};

}  // namespace quorvin_core
