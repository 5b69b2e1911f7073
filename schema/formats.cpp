// schema/formats.cpp: the format patterns, each compiled once per process, and the UUID rule.
#include "schema/formats.hpp"

#include <unicode/uchar.h>

#include <array>
#include <memory>

#include "core/uuid.hpp"
#include "schema/errors.hpp"
#include "schema/regex.hpp"
#include "core/text/unicode.hpp"

namespace vorka::schema {

namespace {

struct FormatInfo {
  std::string_view name, message_name, schema_name, pattern;
};

constexpr FormatInfo formats[] = {
    {"email", "email", "email", R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)"},
    {"url", "URL", "uri", R"(^https?://[^\s/$.?#].[^\s]*$)"},
    {"uuid", "UUID", "uuid", ""},  // no pattern: core's rule, is_rfc9562_text (core/uuid.hpp)
    {"datetime", "datetime (ISO 8601)", "date-time",
     R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$)"},
    {"date", "date (YYYY-MM-DD)", "date", R"(^\d{4}-\d{2}-\d{2}$)"},
    {"time", "time (HH:MM:SS)", "time", R"(^([01]\d|2[0-3]):([0-5]\d):([0-5]\d|60)(\.\d{1,9})?$)"},
};

const FormatInfo& info(StringFormat f) { return formats[static_cast<std::size_t>(f)]; }

// One cell per format; function-local statics give exactly-once compilation across threads.
template <StringFormat F>
const CompiledPattern& format_regex() {
  static const std::shared_ptr<const CompiledPattern> cell = compile_regex(info(F).pattern).pattern;
  if (!cell) throw schema_error(Errc::format_pattern_broken);
  return *cell;
}

// The longest text the date-time pattern takes, in characters: 19 for the fields, 10 for the
// fraction, 6 for the zone.
constexpr std::size_t longest_date_time = 35;
using Fields = std::array<char, longest_date_time>;

// The matched text with each decimal digit of any script as its ASCII digit (\d takes them all)
// and each other character as itself: the fields then sit at fixed places. Returns the count.
std::size_t ascii_digits(std::string_view text, Fields& out) {
  std::size_t i = 0, n = 0;
  while (i < text.size() && n < out.size()) {
    char32_t c = next_char(text, i);
    if (c < 0x80)
      out[n++] = static_cast<char>(c);
    else if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER)
      out[n++] = static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c)));
    else
      out[n++] = '?';
  }
  return n;
}

int field(const Fields& s, std::size_t at, std::size_t digits) {
  int v = 0;
  for (std::size_t k = 0; k < digits; ++k) v = v * 10 + (s[at + k] - '0');
  return v;
}

// "YYYY-MM-DD" at the start of s (its shape already matched): a day of the Gregorian calendar.
bool calendar_date(const Fields& s) {
  int year = field(s, 0, 4), month = field(s, 5, 2), day = field(s, 8, 2);
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return day <= month_days[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The shape matched; the fields must also name a real day and time: hour, minute, second up to
// a leap second 60, and a zone offset's hours and minutes. (A time's own pattern bounds its fields.)
bool calendar_holds(StringFormat format, std::string_view text) {
  Fields s;
  const std::size_t n = ascii_digits(text, s);
  if (!calendar_date(s)) return false;
  if (format == StringFormat::date) return true;
  if (field(s, 11, 2) > 23 || field(s, 14, 2) > 59 || field(s, 17, 2) > 60) return false;
  if (s[n - 1] == 'Z') return true;
  const std::size_t zone = n - 5;  // "HH:MM" after the sign
  return field(s, zone, 2) <= 23 && field(s, zone + 3, 2) <= 59;
}

}  // namespace

std::optional<StringFormat> string_format_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(formats); ++i)
    if (formats[i].name == name) return static_cast<StringFormat>(i);
  return std::nullopt;
}

bool format_matches(StringFormat format, std::string_view text) {
  switch (format) {
    case StringFormat::email: return regex_search(format_regex<StringFormat::email>(), text);
    case StringFormat::url: return regex_search(format_regex<StringFormat::url>(), text);
    case StringFormat::uuid: return is_rfc9562_text(text);
    case StringFormat::datetime:
      return regex_search(format_regex<StringFormat::datetime>(), text) && calendar_holds(format, text);
    case StringFormat::date:
      return regex_search(format_regex<StringFormat::date>(), text) && calendar_holds(format, text);
    case StringFormat::time: return regex_search(format_regex<StringFormat::time>(), text);
  }
  return false;
}

std::string_view format_message_name(StringFormat format) { return info(format).message_name; }
std::string_view schema_format_name(StringFormat format) { return info(format).schema_name; }

}  // namespace vorka::schema
