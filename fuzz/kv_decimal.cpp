// fuzz/kv_decimal.cpp: libFuzzer target for the 96-bit decimal's text parser.
//
// Properties: no crash or hang; an accepted text renders as plain text that parses back to the
// same number with the same scale.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/decimal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = vorka::Decimal96::parse(in);
  if (!d) return 0;
  auto text = d->text();
  auto e = vorka::Decimal96::parse(text);
  if (!e || !(*e == *d) || e->text() != text) std::abort();
  return 0;
}
