// runtime/clock.hpp: monotonic instants as whole seconds plus nanoseconds, and float seconds
// converted to durations the way the loop's public methods need.
//
// Instants come from CLOCK_MONOTONIC (the clock std::chrono::steady_clock reads on Linux); the
// wall clock plays no part. Seconds are 64-bit, so a deadline centuries ahead is representable
// and simply never falls due.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace vorka::runtime {

struct Duration {
  std::uint64_t sec = 0;
  std::uint32_t nsec = 0;
  double seconds() const noexcept { return static_cast<double>(nsec) / 1e9 + static_cast<double>(sec); }
};

struct Instant {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;  // 0 to 999,999,999
  auto operator<=>(const Instant&) const = default;

  static Instant now() noexcept;
  // Time from `earlier` to this instant; zero when `earlier` is later.
  Duration since(Instant earlier) const noexcept;
  // The same point on std::chrono::steady_clock, saturated at its range.
  std::chrono::steady_clock::time_point to_steady() const noexcept;
};

// Float seconds to a duration, rounded to the nanosecond. -0.0 gives zero. Throws the internal
// error "... value is negative" for a negative value and "... value is either too big or NaN"
// for NaN, infinity or 2^64 seconds and more.
Duration duration_from_secs(double secs);

// at + d; throws "overflow when adding duration to instant" beyond the 64-bit seconds range.
Instant checked_add(Instant at, Duration d);

}  // namespace vorka::runtime
