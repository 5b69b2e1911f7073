// core/simd.hpp: the SIMD target of the kernels built with Highway's run-time dispatch.
//
//   #include "core/simd.hpp"            // in the kernel's .cpp, after its foreach_target block
//   VORKA_SIMD_CALL(add_rows)(a, b, out, n);
//
// Highway builds each kernel once per x86 target (EMU128 as the baseline, SSSE3, SSE4, AVX2,
// AVX3 ...) and picks the best the processor runs on first call. VORKA_SIMD_TARGET, read once
// before the first pick, caps that choice at one target by Highway's name ("AVX2", "SSE4",
// "EMU128" ...), so tests can run every compiled path on one machine and compare them with the
// scalar one; an unknown or unsupported name leaves the default. Kernels must give the same
// bits on every target: no fused multiply-add, no reassociated sums.
#pragma once

#include <hwy/highway.h>

#include <atomic>
#include <string>
#include <vector>

namespace vorka::simd {

namespace detail {
inline std::atomic<bool> target_applied{false};
void apply_target_setting_once() noexcept;
}  // namespace detail

// Applies VORKA_SIMD_TARGET once; VORKA_SIMD_CALL calls it. Later calls cost one load, which
// matters to kernels called once per short row.
inline void apply_target_setting() noexcept {
  if (!detail::target_applied.load(std::memory_order_acquire)) detail::apply_target_setting_once();
}

// The name of the target calls are dispatched to now ("AVX3", "AVX2", "EMU128" ...).
std::string chosen_target();
// The names of the targets built into this library that this processor runs.
std::vector<std::string> runnable_targets();

}  // namespace vorka::simd

#define VORKA_SIMD_CALL(fn) (::vorka::simd::apply_target_setting(), HWY_DYNAMIC_DISPATCH(fn))
