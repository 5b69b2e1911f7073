// schema/value.hpp: SchemaValue, the value tree the validator and the coercion work on.
//
// Callers turn their input (Python objects, request bodies) into a SchemaValue first. A value
// owns all of its contents; copying copies the whole tree. An Object is an ordered list of
// pairs, not a map: it may repeat a key, and lookups (done by the validator) take the last one.
// Depth: converters from outside input stop at max_value_depth levels, so the recursive
// functions here (debug text, equality, destruction) stay within a small native stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorka::schema {

inline constexpr std::size_t max_value_depth = 512;

// The tag order is part of the model: type words and debug texts follow it.
enum class ValueKind : std::uint8_t { null, bool_, int_, float_, string, bytes, list, object, big_int };

struct SchemaValue;

struct Bytes {
  std::string data;
};
// An integer beyond the 64-bit range, kept exactly as its decimal digits ("-"? digits, no
// leading zeros): a JSON body's or a Python value's integer is never rounded to a float.
struct BigInt {
  std::string digits;
};
using SchemaList = std::vector<SchemaValue>;
using SchemaObject = std::vector<std::pair<std::string, SchemaValue>>;

struct SchemaValue {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, SchemaList, SchemaObject, BigInt> v;

  SchemaValue() = default;
  // Made in place with the payload of alternative I: no null value made first and then
  // replaced, no temporary moved (each costs a visit of the variant).
  template <std::size_t I, class... A>
  explicit SchemaValue(std::in_place_index_t<I> tag, A&&... payload) : v(tag, std::forward<A>(payload)...) {}
  static SchemaValue null() { return {}; }
  static SchemaValue boolean(bool b) { return SchemaValue(std::in_place_index<1>, b); }
  static SchemaValue integer(std::int64_t i) { return SchemaValue(std::in_place_index<2>, i); }
  static SchemaValue float_(double d) { return SchemaValue(std::in_place_index<3>, d); }
  static SchemaValue string(std::string s) { return SchemaValue(std::in_place_index<4>, std::move(s)); }
  static SchemaValue bytes(std::string b) { return SchemaValue(std::in_place_index<5>, Bytes{std::move(b)}); }
  static SchemaValue list(SchemaList l) { return SchemaValue(std::in_place_index<6>, std::move(l)); }
  static SchemaValue object(SchemaObject o) { return SchemaValue(std::in_place_index<7>, std::move(o)); }
  static SchemaValue big_integer(std::string digits) { return SchemaValue(std::in_place_index<8>, BigInt{std::move(digits)}); }

  ValueKind kind() const { return static_cast<ValueKind>(v.index()); }
  bool is_null() const { return v.index() == 0; }
  bool as_bool() const { return std::get<1>(v); }
  std::int64_t as_int() const { return std::get<2>(v); }
  double as_float() const { return std::get<3>(v); }
  const std::string& as_string() const { return std::get<4>(v); }
  const std::string& as_bytes() const { return std::get<5>(v).data; }
  const SchemaList& as_list() const { return std::get<6>(v); }
  const SchemaObject& as_object() const { return std::get<7>(v); }
  const std::string& as_big_int() const { return std::get<8>(v).digits; }
};

// "null", "boolean", "integer", "float", "string", "bytes", "array", "object", "integer".
std::string_view type_word(const SchemaValue& value);

// Null, Bool(true), Int(-3), Float(1.0), String("a"), Bytes([1, 2]), List([...]),
// Object([("k", Null)]), Int(18446744073709551616). Decides duplicate detection, so different values never share a text.
std::string debug_text(const SchemaValue& value);

// Structural: same variant, equal payloads; floats by IEEE equality (NaN != NaN, 0.0 == -0.0);
// objects pair by pair in order.
bool values_equal(const SchemaValue& a, const SchemaValue& b);

}  // namespace vorka::schema
