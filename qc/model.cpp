// qc/model.cpp: result factories, summaries, time stamps and filters.
#include "qc/model.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vorka::qc {

// Turns enumerations and times into text, builds test results, totals them and decides which tests
// a filter lets through. The four result factories share one helper, which copies the description
// and stamps the current time. A summary is counted from finished results, and its pass rate is
// computed from those counts on demand. Time stamps go through one formatter that takes whole
// seconds and a non-negative nanosecond part.
std::string_view test_type_text(TestType t) noexcept {
  switch (t) {
    case TestType::unit: return "unit";
    case TestType::profile: return "profile";
    case TestType::stress: return "stress";
    case TestType::security: return "security";
  }
  return "unit";
}

std::string_view test_status_text(TestStatus s) noexcept {
  switch (s) {
    case TestStatus::passed: return "PASSED";
    case TestStatus::failed: return "FAILED";
    case TestStatus::skipped: return "SKIPPED";
    case TestStatus::error: return "ERROR";
  }
  return "ERROR";
}

bool TestMeta::has_tag(std::string_view tag) const noexcept {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

namespace {
TestResult make(const TestMeta& meta, TestStatus status, std::uint64_t duration_ms, std::optional<std::string> error) {
  TestResult r;
  r.meta = meta;
  r.status = status;
  r.duration_ms = duration_ms;
  r.error = std::move(error);
  // The stamp is taken when the result is built, whatever duration was passed in.
  r.started_at = now_rfc3339();
  return r;
}
}  // namespace

TestResult TestResult::passed(const TestMeta& meta, std::uint64_t duration_ms) {
  return make(meta, TestStatus::passed, duration_ms, std::nullopt);
}
TestResult TestResult::failed(const TestMeta& meta, std::uint64_t duration_ms, std::string error) {
  return make(meta, TestStatus::failed, duration_ms, std::move(error));
}
TestResult TestResult::skipped(const TestMeta& meta, std::string reason) {
  // The reason for skipping travels in the error field, with a duration of zero.
  return make(meta, TestStatus::skipped, 0, std::move(reason));
}
TestResult TestResult::errored(const TestMeta& meta, std::uint64_t duration_ms, std::string error) {
  return make(meta, TestStatus::error, duration_ms, std::move(error));
}

double TestSummary::pass_rate() const noexcept {
  if (total == 0) return 1.0;
  // Skipped tests leave the denominator but errors stay in it: 10 total, 2 skipped and 6 passed
  // gives 6 / 8 = 0.75. An empty or fully skipped run counts as 1.0, which also avoids dividing by
  // zero.
  std::uint64_t runnable = total - skipped;
  if (runnable == 0) return 1.0;
  return static_cast<double>(passed) / static_cast<double>(runnable);
}

TestSummary TestSummary::of(const std::vector<TestResult>& results) noexcept {
  TestSummary s;
  for (const auto& r : results) {
    ++s.total;
    switch (r.status) {
      case TestStatus::passed: ++s.passed; break;
      case TestStatus::failed: ++s.failed; break;
      case TestStatus::skipped: ++s.skipped; break;
      case TestStatus::error: ++s.errors; break;
    }
    s.total_duration_ms = saturating_add(s.total_duration_ms, r.duration_ms);
  }
  return s;
}

std::string datetime_to_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos) {
  using namespace std::chrono;
  // Division truncates toward zero, so negative seconds are shifted first to round down to the
  // day. For -1 this gives day -1 and a remainder of 86399, that is 1969-12-31T23:59:59.
  sys_days day{days{unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400}};
  std::int64_t rem = unix_seconds - static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400;
  year_month_day ymd{day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // Uses the shortest group of three digits that loses nothing: 120000000 becomes .120, while
    // 1500 needs all nine as .000001500.
    if (nanos % 1000000 == 0) n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1000000);
    else if (nanos % 1000 == 0) n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
    else n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Before 1970 the remainder can be negative; -1 ns becomes second -1 with fraction 999999999, as
  // the unsigned nanos argument requires.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return datetime_to_rfc3339(secs, static_cast<std::uint32_t>(frac));
}

// Every criterion that is set must hold, but one shared tag is enough. An unset type, empty tag
// list or unset pattern restricts nothing.
bool TestFilter::accepts(const TestMeta& meta) const noexcept {
  if (test_type && meta.test_type != *test_type) return false;
  if (!tags.empty()) {
    bool any = std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return meta.has_tag(t); });
    if (!any) return false;
  }
  if (name_pattern) {
    if (meta.name.find(*name_pattern) == std::string::npos && meta.full_name.find(*name_pattern) == std::string::npos)
      return false;
  }
  return true;
}

}  // namespace vorka::qc
