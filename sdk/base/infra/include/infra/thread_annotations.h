#ifndef INFRA_THREAD_ANNOTATIONS_H
#define INFRA_THREAD_ANNOTATIONS_H

// Lock annotations for clang's thread-safety analysis (-Wthread-safety); other
// compilers see nothing. Write what each lock guards next to the field:
//     CMutex m_lock;
//     int m_count RAVUD_GUARDED_BY(m_lock);
//     void drain() RAVUD_REQUIRES(m_lock);
// The foundation's CMutex and CRecursiveMutex are capabilities and their
// guards scoped capabilities. CReadWriteMutex is not: its guard takes over a
// hold that may be shared or exclusive, which the analysis cannot follow. The
// analysis does not know re-entry either: a function that enters a lock its
// caller may already hold says so with RAVUD_NO_THREAD_SAFETY_ANALYSIS.

#if defined(__clang__)
#define RAVUD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RAVUD_THREAD_ANNOTATION(x)
#endif

#define RAVUD_CAPABILITY(name) RAVUD_THREAD_ANNOTATION(capability(name))
#define RAVUD_SCOPED_CAPABILITY RAVUD_THREAD_ANNOTATION(scoped_lockable)
#define RAVUD_GUARDED_BY(x) RAVUD_THREAD_ANNOTATION(guarded_by(x))
#define RAVUD_PT_GUARDED_BY(x) RAVUD_THREAD_ANNOTATION(pt_guarded_by(x))
#define RAVUD_ACQUIRED_BEFORE(...) RAVUD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define RAVUD_ACQUIRED_AFTER(...) RAVUD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define RAVUD_REQUIRES(...) RAVUD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RAVUD_REQUIRES_SHARED(...) RAVUD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define RAVUD_ACQUIRE(...) RAVUD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RAVUD_ACQUIRE_SHARED(...) RAVUD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RAVUD_RELEASE(...) RAVUD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RAVUD_RELEASE_SHARED(...) RAVUD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RAVUD_RELEASE_GENERIC(...) RAVUD_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define RAVUD_TRY_ACQUIRE(...) RAVUD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RAVUD_EXCLUDES(...) RAVUD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RAVUD_ASSERT_CAPABILITY(x) RAVUD_THREAD_ANNOTATION(assert_capability(x))
#define RAVUD_RETURN_CAPABILITY(x) RAVUD_THREAD_ANNOTATION(lock_returned(x))
#define RAVUD_NO_THREAD_SAFETY_ANALYSIS RAVUD_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
