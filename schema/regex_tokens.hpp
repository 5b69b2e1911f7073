// schema/regex_tokens.hpp: a pattern read as RE2 reads it, for the translation (regex.cpp) and
// the word-boundary rewrite (regex_boundary.cpp). Internal to the schema component.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "schema/regex_words.hpp"

namespace vorka::schema {

enum class TokenKind : std::uint8_t {
  text,          // no piece of the match: a flag group "(?i)", an empty \Q\E
  chars,         // one character: a literal, an escape, a class, "."
  text_start,    // ^ \A
  text_end,      // $ \z
  boundary,      // \b
  not_boundary,  // \B
  open,          // ( (?: (?P<name> (?i:
  close,
  bar,
  repeat,        // * + ? {n} {n,} {n,m}, lazy or not
  unknown,       // what RE2 refuses (look-around, a trailing backslash ...)
};

struct Token {
  TokenKind kind;
  Sides sides = Sides::none;  // chars: which characters it can match (when asked for)
  int min = 0, max = 0;       // repeat; max -1 for no bound
  std::size_t out_begin = 0, out_end = 0;  // its text in the translation
};

struct TranslatedPattern {
  std::string text;
  std::vector<Token> tokens;
};

// The rewrite of each \b and \B token whose sides the pattern fixes (see regex.hpp), as
// (token index, replacement) in token order; nothing when the tokens do not form a pattern.
std::vector<std::pair<std::size_t, std::string>> resolve_word_boundaries(const std::vector<Token>& tokens);

}  // namespace vorka::schema
