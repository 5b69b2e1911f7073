// schema/dotenv.hpp: a small dotenv parser: entries in file order, syntax errors with text and position.
//
// Syntax: KEY=value lines, "#" comments, an optional "export " prefix, single quotes taken
// literally, double quotes and bare values with backslash escapes and $NAME / ${NAME}
// substitution; quoted values may span lines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorka::schema {

// The read error of a file whose bytes are not UTF-8 (dotenv files and secret files alike).
inline constexpr std::string_view not_utf8_text = "stream did not contain valid UTF-8";

struct DotenvEntry {
  std::string key;
  std::string value;
};

// The process variable of that name, if it is set.
using EnvLookup = std::function<const std::string*(std::string_view name)>;

struct DotenvResult {
  std::vector<DotenvEntry> entries;  // file order; a repeated key appears again
  std::optional<std::string> error;  // "Error parsing line: '...', error at line index: N", or a read error
};

DotenvResult parse_dotenv(std::string_view content, const EnvLookup& lookup_env);

}  // namespace vorka::schema
