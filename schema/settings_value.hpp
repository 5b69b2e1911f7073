// schema/settings_value.hpp: the settings loader's own value tree and field types, and the
// coercion of one environment text to a field type.
//
// Separate from the validation model: nothing converts between SettingsValue and SchemaValue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorka::schema {

enum class FieldType : std::uint8_t { str, int_, float_, bool_, list, dict, json, nested };

struct SettingsValue;
using SettingsList = std::vector<SettingsValue>;
// Unique keys; kept in insertion order so results read back in a stable order.
using SettingsDict = std::vector<std::pair<std::string, SettingsValue>>;

// An integer beyond 64 bits (a Python default), as its decimal digits: it reads back exact.
struct SettingsBigInt {
  std::string digits;
};

struct SettingsValue {
  // Follows the variant's alternative order.
  enum class Kind : std::uint8_t { string, int_, float_, bool_, list, dict, null, big_int };
  std::variant<std::string, std::int64_t, double, bool, SettingsList, SettingsDict, std::monostate, SettingsBigInt> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// "str" ... "nested", matched byte for byte. Throws ValueError "Unsupported field type: '{}'".
FieldType parse_field_type(std::string_view name);

// Int, Float and Bool texts are parsed (no trimming); every other type keeps the text as String.
struct EnvCoercion {
  std::optional<SettingsValue> value;
  std::string error;  // set when value is not
};
EnvCoercion coerce_env_string(std::string_view text, FieldType type);
// The same, with shown in place of text in the error (a secret's value is never echoed).
EnvCoercion coerce_env_string(std::string_view text, FieldType type, std::string_view shown);

// Sets or replaces the entry under key (a linear scan: for the handful of fields of one level).
void settings_dict_set(SettingsDict& dict, std::string key, SettingsValue value);

}  // namespace vorka::schema
