// kv/value.hpp: KvValue, the protocol's recursive typed value, and its wire codec.
//
//   std::string out;
//   kv_encode_value(KvValue{std::int64_t{-1}}, out);        // 01 FF FF FF FF FF FF FF FF
//   auto r = kv_decode_value(out);                          // r.value, r.consumed == 9
//
// Decoding reads untrusted bytes: every length is checked against what remains, containers
// reserve no more than the remaining input can hold, and nesting deeper than max_depth fails
// (a protocol error) instead of recursing without bound.
// Threads: plain values; the codec is pure.
#pragma once

#include "core/decimal.hpp"
#include "kv/error.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorka::kv {

struct KvValue;
struct KvMapEntry;

struct KvNull {
  friend bool operator==(KvNull, KvNull) = default;
};
struct KvBytes {
  std::string data;
  friend bool operator==(const KvBytes&, const KvBytes&) = default;
};
using KvList = std::vector<KvValue>;
using KvMap = std::vector<KvMapEntry>;         // keys unique; order unspecified
using KvSet = std::vector<std::string>;        // members unique; order unspecified
using KvSortedSet = std::map<std::string, double>;  // std::string orders by unsigned bytes

// Alternatives in the protocol's order; the tag of each is kv_tag().
struct KvValue {
  std::variant<KvNull, std::int64_t, double, Decimal96, std::string, KvBytes, KvList, KvMap, KvSet, KvSortedSet> v;

  KvValue() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, KvValue>)
  KvValue(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: a value of any alternative
};

struct KvMapEntry {
  std::string key;
  KvValue value;
};

std::uint8_t kv_tag(const KvValue& v) noexcept;

// Appends the encoding. Lengths must fit their fields (the conversions from Python check them).
void kv_encode_value(const KvValue& v, std::string& out);

struct Decoded {
  KvValue value;
  std::size_t consumed = 0;
};
// Throws KvError (Protocol) for bytes that do not hold one complete valid value.
Decoded kv_decode_value(std::string_view in);

// Equality up to the order of map entries and set members (NaN floats compare by bits).
bool kv_equal(const KvValue& a, const KvValue& b);

// Big-endian helpers shared by the frame code.
inline void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
inline void put_u32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
inline std::uint64_t get_be(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace vorka::kv
