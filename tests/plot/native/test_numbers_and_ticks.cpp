// tests/plot/native/test_numbers_and_ticks.cpp: the chart number texts equal printf's correctly
// rounded ones, and the tick computation ends with a handful of ticks for any bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/text/fixed_text.hpp"
#include "plot/svg.hpp"

namespace vorka::plot {
namespace {

// Random doubles of every magnitude chart output meets, many of them exact decimal ties
// (k/4, k/8, k/16 ...), plus random bit patterns.
double random_double(std::mt19937_64& rng) {
  // The first case casts to signed before subtracting, as an unsigned difference would wrap
  // instead of going negative. The third gives values that look like decimal ties but mostly are
  // not in binary: 3.5 / 10 is stored just below 0.35. The last takes raw bits and puts 1/3 in
  // place of NaN, infinities and magnitudes from 1e300 up.
  switch (rng() % 4) {
    case 0: return static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / (1 << (rng() % 6));
    case 1: return std::ldexp(static_cast<double>(rng() % (1ull << 53)), static_cast<int>(rng() % 80) - 60) *
                   (rng() % 2 ? 1 : -1);
    case 2: return (static_cast<double>(rng() % 100000) + 0.5) / std::pow(10.0, static_cast<int>(rng() % 6));
    default: {
      std::uint64_t bits = rng();
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return std::isfinite(v) && std::fabs(v) < 1e300 ? v : 1.0 / 3;
    }
  }
}

std::string printf_text(const char* format, double v) {
  // Large enough for the random values: below 1e300 there are at most 300 digits, and a sign, a
  // point and two decimals make 304 characters.
  char buf[512];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// printf's "%.1e" (1.2e+06) in the chart's exponent form (1.2e6); other decimals alike.
std::string reshaped_exponent(double v, int decimals = 1) {
  char format[8];
  std::snprintf(format, sizeof format, "%%.%de", decimals);
  std::string s = printf_text(format, v);
  auto e = s.find('e');
  std::string out = s.substr(0, e + 1);
  std::size_t p = e + 1;
  if (s[p] == '-') out += '-';
  // Skips the sign, then the leading zeros but never the last digit. 1.2e+06 keeps "1.2e" and then
  // "6", while 1.0e+00 still ends in "0".
  ++p;
  while (p + 1 < s.size() && s[p] == '0') ++p;
  return out + s.substr(p);
}

TEST(NumberTexts, FixedAndExponentFormsEqualPrintf) {
  // A fixed seed, so a failing value comes up again on the next run.
  std::mt19937_64 rng(20261213);
  for (int i = 0; i < 1'000'000; ++i) {
    double v = random_double(rng);
    std::string one, two, whole, exp;
    append_fixed_text(one, v, 1);
    append_fixed_text(two, v, 2);
    append_fixed_text(whole, v, 0);
    append_exp1_text(exp, v);
    ASSERT_EQ(one, printf_text("%.1f", v)) << v;
    ASSERT_EQ(two, printf_text("%.2f", v)) << v;
    ASSERT_EQ(whole, printf_text("%.0f", v)) << v;
    ASSERT_EQ(exp, reshaped_exponent(v)) << v;
    // The wider exponent forms tick labels take when one decimal says the same for two ticks.
    int decimals = i % 17;
    std::string wide;
    append_exp_text(wide, v, decimals);
    ASSERT_EQ(wide, reshaped_exponent(v, decimals)) << v << " " << decimals;
  }
}

TEST(NumberTexts, SpecialValuesAndSignedZero) {
  struct Case {
    double v;
    const char* one;
    const char* exp;
  };
  // Rounding follows the stored binary value: 0.35 lies just below the tie and gives 0.3, and 2.25
  // is an exact tie that goes to the even digit, 2.2. A negative value rounded to zero keeps its
  // sign, and 9.96e6 carries over into the next exponent, 1.0e7.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {-0.04, "-0.0", "-4.0e-2"},
      {-0.0, "-0.0", "-0.0e0"},
      {9.96e6, "9960000.0", "1.0e7"},
      {0.35, "0.3", "3.5e-1"},
      {2.25, "2.2", "2.2e0"},
  };
  for (const Case& c : cases) {
    std::string one, exp;
    append_fixed_text(one, c.v, 1);
    append_exp1_text(exp, c.v);
    EXPECT_EQ(one, c.one);
    EXPECT_EQ(exp, c.exp);
  }
}

// Holds for all bounds that the tick count is limited; only finite bounds in order must also give
// two or more ticks. A failed ASSERT leaves this helper alone, so the caller's loop goes on with
// the next pair.
void expect_handful(double lo, double hi) {
  TickScale s = nice_ticks(lo, hi);
  ASSERT_LE(s.ticks.size(), max_ticks) << lo << " " << hi;
  if (std::isfinite(lo) && std::isfinite(hi) && lo <= hi) {
    ASSERT_GE(s.ticks.size(), 2u) << lo << " " << hi;
    ASSERT_LE(s.min, s.max);
    for (double t : s.ticks) ASSERT_TRUE(std::isfinite(t)) << lo << " " << hi;
  }
  // Different ticks get labels that read as different numbers.
  std::vector<std::string> labels = tick_labels(s.ticks);
  ASSERT_EQ(labels.size(), s.ticks.size());
  // Compares every pair, which stays cheap because the count was checked against max_ticks above.
  for (std::size_t i = 0; i < labels.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (s.ticks[i] != s.ticks[j]) {
        // Compares the numbers and not the texts, since "1.0" and "1.0e0" differ as text but would
        // read as the same tick.
        ASSERT_NE(std::strtod(labels[i].c_str(), nullptr), std::strtod(labels[j].c_str(), nullptr))
            << lo << " " << hi << ": " << labels[i] << " " << labels[j];
      }
}

TEST(NiceTicks, EndsWithAHandfulForAnyBounds) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1'000'000; ++i) {
    double lo = random_double(rng), hi;
    // The upper bound is unrelated and perhaps below lo, the next double, 0 to 39 doubles up, or
    // lo plus a power of two from 2^-60 to 2^59. A small power added to a large lo leaves hi equal
    // to lo.
    switch (rng() % 4) {
      case 0: hi = random_double(rng); break;
      case 1: hi = std::nextafter(lo, std::numeric_limits<double>::infinity()); break;
      case 2: {
        hi = lo;
        for (unsigned k = rng() % 40; k > 0; --k) hi = std::nextafter(hi, std::numeric_limits<double>::infinity());
        break;
      }
      default: hi = lo + std::ldexp(1.0, static_cast<int>(rng() % 120) - 60);
    }
    expect_handful(lo, hi);
  }
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // The extremes random bounds would hardly meet: the span of -1e308 to 1e308 overflows to
  // infinity, and 5e-324 is the smallest positive double, so dividing it into steps can underflow
  // to zero.
  const double specials[][2] = {{1000.0, 1000.0000000000001}, {inf, -inf}, {-inf, inf}, {nan, 1}, {5, 1},
                                {-1e308, 1e308}, {0, 5e-324}, {1e300, 1e300 * (1 + 1e-15)}};
  for (const auto& p : specials) expect_handful(p[0], p[1]);
}

TEST(NiceTicks, SpecifiedScales) {
  struct Case {
    double lo, hi, step, min, max;
    std::size_t count;
  };
  // The ticks run outward to whole steps and the count is (max - min) / step + 1: -7 to 7 with
  // step 2 gives -8 to 8, so 16 / 2 + 1 = 9. Equal bounds still get three ticks, one on each side.
  const Case cases[] = {
      {0, 10, 2, 0, 10, 6}, {3, 97, 20, 0, 100, 6}, {5, 5, 1, 4, 6, 3}, {0, 1, 0.2, 0, 1, 6}, {-7, 7, 2, -8, 8, 9},
      // Steps below half an ulp of the bounds fall back to the three ticks around lo.
      {1000.0, 1000.0000000000001, 1, 999, 1001, 3},
  };
  for (const Case& c : cases) {
    TickScale s = nice_ticks(c.lo, c.hi);
    EXPECT_DOUBLE_EQ(s.step, c.step) << c.lo << " " << c.hi;
    EXPECT_DOUBLE_EQ(s.min, c.min);
    EXPECT_DOUBLE_EQ(s.max, c.max);
    EXPECT_EQ(s.ticks.size(), c.count);
  }
  EXPECT_TRUE(nice_ticks(5, 1).ticks.empty());
}

}  // namespace
}  // namespace vorka::plot

namespace vorka::plot {
namespace {

TEST(TickLabels, Table) {
  struct Case {
    double v;
    const char* label;
  };
  // The neighbours pin where the form changes: 1e-11 is shown as 0 but 1e-10 is not, and 0.009
  // takes an exponent but 0.01 does not. The choice is made before rounding, so 999999.99 stays
  // fixed and prints 1000000.0, while 1000000 itself becomes 1.0e6.
  const Case cases[] = {
      {0, "0"},           {-0.0, "0"},           {1e-11, "0"},        {-1e-11, "0"},         {5, "5"},
      {-3, "-3"},         {2.5, "2.5"},          {0.25, "0.2"},       {0.01, "0.0"},         {0.009, "9.0e-3"},
      {1e-10, "1.0e-10"}, {999999.99, "1000000.0"}, {1000000, "1.0e6"}, {1234567, "1.2e6"}, {-25000000, "-2.5e7"},
      {4.99999999999, "5"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_tick_label(c.v), c.label) << c.v;
}

TEST(Escaping, DropsWhatXmlCannotHold) {
  EXPECT_EQ(escape_xml("a<b & \"c\" 'd'"), "a&lt;b &amp; &quot;c&quot; 'd'");
  EXPECT_EQ(escape_xml("&lt;"), "&amp;lt;");
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  EXPECT_EQ(escape_xml(std::string("x\0y\x01\x1f\t\n\r", 8)), "xy\t\n\r");
  EXPECT_EQ(escape_xml("\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD"), "\xEF\xBF\xBD");  // U+FFFE, U+FFFF go; U+FFFD stays
}

TEST(Colours, ParseHex) {
  struct Case {
    const char* text;
    RgbColor rgb;
  };
  // Leading # signs are dropped, and text after the six digits is ignored. A channel that cannot
  // be read counts as 0 without spoiling the others, the short form is not expanded, and "+f"
  // reads as 15.
  const Case cases[] = {{"#1e1e2e", {30, 30, 46}}, {"##1e1e2e", {30, 30, 46}}, {"#fff", {0, 0, 0}},
                        {"#zzff00", {0, 255, 0}},  {"+f+f+f", {15, 15, 15}},  {"FF7F0Eextra", {255, 127, 14}}};
  for (const Case& c : cases) EXPECT_EQ(parse_hex_color(c.text), c.rgb) << c.text;
  EXPECT_EQ(ColorText(RgbColor{255, 127, 14}).view(), "#ff7f0e");
}

}  // namespace
}  // namespace vorka::plot
