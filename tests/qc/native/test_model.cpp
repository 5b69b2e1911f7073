// tests/qc/native/test_model.cpp: time stamps and file rules of the test model, without Python.
#include <gtest/gtest.h>

#include "qc/discovery.hpp"
#include "qc/model.hpp"

namespace {

using vorka::qc::datetime_to_rfc3339;

// The fraction has zero, three, six or nine digits, the shortest that loses nothing. Nanoseconds
// count forward from the second even before 1970: -1 s plus 500000000 ns is half a second before
// the epoch, 23:59:59.500.
TEST(Rfc3339, FractionDigitsFollowThePrecision) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {1740918645, 120000000, "2025-03-02T12:30:45.120+00:00"},
      {1740918645, 0, "2025-03-02T12:30:45+00:00"},
      {1740918645, 123456000, "2025-03-02T12:30:45.123456+00:00"},
      {1740918645, 1, "2025-03-02T12:30:45.000000001+00:00"},
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {-1, 500000000, "1969-12-31T23:59:59.500+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(datetime_to_rfc3339(c.secs, c.nanos), c.text) << c.secs;
}

TEST(Rfc3339, NowCarriesTheUtcOffset) {
  std::string now = vorka::qc::now_rfc3339();
  EXPECT_TRUE(now.ends_with("+00:00"));
  EXPECT_EQ(now[10], 'T');
}

TEST(Classify, FailureTexts) {
  using vorka::qc::classify_test_file;
  // The string alternative of the result is the failure text; any other alternative counts as
  // "ok".
  auto text = [](std::string_view path, std::string_view root) {
    auto r = classify_test_file(path, root);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("ok");
  };
  EXPECT_EQ(text("tests/TEST_a.py", "tests"), "Unknown file type: TEST_a.py");
  EXPECT_EQ(text("tests/a.py", "tests"), "Unknown file type: a.py");
  EXPECT_EQ(text("other/test_a.py", "tests"), "Failed to strip prefix: prefix not found");
  EXPECT_EQ(text("tests/..", "tests"), "Invalid file name: tests/..");
  // An empty path is not under "tests" either, so this pins that the name is checked before the
  // prefix.
  EXPECT_EQ(text("", "tests"), "Invalid file name: ");
  EXPECT_EQ(text("/", "/"), "Invalid file name: /");
  EXPECT_EQ(text("tests/test_\xff", "tests"), "Invalid file name: tests/test_\xEF\xBF\xBD");
  EXPECT_EQ(text("tests//unit/./test_a.py", "tests/"), "ok");
}

// The pattern splits at its first star into a prefix and a suffix, and a later star is literal.
// The two may overlap: "test_" and "_test.py" need 13 characters, yet the 12 of "test_test.py"
// match because they share an underscore.
TEST(MatchPattern, NameOnlyWithOneStar) {
  using vorka::qc::match_file_pattern;
  EXPECT_TRUE(match_file_pattern("x/a", "a*a"));
  EXPECT_TRUE(match_file_pattern("t/test_test.py", "test_*_test.py"));
  EXPECT_TRUE(match_file_pattern("t/test_a_*.py", "test_*_*.py"));
  EXPECT_FALSE(match_file_pattern("t/test_a_b.py", "test_*_*.py"));
  EXPECT_TRUE(match_file_pattern("tests/unit/", "unit"));
  EXPECT_TRUE(match_file_pattern("..", ""));
  EXPECT_FALSE(match_file_pattern("t/bench_a.pyc", "bench_*.py"));
}

}  // namespace
