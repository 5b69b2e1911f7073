// schema/coerce.hpp: coerce_value, the lenient (or strict) conversion of a value towards a descriptor.
//
// Independent of the validator: no constraint or format is checked. Pure over its arguments,
// except the overload that takes the value by rvalue reference (see there).
#pragma once

#include <cstddef>
#include <optional>

#include "schema/descriptor.hpp"
#include "schema/value.hpp"

namespace vorka::schema {

// Deeper calls fail; an optional is looked through only while the depth stays within it.
inline constexpr std::size_t max_coerce_depth = 64;

struct CoerceOutcome {
  enum class Kind : std::uint8_t { unchanged, coerced, failed };
  Kind kind = Kind::unchanged;
  std::optional<SchemaValue> value;  // set when coerced

  static CoerceOutcome unchanged() { return {}; }
  static CoerceOutcome failed() { return {Kind::failed, std::nullopt}; }
  static CoerceOutcome coerced(SchemaValue v) { return {Kind::coerced, std::move(v)}; }
};

CoerceOutcome coerce_value(const SchemaValue& value, const TypeDescriptor& descriptor, bool lax,
                           std::size_t depth = 0);
// The same outcome for a caller that gives value up: a list's changed elements are replaced
// in place, and a Coerced outcome then holds that list, so no second list is built. After an
// Unchanged outcome value is as it was given; after Failed it is of no further use.
CoerceOutcome coerce_value(SchemaValue&& value, const TypeDescriptor& descriptor, bool lax, std::size_t depth = 0);

}  // namespace vorka::schema
