// core/json/value.hpp: JsonValue, the library's ordered JSON document tree.
//
// An object is an ordered list of (key, value) pairs, not a map: members keep the order they
// were read or built in, and a key may occur more than once; what a repeated key means is the
// consumer's decision. A value owns its whole subtree; a copy is a deep copy.
// Numbers keep how they were written: an integer that fits int64 is `integer`, a larger one up
// to 2^64 - 1 is `unsigned_`, everything else (fraction, exponent, larger integers) is `float_`;
// a reader asked to (ReadOptions::big_integers) keeps an integer beyond 64 bits exactly, as its
// decimal text (`big_integer`), which the writer writes back unchanged.
// Depth: the reader stops at max_json_depth levels, so recursive walks over a parsed tree
// (writing, converting, destroying) stay within a small native stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorka::json {

enum class JsonKind : std::uint8_t { null, boolean, integer, unsigned_, float_, string, array, object, big_integer };

// An integer beyond the 64-bit range: "-"? and its digits, as written (no leading zeros).
struct JsonBigInteger {
  std::string text;
  bool operator==(const JsonBigInteger&) const = default;
};

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

class JsonValue {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, JsonArray,
                               JsonObject, JsonBigInteger>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(std::int64_t i) : v_(i) {}
  JsonValue(int i) : v_(std::int64_t{i}) {}
  JsonValue(std::uint64_t u) : v_(u) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}
  JsonValue(JsonBigInteger b) : v_(std::move(b)) {}

  JsonKind kind() const noexcept { return static_cast<JsonKind>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }

  // Accessors of the payload; calling one for another kind throws std::bad_variant_access.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_big_integer() const { return std::get<JsonBigInteger>(v_).text; }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  const Storage& storage() const noexcept { return v_; }
  Storage& storage() noexcept { return v_; }

 private:
  Storage v_;
};

// Structural equality: same kind, equal payloads, objects pair by pair in order.
bool operator==(const JsonValue& a, const JsonValue& b);

}  // namespace vorka::json
