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

// A value after a keyword and its separator: a quoted string, else a run of non-space. The quoted
// form is bounded so that an unterminated quote costs at most 64 characters of look-ahead per
// match, not a scan to the end of the text.
#define VORKA_VALUE "(?:\"[^\"]{0,64}\"|'[^']{0,64}'|[^" VORKA_WS "]+)"

struct Step {
  const char* pattern;
  const char* rewrite;  // RE2 rewrite syntax: \1 is the first group; null: replace_token_values
};

constexpr Step steps[] = {
    {"mongodb(\\+srv)?://[^" VORKA_WS "]+", "[CONNECTION_STRING_REDACTED]"},
    {"https?://[^@:]+:[^@]+@", "https://[REDACTED]@"},
    {"://[^:]+:[^@]+@", "://[CREDENTIALS_REDACTED]@"},
    // A URL with an empty user ("redis://:secret@host") slips past the step above.
    {"://:[^@" VORKA_WS "]+@", "://[CREDENTIALS_REDACTED]@"},
    {R"(\b(10\.\d+\.|172\.(1[6-9]|2[0-9]|3[01])\.|192\.168\.)\d+\.\d+\b)", "[INTERNAL_IP]"},
    {R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}(:\d+)?\b)", "[IP_REDACTED]"},
    // Rewritten by replace_token_values, not by the rewrite here: a quoted key ("'api_key': 'v'",
    // "\"x-api-key\"= v") keeps its quote and separator and loses its value; any other match
    // becomes "<keyword>: [REDACTED]". Taken as one run of non-space, the quoted key's value
    // would stay: "'api_key': 'sk'" gave "'api_key: [REDACTED] 'sk'".
    {"(?i)(authorization:[" VORKA_WS "]*bearer|bearer|api[_-]?key|token)"
     "(?:([a-z0-9_-]*[\"'][" VORKA_WS "]*[:=][" VORKA_WS "]*)" VORKA_VALUE
     "|[" VORKA_WS "]*[:=]?[" VORKA_WS "]*[^" VORKA_WS "]+)",
     nullptr},
    // Values after secret keywords.
    {"(?i)((?:password|passwd|pwd|secret)[a-z0-9_-]*[\"']?[" VORKA_WS "]*[:=][" VORKA_WS
     "]*|authorization[" VORKA_WS "]*[:=][" VORKA_WS "]*basic[" VORKA_WS "]+)" VORKA_VALUE,
     "\\1[REDACTED]"},
};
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

// The token step: "<keyword>: [REDACTED]" for a match, or, where the keyword was a quoted key
// (group 2), the keyword, its quote and separator, then [REDACTED].
void replace_token_values(std::string& text, const RE2& re) {
  re2::StringPiece input(text), groups[3];
  std::string out;
  std::size_t copied = 0, pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    auto at = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text, copied, at - copied);
    out.append(groups[1].data(), groups[1].size());
    if (groups[2].data()) out.append(groups[2].data(), groups[2].size()).append("[REDACTED]");
    else out.append(": [REDACTED]");
    copied = pos = at + groups[0].size();  // every match holds a keyword: never empty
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
      "Authorization: Bearer t token=t api_key=t 'api_key': 't' password=p \"secret\": \"s\" "
      "Authorization: Basic b");
}

std::string redact_error_message(std::string_view text) {
  const Patterns& p = patterns();
  std::string out = valid_utf8(text);
  for (std::size_t i = 0; i < step_count; ++i) {
    if (steps[i].rewrite) RE2::GlobalReplace(&out, *p.re[i], steps[i].rewrite);
    else replace_token_values(out, *p.re[i]);
  }
  replace_word(out, "username", "[USERNAME_REDACTED]");
  replace_word(out, "password", "[PASSWORD_REDACTED]");
  replace_word(out, "auth", "[AUTH_REDACTED]");
  return out;
}

}  // namespace vorka
