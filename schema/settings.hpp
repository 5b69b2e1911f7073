// schema/settings.hpp: the settings loader: secrets directory, dotenv file, process environment
// and overrides merged into one key map, then declared fields looked up and coerced.
//
// Threads: runs on the caller's thread; reads files and the environment, never writes them.
// Errors:  throws vorka::Error (ValueError) with the loader's texts ("missing required field: x",
//          "coercion error for field 'x': ...", "dotenv error (\"path\"): ...",
//          "secrets error (\"path\"): ..."); the first failing source or field ends the call.
// Secrets: a file is read only if its real path stays inside the secrets directory, and only
//          if it is a regular file (a FIFO would block the call). A secret's value never appears
//          in an error text: a coercion error shows [REDACTED] in its place.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "schema/settings_value.hpp"

namespace vorka::schema {

struct SettingsConfig {
  std::string env_prefix;
  std::optional<std::string> env_file;
  std::optional<std::string> env_nested_delimiter;  // absent: "__"
  std::optional<std::string> secrets_dir;
  bool case_sensitive = false;
};

struct SettingsField {
  std::string name;
  std::vector<SettingsField> nested_fields;
  std::optional<SettingsValue> default_;
  bool is_nested = false;
  FieldType field_type = FieldType::str;
};

struct SettingsRequest {
  SettingsConfig config;
  std::vector<SettingsField> fields;
  std::vector<std::pair<std::string, std::string>> overrides;  // keys already prefixed and folded
};

// Exact key -> text; a later source replaces an identical key. Case-insensitive lookups take
// the most recently merged of the keys that fold alike, so source precedence holds there too.
class MergedKeyMap {
 public:
  struct Entry {
    std::string key, value;
    bool secret = false;  // read from the secrets directory: error texts must not show it
  };

  void reserve(std::size_t n);
  void set(std::string key, std::string value, bool secret = false);
  const Entry* find(const std::string& key, bool case_sensitive) const;

 private:
  // Merge order: a replaced entry stays and the new one is appended, so a later index always
  // means a higher-precedence source.
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> slot_;  // exact key -> its latest entry
  // Upper-cased key -> latest entry of the keys that fold to it. Built once, on the first
  // case-insensitive lookup: each key is folded once, not once per field looked up.
  mutable std::unordered_map<std::string, std::size_t> folded_;
  mutable bool folded_ready_ = false;
};

SettingsDict settings_from_env(const SettingsRequest& request);
SettingsDict resolve_settings_fields(const SettingsConfig& config, const std::vector<SettingsField>& fields,
                                     const MergedKeyMap& merged, const std::string& prefix);

}  // namespace vorka::schema
