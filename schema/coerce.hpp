// schema/coerce.hpp: coerce_value, the lenient (or strict) conversion of a value towards a descriptor.
//
// Independent of the validator: no constraint or format is checked. Pure over its arguments,
// except the overload that takes the value by rvalue reference (see there).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "schema/descriptor.hpp"
#include "schema/text_numbers.hpp"
#include "core/text/unicode.hpp"
#include "schema/value.hpp"

namespace vorka::schema {

// Deeper calls fail; an optional is looked through only while the depth stays within it.
inline constexpr std::size_t max_coerce_depth = 64;

struct CoerceOutcome {
  enum class Kind : std::uint8_t { unchanged, coerced, failed };
  Kind kind = Kind::unchanged;
  std::optional<SchemaValue> value;  // set when coerced
  // A failure its message names: what the value was ("None", "an empty string") and the kind it
  // could not become. Null for the other failures.
  const char* refused_value = nullptr;
  TypeKind refused_kind = TypeKind::any;

  static CoerceOutcome unchanged() { return {}; }
  static CoerceOutcome failed() { return {Kind::failed, std::nullopt}; }
  static CoerceOutcome refused(const char* what, TypeKind kind) { return {Kind::failed, std::nullopt, what, kind}; }
  static CoerceOutcome coerced(SchemaValue v) { return {Kind::coerced, std::move(v)}; }
};

CoerceOutcome coerce_value(const SchemaValue& value, const TypeDescriptor& descriptor, bool lax,
                           std::size_t depth = 0);
// The same outcome for a caller that gives value up: a list's changed elements are replaced
// in place, and a Coerced outcome then holds that list, so no second list is built. After an
// Unchanged outcome value is as it was given; after Failed it is of no further use.
CoerceOutcome coerce_value(SchemaValue&& value, const TypeDescriptor& descriptor, bool lax, std::size_t depth = 0);

// The lax conversion for a caller that walks its values in another form (Python objects) and
// lists by itself, with this one table deciding each step.
// A value that is not a list: its kind and, for a leaf, its payload (`text` read in place).
struct ValueView {
  ValueKind kind = ValueKind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::string_view text;
};
// coerce_value(value, descriptor, true, depth) for a value that is not a list; an object (dict)
// is given by its kind alone, which is all the lax table reads of it unless lax_reads_members.
CoerceOutcome coerce_view(const ValueView& value, const TypeDescriptor& descriptor, std::size_t depth);
// Whether the lax table converts the members of a container of this kind (list or object)
// towards the descriptor, past its optionals: a list's items towards a set or tuple, an
// object's values towards an object that declares fields or "additional". coerce_view, given
// no members, cannot answer for such a value: coerce_value must.
bool lax_reads_members(ValueKind kind, const TypeDescriptor& descriptor);
// For a list: the descriptor its elements are coerced to (each at depth + 1, depth advanced
// here past optionals), or nullptr when the lax table does not walk the list; coerce_view of a
// ValueView of kind list then gives the outcome.
const TypeDescriptor* coerce_list_items(const TypeDescriptor& descriptor, std::size_t& depth);
// The table's rule for a string met by an integer descriptor: false when it fails. Inline: it
// runs once per element of the commonest coercion, text to integer.
inline bool lax_text_integer(std::string_view text, std::int64_t& out) {
  // A text that starts and ends with a visible ASCII character has nothing to trim.
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  const bool bare = !text.empty() && visible(text.front()) && visible(text.back());
  return parse_int_text(bare ? text : trim_white_space(text), out) == IntTextError::none;
}

}  // namespace vorka::schema
