// cmd/help.hpp: the help texts of an application level and of one command.
//
// Texts only: the caller writes them to standard output. Styles are fixed ANSI sequences,
// left out when NO_COLOR is set to valid UTF-8 (the empty value too). Widths count bytes of
// the unstyled text.
#pragma once

#include "cmd/model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vorka::cmd {

enum class Style : std::uint8_t { bold, dim, green, cyan, yellow };

// True when NO_COLOR asks for plain text; read at each call.
bool no_color();
std::string cmd_write_styled(Style style, std::string_view text, bool plain);

struct HelpEntry {
  std::string name;
  std::optional<std::string> help;
  bool hidden = false;
};

struct LevelView {
  std::string name;
  std::optional<std::string> help;
  std::optional<std::string> version;
  std::vector<HelpEntry> commands;  // registration order
  std::vector<HelpEntry> groups;
};

struct CommandView {
  std::string name;
  std::optional<std::string> help;
  std::vector<CmdParam> params;
};

// Both end with a line feed after the layout's closing empty line.
std::string level_help_text(const LevelView& level, bool plain);
std::string command_help_text(const CommandView& command, bool plain);
std::string format_param_line(const CmdParam& param, std::size_t width, bool plain);

// The default as help shows it: 1.0 as 1, 2.5e-7 as 0.00000025, true, text as stored.
std::string default_text(const CmdValue& v);

}  // namespace vorka::cmd
