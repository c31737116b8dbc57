#pragma once
// Compiler attributes used on the hot path.

// Handlers and the small operations they call must be compiled into the
// loop's dispatch slots; GCC otherwise declines to inline into a function as
// large as the loop.
#if defined(__GNUC__)
#define TAL_INLINE inline __attribute__((always_inline))
#else
#define TAL_INLINE inline
#endif
