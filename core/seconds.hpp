// core/seconds.hpp: float seconds as a duration of whole seconds and nanoseconds.
//
//   auto d = seconds_to_duration(1.5);          // {1, 500'000'000}
//   if (!d) fail(duration_too_big_or_nan_text);  // NaN, infinity, 2^64 s and more
//
// Rounded to the nearest nanosecond, ties to even; both zeros give zero. A negative value is
// the caller's to refuse first (its message differs per caller); here it gives nullopt too.
// Threads: pure.
#pragma once

#include <cstdint>
#include <optional>

namespace vorka {

struct SecondsDuration {
  std::uint64_t sec = 0;
  std::uint32_t nsec = 0;
  friend bool operator==(const SecondsDuration&, const SecondsDuration&) = default;
};

inline constexpr const char* duration_too_big_or_nan_text =
    "cannot convert float seconds to Duration: value is either too big or NaN";

std::optional<SecondsDuration> seconds_to_duration(double secs) noexcept;

}  // namespace vorka
