// core/rfc3339.hpp: RFC 3339 date-times in UTC with nanoseconds, read and written.
//
//   Rfc3339Parse p = parse_rfc3339("2024-05-01 10:00:00+02:00");   // p.value: 08:00 UTC
//   std::string s = format_rfc3339(p.value);   // "2024-05-01T08:00:00+00:00"
//
// Times are whole seconds plus nanoseconds, so every four-digit year fits (a single count of
// nanoseconds since 1970 ends in 2262).
//
// Reading takes "YYYY-MM-DD", then "T", "t" or one blank, then "HH:MM:SS" with an optional
// fraction of any length (kept to nanoseconds, further digits dropped), optional blanks, then an
// offset, which is required: "Z", "z", "UTC" in any case, or +HH:MM / -HH:MM. The offset is
// applied and dropped; an instant it moves outside the years 0000 to 9999 is out of range. A
// second of 60 (a leap second) reads as the next second's start.
// Writing uses "T", the offset +00:00, and a fraction of 3, 6 or 9 digits, the fewest that
// hold the nanoseconds exactly (none when they are zero).
// Threads: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorka {

struct UtcTime {
  std::chrono::sys_seconds seconds{};  // whole seconds since 1970, rounded down
  std::uint32_t nanos = 0;             // 0 to 999,999,999
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
  // From a nanosecond time point (the range of years 1678 to 2261).
  static UtcTime from(std::chrono::sys_time<std::chrono::nanoseconds> t);
};

struct Rfc3339Parse {
  UtcTime value{};
  std::string error;  // empty on success
  bool ok() const noexcept { return error.empty(); }
};
Rfc3339Parse parse_rfc3339(std::string_view text);

std::string format_rfc3339(UtcTime t);

}  // namespace vorka
