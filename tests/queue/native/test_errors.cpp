// tests/queue/native/test_errors.cpp: queue error texts, their Python kinds, durations and time-outs.
#include <gtest/gtest.h>

#include <cmath>

#include "queue/errors.hpp"

namespace vorka::queue {
namespace {

TEST(QueueErrors, TextAndKindPerCode) {
  struct Case {
    QueueErrc code;
    const char* detail;
    const char* text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {QueueErrc::broker, "down", "Broker error: down", ErrorKind::connection},
      {QueueErrc::backend, "x", "Backend error: x", ErrorKind::connection},
      {QueueErrc::connection, "x", "Connection error: x", ErrorKind::runtime},
      {QueueErrc::deserialization, "bad", "Deserialization error: bad", ErrorKind::value},
      {QueueErrc::serialization, "", "Serialization error: ", ErrorKind::value},
      {QueueErrc::timeout, "", "Timeout: ", ErrorKind::timeout},
      {QueueErrc::configuration, "{} \"q\"", "Configuration error: {} \"q\"", ErrorKind::runtime},
      {QueueErrc::not_connected, "ignored", "Not connected", ErrorKind::connection},
      {QueueErrc::internal, "x", "Internal error: x", ErrorKind::runtime},
  };
  for (const auto& c : cases) {
    QueueError e(c.code, c.detail);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
  }
}

TEST(QueueErrors, DurationText) {
  struct Case {
    Span span;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0}, "0ns"},          {{2, 0}, "2s"},           {{1, 500'000'000}, "1.5s"},
      {{0, 250'000'000}, "250ms"}, {{0, 1'234'567}, "1.234567ms"}, {{0, 999}, "999ns"},
      {{0, 1'500}, "1.5\u00B5s"}, {{1, 1}, "1.000000001s"}, {{3600, 0}, "3600s"},
      {{UINT64_MAX, 999'999'999}, "18446744073709551615.999999999s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.span), c.text);
  EXPECT_EQ(QueueError::rate_limited({0, 250'000'000}).message(), "Rate limited, retry after 250ms");
  EXPECT_EQ(QueueError::rate_limited({}).kind(), ErrorKind::runtime);
}

TEST(QueueErrors, SecondsToSpan) {
  struct Case {
    double secs;
    std::uint64_t sec;
    std::uint32_t nsec;
  };
  const Case ok[] = {{0.0, 0, 0}, {-0.0, 0, 0}, {2.5, 2, 500'000'000}, {0.1, 0, 100'000'000}, {1e-10, 0, 0},
                     {18446744073709549568.0, 18446744073709549568ull, 0}};
  for (const auto& c : ok) {
    Span s = span_from_secs(c.secs);
    EXPECT_EQ(s.sec, c.sec) << c.secs;
    EXPECT_EQ(s.nsec, c.nsec) << c.secs;
  }
  const std::pair<double, const char*> bad[] = {
      {-1.0, "cannot convert float seconds to Duration: value is negative"},
      {-INFINITY, "cannot convert float seconds to Duration: value is negative"},
      {NAN, "cannot convert float seconds to Duration: value is either too big or NaN"},
      {INFINITY, "cannot convert float seconds to Duration: value is either too big or NaN"},
      {18446744073709551616.0, "cannot convert float seconds to Duration: value is either too big or NaN"},
  };
  for (const auto& [secs, text] : bad) {
    try {
      span_from_secs(secs);
      ADD_FAILURE() << secs;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::value);  // not the internal error: `except Exception` sees it
      EXPECT_EQ(e.message(), text);
    }
  }
}

}  // namespace
}  // namespace vorka::queue
