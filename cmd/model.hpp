// cmd/model.hpp: the records of a command-line command: parameters, their types and values.
//
// Plain data, no Python: the binding derives them from a function's signature once, at
// registration, and the resolver and the help printer only read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorka::cmd {

enum class CmdParamKind : std::uint8_t { positional, option, flag };

enum class CmdTypeKind : std::uint8_t { text, integer, floating, boolean, path, choice };

struct CmdValueType {
  CmdTypeKind kind = CmdTypeKind::text;
  std::vector<std::string> choices;  // only for choice, in declaration order
  // For an Enum's choice: its members' names, by choice (the values are the choices); a word
  // that is no value is matched to a name and stands for that member's value.
  std::vector<std::string> names;
};

struct CmdNone {};
// Alternatives in this order: text, integer, float, boolean, none.
using CmdValue = std::variant<std::string, std::int64_t, double, bool, CmdNone>;

struct CmdParam {
  std::string name;                 // the Python parameter name, underscores kept
  std::optional<std::string> long_; // "--" + name with "_" typed as "-"; absent for positionals
  CmdValueType value_type;
  std::optional<CmdValue> default_;
  bool required = false;
  // The function gives a default: one left off the command line takes the function's own object
  // (default_ only shows it in the help, and holds nothing for a Path, an Enum or a tuple).
  bool has_default = false;
  // A list, sequence or tuple[X, ...]: every occurrence is kept, each converted by value_type (a
  // positional one takes every argument from its place on); otherwise the last one given wins.
  bool multiple = false;
  CmdParamKind kind = CmdParamKind::positional;
};

// "--first-name" for first_name.
std::string long_option_text(const std::string& name);
// How help and errors name a parameter: its long option, or an argument's upper-case name.
std::string param_label(const CmdParam& p);

}  // namespace vorka::cmd
