// core/simd.cpp: the one VORKA_SIMD_TARGET override of Highway's target pick.
#include "core/simd.hpp"

#include <hwy/targets.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace vorka::simd {

void detail::apply_target_setting_once() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* want = std::getenv("VORKA_SIMD_TARGET");
    if (want == nullptr || *want == '\0') return;
    // The targets' bits walked in place: the first call may come from a kernel, where a failed
    // allocation (Highway's list of them is a vector) would end the process.
    for (std::int64_t left = hwy::SupportedTargets() & HWY_TARGETS; left != 0; left &= left - 1) {
      const std::int64_t target = left & -left;
      if (std::string_view(hwy::TargetName(target)) == want) {
        hwy::SetSupportedTargetsForTest(target);
        return;
      }
    }
  });
  target_applied.store(true, std::memory_order_release);
}

std::string chosen_target() {
  apply_target_setting();
  for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) return hwy::TargetName(target);
  return "unknown";
}

std::vector<std::string> runnable_targets() {
  std::vector<std::string> names;
  for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) names.emplace_back(hwy::TargetName(target));
  return names;
}

}  // namespace vorka::simd
