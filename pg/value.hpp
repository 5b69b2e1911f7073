// pg/value.hpp: PgValue, the one value type between Python, the query builder and the server.
//
//   PgValue v = PgValue::of<PgKind::big_int>(5);
//   fmt_pg_value_debug(v);                           // "BigInt(5)"
//
// Seventeen variants in a fixed order (the index is part of the contract). A value owns its
// text, bytes and elements; copying is deep and a value may move to any thread.
// NUMERIC keeps every digit: a number that fits 96 bits with scale <= 28 is a Decimal96, any
// other (more digits, NaN, +-Infinity) keeps the server's exact text.
// Threads: plain data; every function here is pure.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/decimal.hpp"

namespace vorka::pg {

struct PgValue;

struct Null {};
// Text, bound as `type` says: text; untyped (a plain Enum member's name), so the server types
// it from its context (an enum column); or interval input text (a timedelta).
enum class TextType : std::uint8_t { text, untyped, interval };
struct Text {
  std::string text;
  TextType type = TextType::text;
};
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
};
// Proleptic Gregorian calendar date.
struct Date {
  std::int32_t year = 2000;
  std::uint8_t month = 1, day = 1;
};
// Time of day: seconds since midnight and a nanosecond fraction.
struct Time {
  std::uint32_t seconds = 0;
  std::uint32_t nanos = 0;
};
struct Timestamp {
  Date date;
  Time time;
};
struct TimestampTz {  // UTC
  Date date;
  Time time;
};
// JSON as compact text: the server's numbers stay as written (jsonb numbers are NUMERIC).
struct Json {
  std::string text;
};
using Array = std::vector<PgValue>;
// A value its maker keeps outside the model: the index of its object in the maker's own table
// (the query builder's Python objects, their containers copied), and whether it binds as an array
// (IN takes one array argument). Never bound: only the builder's models hold one.
struct Held {
  std::uint32_t index = 0;
  bool array = false;
};
struct Decimal {
  std::variant<Decimal96, std::string> value;  // the exact text when it does not fit
  std::string text() const;
};

enum class PgKind : std::uint8_t {
  null, bool_, small_int, int_, big_int, float_, double_, string, bytes, uuid, date, time,
  timestamp, timestamptz, json, array, decimal, held,
};

struct PgValue {
  using Storage = std::variant<Null, bool, std::int16_t, std::int32_t, std::int64_t, float, double, Text,
                               std::string /* bytes */, Uuid, Date, Time, Timestamp, TimestampTz, Json, Array,
                               Decimal, Held>;
  Storage v;

  PgKind kind() const noexcept { return static_cast<PgKind>(v.index()); }
  template <PgKind K, class A>
  static PgValue of(A&& a) {
    PgValue p;
    p.v.template emplace<static_cast<std::size_t>(K)>(std::forward<A>(a));
    return p;
  }
  static PgValue null() { return PgValue{}; }
  static PgValue string(std::string s) { return of<PgKind::string>(Text{std::move(s)}); }
};

// "Null", or the variant name and its payload's text in parentheses: "BigInt(5)", "Bool(true)",
// "String(\"a\")", "Array([BigInt(1), Null])".
std::string fmt_pg_value_debug(const PgValue& v);

// Text forms shared by the debug text, the array-literal writer and the decoders.
std::string date_text(const Date& d);        // 2024-01-31, +10000-01-01, -0001-12-31
std::string time_text(const Time& t);        // 12:30:05, 12:30:05.250 (3, 6 or 9 digits)
std::string uuid_text(const Uuid& u);        // 8-4-4-4-12 lower-case hex

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;
Date civil_from_days(std::int64_t days) noexcept;

// ---- column types of the schema introspection ----
enum class ColumnKind : std::uint8_t {
  small_int, integer, big_int, real, double_precision, numeric, varchar, text, boolean, bytea, uuid,
  date, time, timestamp, timestamptz, json, jsonb, array, custom,
};
struct ColumnType {
  ColumnKind kind = ColumnKind::text;
  std::optional<std::int32_t> precision;   // numeric
  std::optional<std::int32_t> scale;       // numeric
  std::optional<std::int32_t> length;      // varchar
  std::shared_ptr<const ColumnType> element;  // array
  std::string name;                        // custom
};
using PgColumnType = ColumnType;

// SQL type text: "NUMERIC(10, 2)", "VARCHAR(255)", "TEXT[]", a custom name unchanged.
std::string pg_column_type_sql(const ColumnType& t);

}  // namespace vorka::pg
