// typer/parser.cpp: parsing, help and error texts of the _typer framework.
#include "typer/parser.hpp"

#include "core/error.hpp"
#include "core/text/unicode.hpp"

#include <algorithm>

namespace vorka::typer {
namespace {

constexpr const char* help_line = "Print help";
constexpr const char* help_command_line = "Print this message or the help of the given subcommand(s)";

// Removes trailing spaces, not tabs, from each line and keeps blank lines. help_of needs it
// because append_rows pads the left column even when the right one is empty: "  run  \n" becomes "
// run\n".
std::string rstrip_lines(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    out.append(line);
    // A last line without a newline does not gain one. pos then passes the end of the text, which
    // stops the loop.
    if (end < text.size()) out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

// Two-column rows, the right column aligned two spaces after the widest left one.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  // Widths are counted in characters, not bytes, so names with accents still line up.
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, char_count(left));
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    // width is the largest count, so the subtraction cannot go below zero. With "run" and "build"
    // the width is 5: "run" gets 4 spaces and "build" gets 2.
    out.append(width - char_count(left) + 2, ' ');
    out += right + "\n";
  }
}

// Gives "-c, --count <count>", or "--count <count>" without a short form. The short form is a code
// point, hence the UTF-8 encoding.
std::string option_left(const TyperParam& p) {
  std::string left;
  if (p.short_) {
    left += "-";
    append_utf8(left, *p.short_);
    left += ", ";
  }
  return left + "--" + p.name + " <" + p.name + ">";
}

// Help "How many" with default "1" gives "How many [default: 1]"; without help the space is left
// out.
std::string with_default(const TyperParam& p) {
  std::string right = p.help.value_or("");
  if (p.default_) right += (right.empty() ? "" : " ") + ("[default: " + *p.default_ + "]");
  return right;
}

// command points into the app's own vectors, so a Level must not outlive them or be kept while
// commands are added.
struct Level {
  std::string path;  // "prog" or "prog cmd sub"
  const TyperCommand* command = nullptr;  // nullptr: the top level
};

// For a command with an option, a required name and a defaulted count this gives "Usage: prog
// greet [OPTIONS] <name> [count]".
std::string usage_of(const TyperAppState& app, const Level& at) {
  std::string u = "Usage: " + at.path;
  if (!at.command) return app.commands.empty() ? u : u + " [COMMAND]";
  bool options = false;
  for (const auto& p : at.command->params) options = options || p.option;
  if (options) u += " [OPTIONS]";
  for (const auto& p : at.command->params) {
    if (p.option) continue;
    // Angle brackets mean the word must be given. A default lifts the requirement even when
    // required is set, matching parse_command, which fills the default in before it looks at
    // required.
    u += p.required && !p.default_ ? " <" + p.name + ">" : " [" + p.name + "]";
  }
  if (!at.command->subcommands.empty()) u += " [COMMAND]";
  return u;
}

// The sections come in a fixed order: help text, usage, commands, arguments, options. Those with
// no rows are left out, except the options, which list at least -h.
std::string help_of(const TyperAppState& app, const Level& at) {
  std::string out;
  const auto& about = at.command ? at.command->help : app.help;
  if (about) out += *about + "\n\n";
  out += usage_of(app, at) + "\n";
  const auto& subs = at.command ? at.command->subcommands : app.commands;
  if (!subs.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& c : subs) rows.emplace_back(c.name, c.help.value_or(""));
    // Only at the top level, since typer_parse handles the word "help" there and parse_command
    // does not.
    if (!at.command) rows.emplace_back("help", help_command_line);
    out += "\nCommands:\n";
    append_rows(out, rows);
  }
  if (at.command) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& p : at.command->params)
      if (!p.option) rows.emplace_back((p.required && !p.default_ ? "<" : "[") + p.name + (p.required && !p.default_ ? ">" : "]"), with_default(p));
    if (!rows.empty()) {
      out += "\nArguments:\n";
      append_rows(out, rows);
    }
  }
  std::vector<std::pair<std::string, std::string>> rows;
  if (at.command)
    for (const auto& p : at.command->params)
      if (p.option) rows.emplace_back(option_left(p), with_default(p));
  rows.emplace_back("-h, --help", help_line);
  out += "\nOptions:\n";
  append_rows(out, rows);
  return rstrip_lines(out);
}

// The usage line is that of the level that refused the words, so the caller passes the deepest
// level it reached.
TyperError rejected(const TyperAppState& app, const Level& at, const std::string& description) {
  return {TyperErrc::rejected,
          "error: " + description + "\n\n" + usage_of(app, at) + "\n\nFor more information, try '--help'.\n"};
}

TyperError help_requested(const TyperAppState& app, const Level& at) { return {TyperErrc::rejected, help_of(app, at)}; }

// With two commands of the same name, the one registered first is found. The pointer is into list,
// which must stay unchanged while it is used.
const TyperCommand* find(const std::vector<TyperCommand>& list, std::string_view name) {
  for (const auto& c : list)
    if (c.name == name) return &c;
  return nullptr;
}

std::string quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// The words after a command's name. Sub-commands are tried first; when the nested level fails,
// the command itself takes the words.
std::variant<TyperCall, TyperError> parse_command(const TyperAppState& app, const Level& at,
                                                  std::span<const std::string> words) {
  const TyperCommand& cmd = *at.command;
  if (!words.empty() && !cmd.subcommands.empty()) {
    // Only the first word can name a sub-command; after an option or another argument the same
    // word is a plain argument.
    if (const TyperCommand* sub = find(cmd.subcommands, words.front())) {
      auto nested = parse_command(app, {at.path + " " + sub->name, sub}, words.subspan(1));
      if (std::holds_alternative<TyperCall>(nested)) return nested;
    }
  }
  // In declaration order, which is the order the words fill them.
  std::vector<const TyperParam*> positionals;
  for (const auto& p : cmd.params)
    if (!p.option) positionals.push_back(&p);

  TyperCall call{cmd.index, {}, {}};
  // A multiple parameter keeps every word; any other, the last.
  auto keep = [&call](const TyperParam& p, const std::string& word) {
    if (p.multiple) call.lists[p.name].push_back(word);
    else call.values.insert_or_assign(p.name, word);
  };
  // Index of the positional to fill next. It stays on a multiple one: with src and a multiple
  // files, the words x y z give src = x and files = [y, z].
  std::size_t next = 0;
  bool only_positional = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The first "--" is dropped and turns off option reading. A second one is then an ordinary
    // word.
    if (!only_positional && w == "--") {
      only_positional = true;
      continue;
    }
    // Tested word by word, so help is given even when required arguments are missing, but an error
    // in an earlier word is returned first.
    if (!only_positional && (w == "-h" || w == "--help")) return help_requested(app, at);
    // A lone "-" is a positional. "-5" is read as an option, so a negative number meant as a
    // positional has to come after "--".
    if (!only_positional && w.size() > 1 && w[0] == '-') {
      const TyperParam* opt = nullptr;
      std::optional<std::string> inline_value;
      if (w.starts_with("--")) {
        std::string_view body = std::string_view(w).substr(2);
        auto eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        // Split at the first "=" only: "--expr=a=b" gives "a=b", and "--expr=" gives an empty
        // value that still counts as supplied.
        if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
        for (const auto& p : cmd.params)
          if (p.option && p.name == name) opt = &p;
      } else {
        std::size_t pos = 1;
        char32_t c = next_char(w, pos);
        for (const auto& p : cmd.params)
          if (p.option && p.short_ == c) opt = &p;
        // next_char has moved pos past the letter, so "-c5" and "-c=5" both give "5", while a bare
        // "-c" leaves the value to the next word. Short options cannot be grouped: in "-ab" the
        // "b" is the value of a.
        if (opt && pos < w.size()) inline_value = w.substr(w[pos] == '=' ? pos + 1 : pos);
      }
      if (!opt) return rejected(app, at, "unexpected argument " + quoted(w) + " found");
      if (!inline_value) {
        if (i + 1 >= words.size())
          return rejected(app, at, "a value is required for " + quoted("--" + opt->name + " <" + opt->name + ">") +
                                       " but none was supplied");
        // The next word is taken whatever it looks like, so "--count -5" gives "-5". Every option
        // takes a value, a boolean one too.
        inline_value = words[++i];
      }
      keep(*opt, *inline_value);
      continue;
    }
    // Reached when all positionals are filled or there are none. A multiple one never advances
    // next, so no word after it gets here.
    if (next == positionals.size()) return rejected(app, at, "unexpected argument " + quoted(w) + " found");
    const TyperParam& p = *positionals[next];
    if (!p.multiple) ++next;  // a multiple one takes the rest
    keep(p, w);
  }
  // Runs before the defaults are filled in, so only words from the command line are checked
  // against the choices.
  for (const auto& p : cmd.params) {
    if (p.value_type != TyperValueType::choice) continue;
    std::vector<std::string> words;
    if (auto it = call.values.find(p.name); it != call.values.end()) words.push_back(it->second);
    // keep stores a parameter either in values or in lists, depending on multiple, so at most one
    // of the two lookups finds words.
    if (auto it = call.lists.find(p.name); it != call.lists.end()) words = it->second;
    for (const auto& word : words) {
      if (typer_choice(p, word)) continue;
      std::string d = "invalid value " + quoted(word) + " for " + quoted("<" + p.name + ">") + "\n  [possible values: ";
      for (std::size_t k = 0; k < p.choices.size(); ++k) d += (k ? ", " : "") + p.choices[k].value;
      return rejected(app, at, d + "]");
    }
  }
  // Collected first so that one message names every missing argument. A parameter that is neither
  // required nor defaulted stays out of both maps, and app_run then leaves it out of the call.
  std::vector<std::string> missing;
  for (const auto& p : cmd.params) {
    if (call.values.contains(p.name) || call.lists.contains(p.name)) continue;
    if (p.default_) {
      call.values.emplace(p.name, *p.default_);
    } else if (p.required) {
      missing.push_back(p.option ? "--" + p.name + " <" + p.name + ">" : "<" + p.name + ">");
    }
  }
  if (!missing.empty()) {
    std::string d = "the following required arguments were not provided:";
    for (const auto& m : missing) d += "\n  " + m;
    return rejected(app, at, d);
  }
  return call;
}

}  // namespace

std::variant<TyperCall, TyperError> typer_parse(const TyperAppState& app, std::span<const std::string> argv) {
  const TyperError not_found{TyperErrc::command_not_found, "Command not found: No matching command"};
  if (argv.empty()) return not_found;
  // The part after the last slash: "/usr/bin/prog" becomes "prog". Without a slash the whole word
  // is kept.
  std::string prog = argv.front().substr(argv.front().rfind('/') == std::string::npos ? 0 : argv.front().rfind('/') + 1);
  Level top{prog, nullptr};
  auto words = argv.subspan(1);
  if (words.empty()) return not_found;
  const std::string& w = words.front();
  if (w == "-h" || w == "--help") return help_requested(app, top);
  // The top level has no options besides help, so another word with a dash is refused before the
  // command lookup.
  if (w.size() > 1 && w[0] == '-') return rejected(app, top, "unexpected argument " + quoted(w) + " found");
  // Looked up before the built-in help, so a registered command named "help" takes its place.
  if (const TyperCommand* c = find(app.commands, w)) return parse_command(app, {prog + " " + c->name, c}, words.subspan(1));
  if (w == "help" && !app.commands.empty()) {
    // help [COMMAND]...: the help of the level the words lead to.
    Level at = top;
    // Moves down one level per word: "prog help db init" ends with the path "prog db init" and the
    // help of init. With no further words the loop does not run and the top help is given. An
    // unknown name is reported with the usage of the level reached so far.
    const std::vector<TyperCommand>* list = &app.commands;
    for (const auto& name : words.subspan(1)) {
      const TyperCommand* c = find(*list, name);
      if (!c) return rejected(app, at, "unrecognized subcommand " + quoted(name));
      at = {at.path + " " + c->name, c};
      list = &c->subcommands;
    }
    return help_requested(app, at);
  }
  if (app.commands.empty()) return rejected(app, top, "unexpected argument " + quoted(w) + " found");
  return rejected(app, top, "unrecognized subcommand " + quoted(w));
}

// Two passes, so a later member's value beats an earlier member's name. With members (value b,
// name a) and (value a, name c), the word "a" gives index 1; a single pass testing both would give
// 0.
std::optional<std::size_t> typer_choice(const TyperParam& param, std::string_view word) {
  for (std::size_t k = 0; k < param.choices.size(); ++k)
    if (param.choices[k].value == word) return k;
  for (std::size_t k = 0; k < param.choices.size(); ++k)
    if (param.choices[k].name == word) return k;
  return std::nullopt;
}

}  // namespace vorka::typer
