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

}  // namespace vorka::pg
