// core/target_clones.hpp: VORKA_TARGET_CLONES("avx2", "default") builds a function once per
// listed target; the loader picks the best one the processor runs.
#pragma once

// The pick is an ifunc resolver run during relocation. ThreadSanitizer instruments it, and it runs
// before that runtime is ready (a crash at import): such a build keeps the baseline only.
#if defined(__SANITIZE_THREAD__)
#define VORKA_TARGET_CLONES(...)
#else
#define VORKA_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
