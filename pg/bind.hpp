// pg/bind.hpp: PgValue to statement argument: parameter type OID, transfer format and bytes.
//
//   BoundStatement st;
//   pg_bind_value(st, PgValue::of<PgKind::big_int>(7));   // int8, binary, 8 bytes
//   if (st.failure) ...                                   // "Encoding argument $2 failed: ..."
//
// The driver passes each argument on as (type OID, format, value or NULL); nothing here calls it.
// Types: Null has OID 0 (the server types it from its context); Bool bool, SmallInt int2, Int
// int4, BigInt int8, Float float4, Double float8, String text, Bytes bytea, Uuid uuid, Date date,
// Time time, Timestamp timestamp, TimestampTz timestamptz (all binary); an untyped String (OID
// 0), Json jsonb, Decimal numeric, Array an array literal (all text format). An array of texts
// and NULLs is text[]; any other array goes with OID 0 and the server types it. A text-format
// value holding a NUL byte is a failure: the driver would cut it short.
// Threads: pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pg/value.hpp"

namespace vorka::pg {

namespace oid {
inline constexpr std::uint32_t unknown = 0, bool_ = 16, bytea = 17, char_ = 18, name = 19, int8 = 20, int2 = 21,
                               int4 = 23, text = 25, oid = 26, json = 114, float4 = 700, float8 = 701,
                               bpchar = 1042, varchar = 1043, date = 1082, time = 1083, timestamp = 1114,
                               timestamptz = 1184, interval = 1186, timetz = 1266, numeric = 1700, uuid = 2950,
                               jsonb = 3802, text_array = 1009;
}

struct BoundParam {
  std::uint32_t type = 0;
  bool binary = false;
  bool is_null = false;
  std::string data;
};

struct BoundStatement {
  std::vector<BoundParam> params;
  std::optional<std::string> failure;  // the first encoding failure; later binds do nothing
};

inline constexpr std::size_t max_encoded_size = 2147483647;

// Appends v as the next argument, or records the first failure.
void pg_bind_value(BoundStatement& st, PgValue v);

// The server's array-literal text of an Array: {1,2,NULL}, {"a","b\"c"}, {{1,2},{3,4}}.
// Every text element is quoted; NaN and the infinities are written as the server reads them.
std::string pg_array_literal(const Array& a);

// True when an Array binds as text[]: a non-empty list of typed texts and NULLs.
bool is_text_array(const Array& a) noexcept;

}  // namespace vorka::pg
