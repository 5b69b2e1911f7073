// queue/errors.cpp: QueueError texts and the duration rendering.
#include "queue/errors.hpp"
#include "core/seconds.hpp"

#include <cmath>

namespace vorka::queue {

// Clamps time spans to a nanosecond count, turns float seconds into spans, writes spans as text
// and builds QueueError messages. A rate-limited error joins two of these steps: its span becomes
// text first, and that text fills the error's template.
std::chrono::nanoseconds Span::saturated() const noexcept {
  // One second below the limit leaves room for nsec: 9,223,372,035 s plus 999,999,999 ns fits in
  // int64, while 9,223,372,036 s would overflow once nsec passed 854,775,807.
  constexpr std::uint64_t max_sec = static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000) - 1;
  if (sec > max_sec) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(sec) * 1'000'000'000 + nsec);
}

Span span_from_secs(double secs) {
  SecondsSpan span;
  if (auto fault = seconds_to_span(secs, span, TieRounding::to_even); fault != SecondsFault::none)
    throw Error(ErrorKind::value, std::string(seconds_fault_text(fault)));
  return {span.sec, span.nsec};
}

std::string duration_text(Span d) {
  struct Unit {
    std::uint64_t size;
    int digits;  // of the fraction, before trailing zeros go
    const char* name;
  };
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00B5s"}};
  if (d.sec > 0) {
    std::string out = std::to_string(d.sec);
    if (d.nsec) {
      std::string frac = std::to_string(d.nsec);
      // Zeros lost by to_string are put back: 1 s and 50,000,000 ns gives "050000000", then
      // "1.05s".
      frac.insert(0, 9 - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
    return out + "s";
  }
  const std::uint64_t ns = d.nsec;
  for (const auto& u : units) {
    if (ns < u.size) continue;
    std::string out = std::to_string(ns / u.size);
    // A nonzero rest guarantees a digit that stops the trimming loop.
    if (auto rest = ns % u.size) {
      std::string frac = std::to_string(rest);
      frac.insert(0, static_cast<std::size_t>(u.digits) - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
    return out + u.name;
  }
  return std::to_string(ns) + "ns";
}

// not_connected has no placeholder in its template, so its detail is dropped.
QueueError::QueueError(QueueErrc code, std::string_view detail)
    : QueueError(code, queue_errors[code].kind,
                 code == QueueErrc::not_connected ? std::string("Not connected")
                                                  : queue_errors.text(code, detail)) {}

QueueError QueueError::rate_limited(Span retry_after) {
  return QueueError(QueueErrc::rate_limited, duration_text(retry_after));
}

}  // namespace vorka::queue
