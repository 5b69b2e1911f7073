// fuzz/pg_identifier.cpp: libFuzzer target for the PostgreSQL identifier check and quoting.
//
// Input: a name. Properties: no crash; an accepted name quotes to one or two quoted
// identifiers joined by "." with no '"' or NUL inside.
#include <cstdint>
#include <string>
#include <string_view>

#include "pg/identifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  if (vorka::pg::pg_validate_identifier(name)) return 0;
  std::string q = vorka::pg::pg_quote_identifier(name);
  // "..." or "...".""...": quotes only at the part boundaries.
  std::size_t parts = 0;
  std::size_t i = 0;
  while (i < q.size()) {
    if (q[i] != '"') __builtin_trap();
    std::size_t close = q.find('"', i + 1);
    if (close == std::string::npos) __builtin_trap();
    if (q.substr(i + 1, close - i - 1).find('\0') != std::string::npos) __builtin_trap();
    ++parts;
    i = close + 1;
    if (i < q.size()) {
      if (q[i] != '.') __builtin_trap();
      ++i;
    }
  }
  if (parts < 1 || parts > 2) __builtin_trap();
  return 0;
}
