// typer/parser.hpp: the records of a _typer app and our own small command-line parser over them.
//
// Pure functions, no Python: the binding parses under its lock and calls Python afterwards.
// The parser never prints: help and every rejection come back as the text the caller raises.
// Time is linear in the length of the command line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vorka::typer {

// choice: an Enum, its members in `choices`; the binding makes the member, and datetime values.
enum class TyperValueType : std::uint8_t { text = 0, integer = 1, floating = 2, boolean = 3, path = 4, choice = 5, datetime = 6 };

struct TyperChoice {
  std::string value;  // str() of the member's value, matched first
  std::string name;   // the member's name, matched when no value is the word
};

struct TyperParam {
  std::string name;  // identifier, display name and keyword, as written in the function
  std::optional<std::string> help;
  std::optional<std::string> default_;
  std::optional<char32_t> short_;
  bool required = true;
  bool option = false;
  TyperValueType value_type = TyperValueType::text;  // a multiple parameter's: its elements'
  std::vector<TyperChoice> choices;  // for choice
  // A list, sequence or tuple[X, ...]: every occurrence is kept (a positional one takes every
  // argument from its place on); otherwise the last one given wins.
  bool multiple = false;
};

struct TyperCommand {
  std::string name;
  std::vector<TyperParam> params;
  std::vector<TyperCommand> subcommands;
  std::optional<std::string> help;
  std::uint64_t index = 0;
};

struct TyperAppState {
  std::string name = "app";
  std::vector<TyperCommand> commands;
  std::optional<std::string> help;
  std::uint64_t next_index = 0;
};

enum class TyperErrc : std::uint8_t { command_not_found, missing_argument, invalid_argument_type, parse_error, rejected };

struct TyperError {
  TyperErrc kind;
  std::string message;  // the whole text the caller raises
};

struct TyperCall {
  std::uint64_t index = 0;
  std::map<std::string, std::string> values;  // parameter name -> word (the last one given)
  std::map<std::string, std::vector<std::string>> lists;  // a multiple parameter's words, in order
};

// argv: the program name first. A help request or a rejected line gives `rejected` with the
// help or error text (a word that is no choice of its parameter too); a line that names no
// command gives `command_not_found`.
std::variant<TyperCall, TyperError> typer_parse(const TyperAppState& app, std::span<const std::string> argv);

// The index in `choices` of the member a word names: a value first, then a name.
std::optional<std::size_t> typer_choice(const TyperParam& param, std::string_view word);

}  // namespace vorka::typer
