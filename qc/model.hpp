// qc/model.hpp: the test records (description, result, summary), their enumerations and the
// text forms the reports share. Plain values without Python: any thread may copy them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::qc {

enum class TestType : std::uint8_t { unit, profile, stress, security };
enum class TestStatus : std::uint8_t { passed, failed, skipped, error };
enum class TestLanguage : std::uint8_t { python, native, typescript };
enum class FileType : std::uint8_t { test, benchmark };
enum class FixtureScope : std::uint8_t { function, class_, module, session };

std::string_view test_type_text(TestType t) noexcept;      // "unit" ...
std::string_view test_status_text(TestStatus s) noexcept;  // "PASSED" ...

struct TestMeta {
  std::string name;
  std::string full_name;
  TestType test_type = TestType::unit;
  TestLanguage lang = TestLanguage::python;
  std::optional<double> timeout;
  std::vector<std::string> tags;
  std::optional<std::string> skip_reason;
  std::optional<std::string> file_path;
  std::optional<std::uint32_t> line_number;

  bool has_tag(std::string_view tag) const noexcept;
};

struct ProfileMetrics {
  std::uint32_t iterations = 0;
  double avg_cpu_time_ms = 0;
  std::uint64_t peak_memory_bytes = 0;
  double boundary_overhead_ms = 0;
};

struct StressMetrics {
  std::uint64_t total_requests = 0, successful = 0, failed = 0;
  double rps = 0;
  std::uint64_t latency_p50_ms = 0, latency_p95_ms = 0, latency_p99_ms = 0;
  double error_rate = 0;
};

struct TestResult {
  TestMeta meta;
  TestStatus status = TestStatus::passed;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
  std::optional<std::string> stack_trace;
  std::optional<ProfileMetrics> profile_metrics;
  std::optional<StressMetrics> stress_metrics;
  std::string started_at;

  static TestResult passed(const TestMeta& meta, std::uint64_t duration_ms);
  static TestResult failed(const TestMeta& meta, std::uint64_t duration_ms, std::string error);
  static TestResult skipped(const TestMeta& meta, std::string reason);
  static TestResult errored(const TestMeta& meta, std::uint64_t duration_ms, std::string error);
};

// a + b, or the largest value where the sum would wrap: a total of durations never goes back.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

struct TestSummary {
  std::uint64_t total = 0, passed = 0, failed = 0, skipped = 0, errors = 0, total_duration_ms = 0;

  bool all_passed() const noexcept { return failed == 0 && errors == 0; }
  double pass_rate() const noexcept;
  static TestSummary of(const std::vector<TestResult>& results) noexcept;
};

// RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits and the offset +00:00.
std::string datetime_to_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos);
std::string now_rfc3339();

// The runner's filters: type, then any shared tag, then the pattern as a substring of the name
// or the full name.
struct TestFilter {
  std::optional<TestType> test_type;
  std::vector<std::string> tags;
  std::optional<std::string> name_pattern;

  bool accepts(const TestMeta& meta) const noexcept;
};

}  // namespace vorka::qc
