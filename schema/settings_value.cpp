// schema/settings_value.cpp: field type names and environment-text coercion.
#include "schema/settings_value.hpp"

#include "schema/errors.hpp"
#include "schema/text_numbers.hpp"
#include "core/text/unicode.hpp"

namespace vorka::schema {

// Turns a type name into a FieldType, coerces one environment text to such a type, and stores
// values in a settings dict. The two lookups fail in different ways: an unknown name is thrown,
// while a text that does not parse comes back as an EnvCoercion with an error and no value. Both
// forms of coerce_env_string end in the same switch, the short one passing the text itself as what
// the error shows.
FieldType parse_field_type(std::string_view name) {
  static constexpr std::pair<std::string_view, FieldType> names[] = {
      {"str", FieldType::str},      {"string", FieldType::str},  {"int", FieldType::int_},
      {"integer", FieldType::int_},  {"float", FieldType::float_}, {"number", FieldType::float_},
      {"bool", FieldType::bool_},    {"boolean", FieldType::bool_}, {"list", FieldType::list},
      {"array", FieldType::list},   {"dict", FieldType::dict},   {"object", FieldType::dict},
      {"json", FieldType::json},    {"nested", FieldType::nested},
  };
  for (const auto& [text, type] : names)
    if (text == name) return type;
  throw schema_error(Errc::unsupported_field_type, name);
}

EnvCoercion coerce_env_string(std::string_view text, FieldType type) { return coerce_env_string(text, type, text); }

EnvCoercion coerce_env_string(std::string_view text, FieldType type, std::string_view shown) {
  switch (type) {
    // "+7" gives 7, while " 7" and a lone "-" are invalid digits. Only empty text gets the empty
    // message, and v is used only when the parse reports none.
    case FieldType::int_: {
      std::int64_t v = 0;
      switch (parse_int_text(text, v)) {
        case IntTextError::none: return {SettingsValue{v}, {}};
        case IntTextError::empty:
          return {std::nullopt, error_text(Errc::int_parse, shown, "cannot parse integer from empty string")};
        case IntTextError::invalid_digit:
          return {std::nullopt, error_text(Errc::int_parse, shown, "invalid digit found in string")};
        case IntTextError::too_large:
          return {std::nullopt, error_text(Errc::int_parse, shown, "number too large to fit in target type")};
        case IntTextError::too_small:
          return {std::nullopt, error_text(Errc::int_parse, shown, "number too small to fit in target type")};
      }
      break;
    }
    case FieldType::float_: {
      // Tested first only for the message: parse_float_text refuses empty text too, but that would
      // read as an invalid literal.
      if (text.empty())
        return {std::nullopt, error_text(Errc::float_parse, shown, "cannot parse float from empty string")};
      auto v = parse_float_text(text);
      if (!v) return {std::nullopt, error_text(Errc::float_parse, shown, "invalid float literal")};
      return {SettingsValue{*v}, {}};
    }
    case FieldType::bool_: {
      // Lowercased first, so "TRUE" and "Yes" match; other texts, such as "2" or an empty one, are
      // errors.
      auto word = to_lower_full(text);
      for (std::string_view yes : {"1", "on", "yes", "true"})
        if (word == yes) return {SettingsValue{true}, {}};
      for (std::string_view no : {"0", "no", "off", "false"})
        if (word == no) return {SettingsValue{false}, {}};
      return {std::nullopt, error_text(Errc::bool_parse, shown)};
    }
    default: break;
  }
  return {SettingsValue{std::string(text)}, {}};
}

void settings_dict_set(SettingsDict& dict, std::string key, SettingsValue value) {
  // A key already present keeps its position and only its value changes; a new key goes to the
  // end.
  for (auto& [k, v] : dict)
    if (k == key) {
      v = std::move(value);
      return;
    }
  dict.emplace_back(std::move(key), std::move(value));
}

}  // namespace vorka::schema
