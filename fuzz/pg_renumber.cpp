// fuzz/pg_renumber.cpp: libFuzzer target for placeholder renumbering.
//
// Input: one byte for the offset, then SQL text. Properties: no crash or hang; an offset of 0
// changes nothing; only digit runs change, so the texts without their ASCII digits are equal.
#include <cstdint>
#include <string>
#include <string_view>

#include "pg/renumber.hpp"

namespace {
std::string without_digits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c < '0' || c > '9') out += c;
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint64_t offset = data[0] == 255 ? UINT64_MAX - 3 : data[0];
  std::string_view sql(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string out = vorka::pg::renumber_placeholders(sql, offset);
  if (offset == 0 && out != sql) __builtin_trap();
  if (without_digits(out) != without_digits(sql)) __builtin_trap();
  return 0;
}
