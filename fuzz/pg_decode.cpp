// fuzz/pg_decode.cpp: libFuzzer target for the binary and text column decoders.
//
// Input: one byte choosing the type, one byte for the format, then the column's bytes.
// Properties: no crash, hang or oversized allocation; a decoded array written as an array
// literal decodes again, from the text format, to the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "pg/bind.hpp"
#include "pg/decode.hpp"

namespace {
constexpr std::uint32_t types[] = {
    16, 17, 18, 19, 20, 21, 23, 25, 26, 114, 700, 701, 1042, 1043, 1082, 1083, 1114, 1184, 1186, 1266, 1700, 2950,
    3802, 1000, 1001, 1002, 1003, 1005, 1007, 1016, 1009, 1028, 199, 1021, 1022, 1014, 1015, 1182, 1183, 1115,
    1185, 1187, 1270, 1231, 2951, 3807, 600,
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorka::pg;
  if (size < 2) return 0;
  ColumnData c;
  c.name = "c";
  c.type = types[data[0] % (sizeof types / sizeof types[0])];
  c.binary = data[1] & 1;
  c.data = std::string_view(reinterpret_cast<const char*>(data + 2), size - 2);
  PgValue v;
  if (pg_decode_column(c, v)) return 0;
  std::string debug = fmt_pg_value_debug(v);
  if (auto* a = std::get_if<Array>(&v.v)) {
    std::string literal = pg_array_literal(*a);
    ColumnData again = c;
    again.binary = false;
    again.data = literal;
    PgValue w;
    if (pg_decode_column(again, w)) __builtin_trap();
    if (fmt_pg_value_debug(w) != debug) __builtin_trap();
  }
  return 0;
}
