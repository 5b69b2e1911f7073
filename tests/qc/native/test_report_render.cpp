// tests/qc/native/test_report_render.cpp: the report sections Python cannot reach (profile and
// stress metrics, other languages), rendered from native records.
#include <gtest/gtest.h>

#include "qc/report/test_report.hpp"

namespace {

using namespace vorka::qc;

// The fixed start time keeps the records independent of the clock. Metrics, error and skip reason
// stay unset, so each test adds just what it renders.
TestResult result(std::string name, TestStatus status, std::uint64_t ms) {
  TestResult r;
  r.meta.name = r.meta.full_name = std::move(name);
  r.status = status;
  r.duration_ms = ms;
  r.started_at = "2026-01-02T03:04:05+00:00";
  return r;
}

TEST(ReportRender, ProfileMetricsTableAndMemoryUnits) {
  // A unit starts at exactly 1024 of the one below: 1536 / 1024 gives 1.50KB. There is no unit
  // above GB, so 5 << 40 bytes prints as 5120.00GB.
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{1023, "1023B"},    {1024, "1.00KB"},    {1536, "1.50KB"},
               {1048576, "1.00MB"}, {1073741824, "1.00GB"}, {5ull << 40, "5120.00GB"}};
  for (const auto& c : cases) {
    auto r = result("p", TestStatus::passed, 3);
    // Both decimals probe rounding. The double nearest 1.005 lies just below it and prints as
    // 1.00, while 0.125 is exact, and the tie goes to the even digit, 0.12.
    r.profile_metrics = ProfileMetrics{12, 1.005, c.bytes, 0.125};
    auto report = TestReport::make("s", {r});
    std::string md = render_test_report_markdown(report);
    std::string row = std::string("| p | 12 | 1.00 | ") + c.text + " | 0.12ms |\n";
    // Matching from the heading through to the next section also proves that the table has this
    // one row and nothing after it.
    EXPECT_NE(md.find("## Profile Metrics\n\n| Test | Iterations | Avg CPU (ms) | Peak Memory | Boundary Overhead |\n"
                      "|------|------------|--------------|-------------|-------------------|\n" + row + "\n## All Tests"),
              std::string::npos)
        << md;
  }
}

// Only "load" has stress metrics, and the expected table has no row for "plain". Markdown rounds
// 1234.56 to 1234.6 and shows the rate 0.05 as 5.00%, while JSON keeps both values as they are.
TEST(ReportRender, StressTableAndJsonMetrics) {
  auto plain = result("plain", TestStatus::passed, 1);
  auto r = result("load", TestStatus::passed, 1);
  r.meta.lang = TestLanguage::native;
  // At 1e16 Python's float repr changes to exponent form, and the JSON is expected to write 1e+16
  // in the same way.
  r.meta.timeout = 1e16;
  r.stress_metrics = StressMetrics{100, 95, 5, 1234.56, 10, 20, 30, 0.05};
  auto report = TestReport::make("s", {plain, r});
  std::string md = render_test_report_markdown(report);
  EXPECT_NE(md.find("## Stress Test Results\n\n| Test | RPS | P50 (ms) | P95 (ms) | P99 (ms) | Error Rate |\n"
                    "|------|-----|----------|----------|----------|------------|\n"
                    "| load | 1234.6 | 10 | 20 | 30 | 5.00% |\n\n## All Tests"),
            std::string::npos)
      << md;
  // With no profile metrics in any result, the whole section is left out, heading included.
  EXPECT_EQ(md.find("Profile Metrics"), std::string::npos);

  std::string json = render_test_report_json(report);
  EXPECT_NE(json.find("\"language\": \"Native\""), std::string::npos);
  EXPECT_NE(json.find("\"timeout\": 1e+16,"), std::string::npos);
  EXPECT_NE(json.find("      \"stress_metrics\": {\n        \"total_requests\": 100,\n        \"successful\": 95,\n"
                      "        \"failed\": 5,\n        \"rps\": 1234.56,\n        \"latency_p50_ms\": 10,\n"
                      "        \"latency_p95_ms\": 20,\n        \"latency_p99_ms\": 30,\n        \"error_rate\": 0.05\n"
                      "      },\n"),
            std::string::npos)
      << json;
  // JSON keeps the key with a null value where Markdown drops the section.
  EXPECT_NE(json.find("\"profile_metrics\": null,"), std::string::npos);
}

// A zero double keeps its decimal point, 0.0, while the integer counts have none.
TEST(ReportRender, ProfileMetricsJsonObject) {
  auto r = result("p", TestStatus::passed, 1);
  r.profile_metrics = ProfileMetrics{7, 2.5, 4096, 0.0};
  std::string json = render_test_report_json(TestReport::make("s", {r}));
  EXPECT_NE(json.find("      \"profile_metrics\": {\n        \"iterations\": 7,\n        \"avg_cpu_time_ms\": 2.5,\n"
                      "        \"peak_memory_bytes\": 4096,\n        \"boundary_overhead_ms\": 0.0\n      },\n"),
            std::string::npos)
      << json;
}

// None of the three results carries an error or a reason, so each element must fall back to a
// fixed message, and the failure and error bodies stay empty.
TEST(ReportRender, JUnitFallbackMessagesAndSkippedWithoutReason) {
  auto failed = result("f", TestStatus::failed, 0);
  auto errored = result("e", TestStatus::error, 0);
  auto skipped = result("s", TestStatus::skipped, 0);
  std::string xml = render_test_report_junit(TestReport::make("s", {failed, errored, skipped}));
  EXPECT_NE(xml.find("    <failure message=\"Assertion failed\"></failure>\n"), std::string::npos) << xml;
  EXPECT_NE(xml.find("    <error type=\"Error\" message=\"Test error\"></error>\n"), std::string::npos);
  EXPECT_NE(xml.find("    <skipped message=\"Skipped\" />\n"), std::string::npos);
}

// The failed test is still listed without error details: its heading is followed by blank lines
// and then the next section.
TEST(ReportRender, FailedWithoutErrorShowsOnlyItsHeading) {
  auto failed = result("f", TestStatus::failed, 0);
  std::string md = render_test_report_markdown(TestReport::make("s", {failed}));
  EXPECT_NE(md.find("## Failed Tests\n\n### f \u274C\n\n\n## All Tests"), std::string::npos) << md;
}

}  // namespace
