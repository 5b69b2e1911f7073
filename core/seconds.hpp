// core/seconds.hpp: float seconds (a Python time-out argument) to whole seconds and nanoseconds.
//
//   SecondsSpan span;
//   if (auto fault = seconds_to_span(secs, span); fault != SecondsFault::none)
//     throw Error(ErrorKind::value, std::string(seconds_fault_text(fault)));
//
// -0.0 is zero; a negative value, NaN, infinity and 2^64 seconds or more are faults. The
// fraction is rounded to the nearest nanosecond (ties as the caller's rounding says).
#pragma once

#include <cstdint>
#include <string_view>

namespace vorka {

struct SecondsSpan {
  std::uint64_t sec = 0;
  std::uint32_t nsec = 0;  // 0 to 999,999,999
  friend bool operator==(const SecondsSpan&, const SecondsSpan&) = default;
};

enum class SecondsFault : std::uint8_t { none, negative, too_big_or_nan };
enum class TieRounding : std::uint8_t { away_from_zero, to_even };

SecondsFault seconds_to_span(double secs, SecondsSpan& out, TieRounding ties = TieRounding::away_from_zero) noexcept;

constexpr std::string_view seconds_fault_text(SecondsFault fault) noexcept {
  return fault == SecondsFault::negative ? "cannot convert float seconds to Duration: value is negative"
                                         : "cannot convert float seconds to Duration: value is either too big or NaN";
}

}  // namespace vorka
