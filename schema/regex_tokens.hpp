// schema/regex_tokens.hpp: a pattern read as RE2 reads it, for the translation (regex.cpp), the
// word-boundary rewrite (regex_boundary.cpp) and the Unicode matcher (regex_unicode.cpp).
// Internal to the schema component.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The flags in force at a token, as RE2 scopes them: (?i) to the end of its group, (?i:...)
// inside it. U (ungreedy) changes no answer of a search for any match, so it is not kept.
namespace regex_flags {
inline constexpr std::uint8_t fold = 1;        // i: case-insensitive
inline constexpr std::uint8_t dot_nl = 2;      // s: . matches \n
inline constexpr std::uint8_t multi_line = 4;  // m: ^ and $ at line ends (never on \A \z)
}  // namespace regex_flags

struct Token {
  TokenKind kind;
  Sides sides = Sides::none;  // chars: which characters it can match (when asked for)
  int min = 0, max = 0;       // repeat; max -1 for no bound
  std::size_t out_begin = 0, out_end = 0;  // its text in the translation
  std::uint8_t flags = 0;
  // A character of \Q...\E: its own text (the first such token carries the whole quote).
  std::optional<char32_t> quoted;
  // chars: the one character a literal, an escaped character or a quoted one stands for.
  std::optional<char32_t> literal;
  // chars, a bracket class: the lower-case ASCII letter when the class holds that letter and its
  // upper case and nothing else, as its flags fold it ([Aa], (?i)[a]); 0 otherwise.
  char fold_pair = 0;
};

// The lower-case ASCII letter when RE2 reads the token as that letter case-folded (a literal
// under (?i), other than k and s, which fold to three characters and RE2 reads as a class;
// a class of the letter and its upper case alone); 0 otherwise. The RE2 release linked loses
// such a letter's other case where an alternation merges it into a class that already holds
// the letter (a|[Aa], [ab]|(?i:a), b|(?i:b) never match the upper case), and adds the
// Kelvin sign and the long s to [Kk] and [Ss] there: the translation writes each as
// fold_pair_text, which RE2 reads as a class of the two characters.
char ascii_fold_pair(const Token& token);

// "(?-i:A|a)" for 'a'.
std::string fold_pair_text(char letter);

struct TranslatedPattern {
  std::string text;
  std::vector<Token> tokens;
  bool too_large = false;  // the translation passed max_translation and was left unfinished
  // A count above 1,000 (RE2's most) was written as {1}: only the own matcher can answer.
  bool big_counts = false;
  // An escape of a surrogate code point (\uD800, \x{DFFF}) other than a \uXXXX pair: no
  // character of a text, refused as pydantic's engine refuses it.
  bool surrogate = false;
};

// A translation longer cannot be one RE2 program within its budget (a \w is 12 KB of ranges,
// 1,397 instructions): it is refused before it is all written, which would take gigabytes.
inline constexpr std::size_t max_translation = std::size_t{16} << 20;

// The rewrite of each \b and \B token whose sides the pattern fixes (see regex.hpp), as
// (token index, replacement) in token order; nothing when the tokens do not form a pattern.
std::vector<std::pair<std::size_t, std::string>> resolve_word_boundaries(const std::vector<Token>& tokens);

// The tokens as a tree (regex_tree.cpp): node 0 is the root, an alternation.
struct PatternNode {
  enum class Kind : std::uint8_t { chars, assertion, concat, alternation, repeat };
  Kind kind = Kind::chars;
  Sides sides = Sides::none;  // chars
  std::size_t token = 0;      // chars, assertion
  int min = 1, max = 1;       // repeat
  std::vector<int> kids;
  int parent = -1, slot = 0;  // slot: index among the parent's kids
};

// Groups nested deeper are not built into a tree (the callers leave such patterns to RE2).
inline constexpr int max_pattern_depth = 200;

// Nothing when the tokens do not form a pattern RE2 would take, or nest too deep.
std::optional<std::vector<PatternNode>> pattern_tree(const std::vector<Token>& tokens);

}  // namespace vorka::schema
