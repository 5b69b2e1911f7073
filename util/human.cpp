// util/human.cpp: the human-readable number and duration texts.
#include "util/human.hpp"

#include "core/error.hpp"
#include "core/text/number_text.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace vorka::util {

// Turns integers, doubles, byte counts and seconds into short English text. group_digits expects
// bare digits and returns an empty string for empty input, so intcomma and intcomma_f64 take the
// sign off first and put it back last. intword and naturalsize pick a unit, divide and hand the
// quotient to one_decimal, while the duration forms go through saturating_u64 before they do
// integer arithmetic. naturaldelta and naturaltime share duration_words and reject non-finite
// input before calling it.
std::string group_digits(std::string_view digits) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  std::size_t first = digits.size() % 3;
  if (first == 0) first = 3;
  out.append(digits.substr(0, first));
  for (std::size_t i = first; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits.substr(i, 3));
  }
  return out;
}

namespace {

std::uint64_t magnitude(std::int64_t v) noexcept {
  // 2^63 for the most negative value: negate in unsigned arithmetic.
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// The sign comes from v alone, so body must be the text of the magnitude.
std::string sign_and(std::int64_t v, std::string body) { return v < 0 ? "-" + body : body; }

}  // namespace

std::string intcomma(std::int64_t v) {
  if (v == 0) return "0";
  return sign_and(v, group_digits(std::to_string(magnitude(v))));
}

// Meant for NaN and the infinities only: finite input is not detected, so 1.5 would come back as
// "inf".
std::string non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

std::string intcomma_f64(double v) {
  if (!std::isfinite(v)) return non_finite_text(v);
  std::string text = float_plain_text(std::fabs(v));
  auto dot = text.find('.');
  // Without a point, dot is npos and substr takes the whole text. The fraction keeps its own
  // point: "1234.5" splits into "1234" and ".5".
  std::string_view whole = std::string_view(text).substr(0, dot);
  std::string_view fraction = dot == std::string::npos ? std::string_view{} : std::string_view(text).substr(dot);
  // Negative zero fails v < 0 and so prints without a minus.
  std::string out = v < 0 ? "-" : "";
  out += group_digits(whole);
  out.append(fraction);
  return out;
}

std::string one_decimal(double v) {
  char buf[400];  // the largest double in %.1f is 309 digits and a fraction
  // snprintf returns a negative count on failure, which becomes an empty string here instead of a
  // huge size.
  int n = std::snprintf(buf, sizeof buf, "%.1f", v);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string intword(std::int64_t v) {
  std::uint64_t m = magnitude(v);
  if (m <= 999'999) return intcomma(v);
  struct Unit {
    std::uint64_t divisor;
    const char* word;
  };
  // Largest divisor first, so the first match is the largest unit that fits: 1,234,567 runs down
  // to million, and 1.234567 prints as "1.2 million".
  static constexpr std::array<Unit, 5> units{{{1'000'000'000'000'000'000ULL, "quintillion"},
                                              {1'000'000'000'000'000ULL, "quadrillion"},
                                              {1'000'000'000'000ULL, "trillion"},
                                              {1'000'000'000ULL, "billion"},
                                              {1'000'000ULL, "million"}}};
  const Unit* unit = &units.back();
  for (const auto& u : units)
    if (m >= u.divisor) {
      unit = &u;
      break;
    }
  double q = static_cast<double>(m) / static_cast<double>(unit->divisor);
  return sign_and(v, one_decimal(q) + " " + unit->word);
}

std::string ordinal(std::int64_t v) {
  std::uint64_t m = magnitude(v);
  const char* suffix = "th";
  // 11, 12 and 13 take "th" in every hundred, so the last two digits are tested before the last
  // one: 111 gives "111th", 121 gives "121st". Working on the magnitude keeps the remainders
  // non-negative, so -1 gives "-1st".
  if (m % 100 < 11 || m % 100 > 13) {
    switch (m % 10) {
      case 1: suffix = "st"; break;
      case 2: suffix = "nd"; break;
      case 3: suffix = "rd"; break;
      default: break;
    }
  }
  return std::to_string(v) + suffix;
}

std::string apnumber(std::int64_t v) {
  static constexpr std::array<const char*, 9> words{"one", "two", "three", "four", "five",
                                                   "six", "seven", "eight", "nine"};
  // Zero, negatives and values above nine fall through to plain digits without commas.
  if (v >= 1 && v <= 9) return words[static_cast<std::size_t>(v - 1)];
  return std::to_string(v);
}

std::string naturalsize(std::uint64_t bytes, bool binary) {
  if (bytes == 1) return "1 Byte";
  std::uint64_t base = binary ? 1024 : 1000;
  if (bytes < base) return std::to_string(bytes) + " Bytes";
  static constexpr std::array<const char*, 6> decimal_units{"kB", "MB", "GB", "TB", "PB", "EB"};
  static constexpr std::array<const char*, 6> binary_units{"KB", "MB", "GB", "TB", "PB", "EB"};
  double b = static_cast<double>(base);
  double v = static_cast<double>(bytes) / b;
  // Counts the divisions done, one already, so the unit sits at index - 1: 1536 in binary is 1.5
  // at index 1, "1.5 KB". The largest 64-bit count ends at index 6, about 18.4 EB in decimal, the
  // last table entry.
  std::size_t index = 1;
  while (v >= b && index < 6) {
    v /= b;
    ++index;
  }
  return one_decimal(v) + " " + (binary ? binary_units : decimal_units)[index - 1];
}

std::uint64_t saturating_u64(double d) noexcept {
  if (!(d > 0)) return 0;  // NaN and negatives
  // This is 2^64, which a double holds exactly. Casting it or anything larger, infinity included,
  // would be undefined, so it is cut off first.
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(d);
}

namespace {

std::string duration_words(double x) {
  x = std::fabs(x);
  if (x < 0.5) return "a moment";
  // Truncation means a count rises only when a full unit has passed: 119.9 is still "a minute",
  // and 0.5 up to just below 2 is "a second".
  std::uint64_t s = saturating_u64(x);
  if (s < 2) return "a second";
  if (s < 60) return std::to_string(s) + " seconds";
  if (s < 120) return "a minute";
  if (s < 3600) return std::to_string(s / 60) + " minutes";
  if (s < 7200) return "an hour";
  if (s < 86400) return std::to_string(s / 3600) + " hours";
  if (s < 172800) return "a day";
  if (s < 2592000) return std::to_string(s / 86400) + " days";
  if (s < 5184000) return "a month";
  // A month counts as 30 days and the bound is twelve of them, so this prints 2 to 11 months; 360
  // days and up read as years.
  if (s < 31104000) return std::to_string(s / 2592000) + " months";
  // Whole days over 365.25: 730 days give 1.9986, "a year", and 731 give 2.0014, "2 years".
  double y = static_cast<double>(s / 86400) / 365.25;
  if (y < 2.0) return "a year";
  return std::to_string(saturating_u64(y)) + " years";
}

}  // namespace

namespace {

// A NaN or infinite duration has no words: "a second from now" or "584542046090 years" would
// describe another one.
void check_finite(double seconds) {
  if (!std::isfinite(seconds))
    throw Error(ErrorKind::value, fill("seconds must be a finite number, got {}", non_finite_text(seconds)));
}

}  // namespace

std::string naturaldelta(double seconds) {
  check_finite(seconds);
  return duration_words(seconds);
}

std::string naturaltime(double seconds) {
  check_finite(seconds);
  // The same 0.5 bound as in duration_words, tested first because that function would answer "a
  // moment" and the text would become "a moment ago".
  if (std::fabs(seconds) < 0.5) return "now";
  return duration_words(seconds) + (seconds > 0 ? " ago" : " from now");
}

std::string compact_duration(double d) {
  if (!(d > 0)) d = 0;  // NaN and negatives read as no time
  static constexpr std::array<std::pair<double, char>, 6> units{{{365.0 * 86400, 'y'},
                                                                 {7.0 * 86400, 'w'},
                                                                 {86400.0, 'd'},
                                                                 {3600.0, 'h'},
                                                                 {60.0, 'm'},
                                                                 {1.0, 's'}}};
  std::size_t chosen = units.size() - 1;
  // Stops before seconds, which have no smaller unit and stay the fallback. For minutes, 89 + 0.5
  // is below 90, so 89 stays in seconds, while 89.5 reaches 90 and moves to minutes.
  for (std::size_t i = 0; i + 1 < units.size(); ++i) {
    if (d + units[i + 1].first / 2 >= 1.5 * units[i].first) {
      chosen = i;
      break;
    }
  }
  double count = std::round(d / units[chosen].first);  // halves away from zero
  std::uint64_t n = saturating_u64(count);
  // The half-unit margin can pick a unit whose count still rounds to 1: 89.5 / 60 is about 1.49,
  // which is raised to "2m". Seconds are exempt, so "0s" and "1s" remain possible.
  if (chosen + 1 < units.size() && n < 2) n = 2;
  return std::to_string(n) + units[chosen].second;
}

std::string rate_text(double per_sec) {
  if (std::isnan(per_sec) || per_sec < 0) per_sec = 0;
  if (std::isinf(per_sec)) return "inf/s";
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.4f", per_sec);
  std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  auto dot = text.find('.');
  if (dot != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // Searched again because trimming may have removed the point: "2000.0000" is now "2000", while
  // "2451.5000" is "2451.5" and keeps its fraction outside the grouping.
  dot = text.find('.');
  std::string out = group_digits(std::string_view(text).substr(0, dot));
  if (dot != std::string::npos) out.append(text, dot);
  return out + "/s";
}

}  // namespace vorka::util
