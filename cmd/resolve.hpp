// cmd/resolve.hpp: the resolver that turns the words after a command's name into one value per
// parameter, the value grammar, and the error texts.
//
// Pure functions: no environment, no printing, no Python; any thread. Time and memory are
// linear in the total length of the words (a "-" followed by n letters makes n short-option
// tokens, but the first unknown one ends the call).
#pragma once

#include "cmd/model.hpp"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorka::cmd {

enum class CmdErrorKind : std::uint8_t {
  unknown_option,
  missing_required,
  missing_value,
  flag_with_value,
  invalid_value,
  invalid_choice,
  unexpected_argument,
  no_such_command,
};

struct CmdError {
  CmdErrorKind kind;
  std::string text;                  // the option, parameter name, rejected or surplus text
  std::string expected;              // invalid_value: what the reading expected ("an integer")
  std::vector<std::string> choices;  // invalid_choice
  std::string option;                // invalid_choice, invalid_value: the option, or the argument's help name
};

struct CmdResolved {
  std::map<std::string, CmdValue> values;  // one entry per parameter after success (but those in `lists`)
  std::map<std::string, std::vector<CmdValue>> lists;  // a multiple parameter's values, in order, when not defaulted
  std::vector<std::string> defaulted;        // those left off whose function gives a default
  bool help_requested = false;
};

using ResolveResult = std::variant<CmdResolved, CmdError>;
using ConvertResult = std::variant<CmdValue, CmdError>;

// A choice's word checked (a member's name stands for its value); any other word stays text, for
// the parameter's annotation reading to convert (core/py/by_annotation.hpp).
ConvertResult convert_value(std::string_view text, const CmdValueType& type);
ResolveResult cmd_resolve_args(std::span<const std::string> args, std::span<const CmdParam> params);

// A refused choice or value names its parameter (param_label: "--colour", or "COLOUR" for an argument).
CmdError named(CmdError error, const CmdParam& param);

// The error's message: "Error: No such option: --x" and so on; no styling, no line feed.
std::string cmd_error_text(const CmdError& error);

}  // namespace vorka::cmd
