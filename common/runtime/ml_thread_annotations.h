// Clang thread-safety annotations: the compiler's check (-Wthread-safety)
// that guarded state is touched only with its lock held and that locks are
// taken in their stated order. Every macro is empty for other compilers.
// A lock type is a CAPABILITY; a member guarded by a lock is GUARDED_BY it
// (PT_GUARDED_BY for what a pointer points to); a function that needs a
// lock held says REQUIRES, one that takes or lets go of it ACQUIRE /
// RELEASE (TRY_ACQUIRE for a try-lock), one that must be called without it
// EXCLUDES; ACQUIRED_AFTER / ACQUIRED_BEFORE state an order between two
// locks. A scope holder is a SCOPED_CAPABILITY.
#pragma once

#if defined(__clang__)
#define ML_TSA(x) __attribute__((x))
#else
#define ML_TSA(x)
#endif

#define CAPABILITY(x) ML_TSA(capability(x))
#define SCOPED_CAPABILITY ML_TSA(scoped_lockable)
#define GUARDED_BY(x) ML_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ML_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ML_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ML_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ML_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ML_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ML_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ML_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ML_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ML_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ML_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ML_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ML_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ML_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ML_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) ML_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ML_TSA(no_thread_safety_analysis)
