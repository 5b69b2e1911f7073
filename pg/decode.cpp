// pg/decode.cpp: binary and text decoders of result columns.
#include "pg/decode.hpp"

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/json/utf8.hpp"
#include "core/text/percent.hpp"

namespace vorka::pg {

namespace {

using Scalar = PgScalar;

// One row of the decoder table. `scalar` selects the case in decode_scalar; for an array row it is
// the decoder run on the elements, while `element` is what the binary array header has to name.
struct TypeInfo {
  std::uint32_t type;
  const char* name;
  Scalar scalar;
  bool array;            // an array of `scalar`
  std::uint32_t element;  // the element type of an array
  const char* word;      // the message word; nullptr: the type comes back as its text
};

// find_type scans these rows and returns the first match, so type numbers must stay unique. A new
// type usually needs two rows, one for the scalar and one for its array, and the array row repeats
// the scalar of its element row and gives that row's number as `element`.
constexpr TypeInfo types[] = {
    {16, "BOOL", Scalar::bool_, false, 0, "BOOL"},
    {17, "BYTEA", Scalar::bytea, false, 0, "BYTES"},
    {18, "\"CHAR\"", Scalar::text, false, 0, "STRING"},
    {19, "NAME", Scalar::text, false, 0, "STRING"},
    {20, "INT8", Scalar::int8, false, 0, "BIGINT"},
    {21, "INT2", Scalar::int2, false, 0, "SMALLINT"},
    {23, "INT4", Scalar::int4, false, 0, "INT"},
    {25, "TEXT", Scalar::text, false, 0, "STRING"},
    {26, "OID", Scalar::oid, false, 0, nullptr},
    {114, "JSON", Scalar::json, false, 0, "JSON"},
    {700, "FLOAT4", Scalar::float4, false, 0, "FLOAT"},
    {701, "FLOAT8", Scalar::float8, false, 0, "DOUBLE"},
    {1042, "BPCHAR", Scalar::text, false, 0, "STRING"},
    {1043, "VARCHAR", Scalar::text, false, 0, "STRING"},
    {1082, "DATE", Scalar::date, false, 0, "DATE"},
    {1083, "TIME", Scalar::time, false, 0, "TIME"},
    {1114, "TIMESTAMP", Scalar::timestamp, false, 0, "TIMESTAMP"},
    {1184, "TIMESTAMPTZ", Scalar::timestamptz, false, 0, "TIMESTAMPTZ"},
    {1186, "INTERVAL", Scalar::interval, false, 0, nullptr},
    {1266, "TIMETZ", Scalar::timetz, false, 0, nullptr},
    {1700, "NUMERIC", Scalar::numeric, false, 0, "DECIMAL"},
    {2950, "UUID", Scalar::uuid, false, 0, "UUID"},
    {3802, "JSONB", Scalar::jsonb, false, 0, "JSON"},
    {1000, "_BOOL", Scalar::bool_, true, 16, "array"},
    {1001, "_BYTEA", Scalar::bytea, true, 17, "array"},
    {1002, "_CHAR", Scalar::text, true, 18, "array"},
    {1003, "_NAME", Scalar::text, true, 19, "array"},
    {1005, "_INT2", Scalar::int2, true, 21, "array"},
    {1007, "_INT4", Scalar::int4, true, 23, "array"},
    {1016, "_INT8", Scalar::int8, true, 20, "array"},
    {1009, "_TEXT", Scalar::text, true, 25, "array"},
    {1028, "_OID", Scalar::oid, true, 26, "array"},
    {199, "_JSON", Scalar::json, true, 114, "array"},
    {1021, "_FLOAT4", Scalar::float4, true, 700, "array"},
    {1022, "_FLOAT8", Scalar::float8, true, 701, "array"},
    {1014, "_BPCHAR", Scalar::text, true, 1042, "array"},
    {1015, "_VARCHAR", Scalar::text, true, 1043, "array"},
    {1182, "_DATE", Scalar::date, true, 1082, "array"},
    {1183, "_TIME", Scalar::time, true, 1083, "array"},
    {1115, "_TIMESTAMP", Scalar::timestamp, true, 1114, "array"},
    {1185, "_TIMESTAMPTZ", Scalar::timestamptz, true, 1184, "array"},
    {1187, "_INTERVAL", Scalar::interval, true, 1186, "array"},
    {1270, "_TIMETZ", Scalar::timetz, true, 1266, "array"},
    {1231, "_NUMERIC", Scalar::numeric, true, 1700, "array"},
    {2951, "_UUID", Scalar::uuid, true, 2950, "array"},
    {3807, "_JSONB", Scalar::jsonb, true, 3802, "array"},
};

// The pointer leads into the constant table and stays valid for the whole run. A null result is a
// normal outcome: pg_decode_column then falls back to plain text.
const TypeInfo* find_type(std::uint32_t type) noexcept {
  for (const auto& t : types)
    if (t.type == type) return &t;
  return nullptr;
}

// Days from 1970-01-01 to 2000-01-01. The server counts from 2000, days_from_civil and
// civil_from_days from 1970, so this is added on the way to a civil date and subtracted on the way
// back.
constexpr std::int64_t pg_epoch_days = 10957;
constexpr std::int64_t micros_per_day = 86'400'000'000LL;
// 0001-01-01 and 9999-12-31 in days since 2000-01-01: the span Python's datetime holds.
const std::int64_t python_first_day = days_from_civil(1, 1, 1) - pg_epoch_days;
const std::int64_t python_last_day = days_from_civil(9999, 12, 31) - pg_epoch_days;

using Reason = std::optional<std::string>;

// A cursor over big-endian binary data. pos must never pass data.size(), or left() would wrap
// around to a huge number; read() keeps this by checking the length before it moves.
struct Reader {
  std::string_view data;
  std::size_t pos = 0;
  std::size_t left() const { return data.size() - pos; }
  template <class I>
  bool read(I& out) {
    // Checked before anything is changed, so a failed read leaves both pos and out as they were.
    if (left() < sizeof(I)) return false;
    std::make_unsigned_t<I> u = 0;
    for (std::size_t i = 0; i < sizeof(I); ++i) u = static_cast<decltype(u)>(u << 8 | static_cast<unsigned char>(data[pos + i]));
    pos += sizeof(I);
    out = static_cast<I>(u);
    return true;
  }
};

std::string size_reason(std::size_t want, std::size_t got) {
  return fill("expected {} bytes, got {}", want, got);
}

// The value must fill the data exactly, neither shorter nor longer. The size test comes first,
// which is why the result of read() can be ignored.
template <class I>
Reason fixed_int(std::string_view d, I& out) {
  Reader r{d};
  if (d.size() != sizeof(I)) return size_reason(sizeof(I), d.size());
  r.read(out);
  return std::nullopt;
}

template <class I>
Reason text_int(std::string_view d, I& out) {
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
  if (d.empty() || ec != std::errc{} || p != d.data() + d.size()) return fill("invalid integer text '{}'", d);
  return std::nullopt;
}

// The three special values are matched by their exact spelling. Any other text must be a number in
// full, and one beyond the range of F, such as "1e60" for a float, is an error and not an
// infinity.
template <class F>
Reason text_float(std::string_view d, F& out) {
  if (d == "NaN") out = std::numeric_limits<F>::quiet_NaN();
  else if (d == "Infinity") out = std::numeric_limits<F>::infinity();
  else if (d == "-Infinity") out = -std::numeric_limits<F>::infinity();
  else {
    // from_chars would also accept words such as "inf" and "nan"; requiring a digit, '-' or '.' at
    // the front turns these away.
    bool ok = !d.empty() && (d[0] == '-' || d[0] == '.' || (d[0] >= '0' && d[0] <= '9'));
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
    if (!ok || ec != std::errc{} || p != d.data() + d.size()) return fill("invalid float text '{}'", d);
  }
  return std::nullopt;
}

// Validates the whole text before copying, so out keeps its old content on failure.
Reason checked_text(std::string_view d, std::string& out) {
  if (!json::is_valid_utf8(d)) return std::string("invalid UTF-8");
  out.assign(d);
  return std::nullopt;
}

// Decodes "\x" followed by hex pairs: "\x4a6F" gives the two bytes 4A 6F, and "\x" alone gives an
// empty value. An odd length is refused up front, so the loop can read d[i + 1] without a further
// check. After a bad digit out holds the bytes decoded so far.
Reason text_bytea(std::string_view d, std::string& out) {
  if (d.size() < 2 || d[0] != '\\' || d[1] != 'x' || d.size() % 2) return std::string("bytea text is not in hex form");
  out.clear();
  out.reserve((d.size() - 2) / 2);
  for (std::size_t i = 2; i < d.size(); i += 2) {
    int hi = hex_digit_value(d[i]), lo = hex_digit_value(d[i + 1]);
    if (hi < 0 || lo < 0) return std::string("invalid hex digit in bytea text");
    out += static_cast<char>(hi << 4 | lo);
  }
  return std::nullopt;
}

// Only the 36-character form with hyphens is accepted. The groups between the hyphens have 8, 4,
// 4, 4 and 12 digits, all even, so a pair never straddles a hyphen; the 32 digits fill exactly the
// 16 bytes.
Reason text_uuid(std::string_view d, Uuid& out) {
  if (d.size() != 36) return fill("invalid UUID text '{}'", d);
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (d[i] != '-') return fill("invalid UUID text '{}'", d);
      ++i;
      continue;
    }
    int hi = hex_digit_value(d[i]), lo = hex_digit_value(d[i + 1]);
    if (hi < 0 || lo < 0) return fill("invalid UUID text '{}'", d);
    out.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return std::nullopt;
}

// Both limits are inclusive and count from 2000-01-01, so days must be on that scale and not on
// the 1970 one.
Reason day_in_range(std::int64_t days) {
  if (days < python_first_day || days > python_last_day) return std::string("date is outside the years 1 to 9999");
  return std::nullopt;
}

// Days since 2000-01-01 to a date, within the years 1 to 9999.
Reason date_of_days(std::int64_t days, Date& out) {
  if (auto r = day_in_range(days)) return r;
  out = civil_from_days(days + pg_epoch_days);
  return std::nullopt;
}

// Splits microseconds since 2000-01-01 00:00 into a date and a time of day. The binary and the
// text timestamp decoders both end here, so the year limits and the rounding are the same for the
// two forms. The two extreme int64 values stand for the infinities and are caught first, to be
// reported as such.
Reason micros_to_parts(std::int64_t us, Date& date, Time& time) {
  if (us == std::numeric_limits<std::int64_t>::max() || us == std::numeric_limits<std::int64_t>::min())
    return std::string("infinite timestamp");
  // Division truncates toward zero, but a moment before 2000 belongs to the earlier day. For us =
  // -1 it gives day 0 and remainder -1; the correction makes that day -1 and 86399999999, which is
  // 1999-12-31 23:59:59.999999.
  std::int64_t days = us / micros_per_day, rem = us % micros_per_day;
  if (rem < 0) {
    rem += micros_per_day;
    --days;
  }
  if (auto r = date_of_days(days, date)) return r;
  time.seconds = static_cast<std::uint32_t>(rem / 1'000'000);
  // Microseconds become nanoseconds; the largest result, 999999000, fits in 32 bits.
  time.nanos = static_cast<std::uint32_t>(rem % 1'000'000) * 1000;
  return std::nullopt;
}

// The upper bound is exclusive, so 24:00:00 is refused here, as it is in the text branch of
// decode_scalar.
Reason binary_time(std::string_view d, Time& out) {
  std::int64_t us = 0;
  if (auto r = fixed_int(d, us)) return r;
  if (us < 0 || us >= micros_per_day) return std::string("time of day is outside 00:00:00 to 23:59:59.999999");
  out.seconds = static_cast<std::uint32_t>(us / 1'000'000);
  out.nanos = static_cast<std::uint32_t>(us % 1'000'000) * 1000;
  return std::nullopt;
}

// Reads exactly n digits at `at` and fails if the text is too short, so callers can use it as
// their bounds check. Nothing guards out against overflow: n must stay small, and the longest use
// is a 7-digit year. On failure out may hold part of the number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// "YYYY-MM-DD" (four or more year digits) at the start of s; pos moves past it.
Reason parse_date_text(std::string_view s, std::size_t& pos, std::int64_t& days) {
  // Looks at the start of s and not at pos, which works because both callers start at 0.
  // Timestamps pass through here as well, so their infinities get this same message.
  if (s.starts_with("infinity") || s.starts_with("-infinity")) return std::string("infinite date");
  std::size_t y_end = pos;
  while (y_end < s.size() && s[y_end] >= '0' && s[y_end] <= '9') ++y_end;
  int y = 0, m = 0, d = 0;
  // The order of the tests matters: a digits() call has to succeed before the character behind its
  // digits is looked at. The limit of 7 year digits keeps the year well inside an int.
  if (y_end - pos < 4 || y_end - pos > 7 || !digits(s, pos, y_end - pos, y) || y_end >= s.size() || s[y_end] != '-' ||
      !digits(s, y_end + 1, 2, m) || y_end + 3 >= s.size() || s[y_end + 3] != '-' || !digits(s, y_end + 4, 2, d))
    return fill("invalid date text '{}'", s);
  // Skips "-MM-DD", six characters after the year.
  pos = y_end + 6;
  if (m < 1 || m > 12 || d < 1 || d > 31) return fill("invalid date text '{}'", s);
  std::int64_t n = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  // Catches days that the month doesn't have. For 2023-02-30 the day number is that of March 2, so
  // converting it back gives day 2 and not 30.
  if (civil_from_days(n).day != d) return fill("invalid date text '{}'", s);
  days = n - pg_epoch_days;
  return std::nullopt;
}

// "HH:MM:SS[.ffffff]" at pos, in microseconds since midnight (24:00:00 allowed here).
Reason parse_time_text(std::string_view s, std::size_t& pos, std::int64_t& us) {
  int h = 0, m = 0, sec = 0;
  // As with dates, a bounds test comes before each separator is read. All three fields need two
  // digits, so "9:05:00" is refused.
  if (!digits(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits(s, pos + 3, 2, m) ||
      pos + 5 >= s.size() || s[pos + 5] != ':' || !digits(s, pos + 6, 2, sec))
    return fill("invalid time text '{}'", s);
  pos += 8;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A seventh fraction digit is an error rather than being rounded away, since the result
      // counts whole microseconds.
      if (++n > 6) return fill("invalid time text '{}'", s);
      frac = frac * 10 + (s[pos++] - '0');
    }
    if (n == 0) return fill("invalid time text '{}'", s);
    // Scales a short fraction to microseconds: ".5" arrives as frac = 5 with n = 1 and is
    // multiplied by ten five times, giving 500000.
    for (; n < 6; ++n) frac *= 10;
  }
  // Second 60 and 24:00:00 pass, so the result can reach or go past a full day. Callers deal with
  // that: a time column refuses it, a timestamp carries it into the next day.
  if (h > 24 || m > 59 || sec > 60 || (h == 24 && (m || sec || frac))) return fill("invalid time text '{}'", s);
  us = ((h * 60LL + m) * 60 + sec) * 1'000'000 + frac;
  return std::nullopt;
}

// "+HH[:MM[:SS]]" at pos: seconds east of UTC.
Reason parse_offset_text(std::string_view s, std::size_t& pos, std::int64_t& east) {
  // The offset is mandatory: a timestamptz text without one is an error and is not taken as UTC.
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return fill("invalid time zone in '{}'", s);
  bool neg = s[pos] == '-';
  int h = 0, m = 0, sec = 0;
  if (!digits(s, pos + 1, 2, h)) return fill("invalid time zone in '{}'", s);
  pos += 3;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, m)) return fill("invalid time zone in '{}'", s);
    pos += 3;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, sec)) return fill("invalid time zone in '{}'", s);
      pos += 3;
    }
  }
  // The sign covers the whole offset, minutes and seconds included: "-03:30" is -(10800 + 1800) =
  // -12600.
  east = (h * 3600LL + m * 60 + sec) * (neg ? -1 : 1);
  return std::nullopt;
}

// Called once the value itself is parsed, with pos behind it: the text must end there. A " BC"
// suffix gets a message of its own, because the date in front of it looks valid.
Reason no_bc(std::string_view s, std::size_t pos) {
  if (s.substr(pos) == " BC") return std::string("BC dates are outside the years 1 to 9999");
  if (pos != s.size()) return fill("unexpected text after the value in '{}'", s);
  return std::nullopt;
}

// Reads date, one space, time and, for timestamptz, the offset, with pos handed from one parser to
// the next. The result is in UTC when a zone was read, and the server's wall clock time otherwise.
Reason text_timestamp(std::string_view s, bool with_zone, Date& date, Time& time) {
  std::size_t pos = 0;
  std::int64_t days = 0, us = 0, east = 0;
  if (auto r = parse_date_text(s, pos, days)) return r;
  if (pos >= s.size() || s[pos] != ' ') return fill("invalid timestamp text '{}'", s);
  ++pos;
  if (auto r = parse_time_text(s, pos, us)) return r;
  if (with_zone)
    if (auto r = parse_offset_text(s, pos, east)) return r;
  if (auto r = no_bc(s, pos)) return r;
  // This rough test must come before the multiplication below, which would overflow int64 for a
  // year of seven digits. It leaves a day of slack on both sides because the offset can bring a
  // value back into range: "10000-01-01 01:00:00+02" is 9999-12-31 23:00 in UTC. micros_to_parts
  // makes the exact test.
  if (days < python_first_day - 1 || days > python_last_day + 1) return std::string("date is outside the years 1 to 9999");
  // The offset counts seconds east of UTC, so it is subtracted: 12:00 at +02 is 10:00 UTC.
  return micros_to_parts(days * micros_per_day + us - east * 1'000'000, date, time);
}

// Base-10000 NUMERIC digits to the server's own text, written in place (a row may hold many).
Reason binary_numeric(std::string_view d, std::string& out) {
  // The header is four 16-bit fields: digit group count, weight, sign and display scale. Group i
  // is worth its value times 10000 to the power (weight - i). For 1234567.891 the groups are 123,
  // 4567 and 8910, with weight 1 and dscale 3.
  Reader r{d};
  std::int16_t ndigits = 0, weight = 0, dscale = 0;
  std::uint16_t sign = 0;
  if (!r.read(ndigits) || !r.read(weight) || !r.read(sign) || !r.read(dscale)) return std::string("short header");
  // For the three special values the sign field is the whole message, so digits or extra bytes are
  // an error. The comma expression stores the text and then yields an empty reason.
  if (sign == 0xC000) return ndigits == 0 && r.left() == 0 ? (out = "NaN", Reason{}) : Reason{"bad NaN"};
  if (sign == 0xD000) return ndigits == 0 && r.left() == 0 ? (out = "Infinity", Reason{}) : Reason{"bad Infinity"};
  if (sign == 0xF000) return ndigits == 0 && r.left() == 0 ? (out = "-Infinity", Reason{}) : Reason{"bad Infinity"};
  if ((sign != 0 && sign != 0x4000) || ndigits < 0 || dscale < 0 || dscale > 0x3FFF) return std::string("bad header");
  // ndigits is known not to be negative by now, so the cast is harmless. From here on, group() can
  // index the data without a length check.
  if (static_cast<std::size_t>(ndigits) * 2 != r.left()) return std::string("digit count does not match the data");
  const char* digits_at = r.data.data() + r.pos;
  // Groups outside the stored ones read as zero, which lets the writing loops run over the whole
  // width of the number. 10000 can be sent as the single group 1 with weight 1; the missing second
  // group then supplies "0000".
  auto group = [&](long long i) -> int {
    if (i < 0 || i >= ndigits) return 0;
    auto hi = static_cast<unsigned char>(digits_at[2 * i]), lo = static_cast<unsigned char>(digits_at[2 * i + 1]);
    return static_cast<std::int16_t>(hi << 8 | lo);
  };
  // All groups are validated before any is written: the writers below turn a value into at most
  // four characters and would produce something other than digits outside 0 to 9999.
  for (long long i = 0; i < ndigits; ++i)
    if (int v = group(i); v < 0 || v >= 10000) return std::string("bad digit");
  // At most 4 digits per group before the point, dscale after it: weight and dscale are 16-bit.
  std::size_t int_groups = weight < 0 ? 0 : static_cast<std::size_t>(weight) + 1;
  // Room for the sign and the point, the integer part (at least one "0"), dscale digits, and four
  // spare characters, because the fraction is written in whole groups and can run up to three
  // characters past its end.
  out.resize(2 + std::max<std::size_t>(int_groups * 4, 1) + static_cast<std::size_t>(dscale) + 4);
  char* p = out.data();
  if (sign == 0x4000) *p++ = '-';
  auto four = [](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 1000);
    at[1] = static_cast<char>('0' + v / 100 % 10);
    at[2] = static_cast<char>('0' + v / 10 % 10);
    at[3] = static_cast<char>('0' + v % 10);
  };
  if (int_groups == 0) {
    *p++ = '0';
  } else {
    // The leading group is written without padding, the later ones with four digits, so 123 and
    // 4567 give "1234567".
    p = std::to_chars(p, p + 4, group(0)).ptr;
    for (long long i = 1; i <= weight; ++i, p += 4) four(p, group(i));
  }
  if (dscale > 0) {
    *p++ = '.';
    char* frac_end = p + dscale;
    // Starts at the first group after the point. With a weight below -1 that index is negative and
    // group() supplies the zeros: 0.00001234 is the group 1234 with weight -2, so i = -1 writes
    // "0000" and i = 0 writes "1234".
    for (long long i = weight + 1; p < frac_end; ++i, p += 4) four(p, group(i));  // the slack takes the overshoot
    // Cuts the last group to the display scale: for dscale 3, "8910" becomes "891".
    p = frac_end;
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  if (sign == 0x4000 && out.find_first_not_of("0.", 1) == std::string::npos) out.erase(0, 1);  // no "-0"
  return std::nullopt;
}

// Accepts the special names or a plain decimal with digits on both sides of any point: "5.", ".5",
// "+5" and "1e3" are all refused.
bool numeric_text_ok(std::string_view s) {
  if (s == "NaN" || s == "Infinity" || s == "-Infinity") return true;
  std::size_t i = s.starts_with('-') ? 1 : 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    if (frac_digits == 0) return false;
  }
  return i == s.size() && int_digits > 0;
}

// Numbers that Decimal96 can parse take that form; any other keeps its text, so no digits are
// lost. Callers validate the text first, since whatever doesn't parse is stored as it stands.
Decimal decimal_of(std::string text) {
  if (auto d = Decimal96::parse(text)) return Decimal{*d};
  return Decimal{std::move(text)};
}

// The longest int64 has 20 characters with its sign, so the buffer is always large enough and the
// error code of to_chars needs no look.
void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Pads to two digits and leaves longer numbers as they are. v must not be negative, as -5 would
// become "0-5".
void append2(std::string& out, std::int64_t v) {
  if (v < 10) out += '0';
  append_int(out, v);
}

// Seconds with the fraction's trailing zeros dropped, as the server writes them.
void append_seconds(std::string& out, std::int64_t us) {
  append2(out, us / 1'000'000);
  if (auto frac = us % 1'000'000) {
    // The six fraction digits are filled in from the right and trailing zeros then dropped:
    // 6500000 gives "06" and ".5". The trimming loop needs no lower bound because frac is not zero
    // here.
    char buf[7] = {'.'};
    int n = 6;
    for (int i = 6; i > 0; --i, frac /= 10) buf[i] = static_cast<char>('0' + frac % 10);
    while (buf[n] == '0') --n;
    out.append(buf, static_cast<std::size_t>(n) + 1);
  }
}

// The interval's text in the server's default style: "1 year 2 mons -3 days +04:05:06.5".
Reason binary_interval(std::string_view d, std::string& out) {
  Reader r{d};
  std::int64_t us = 0;
  std::int32_t days = 0, months = 0;
  // Eight bytes of microseconds, four of days and four of months. With the size checked, the three
  // reads below can't fail.
  if (d.size() != 16) return size_reason(16, d.size());
  r.read(us);
  r.read(days);
  r.read(months);
  out.clear();
  // is_zero means that nothing has been written yet; is_before means that the last part written
  // was negative.
  bool is_zero = true, is_before = false;
  // Writes one part and skips a zero one. A positive part after a negative one gets an explicit
  // '+': months = -1 and days = 3 give "-1 mons +3 days". Only the value 1 takes the singular, so
  // -1 is plural.
  auto part = [&](std::int64_t v, const char* unit) {
    if (v == 0) return;
    if (!is_zero) out += ' ';
    if (is_before && v > 0) out += '+';
    append_int(out, v);
    out += ' ';
    out += unit;
    if (v != 1) out += 's';
    is_zero = false;
    is_before = v < 0;
  };
  // Division and remainder both truncate toward zero, so years and months share a sign: -14 months
  // give "-1 years -2 mons".
  part(months / 12, "year");
  part(months % 12, "mon");
  part(days, "day");
  // The time is left out when it is zero, unless no other part was written: an empty interval has
  // to read "00:00:00".
  if (is_zero || us != 0) {
    if (!is_zero) out += ' ';
    bool minus = us < 0;
    // |INT64_MIN| does not fit: that one value is written from its unsigned magnitude.
    auto mag = minus ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
    out += minus ? "-" : (is_before ? "+" : "");
    // Hours are not carried into days, so they can have more than two digits.
    std::uint64_t hours = mag / 3'600'000'000ULL;
    if (hours < 10) out += '0';
    append_int(out, static_cast<std::int64_t>(hours));  // under 2^64 / 3.6e9: fits
    out += ':';
    append2(out, static_cast<std::int64_t>(mag / 60'000'000ULL % 60));
    out += ':';
    append_seconds(out, static_cast<std::int64_t>(mag % 60'000'000ULL));
  }
  return std::nullopt;
}

// Produces text such as "04:05:06.5+05:30" from microseconds of the day and a zone in seconds.
// Unlike binary_time it lets 24:00:00 through, since the result is text and not a Time.
Reason binary_timetz(std::string_view d, std::string& out) {
  Reader r{d};
  std::int64_t us = 0;
  std::int32_t zone_west = 0;
  if (d.size() != 12) return size_reason(12, d.size());
  r.read(us);
  r.read(zone_west);
  if (us < 0 || us > micros_per_day || zone_west < -15 * 3600 - 59 * 60 || zone_west > 15 * 3600 + 59 * 60)
    return std::string("time of day out of range");
  out.clear();
  append2(out, us / 3'600'000'000LL);
  out += ':';
  append2(out, us / 60'000'000 % 60);
  out += ':';
  append_seconds(out, us % 60'000'000);
  // The wire holds seconds west of UTC while the text shows the offset to the east, so the sign
  // turns around: 18000 is written "-05" and -19800 is written "+05:30".
  std::int64_t east = -static_cast<std::int64_t>(zone_west);
  out += east < 0 ? '-' : '+';
  if (east < 0) east = -east;
  append2(out, east / 3600);
  // Minutes are written only if the offset isn't a whole number of hours, and seconds only if it
  // isn't a whole number of minutes.
  if (east % 3600) {
    out += ':';
    append2(out, east / 60 % 60);
    if (east % 60) {
      out += ':';
      append2(out, east % 60);
    }
  }
  return std::nullopt;
}

// The JSON text of a binary json or jsonb value: jsonb's starts after its version byte.
Reason json_body(Scalar s, std::string_view& body) {
  // Plain json has no version byte and passes through unchanged. Call this for the binary form
  // only: jsonb sent as text has no such byte either.
  if (s != Scalar::jsonb) return std::nullopt;
  if (body.empty() || body[0] != 1) return std::string("unsupported jsonb format version");
  body.remove_prefix(1);
  return std::nullopt;
}

// One scalar value; the reason of a failure, or nothing.
Reason decode_scalar(Scalar s, bool binary, std::string_view d, PgValue& out) {
  // The cases store into out.v only once the value has been decoded in full, so a failure leaves
  // out untouched. Array elements come through here too, with the array's own format flag.
  switch (s) {
    case Scalar::bool_: {
      if (binary) {
        // Only the bytes 0 and 1 are valid; another nonzero byte is an error and not true.
        if (d.size() != 1 || static_cast<unsigned char>(d[0]) > 1) return std::string("invalid boolean");
        out.v = d[0] == 1;
      } else {
        if (d != "t" && d != "f") return fill("invalid boolean text '{}'", d);
        out.v = d == "t";
      }
      return std::nullopt;
    }
    case Scalar::int2: {
      std::int16_t v = 0;
      auto r = binary ? fixed_int(d, v) : text_int(d, v);
      if (!r) out.v = v;
      return r;
    }
    case Scalar::int4: {
      std::int32_t v = 0;
      auto r = binary ? fixed_int(d, v) : text_int(d, v);
      if (!r) out.v = v;
      return r;
    }
    case Scalar::int8: {
      std::int64_t v = 0;
      auto r = binary ? fixed_int(d, v) : text_int(d, v);
      if (!r) out.v = v;
      return r;
    }
    case Scalar::float4: {
      float f = 0;
      if (binary) {
        std::uint32_t bits = 0;
        if (auto r = fixed_int(d, bits)) return r;
        // Reader has already put the bytes into host order, so the bit pattern can be
        // reinterpreted directly, NaN and infinities included.
        f = std::bit_cast<float>(bits);
      } else if (auto r = text_float(d, f)) {
        return r;
      }
      out.v = f;
      return std::nullopt;
    }
    case Scalar::float8: {
      double f = 0;
      if (binary) {
        std::uint64_t bits = 0;
        if (auto r = fixed_int(d, bits)) return r;
        f = std::bit_cast<double>(bits);
      } else if (auto r = text_float(d, f)) {
        return r;
      }
      out.v = f;
      return std::nullopt;
    }
    case Scalar::text: {
      Text t;
      if (auto r = checked_text(d, t.text)) return r;
      out.v = std::move(t);
      return std::nullopt;
    }
    case Scalar::bytea: {
      std::string b;
      if (binary) b.assign(d);
      else if (auto r = text_bytea(d, b)) return r;
      // The variant's alternative is picked by its index, so the value of PgKind::bytes must agree
      // with the position of the byte string in the variant.
      out.v.emplace<static_cast<std::size_t>(PgKind::bytes)>(std::move(b));
      return std::nullopt;
    }
    case Scalar::uuid: {
      Uuid u;
      if (binary) {
        if (d.size() != 16) return size_reason(16, d.size());
        // The 16 bytes are already in the order of the text form, so no byte swapping is done.
        std::memcpy(u.bytes.data(), d.data(), 16);
      } else if (auto r = text_uuid(d, u)) {
        return r;
      }
      out.v = u;
      return std::nullopt;
    }
    case Scalar::date: {
      std::int64_t days = 0;
      Date date;
      if (binary) {
        if (auto r = pg_read_date(d, date)) return r;
      } else {
        std::size_t pos = 0;
        if (auto r = parse_date_text(d, pos, days)) return r;
        // Without this check "0044-03-15 BC" would come back as the year 44 AD, which lies within
        // the range tested on the next line.
        if (auto r = no_bc(d, pos)) return r;
        if (auto r = date_of_days(days, date)) return r;
      }
      out.v = date;
      return std::nullopt;
    }
    case Scalar::time: {
      Time t;
      if (binary) {
        if (auto r = binary_time(d, t)) return r;
      } else {
        std::size_t pos = 0;
        std::int64_t us = 0;
        if (auto r = parse_time_text(d, pos, us)) return r;
        // A time column has neither zone nor suffix, so anything left over is an error.
        if (pos != d.size()) return fill("invalid time text '{}'", d);
        // parse_time_text lets 24:00:00 and 23:59:60 through, and both amount to a full day; a
        // Time has to stay below that.
        if (us >= micros_per_day) return std::string("time of day is outside 00:00:00 to 23:59:59.999999");
        t.seconds = static_cast<std::uint32_t>(us / 1'000'000);
        t.nanos = static_cast<std::uint32_t>(us % 1'000'000) * 1000;
      }
      out.v = t;
      return std::nullopt;
    }
    case Scalar::timestamp:
    case Scalar::timestamptz: {
      Date date;
      Time time;
      if (binary) {
        if (auto r = pg_read_timestamp(d, date, time)) return r;
      } else if (auto r = text_timestamp(d, s == Scalar::timestamptz, date, time)) {
        return r;
      }
      if (s == Scalar::timestamp) out.v = Timestamp{date, time};
      else out.v = TimestampTz{date, time};
      return std::nullopt;
    }
    case Scalar::json:
    case Scalar::jsonb: {
      std::string_view body = d;
      if (binary)
        if (auto r = json_body(s, body)) return r;
      // compact_json checks the grammar but not the encoding, so invalid UTF-8 has to be caught
      // here.
      if (!json::is_valid_utf8(body)) return std::string("invalid UTF-8");
      std::string compact;
      if (auto why = compact_json(body, compact)) return why;
      out.v = Json{std::move(compact)};
      return std::nullopt;
    }
    case Scalar::numeric: {
      std::string text;
      if (binary) {
        // The detailed reason is replaced by one fixed text, which also shows up when an element
        // of a numeric array fails.
        if (pg_read_numeric(d, text)) return std::string("incompatible type");
      } else {
        // Must come before decimal_of, which keeps text it can't parse instead of failing.
        if (!numeric_text_ok(d)) return fill("not a decimal number: '{}'", d);
        text.assign(d);
      }
      out.v = decimal_of(std::move(text));
      return std::nullopt;
    }
    // These types come back as text. The binary form is rendered the way the server writes it, so
    // that the format chosen for the column makes no difference to the caller; an oid is printed
    // as an unsigned number.
    case Scalar::interval:
    case Scalar::timetz:
    case Scalar::oid: {
      Text t;
      if (!binary) {
        if (auto r = checked_text(d, t.text)) return r;
      } else if (s == Scalar::interval) {
        if (auto r = binary_interval(d, t.text)) return r;
      } else if (s == Scalar::timetz) {
        if (auto r = binary_timetz(d, t.text)) return r;
      } else {
        std::uint32_t v = 0;
        if (auto r = fixed_int(d, v)) return r;
        t.text = std::to_string(v);
      }
      out.v = std::move(t);
      return std::nullopt;
    }
  }
  return std::string("unknown type");
}

// ---- arrays ----

Reason binary_array(const TypeInfo& t, std::string_view d, PgValue& out) {
  // Reads the elements into one flat list in the order of the data, then folds that list into
  // nested arrays. pg_read_array_shape has checked the count against the bytes present, so the
  // reserve below can't be driven up by a false header.
  PgArrayShape shape;
  if (auto why = pg_read_array_shape(PgBinaryType{t.scalar, t.array, t.element}, d, shape)) return why;
  std::vector<PgValue> flat;
  flat.reserve(static_cast<std::size_t>(shape.count));
  std::size_t pos = shape.offset;
  for (std::uint64_t i = 0; i < shape.count; ++i) {
    std::optional<std::string_view> element;
    if (auto why = pg_next_element(d, pos, element)) return why;
    PgValue v;
    // For a null element nothing is decoded and v is added as constructed.
    if (element)
      if (auto why = decode_scalar(t.scalar, true, *element, v)) return why;
    flat.push_back(std::move(v));
  }
  // The elements must use up the data exactly.
  if (pos != d.size()) return std::string("unexpected bytes after the array");
  // Regroup the flat elements by dimension, innermost first.
  for (auto k = static_cast<std::size_t>(shape.ndim); k-- > 1;) {
    // For dimensions 2 and 3, k = 1 gives n = 3 and turns six values into two arrays of three.
    // dims[0] is not folded here, because the Array built at the end is the outermost level.
    auto n = static_cast<std::size_t>(shape.dims[k]);
    std::vector<PgValue> grouped;
    grouped.reserve(n ? flat.size() / n : 0);
    // flat.size() is a multiple of n, since the count is the product of the dimensions. If n is 0
    // the list is empty, so the body doesn't run and the zero step can't loop forever.
    for (std::size_t i = 0; i < flat.size(); i += n) {
      Array a(std::make_move_iterator(flat.begin() + static_cast<std::ptrdiff_t>(i)),
              std::make_move_iterator(flat.begin() + static_cast<std::ptrdiff_t>(i + n)));
      grouped.push_back(PgValue::of<PgKind::array>(std::move(a)));
    }
    if (n == 0) grouped.clear();
    flat = std::move(grouped);
  }
  out.v = Array(std::move(flat));
  return std::nullopt;
}

// A recursive parser for text such as {1,NULL,{...}}. The methods share pos: level() handles one
// pair of braces and calls itself for nested ones, and element() reads a single value and passes
// it to decode_scalar. An object serves one parse, as pos is not reset.
struct TextArrayParser {
  const TypeInfo& t;
  std::string_view s;
  std::size_t pos = 0;

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

  Reason parse(PgValue& out) {
    // The bounds only shift the subscripts and are dropped: "[0:1]={7,8}" gives the same array as
    // "{7,8}".
    if (pos < s.size() && s[pos] == '[') {  // dimension decoration: [1:2][0:3]=
      while (pos < s.size() && s[pos] == '[') {
        auto close = s.find(']', pos);
        if (close == std::string_view::npos) return std::string("invalid array dimensions");
        pos = close + 1;
      }
      if (pos >= s.size() || s[pos] != '=') return std::string("invalid array dimensions");
      ++pos;
    }
    Array a;
    if (auto r = level(a, 1)) return r;
    if (pos != s.size()) return std::string("unexpected text after the array");
    out.v = std::move(a);
    return std::nullopt;
  }

  // Expects pos at '{' and leaves it just past the matching '}'. The depth limit also bounds the
  // recursion, however many braces the text opens.
  Reason level(Array& a, int depth) {
    if (depth > pg_max_array_dims) return std::string("too many array dimensions");
    if (pos >= s.size() || s[pos] != '{') return std::string("array text does not start with '{'");
    ++pos;
    if (pos < s.size() && s[pos] == '}') {
      ++pos;
      return std::nullopt;
    }
    for (;;) {
      while (pos < s.size() && space(s[pos])) ++pos;
      if (pos >= s.size()) return std::string("array text ends early");
      PgValue v;
      if (s[pos] == '{') {
        Array inner;
        if (auto r = level(inner, depth + 1)) return r;
        v.v = std::move(inner);
      } else if (auto r = element(v)) {
        return r;
      }
      a.push_back(std::move(v));
      while (pos < s.size() && space(s[pos])) ++pos;
      if (pos >= s.size()) return std::string("array text ends early");
      // After a comma the loop demands another element, so "{1,}" fails as an empty element.
      if (s[pos] == ',') {
        ++pos;
        continue;
      }
      if (s[pos] == '}') {
        ++pos;
        return std::nullopt;
      }
      return fill("unexpected character '{}' in array text", s[pos]);
    }
  }

  // Reads one value and leaves pos at the character after it. level() has already skipped leading
  // blanks and made sure that a character is there. Escapes are undone here, so decode_scalar sees
  // the plain text.
  Reason element(PgValue& v) {
    std::string text;
    bool quoted = false;
    if (s[pos] == '"') {
      quoted = true;
      ++pos;
      for (;;) {
        if (pos >= s.size()) return std::string("unterminated quoted array element");
        char c = s[pos++];
        if (c == '"') break;
        // A backslash makes the next character literal, so an escaped quote doesn't end the
        // element.
        if (c == '\\') {
          if (pos >= s.size()) return std::string("unterminated quoted array element");
          c = s[pos++];
        }
        text += c;
      }
    } else {
      while (pos < s.size() && s[pos] != ',' && s[pos] != '}') {
        char c = s[pos++];
        // Quotes and opening braces inside an unquoted element must be escaped.
        if (c == '"' || c == '{') return std::string("unexpected character in array element");
        if (c == '\\') {
          if (pos >= s.size()) return std::string("array text ends early");
          c = s[pos++];
        }
        text += c;
      }
      while (!text.empty() && space(text.back())) text.pop_back();
      // An empty string has to be written as "", which takes the quoted branch and never gets
      // here.
      if (text.empty()) return std::string("empty array element");
      // Setting bit 0x20 lowers the letters, so NULL matches in any mix of cases. Only the
      // unquoted word means null; a quoted "NULL" goes on to decode_scalar as four letters.
      if (text.size() == 4 && (text[0] | 0x20) == 'n' && (text[1] | 0x20) == 'u' && (text[2] | 0x20) == 'l' &&
          (text[3] | 0x20) == 'l') {
        v = PgValue::null();
        return std::nullopt;
      }
    }
    (void)quoted;
    return decode_scalar(t.scalar, false, text, v);
  }
};

db::DbError query_error(std::string text) { return db::DbError(db::DbErrorKind::query, std::move(text)); }

}  // namespace

// Looks the type up once, so that a caller of the pg_read functions can keep the result; for an
// array, pg_read_array_shape needs its element type.
std::optional<PgBinaryType> pg_binary_type(std::uint32_t type) noexcept {
  const TypeInfo* t = find_type(type);
  if (!t) return std::nullopt;
  return PgBinaryType{t->scalar, t->array, t->element};
}

// The two extreme int32 values stand for the infinities, so they are reported as such before the
// general range check.
DecodeReason pg_read_date(std::string_view d, Date& out) {
  std::int32_t v = 0;
  if (auto r = fixed_int(d, v)) return r;
  if (v == std::numeric_limits<std::int32_t>::max() || v == std::numeric_limits<std::int32_t>::min())
    return std::string("infinite date");
  return date_of_days(v, out);
}

DecodeReason pg_read_time(std::string_view d, Time& out) { return binary_time(d, out); }

// Serves both timestamp types: the binary form carries no zone, and for timestamptz the value
// counts from 2000-01-01 in UTC.
DecodeReason pg_read_timestamp(std::string_view d, Date& date, Time& time) {
  std::int64_t us = 0;
  if (auto r = fixed_int(d, us)) return r;
  return micros_to_parts(us, date, time);
}

DecodeReason pg_read_numeric(std::string_view d, std::string& out) { return binary_numeric(d, out); }
DecodeReason pg_read_interval(std::string_view d, std::string& out) { return binary_interval(d, out); }
DecodeReason pg_read_timetz(std::string_view d, std::string& out) { return binary_timetz(d, out); }

// d is a copy of the view, so stripping the version byte doesn't affect the caller's own.
DecodeReason pg_read_json(PgScalar s, std::string_view d, std::string& out) {
  if (auto r = json_body(s, d)) return r;
  return compact_json(d, out);
}

// Reads the dimension count, the flags, the element type and then a size and lower bound per
// dimension. Fields of out are filled in along the way, so out is meaningful only if no reason is
// returned.
DecodeReason pg_read_array_shape(const PgBinaryType& t, std::string_view d, PgArrayShape& out) {
  Reader r{d};
  std::int32_t flags = 0;
  std::uint32_t element = 0;
  if (!r.read(out.ndim) || !r.read(flags) || !r.read(element)) return std::string("short array header");
  if (out.ndim < 0 || out.ndim > pg_max_array_dims) return fill("invalid number of dimensions: {}", out.ndim);
  if (flags != 0 && flags != 1) return std::string("invalid array flags");
  if (element != t.element) return fill("element type {} does not match the array type", element);
  // An array without dimensions is empty, so its count is 0 and not the empty product 1. Otherwise
  // the count is the product of the sizes, and a single zero size makes it 0.
  out.count = out.ndim ? 1 : 0;
  for (std::int32_t k = 0; k < out.ndim; ++k) {
    std::int32_t& dim = out.dims[static_cast<std::size_t>(k)];
    std::int32_t lower = 0;
    // The lower bound has to be read to get past it, but it is not kept.
    if (!r.read(dim) || !r.read(lower)) return std::string("short array header");
    if (dim < 0) return std::string("negative array dimension");
    // Each element takes at least its 4-byte length: more elements than bytes / 4 cannot be.
    if (__builtin_mul_overflow(out.count, static_cast<std::uint64_t>(dim), &out.count) || out.count > r.left() / 4)
      return std::string("array dimensions exceed the data");
  }
  // The first element's length starts here; this is the starting pos for pg_next_element.
  out.offset = r.pos;
  return std::nullopt;
}

// Reads one length and the bytes behind it. pos must not lie beyond d; it moves on only if the
// read succeeds. The element is a view into d, so it lives no longer than the bytes of d.
DecodeReason pg_next_element(std::string_view d, std::size_t& pos, std::optional<std::string_view>& element) {
  Reader r{d, pos};
  std::int32_t len = 0;
  if (!r.read(len)) return std::string("array data ends early");
  // Length -1 marks a null and has no bytes after it. Length 0 is different: it gives an empty
  // value.
  if (len == -1) {
    element.reset();
  } else {
    // The test for a negative length must come before the cast, which would turn it into a huge
    // size.
    if (len < 0 || static_cast<std::size_t>(len) > r.left()) return std::string("array element exceeds the data");
    element = d.substr(r.pos, static_cast<std::size_t>(len));
    r.pos += static_cast<std::size_t>(len);
  }
  pos = r.pos;
  return std::nullopt;
}

// Bytes that end a run of plain characters inside a JSON string: the quote, the backslash and
// the control characters.
constexpr auto json_string_stop = [] {
  // Bytes from 0x80 up are not marked, so multibyte UTF-8 characters are copied along with the
  // run.
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[static_cast<std::size_t>(c)] = true;
  stop['"'] = stop['\\'] = true;
  return stop;
}();

// Checks the JSON grammar in one pass and removes the whitespace between tokens: {"a" : [1, 2]}
// becomes {"a":[1,2]}. Strings and numbers keep their spelling. t must not point into out, which
// is resized at once, and after a failure the content of out is of no use.
std::optional<std::string> compact_json(std::string_view t, std::string& out) {
  out.resize(t.size());  // the compact text is never longer; written through w
  char* w = out.data();
  // What may come next. Open containers are kept on a list, not the stack: the server's
  // nesting depth costs one byte per level (and nothing from the heap up to 15 levels).
  enum class Next { value, value_or_close, key, key_or_close, colon, after_value } next = Next::value;
  // Holds the opening bracket of each container still open, innermost last; its last character
  // decides which closing bracket fits and whether a comma leads to a key or a value.
  std::string open;
  std::size_t i = 0;
  auto bad = [&] { return fill("invalid JSON at byte {}", i); };
  // Returns false if there is no digit at i, which is how "1." and "1e" get refused.
  auto digits = [&] {
    std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  auto string = [&]() -> bool {  // at the opening quote
    for (++i; i < t.size(); ++i) {
      // Plain characters by the run: the server's texts are mostly letters.
      while (i < t.size() && !json_string_stop[static_cast<unsigned char>(t[i])]) ++i;
      if (i == t.size()) return false;
      auto c = static_cast<unsigned char>(t[i]);
      if (c == '"') return ++i, true;
      if (c < 0x20) return false;
      if (++i == t.size()) return false;
      if (t[i] == 'u') {
        // Leaves i on the fourth hex digit; the step of the outer loop then moves past it.
        for (int k = 0; k < 4; ++k)
          if (++i == t.size() || !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
      } else if (std::string_view("\"\\/bfnrt").find(t[i]) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  };
  // Text is copied in spans between runs of whitespace, not token by token.
  std::size_t span = 0;
  // Copies what was read since span. The bytes written never outnumber the bytes read, so w stays
  // inside out.
  auto copy_span = [&] {
    std::memcpy(w, t.data() + span, i - span);
    w += i - span;
  };
  for (;;) {
    // Only whitespace between tokens reaches this point, because string() consumes a string whole,
    // blanks included.
    if (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) {
      copy_span();
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
      span = i;
    }
    if (i == t.size()) break;
    char c = t[i];
    switch (next) {
      case Next::colon:
        if (c != ':') return bad();
        ++i;
        next = Next::value;
        break;
      case Next::after_value:
        // The outermost value is complete, so another token, as in "1 2", is an error.
        if (open.empty()) return bad();
        if (c == ',') {
          ++i;
          // After a comma the plain states are used, not the _or_close ones, which is what refuses
          // "[1,]" and a trailing comma in an object.
          next = open.back() == '{' ? Next::key : Next::value;
        } else if (c == (open.back() == '{' ? '}' : ']')) {
          ++i;
          // next stays after_value, because the closed container is itself a finished value in the
          // one around it.
          open.pop_back();
        } else {
          return bad();
        }
        break;
      case Next::key_or_close:
      case Next::value_or_close:
        if (c == (next == Next::key_or_close ? '}' : ']')) {
          ++i;
          open.pop_back();
          next = Next::after_value;
          break;
        }
        next = next == Next::key_or_close ? Next::key : Next::value;
        continue;  // c again, as a key or a value
      case Next::key:
        if (c != '"' || !string()) return bad();
        next = Next::colon;
        break;
      case Next::value:
        // Set in advance for plain values; an opening bracket overrides it below.
        next = Next::after_value;
        if (c == '{' || c == '[') {
          open.push_back(c);
          ++i;
          next = c == '{' ? Next::key_or_close : Next::value_or_close;
        } else if (c == '"') {
          if (!string()) return bad();
        } else if (t.substr(i, 4) == "true" || t.substr(i, 4) == "null") {
          i += 4;
        } else if (t.substr(i, 5) == "false") {
          i += 5;
        } else {
          if (t[i] == '-') ++i;
          // A leading zero stands alone: for "01" the digit 1 is then met in the after_value state
          // and refused.
          if (i < t.size() && t[i] == '0') ++i;
          else if (i == t.size() || t[i] < '1' || t[i] > '9' || !digits()) return bad();
          if (i < t.size() && t[i] == '.' && (++i, !digits())) return bad();
          if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            ++i;
            if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
            if (!digits()) return bad();
          }
        }
        break;
    }
  }
  copy_span();
  out.resize(static_cast<std::size_t>(w - out.data()));
  // The input may end only after a complete value with no container open. Empty or blank text is
  // still in the value state and fails here, and so does "[1".
  if (next != Next::after_value || !open.empty()) return bad();
  return std::nullopt;
}

// The table's name wins over the one passed in; with neither, the number itself identifies the
// type, as in "oid 99999".
std::string pg_type_name(std::uint32_t type, std::string_view fallback) {
  if (auto* t = find_type(type)) return t->name;
  if (!fallback.empty()) return std::string(fallback);
  return fill("oid {}", type);
}

// A row in the table is enough, as decode_scalar and binary_array cover the binary form of the
// listed types.
bool pg_has_binary_decoder(std::uint32_t type) noexcept { return find_type(type) != nullptr; }

// Decodes one column into out and returns an error that names the problem, or nothing. A column
// without data is a null, not an error. After any failure out is null, never a partly decoded
// value.
std::optional<db::DbError> pg_decode_column(const ColumnData& c, PgValue& out) {
  out = PgValue::null();
  if (!c.data) return std::nullopt;
  std::string_view d = *c.data;
  const TypeInfo* t = find_type(c.type);
  if (!t) {
    // Types without a decoder of their own come back as their text.
    Text text;
    // Text of an unknown type is passed on if it is valid UTF-8. Its binary form can't be
    // interpreted, so that is an error.
    Reason why = c.binary ? Reason{"no decoder for its binary form"} : checked_text(d, text.text);
    if (why) return query_error(fill("Failed to extract unknown type '{}' from column '{}': {}", pg_type_name(c.type, c.type_name), c.name, *why));
    out.v = std::move(text);
    return std::nullopt;
  }
  Reason why;
  if (t->array) {
    why = c.binary ? binary_array(*t, d, out) : TextArrayParser{*t, d}.parse(out);
  } else {
    why = decode_scalar(t->scalar, c.binary, d, out);
    // A numeric column has messages of its own: the binary one leaves out the detailed reason, and
    // the text one quotes the value instead of the column. Numeric arrays don't come here and use
    // the general message below.
    if (why && t->scalar == Scalar::numeric) {
      out = PgValue::null();
      if (c.binary) return query_error(fill("Failed to extract DECIMAL from column '{}': incompatible type", c.name));
      return query_error(fill("Failed to parse DECIMAL from string '{}': {}", d, *why));
    }
  }
  if (!why) return std::nullopt;
  out = PgValue::null();
  if (!t->word) return query_error(fill("Failed to extract unknown type '{}' from column '{}': {}", t->name, c.name, *why));
  return query_error(fill("Failed to extract {} from column '{}': {}", t->word, c.name, *why));
}

// Decodes a whole row, or nothing: the first column that fails empties out and its error is
// returned.
std::optional<db::DbError> pg_decode_row(const std::vector<ColumnData>& columns, DecodedRow& out) {
  out.clear();
  out.reserve(columns.size());
  for (const auto& c : columns) {
    PgValue v;
    if (auto err = pg_decode_column(c, v)) {
      out.clear();
      return err;
    }
    bool replaced = false;
    // With a repeated column name the last value wins but keeps the place of the first: columns a,
    // b, a with values 1, 2, 3 give a = 3, b = 2. out can thus have fewer entries than there are
    // columns, so don't index it by column number.
    for (auto& [name, value] : out) {
      if (name == c.name) {
        value = std::move(v);
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(std::string(c.name), std::move(v));
  }
  return std::nullopt;
}

}  // namespace vorka::pg
