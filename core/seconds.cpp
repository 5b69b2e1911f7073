// core/seconds.cpp: float seconds to a span.
#include "core/seconds.hpp"

#include <cmath>
#include <limits>

namespace vorka {

SecondsFault seconds_to_span(double secs, SecondsSpan& out, TieRounding ties) noexcept {
  constexpr std::uint64_t nanos_per_sec = 1'000'000'000;
  out = {};
  if (std::isnan(secs)) return SecondsFault::too_big_or_nan;
  if (secs == 0.0) return SecondsFault::none;  // -0.0 included
  if (secs < 0.0) return SecondsFault::negative;
  if (secs >= 18446744073709551616.0) return SecondsFault::too_big_or_nan;  // 2^64, infinity too
  double whole = std::floor(secs);
  auto sec = static_cast<std::uint64_t>(whole);
  double frac = (secs - whole) * 1e9;
  auto nsec = static_cast<std::uint64_t>(ties == TieRounding::to_even ? std::nearbyint(frac) : std::llround(frac));
  if (nsec >= nanos_per_sec) {
    if (sec == std::numeric_limits<std::uint64_t>::max()) return SecondsFault::too_big_or_nan;
    ++sec;
    nsec -= nanos_per_sec;
  }
  out = {sec, static_cast<std::uint32_t>(nsec)};
  return SecondsFault::none;
}

}  // namespace vorka
