// runtime/clock.cpp: monotonic instants and float-seconds durations.
#include "runtime/clock.hpp"
#include "core/seconds.hpp"
#include "runtime/errors.hpp"

#include <cmath>
#include <ctime>
#include <limits>

namespace vorka::runtime {

namespace {
constexpr std::uint32_t nanos_per_sec = 1'000'000'000;
}

Instant Instant::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Duration Instant::since(Instant earlier) const noexcept {
  if (*this <= earlier) return {};
  std::int64_t sec = this->sec - earlier.sec;
  std::int64_t nsec = static_cast<std::int64_t>(this->nsec) - earlier.nsec;
  if (nsec < 0) {
    --sec;
    nsec += nanos_per_sec;
  }
  return {static_cast<std::uint64_t>(sec), static_cast<std::uint32_t>(nsec)};
}

std::chrono::steady_clock::time_point Instant::to_steady() const noexcept {
  using std::chrono::steady_clock;
  // steady_clock counts int64 nanoseconds: about 292 years from its origin.
  constexpr std::int64_t max_sec = std::numeric_limits<std::int64_t>::max() / nanos_per_sec - 1;
  if (sec >= max_sec) return steady_clock::time_point::max();
  if (sec <= -max_sec) return steady_clock::time_point::min();
  return steady_clock::time_point(std::chrono::nanoseconds(sec * nanos_per_sec + nsec));
}

Duration duration_from_secs(double secs) {
  SecondsSpan span;
  switch (seconds_to_span(secs, span)) {
    case SecondsFault::none: return {span.sec, span.nsec};
    case SecondsFault::negative: fail(Errc::duration_negative);
    case SecondsFault::too_big_or_nan: fail(Errc::duration_too_big_or_nan);
  }
  return {};
}

Instant checked_add(Instant at, Duration d) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint32_t nsec = at.nsec + d.nsec;
  std::uint64_t carry = nsec >= nanos_per_sec ? 1 : 0;
  if (carry) nsec -= nanos_per_sec;
  if (d.sec > max) fail(Errc::instant_overflow);
  std::int64_t sec = 0;
  if (__builtin_add_overflow(at.sec, static_cast<std::int64_t>(d.sec), &sec) ||
      __builtin_add_overflow(sec, static_cast<std::int64_t>(carry), &sec))
    fail(Errc::instant_overflow);
  return {sec, nsec};
}

}  // namespace vorka::runtime
