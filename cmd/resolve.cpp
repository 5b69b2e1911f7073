// cmd/resolve.cpp: tokenising, resolution and conversion of command-line words.
#include "cmd/resolve.hpp"

#include "core/error.hpp"
#include "core/text/unicode.hpp"

#include <unordered_map>

namespace vorka::cmd {

// Turns command-line words into one value per parameter, or into the first error met.
// cmd_resolve_args works in three passes: it splits the words into tokens, matches these in order
// to parameters while convert_value checks each text, then fills in whatever was left off.
// convert_value knows nothing of the parameter, so named adds its label to a refused choice before
// the error is returned. cmd_error_text later renders an error as a message. Tokens and the option
// index are views into the caller's words and parameters, so both must stay alive and unchanged
// during the call.
std::string long_option_text(const std::string& name) {
  std::string out = "--";
  out.reserve(name.size() + 2);
  for (char c : name) out.push_back(c == '_' ? '-' : c);
  return out;
}

std::string param_label(const CmdParam& p) {
  return p.kind == CmdParamKind::positional ? to_upper_full(p.name) : p.long_.value_or("");
}

ConvertResult convert_value(std::string_view text, const CmdValueType& type) {
  if (type.kind != CmdTypeKind::choice) return CmdValue{std::string(text)};  // converted by its reading
  // Values are tried before member names, so a word that is one member's value and another's name
  // means the value.
  for (const auto& c : type.choices)
    if (c == text) return CmdValue{std::string(text)};
  // Names and choices pair by index: with choices {"1", "2"} and names {"RED", "BLUE"}, "BLUE"
  // yields "2". A Literal has no names, so the loop does not run for it.
  for (std::size_t i = 0; i < type.names.size() && i < type.choices.size(); ++i)
    if (type.names[i] == text) return CmdValue{type.choices[i]};
  return CmdError{CmdErrorKind::invalid_choice, std::string(text), {}, type.choices, {}};
}

namespace {

struct Token {
  enum Kind : std::uint8_t { long_option, short_option, plain, end_of_options } kind;
  std::string_view name;                 // long option name, or the plain text
  std::optional<std::string_view> inline_value;
  char32_t short_char = 0;
};

}  // namespace

// Other kinds pass through unchanged, as their text already holds the option, parameter or word
// concerned.
CmdError named(CmdError e, const CmdParam& p) {
  if (e.kind == CmdErrorKind::invalid_choice || e.kind == CmdErrorKind::invalid_value) e.option = param_label(p);
  return e;
}

ResolveResult cmd_resolve_args(std::span<const std::string> args, std::span<const CmdParam> params) {
  std::vector<Token> tokens;
  tokens.reserve(args.size());
  bool ended = false;
  for (const auto& a : args) {
    std::string_view s = a;
    if (ended) {
      tokens.push_back({Token::plain, s, std::nullopt, 0});
    } else if (s == "--") {
      tokens.push_back({Token::end_of_options, {}, std::nullopt, 0});
      // From here every word is plain, even one starting with a dash or a second "--".
      ended = true;
    } else if (s.size() > 2 && s.starts_with("--")) {
      std::string_view body = s.substr(2);
      // Only the first '=' splits: "--a=b=c" gives name "a" and value "b=c". "--a=" gives an empty
      // inline value, which still counts as a value.
      auto eq = body.find('=');
      if (eq == std::string_view::npos)
        tokens.push_back({Token::long_option, body, std::nullopt, 0});
      else
        tokens.push_back({Token::long_option, body.substr(0, eq), body.substr(eq + 1), 0});
    } else if (s.size() > 1 && s[0] == '-') {
      // One token per character; resolution stops at the first that is not "h", so a
      // megabyte of letters costs one pass here and one error.
      std::size_t pos = 1;
      while (pos < s.size()) {
        char32_t c = next_char(s, pos);
        tokens.push_back({Token::short_option, {}, std::nullopt, c});
        if (c != U'h') break;  // later characters can never be reached
      }
    } else {
      // A lone "-" and an empty word land here, as ordinary text.
      tokens.push_back({Token::plain, s, std::nullopt, 0});
    }
  }

  // Keys omit the leading "--", to match the token names, so each long_ must have at least two
  // characters. If two parameters share a name, emplace keeps the first.
  std::unordered_map<std::string_view, std::size_t> by_long;
  std::vector<std::size_t> positional;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].long_) by_long.emplace(std::string_view(*params[i].long_).substr(2), i);
    if (params[i].kind == CmdParamKind::positional) positional.push_back(i);
  }

  CmdResolved out;
  // A multiple parameter keeps every value; any other, the last.
  auto keep = [&out](const CmdParam& p, CmdValue v) {
    // With "--n=1 --n=2", a multiple parameter holds both values in order, while a single one
    // holds 2.
    if (p.multiple) out.lists[p.name].push_back(std::move(v));
    else out.values.insert_or_assign(p.name, std::move(v));
  };
  std::size_t next_positional = 0;
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const Token& tok = tokens[t];
    switch (tok.kind) {
      case Token::long_option: {
        // Checked before the index, so "help" takes precedence over a parameter of that name.
        // Resolution goes on afterwards, and a later bad word still returns an error.
        if (tok.name == "help") {
          out.help_requested = true;
          break;
        }
        auto it = by_long.find(tok.name);
        if (it == by_long.end())
          return CmdError{CmdErrorKind::unknown_option, "--" + std::string(tok.name), {}, {}, {}};
        const CmdParam& p = params[it->second];
        if (p.kind == CmdParamKind::flag) {
          // "--verbose=false" would otherwise turn the flag on.
          if (tok.inline_value) return CmdError{CmdErrorKind::flag_with_value, "--" + std::string(tok.name), {}, {}};
          out.values.insert_or_assign(p.name, CmdValue{true});
          break;
        }
        std::string_view value;
        if (tok.inline_value) {
          value = *tok.inline_value;
        } else if (t + 1 < tokens.size() && tokens[t + 1].kind == Token::plain) {
          // Advancing t consumes the value, so the loop does not also read it as a positional.
          value = tokens[++t].name;
        } else {
          // Only a plain token can follow as the value: "--n -5" ends here because "-5" was read
          // as a short option, while "--n=-5" works. "--out -- x" ends here too, since the "--"
          // token stands between.
          return CmdError{CmdErrorKind::missing_value, "--" + std::string(tok.name), {}, {}};
        }
        auto converted = convert_value(value, p.value_type);
        if (auto* e = std::get_if<CmdError>(&converted)) return named(std::move(*e), p);
        keep(p, std::move(std::get<CmdValue>(converted)));
        break;
      }
      case Token::short_option: {
        if (tok.short_char == U'h') {
          out.help_requested = true;
          break;
        }
        std::string opt = "-";
        append_utf8(opt, tok.short_char);
        return CmdError{CmdErrorKind::unknown_option, std::move(opt), {}, {}};
      }
      case Token::plain: {
        // Also true at the first plain word when there are no positional parameters.
        if (next_positional == positional.size())
          return CmdError{CmdErrorKind::unexpected_argument, std::string(tok.name), {}, {}};
        const CmdParam& p = params[positional[next_positional]];
        if (!p.multiple) ++next_positional;  // a multiple one takes the rest
        auto converted = convert_value(tok.name, p.value_type);
        if (auto* e = std::get_if<CmdError>(&converted)) return named(std::move(*e), p);
        keep(p, std::move(std::get<CmdValue>(converted)));
        break;
      }
      // Its effect was spent in tokenising, where it made the later words plain.
      case Token::end_of_options:
        break;
    }
  }

  for (const auto& p : params) {
    // A name sits in either map once given, so defaults never overwrite what the user typed.
    if (out.values.contains(p.name) || out.lists.contains(p.name)) continue;
    if (p.multiple && !p.has_default && !p.default_ && !p.required) {
      out.lists.emplace(p.name, std::vector<CmdValue>{});  // none given, no default: an empty list
      continue;
    }
    if (p.has_default) {
      // A default with no CmdValue form is stored as CmdNone; the name in defaulted tells the
      // caller that the function's own default applies.
      out.values.emplace(p.name, p.default_.value_or(CmdValue{CmdNone{}}));
      out.defaulted.push_back(p.name);
    } else if (p.default_) {
      // A default_ without has_default comes from the parameter's kind, such as false for a flag,
      // so it is not listed in defaulted.
      out.values.emplace(p.name, *p.default_);
    } else if (p.required && !out.help_requested) {
      // A help request suppresses this error, so "--help" works without the required arguments;
      // they get CmdNone below.
      return CmdError{CmdErrorKind::missing_required, p.name, {}, {}};
    } else {
      out.values.emplace(p.name, CmdValue{CmdNone{}});
    }
  }
  return out;
}

std::string cmd_error_text(const CmdError& e) {
  switch (e.kind) {
    case CmdErrorKind::unknown_option:
      return fill("Error: No such option: {}", e.text);
    case CmdErrorKind::missing_required:
      return fill("Error: Missing required argument: {}", e.text);
    case CmdErrorKind::missing_value:
      return fill("Error: Option {} requires a value", e.text);
    case CmdErrorKind::flag_with_value:
      return fill("Error: Option {} does not take a value", e.text);
    case CmdErrorKind::invalid_value:
      // The option is empty when the error did not go through named, so the message leaves the
      // parameter out.
      if (e.option.empty()) return fill("Error: Invalid value '{}', expected {}", e.text, e.expected);
      return fill("Error: Invalid value for {}: '{}', expected {}", e.option, e.text, e.expected);
    case CmdErrorKind::invalid_choice: {
      std::string joined;
      for (std::size_t i = 0; i < e.choices.size(); ++i) {
        if (i) joined += ", ";
        joined += e.choices[i];
      }
      if (e.option.empty()) return fill("Error: Invalid value '{}'. Choose from: {}", e.text, joined);
      return fill("Error: Invalid value for {}: '{}'. Choose from: {}", e.option, e.text, joined);
    }
    case CmdErrorKind::unexpected_argument:
      return fill("Error: Unexpected argument: {}", e.text);
    case CmdErrorKind::no_such_command:
      return fill("Error: No such command: {}", e.text);
  }
  return e.text;
}

}  // namespace vorka::cmd
