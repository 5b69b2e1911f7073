// schema/errors.hpp: every error the schema component raises, with its fixed text.
//
// Validation itself never raises (it records ValidationFailure rows); these are the errors of
// reading descriptors and values, of coercion and of the settings loader. The settings texts
// (cannot parse ..., missing required field ...) are also used as plain texts where a caller
// wraps them, through error_text().
// Depth limits: the three *_too_deep rows are raised by the bindings as RecursionError (a
// RuntimeError), the class Python gives a structure too deep to walk; ErrorKind has no such kind.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace vorka::schema {

enum class Errc : std::uint8_t {
  missing_type_key,
  unknown_type,
  unknown_format,
  missing_literal_values,
  missing_enum_values,
  missing_union_variants,
  missing_optional_inner,
  missing_set_items,
  missing_tuple_items,
  missing_list_items,
  missing_field_name,
  missing_field_type,
  unsupported_py_type,
  descriptor_too_deep,
  value_too_deep,
  coercion_failed,
  coercion_refused,
  unsupported_field_type,
  missing_settings_type,
  settings_too_deep,
  int_parse,
  float_parse,
  bool_parse,
  missing_required_field,
  field_coercion,
  dotenv_error,
  secrets_error,
  dotenv_syntax,
  format_pattern_broken,
  unknown_key,
  key_shape,
  required_not_described,
  count_,
};

inline constexpr ErrorTable<Errc> schema_errors{
    {Errc::missing_type_key, ErrorKind::key, "Missing 'type' key in type descriptor"},
    {Errc::unknown_type, ErrorKind::value, "Unknown type descriptor: {}"},
    {Errc::unknown_format, ErrorKind::value, "Unknown string format: {}"},
    {Errc::missing_literal_values, ErrorKind::key, "Missing 'values' for literal type"},
    {Errc::missing_enum_values, ErrorKind::key, "Missing 'values' for enum type"},
    {Errc::missing_union_variants, ErrorKind::key, "Missing 'variants' for union type"},
    {Errc::missing_optional_inner, ErrorKind::key, "Missing 'inner' for optional type"},
    {Errc::missing_set_items, ErrorKind::key, "Missing 'items' for set type"},
    {Errc::missing_tuple_items, ErrorKind::key, "Missing 'items' for tuple type"},
    {Errc::missing_list_items, ErrorKind::key, "Missing 'items' for list type"},
    {Errc::missing_field_name, ErrorKind::key, "Missing 'name' in field descriptor"},
    {Errc::missing_field_type, ErrorKind::key, "Missing 'type' in field descriptor"},
    {Errc::unsupported_py_type, ErrorKind::type, "Unsupported Python type for validation: {}"},
    {Errc::descriptor_too_deep, ErrorKind::runtime, "Type descriptor is nested deeper than {} levels"},
    {Errc::value_too_deep, ErrorKind::runtime, "Value is nested deeper than {} levels"},
    {Errc::coercion_failed, ErrorKind::value, "Coercion failed: value cannot be converted to target type"},
    {Errc::coercion_refused, ErrorKind::value, "Coercion failed: {} is not a valid {}"},
    {Errc::unsupported_field_type, ErrorKind::value, "Unsupported field type: '{}'"},
    {Errc::missing_settings_type, ErrorKind::key, "Missing 'type' for field '{}'"},
    {Errc::settings_too_deep, ErrorKind::runtime, "Settings fields are nested deeper than {} levels"},
    {Errc::int_parse, ErrorKind::value, "cannot parse '{}' as int: {}"},
    {Errc::float_parse, ErrorKind::value, "cannot parse '{}' as float: {}"},
    {Errc::bool_parse, ErrorKind::value, "cannot parse '{}' as bool"},
    {Errc::missing_required_field, ErrorKind::value, "missing required field: {}"},
    {Errc::field_coercion, ErrorKind::value, "coercion error for field '{}': {}"},
    {Errc::dotenv_error, ErrorKind::value, "dotenv error ({}): {}"},
    {Errc::secrets_error, ErrorKind::value, "secrets error ({}): {}"},
    {Errc::dotenv_syntax, ErrorKind::value, "Error parsing line: '{}', error at line index: {}"},
    {Errc::format_pattern_broken, ErrorKind::internal, "Lazy instance has previously been poisoned"},
    {Errc::unknown_key, ErrorKind::value, "Unknown key {} in {}"},
    {Errc::key_shape, ErrorKind::type, "'{}' must be {}, not {}"},
    {Errc::required_not_described, ErrorKind::value, "'required' names {}, which 'properties' does not describe"},
};

template <class... A>
Error schema_error(Errc code, const A&... args) {
  return schema_errors.error(code, args...);
}

// The filled text alone, for errors that travel as text before someone raises them.
template <class... A>
std::string error_text(Errc code, const A&... args) {
  return schema_errors.text(code, args...);
}

}  // namespace vorka::schema
