// pg/decode.hpp: result columns to PgValues, keyed on the column's type OID.
//
//   ColumnData c{.name = "id", .type = oid::int4, .binary = true, .data = bytes};
//   PgValue v;
//   if (auto err = pg_decode_column(c, v)) throw db::to_error(*err);  // "Query error: Failed to extract INT ..."
//
// Both transfer formats are read: the driver's result format is one flag per statement, and
// some types (aclitem) have no binary output, so a statement may come back as text. Text forms
// are parsed strictly (DateStyle ISO, IntervalStyle postgres, bytea_output hex). Types without
// a decoder of their own come back as their text; in the binary format such a column fails
// unless the driver asked for text: a driver should request text for a statement whose columns
// include an OID that `pg_has_binary_decoder` refuses.
// Server bytes are outside input: array dimensions and numeric digit counts are checked against
// the bytes left (checked multiplication) before anything is allocated.
// Values Python cannot hold (infinite or BC dates and timestamps, 24:00:00) fail with the
// column's message. Threads: pure; any thread, no interpreter lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db_error.hpp"
#include "pg/bind.hpp"
#include "pg/value.hpp"

namespace vorka::pg {

struct ColumnData {
  std::string_view name;
  std::uint32_t type = 0;
  std::string_view type_name;  // the catalogue's name, used in messages for types without a decoder
  bool binary = false;
  std::optional<std::string_view> data;  // empty for SQL NULL
};

// The value of one column, or the Query error of its decoding.
std::optional<db::DbError> pg_decode_column(const ColumnData& column, PgValue& out);

// One row: (name, value) in column order; a repeated name keeps its first place and the value of
// its last column.
using DecodedRow = std::vector<std::pair<std::string, PgValue>>;
std::optional<db::DbError> pg_decode_row(const std::vector<ColumnData>& columns, DecodedRow& out);

// The name messages use for a type: "INT4", "TIMESTAMPTZ", "_INT4" ..., or fallback.
std::string pg_type_name(std::uint32_t type, std::string_view fallback);

// True when the binary form of type (or of its array) is decoded here.
bool pg_has_binary_decoder(std::uint32_t type) noexcept;

// JSON text without whitespace outside strings, into out; the reason when text is not JSON
// ("invalid JSON at byte N"). Numbers are kept as written, whatever their size.
std::optional<std::string> compact_json(std::string_view text, std::string& out);

// ---- binary values read by a caller that makes its own objects ----
// The Python rows resolve each column's type once (pg_binary_type) and read its values with the
// functions below, which pg_decode_column reads through too. A reason says a value is refused;
// the caller then takes pg_decode_column's message for the column.
enum class PgScalar : std::uint8_t {
  bool_, int2, int4, int8, float4, float8, text, bytea, uuid, date, time, timestamp, timestamptz, json, jsonb,
  numeric, interval, oid, timetz,
};
struct PgBinaryType {
  PgScalar scalar;
  bool array;             // an array of `scalar`
  std::uint32_t element;  // the element type of an array
};
std::optional<PgBinaryType> pg_binary_type(std::uint32_t type) noexcept;

using DecodeReason = std::optional<std::string>;
DecodeReason pg_read_date(std::string_view d, Date& out);  // within the years 1 to 9999
DecodeReason pg_read_time(std::string_view d, Time& out);
DecodeReason pg_read_timestamp(std::string_view d, Date& date, Time& time);
// The server's own text of a NUMERIC, an INTERVAL (IntervalStyle postgres) or a TIMETZ, into out.
DecodeReason pg_read_numeric(std::string_view d, std::string& out);
DecodeReason pg_read_interval(std::string_view d, std::string& out);
DecodeReason pg_read_timetz(std::string_view d, std::string& out);
// JSON or JSONB as compact text (compact_json), into out; its UTF-8 is not checked here.
DecodeReason pg_read_json(PgScalar s, std::string_view d, std::string& out);

// An array's header: its dimensions, element count and where the elements start. The elements
// follow as a 4-byte length (-1 for NULL) and that many bytes each: pg_next_element reads one.
inline constexpr std::int32_t pg_max_array_dims = 6;  // MAXDIM
struct PgArrayShape {
  std::int32_t ndim = 0;
  std::array<std::int32_t, pg_max_array_dims> dims{};
  std::uint64_t count = 0;
  std::size_t offset = 0;
};
DecodeReason pg_read_array_shape(const PgBinaryType& t, std::string_view d, PgArrayShape& out);
// The element at pos (nullopt for NULL), pos moved past it; a reason when the bytes end early.
DecodeReason pg_next_element(std::string_view d, std::size_t& pos, std::optional<std::string_view>& element);

}  // namespace vorka::pg
