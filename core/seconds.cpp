// core/seconds.cpp: float seconds to durations.
#include "core/seconds.hpp"

#include <cfenv>
#include <cmath>
#include <limits>

namespace vorka {

std::optional<SecondsDuration> seconds_to_duration(double secs) noexcept {
  if (std::isnan(secs) || secs < 0.0) return std::nullopt;
  if (secs == 0.0) return SecondsDuration{};
  if (secs >= 18446744073709551616.0) return std::nullopt;  // 2^64, infinity too
  double whole = std::floor(secs);
  auto sec = static_cast<std::uint64_t>(whole);
  // The fraction times 1e9 is below 1e9, so nearbyint (ties to even in the default mode) is exact
  // enough; rounding can carry into the next second.
  auto nsec = static_cast<std::uint64_t>(std::nearbyint((secs - whole) * 1e9));
  if (nsec >= 1'000'000'000) {
    if (sec == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++sec;
    nsec -= 1'000'000'000;
  }
  return SecondsDuration{sec, static_cast<std::uint32_t>(nsec)};
}

}  // namespace vorka
