// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety, an error
// in the clang builds) reads these attributes; other compilers see nothing.
//
//   GUARDED_BY(mu)         a field read or written only with mu held
//   PT_GUARDED_BY(mu)      what a pointer field points to, likewise
//   REQUIRES(mu)           a function called only with mu held (exclusively)
//   REQUIRES_SHARED(mu)    ... held at least shared
//   EXCLUDES(mu)           a function that takes mu itself: called without it
//   ACQUIRE / RELEASE      functions that take or let go of a capability (lock types)
//   CAPABILITY, SCOPED_CAPABILITY   the lock types themselves (quorvin_core/mutex.hpp)
//   NO_THREAD_SAFETY_ANALYSIS       a function the analysis cannot follow; say why beside it
//
// std::mutex is not annotated in libstdc++: lock through quorvin_core::Mutex and MutexLock.
#pragma once

#if defined(__clang__)
#define HALVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HALVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) HALVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HALVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) HALVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HALVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) HALVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HALVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) HALVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HALVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) HALVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HALVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HALVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) HALVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) HALVO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) HALVO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS HALVO_THREAD_ANNOTATION(no_thread_safety_analysis)
