// core/redact.cpp: the redaction pipeline over RE2 patterns compiled once per process.
#include "core/redact.hpp"

#include <re2/re2.h>

#include <iterator>

#include "core/error.hpp"

namespace vorka {

namespace {

// Unicode White_Space, for use inside a character class (RE2's \s lacks all but five of them).
#define VORKA_WS                                                                         \
  R"(\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F})" \
  R"(\x{3000})"

// The words that open a credential's scheme in an Authorization value ("Basic dXNlcjpwYXNz").
#define VORKA_SCHEME "(?:basic|bearer|digest|negotiate|token)"

// A value after a keyword and its separator: a quoted string up to its closing quote (a quote
// escaped with a backslash does not close it), else an Authorization scheme and the run of
// non-space after it, else a run of non-space. An unterminated quote is read as far as the
// text goes once: every later quote of its kind would have closed it.
#define VORKA_VALUE \
  "(\"(?:[^\"\\\\]|\\\\(?s:.))*\"|'(?:[^'\\\\]|\\\\(?s:.))*'|(?:" VORKA_SCHEME "[" VORKA_WS "]+)?[^" VORKA_WS "]+)"

struct Step {
  const char* pattern;
  const char* rewrite;  // RE2 rewrite syntax: \1 is the first group; null: replace_credentials
};

constexpr Step steps[] = {
    {"mongodb(\\+srv)?://[^" VORKA_WS "]+", "[CONNECTION_STRING_REDACTED]"},
    {"https?://[^@:]+:[^@]+@", "https://[REDACTED]@"},
    {"://[^:]+:[^@]+@", "://[CREDENTIALS_REDACTED]@"},
    // A URL with an empty user ("redis://:secret@host") slips past the step above.
    {"://:[^@" VORKA_WS "]+@", "://[CREDENTIALS_REDACTED]@"},
    {R"(\b(10\.\d+\.|172\.(1[6-9]|2[0-9]|3[01])\.|192\.168\.)\d+\.\d+\b)", "[INTERNAL_IP]"},
    {R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}(:\d+)?\b)", "[IP_REDACTED]"},
    // Credentials after their keyword, in one pattern so that the leftmost form wins: in
    // {'Authorization': 'Bearer t'} the quoted key, not the "Bearer" inside its value. Groups
    // 1 to 4 are the keyword and its separator as written (kept); group 5 is the value
    // (replaced by replace_credentials).
    {"(?i)(?:"
     // 1: a quoted key (a dict's or JSON's), its closing quote and separator.
     "((?:password|passwd|pwd|secret|token|api[_-]?key|bearer|authorization)[a-z0-9_-]*[\"'][" VORKA_WS "]*[:=][" VORKA_WS "]*)"
     // 2: a header's name, separator and scheme.
     "|(authorization[" VORKA_WS "]*[:=][" VORKA_WS "]*" VORKA_SCHEME "[" VORKA_WS "]+)"
     // 3: a secret's keyword and a separator.
     "|((?:password|passwd|pwd|secret|authorization)[a-z0-9_-]*[" VORKA_WS "]*[:=][" VORKA_WS "]*)"
     // 4: a token's keyword and a separator or a space.
     "|((?:token|api[_-]?key|bearer)[a-z0-9_-]*(?:[" VORKA_WS "]*[:=][" VORKA_WS "]*|[" VORKA_WS "]+))"
     ")" VORKA_VALUE,
     nullptr},
};
#undef VORKA_SCHEME
#undef VORKA_VALUE
#undef VORKA_WS

constexpr std::size_t step_count = std::size(steps);

struct Patterns {
  RE2* re[step_count];
};

const Patterns& patterns() {
  // Built at import (compile_redaction_patterns; static init is thread-safe) and leaked on
  // purpose: a thread still redacting during process exit must never see destroyed patterns.
  static const Patterns* compiled = [] {
    auto* p = new Patterns{};
    RE2::Options options;
    options.set_log_errors(false);
    for (std::size_t i = 0; i < step_count; ++i) {
      p->re[i] = new RE2(steps[i].pattern, options);
      if (!p->re[i]->ok()) throw Error(ErrorKind::internal, "valid regex: " + p->re[i]->error());
    }
    return p;
  }();
  return *compiled;
}

// Copies text, replacing each maximal invalid UTF-8 subpart by U+FFFD (as Python's
// errors="replace" does), so RE2's classes see every character.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t need = 0;                // continuation bytes after the lead
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (b < 0x80) {
      out.push_back(text[i++]);
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    }
    std::size_t len = 1;  // lead plus the continuation bytes that fit
    while (len <= need && i + len < n) {
      const auto c = static_cast<unsigned char>(text[i + len]);
      if (c < (len == 1 ? lo : 0x80) || c > (len == 1 ? hi : 0xBF)) break;
      ++len;
    }
    if (need > 0 && len == need + 1)
      out.append(text, i, len);
    else
      out.append("\xEF\xBF\xBD");
    i += len;
  }
  return out;
}

// Characters that close what a value stands in (a URL in parentheses, a repr, a list, a
// sentence) rather than belong to it: given back from the end of an unquoted value.
bool closes_around(char c) {
  return c == ')' || c == ']' || c == '}' || c == '>' || c == ',' || c == ';' || c == ':' || c == '.' || c == '\'' ||
         c == '"';
}

constexpr std::string_view redacted = "[REDACTED]";

// The credentials step: each keyword and its separator stay as written (group 1 to 4), the value
// (group 5) becomes [REDACTED]: a quoted one with its quotes; an unquoted one without the
// closing characters it ends with ("(...?token=abc)" keeps its ")"); a value already
// [REDACTED] stays, and the text after it is read on.
void replace_credentials(std::string& text, const RE2& re) {
  re2::StringPiece input(text), groups[6];
  std::string out;
  std::size_t copied = 0, pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 6)) {
    const auto value_at = static_cast<std::size_t>(groups[5].data() - text.data());
    std::string_view value(groups[5].data(), groups[5].size());
    out.append(text, copied, value_at - copied);  // the text before, the keyword and separator
    std::size_t end = value_at + value.size();
    if (value.substr(0, redacted.size()) == redacted) {
      end = value_at + redacted.size();
    } else if (value.front() != '"' && value.front() != '\'') {
      while (!value.empty() && closes_around(value.back())) value.remove_suffix(1);
      end = value_at + value.size();
    }
    if (end > value_at) out.append(redacted);  // nothing but closers ("(token=)"): no value to hide
    copied = pos = end;
    if (end == value_at) pos = value_at + groups[5].size();  // read on past the closers
  }
  if (copied == 0) return;
  out.append(text, copied);
  text = std::move(out);
}

void replace_word(std::string& text, std::string_view word, std::string_view with) {
  if (text.find(word) == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + with.size());
  std::size_t pos = 0;
  for (std::size_t at; (at = text.find(word, pos)) != std::string::npos; pos = at + word.size()) {
    out.append(text, pos, at - pos);
    out.append(with);
  }
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

void compile_redaction_patterns() {
  // RE2 builds a pattern's automata (forward, and reverse to find where a match starts) on its
  // first search that gets that far, inside std::call_once: a failed allocation there unwinds
  // through glibc's pthread_once, which needs memory to load its unwinder and otherwise ends the
  // process. One text that every step matches builds them all now.
  (void)redact_error_message(
      "mongodb://h/d https://u:p@h/ ftp://u:p@h/ redis://:s@h/ 10.0.0.1 8.8.8.8:80 "
      "Authorization: Bearer t token=t api_key=t 'api_key': 't' password=p \"secret\": \"s\\\" \" "
      "Authorization: Basic b {'Authorization': 'Basic b'} token 'x\\' ' secret: Bearer t password=\"open");
}

std::string redact_error_message(std::string_view text) {
  const Patterns& p = patterns();
  std::string out = valid_utf8(text);
  for (std::size_t i = 0; i < step_count; ++i) {
    if (steps[i].rewrite) RE2::GlobalReplace(&out, *p.re[i], steps[i].rewrite);
    else replace_credentials(out, *p.re[i]);
  }
  replace_word(out, "username", "[USERNAME_REDACTED]");
  replace_word(out, "password", "[PASSWORD_REDACTED]");
  replace_word(out, "auth", "[AUTH_REDACTED]");
  return out;
}

}  // namespace vorka
