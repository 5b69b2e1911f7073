// fuzz/kv_value.cpp: libFuzzer target for the key-value protocol's value decoder.
//
// Properties: no crash, hang or allocation beyond the input's size; a decoded value encodes and
// decodes again to an equal value (map entries and set members in any order), consuming exactly
// its encoding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kv/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorka::kv;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Decoded d;
  try {
    d = kv_decode_value(in);
  } catch (const KvError&) {
    return 0;
  }
  if (d.consumed == 0 || d.consumed > size) std::abort();
  std::string again;
  kv_encode_value(d.value, again);
  Decoded e = kv_decode_value(again);  // must not throw
  if (e.consumed != again.size() || !kv_equal(d.value, e.value)) std::abort();
  return 0;
}
