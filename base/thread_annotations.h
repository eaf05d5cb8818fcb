#pragma once
// Clang thread-safety annotations. Under Clang with -Wthread-safety the compiler checks that a
// field marked GUARDED_BY(mu) is only touched with mu held, that a function marked REQUIRES(mu)
// is only called with it held and that one marked EXCLUDES(mu) is never called with it held.
// Other compilers see empty macros.

#if defined(__clang__)
#define KV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define KV_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) KV_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY KV_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) KV_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) KV_THREAD_ANNOTATION_(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KV_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KV_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KV_THREAD_ANNOTATION_(assert_capability(x))
#define RETURN_CAPABILITY(x) KV_THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ANNOTATION_(no_thread_safety_analysis)
