// pg/value.cpp: PgValue debug text, date and time text forms, column type text.
#include "pg/value.hpp"

#include <charconv>
#include <cstdio>

#include "core/error.hpp"
#include "core/text/number_text.hpp"

namespace vorka::pg {

namespace {

// Writes values, dates, times, UUIDs and column types as text, and converts calendar dates to day
// counts and back. The debug visitor appends to a single output string and calls itself for array
// elements, using the date, time and UUID writers for those payloads. No state is kept between
// calls.
void append_padded(std::string& out, std::int64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // Pads but never cuts: 7 at width 2 gives 07, and 10000 at width 4 stays whole. A minus sign
  // would count as a digit and end up behind the zeros, so callers pass the magnitude.
  for (int n = static_cast<int>(r.ptr - buf); n < width; ++n) out += '0';
  out.append(buf, r.ptr);
}

// The shortest digits of a 32-bit float, shown in the layout of the 64-bit debug text: those
// digits (at most 9) read as a double give back the same shortest digits.
std::string float32_debug_text(float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  // Going through the text keeps 0.1f as 0.1; widening the float directly would show
  // 0.10000000149011612.
  std::from_chars(buf, r.ptr, d);
  if (f != f) d = f;  // NaN: from_chars of "nan" is fine, but keep the value itself
  return float_debug_text(d);
}

void debug(std::string& out, const PgValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(const Null&) { out += "Null"; }
    void operator()(bool b) { out += b ? "Bool(true)" : "Bool(false)"; }
    void operator()(std::int16_t i) { out += fill("SmallInt({})", i); }
    void operator()(std::int32_t i) { out += fill("Int({})", i); }
    void operator()(std::int64_t i) { out += fill("BigInt({})", i); }
    void operator()(float f) { out += "Float(" + float32_debug_text(f) + ")"; }
    void operator()(double d) { out += "Double(" + float_debug_text(d) + ")"; }
    void operator()(const Text& t) { out += "String(" + quoted_text(t.text) + ")"; }
    void operator()(const std::string& b) {
      out += "Bytes([";
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ", ";
        // Without the cast, a byte of 0xff could print as -1 instead of 255 where char is signed.
        out += std::to_string(static_cast<unsigned char>(b[i]));
      }
      out += "])";
    }
    void operator()(const Uuid& u) { out += "Uuid(" + uuid_text(u) + ")"; }
    void operator()(const Date& d) { out += "Date(" + date_text(d) + ")"; }
    void operator()(const Time& t) { out += "Time(" + time_text(t) + ")"; }
    void operator()(const Timestamp& t) { out += "Timestamp(" + date_text(t.date) + "T" + time_text(t.time) + ")"; }
    void operator()(const TimestampTz& t) {
      out += "TimestampTz(" + date_text(t.date) + "T" + time_text(t.time) + "Z)";
    }
    void operator()(const Json& j) { out += "Json(" + j.text + ")"; }
    void operator()(const Array& a) {
      out += "Array([";
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ", ";
        debug(out, a[i]);
      }
      out += "])";
    }
    void operator()(const Decimal& d) { out += "Decimal(" + d.text() + ")"; }
    void operator()(const Held& h) { out += "Held(" + std::to_string(h.index) + ")"; }
  };
  // std::visit needs an overload for each alternative, so a new type in Storage that none accepts
  // stops the build here.
  std::visit(Visitor{out}, value.v);
}

}  // namespace

std::string Decimal::text() const {
  // A value outside Decimal96, such as NaN, returns its stored text unchanged.
  if (auto* d = std::get_if<Decimal96>(&value)) return d->text();
  return std::get<std::string>(value);
}

std::string fmt_pg_value_debug(const PgValue& v) {
  std::string out;
  debug(out, v);
  return out;
}

std::string date_text(const Date& d) {
  std::string out;
  if (d.year < 0 || d.year > 9999) {
    out += d.year < 0 ? '-' : '+';
    // Widened to 64 bits before negation, because the smallest 32-bit year has no positive
    // counterpart in 32 bits.
    append_padded(out, d.year < 0 ? -static_cast<std::int64_t>(d.year) : d.year, 4);
  } else {
    append_padded(out, d.year, 4);
  }
  out += '-';
  append_padded(out, d.month, 2);
  out += '-';
  append_padded(out, d.day, 2);
  return out;
}

std::string time_text(const Time& t) {
  std::string out;
  // 5025 seconds give 5025 / 3600 = 1, 83 % 60 = 23 and 5025 % 60 = 45, so 01:23:45. Hours do not
  // wrap: 86400 gives 24:00:00.
  append_padded(out, t.seconds / 3600, 2);
  out += ':';
  append_padded(out, t.seconds / 60 % 60, 2);
  out += ':';
  append_padded(out, t.seconds % 60, 2);
  if (t.nanos) {
    out += '.';
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 1500000 ns is not whole
    // milliseconds, so it becomes .001500.
    if (t.nanos % 1'000'000 == 0) append_padded(out, t.nanos / 1'000'000, 3);
    else if (t.nanos % 1'000 == 0) append_padded(out, t.nanos / 1'000, 6);
    else append_padded(out, t.nanos, 9);
  }
  return out;
}

std::string uuid_text(const Uuid& u) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[u.bytes[i] >> 4];
    out += hex[u.bytes[i] & 15];
  }
  return out;
}

// Howard Hinnant's civil-date algorithms.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the shifted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first; yoe then stays within
  // 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969: era 4, yoe 369, doy 306, doe 135080. 4 * 146097 +
  // 135080 is 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Date civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365: doe 135080 gives 134991 / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so day 306 gives mp 10, which is January, and the year goes up
  // by one at the end.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Date{static_cast<std::int32_t>(y + (m <= 2)), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}

std::string pg_column_type_sql(const ColumnType& t) {
  switch (t.kind) {
    case ColumnKind::small_int: return "SMALLINT";
    case ColumnKind::integer: return "INTEGER";
    case ColumnKind::big_int: return "BIGINT";
    case ColumnKind::real: return "REAL";
    case ColumnKind::double_precision: return "DOUBLE PRECISION";
    case ColumnKind::numeric:
      // Scale counts only together with a precision; a scale alone still gives plain NUMERIC.
      if (!t.precision) return "NUMERIC";
      if (!t.scale) return fill("NUMERIC({})", *t.precision);
      return fill("NUMERIC({}, {})", *t.precision, *t.scale);
    case ColumnKind::varchar: return t.length ? fill("VARCHAR({})", *t.length) : std::string("VARCHAR");
    case ColumnKind::text: return "TEXT";
    case ColumnKind::boolean: return "BOOLEAN";
    case ColumnKind::bytea: return "BYTEA";
    case ColumnKind::uuid: return "UUID";
    case ColumnKind::date: return "DATE";
    case ColumnKind::time: return "TIME";
    case ColumnKind::timestamp: return "TIMESTAMP";
    case ColumnKind::timestamptz: return "TIMESTAMPTZ";
    case ColumnKind::json: return "JSON";
    case ColumnKind::jsonb: return "JSONB";
    // Each array level adds one pair of brackets to its element's text; with no element type the
    // result is TEXT[].
    case ColumnKind::array: return (t.element ? pg_column_type_sql(*t.element) : std::string("TEXT")) + "[]";
    case ColumnKind::custom: return t.name;
  }
  // Reached only when kind holds a value outside the enumerators.
  return t.name;
}

}  // namespace vorka::pg
