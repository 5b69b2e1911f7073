// cmd/help.cpp: level and command help layouts.
#include "cmd/help.hpp"

#include "core/text/number_text.hpp"
#include "core/text/unicode.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace vorka::cmd {

bool no_color() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && valid_utf8(v);
}

std::string cmd_write_styled(Style style, std::string_view text, bool plain) {
  if (plain) return std::string(text);
  // Indexed by the enumerator's value, so the entries must stay in the order Style declares them,
  // and a new Style needs its sequence here or the lookup reads past the array.
  static constexpr const char* codes[] = {"\x1b[1m", "\x1b[2m", "\x1b[32m", "\x1b[36m", "\x1b[33m"};
  std::string out = codes[static_cast<int>(style)];
  out.append(text);
  // The reset ends every style at once, so text styled inside other styled text would also end the
  // outer style. Callers style separate pieces and join them.
  out.append("\x1b[0m");
  return out;
}

namespace {

std::string type_name(const CmdValueType& t) {
  switch (t.kind) {
    case CmdTypeKind::text: return "TEXT";
    case CmdTypeKind::integer: return "INTEGER";
    case CmdTypeKind::floating: return "FLOAT";
    case CmdTypeKind::boolean: return "BOOLEAN";
    case CmdTypeKind::path: return "PATH";
    // The choices "a" and "b" give "[a|b]", and an empty list gives "[]".
    case CmdTypeKind::choice: {
      std::string out = "[";
      for (std::size_t i = 0; i < t.choices.size(); ++i) {
        if (i) out += '|';
        out += t.choices[i];
      }
      return out + "]";
    }
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "TEXT";
}

// Must count what format_param_line prints before its padding, without the two-space indent. An
// integer option labelled "--count" takes 7 + 1 + 7 = 15 bytes; a flag shows no type, so its label
// is all.
std::size_t param_width(const CmdParam& p) {
  std::size_t w = param_label(p).size();
  if (p.kind != CmdParamKind::flag) w += 1 + type_name(p.value_type).size();
  return w;
}

// The last line gets its line feed too, so an empty string in the list comes out as a blank line.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string default_text(const CmdValue& v) {
  // std::visit calls the overload for the alternative held, so a new alternative in CmdValue needs
  // one here.
  struct {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return int_text(i); }
    std::string operator()(double d) const { return float_plain_text(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(CmdNone) const { return ""; }
  } visit;
  return std::visit(visit, v);
}

std::string format_param_line(const CmdParam& p, std::size_t width, bool plain) {
  std::string line = "  ";
  line += cmd_write_styled(Style::cyan, param_label(p), plain);
  if (p.kind != CmdParamKind::flag) {
    line += ' ';
    line += cmd_write_styled(Style::yellow, type_name(p.value_type), plain);
  }
  // Measured apart from line.size(), which also counts the indent and any escape sequences.
  std::size_t w = param_width(p);
  // A width below w adds nothing; the unsigned subtraction would otherwise wrap to a huge count.
  line.append(width > w ? width - w : 0, ' ');
  if (p.default_) {
    const CmdValue& d = *p.default_;
    // A default of none or false is not shown, while true, 0 and an empty text are.
    bool hidden = std::holds_alternative<CmdNone>(d) || (std::holds_alternative<bool>(d) && !std::get<bool>(d));
    if (!hidden) line += cmd_write_styled(Style::dim, "  [default: " + default_text(d) + "]", plain);
  }
  return line;
}

std::string level_help_text(const LevelView& level, bool plain) {
  std::vector<std::string> lines;
  if (level.help) {
    lines.push_back(*level.help);
    lines.emplace_back();
  }
  lines.push_back(cmd_write_styled(Style::bold, "Usage:", plain));
  lines.push_back("  " + cmd_write_styled(Style::bold, level.name, plain) + " " +
                  cmd_write_styled(Style::dim, "[OPTIONS]", plain) + " " +
                  cmd_write_styled(Style::green, "COMMAND", plain));
  lines.emplace_back();
  lines.push_back(cmd_write_styled(Style::bold, "Options:", plain));
  if (level.version) lines.push_back("  " + cmd_write_styled(Style::cyan, "--version", plain) + "       Show the version and exit");
  lines.push_back("  " + cmd_write_styled(Style::cyan, "-h, --help", plain) + "  Show this help message and exit");
  lines.emplace_back();

  // Keyed by name in byte order: a later command replaces an earlier one, a group a command.
  std::map<std::string, std::optional<std::string>> entries;
  for (const auto& c : level.commands)
    if (!c.hidden) entries.insert_or_assign(c.name, c.help);
  // Going last lets a group win over a command of its name, as dispatch looks in the groups first.
  for (const auto& g : level.groups) entries.insert_or_assign(g.name, g.help);
  if (!entries.empty()) {
    std::size_t longest = 0;
    for (const auto& [name, help] : entries) longest = std::max(longest, name.size());
    std::size_t width = longest + 4;
    lines.push_back(cmd_write_styled(Style::bold, "Commands:", plain));
    for (const auto& [name, help] : entries) {
      std::string line = "  " + cmd_write_styled(Style::cyan, name, plain);
      // No name is longer than longest, so this cannot wrap and leaves at least 4 spaces. With
      // "add" and "greet" the width is 9, and "add" gets 6.
      line.append(width - name.size(), ' ');
      if (help) line += *help;
      lines.push_back(std::move(line));
    }
    lines.emplace_back();
  }
  return join_lines(lines);
}

std::string command_help_text(const CommandView& command, bool plain) {
  std::vector<std::string> lines;
  if (command.help) {
    lines.push_back(*command.help);
    lines.emplace_back();
  }
  lines.push_back(cmd_write_styled(Style::bold, "Usage:", plain));
  std::vector<const CmdParam*> positionals, options;
  // Flags are listed with the options. The pointers refer into command.params, which outlives
  // them, and each list keeps the parameters' order.
  for (const auto& p : command.params) (p.kind == CmdParamKind::positional ? positionals : options).push_back(&p);
  std::string usage = "  " + cmd_write_styled(Style::bold, command.name, plain);
  if (!options.empty()) usage += " " + cmd_write_styled(Style::dim, "[OPTIONS]", plain);
  for (const auto* p : positionals) usage += " " + cmd_write_styled(Style::green, to_upper_full(p->name), plain);
  lines.push_back(std::move(usage));
  lines.emplace_back();

  // The widest parameter plus 4, taken for each section alone, so long options do not push the
  // arguments' defaults to the right.
  auto section_width = [](const std::vector<const CmdParam*>& ps) {
    std::size_t w = 0;
    for (const auto* p : ps) w = std::max(w, param_width(*p));
    return w + 4;
  };
  if (!positionals.empty()) {
    lines.push_back(cmd_write_styled(Style::bold, "Arguments:", plain));
    std::size_t width = section_width(positionals);
    for (const auto* p : positionals) lines.push_back(format_param_line(*p, width, plain));
    lines.emplace_back();
  }
  lines.push_back(cmd_write_styled(Style::bold, "Options:", plain));
  if (!options.empty()) {
    std::size_t width = section_width(options);
    for (const auto* p : options) lines.push_back(format_param_line(*p, width, plain));
    // "-h, --help" is 10 bytes. With a widest option of 15, width is 19 and the gap 9 + 4 = 13. A
    // lone flag "--v" gives width 7, where the guard stops the subtraction from wrapping and the
    // gap is 4.
    std::size_t gap = (width >= 10 ? width - 10 : 0) + 4;
    lines.push_back("  " + cmd_write_styled(Style::cyan, "-h, --help", plain) + std::string(gap, ' ') +
                    "Show this help message and exit");
  } else {
    lines.push_back("  " + cmd_write_styled(Style::cyan, "-h, --help", plain) + "  Show this help message and exit");
  }
  lines.emplace_back();
  return join_lines(lines);
}

}  // namespace vorka::cmd
