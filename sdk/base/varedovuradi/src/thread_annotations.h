// Lock annotations for clang's thread-safety analysis; other compilers ignore
// them. They document which lock guards a field even where the analysis
// cannot follow (the standard library's mutex carries no capability).
#pragma once

#if defined(__clang__) && defined(QZ_THREAD_SAFETY_ANALYSIS)
#define VE_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define VE_PT_GUARDED_BY(x) __attribute__((pt_guarded_by(x)))
#define VE_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define VE_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#else
#define VE_GUARDED_BY(x)
#define VE_PT_GUARDED_BY(x)
#define VE_REQUIRES(...)
#define VE_EXCLUDES(...)
#endif
