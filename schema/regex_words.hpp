// schema/regex_words.hpp: Unicode word characters for the pattern translation (regex.cpp).
//
// A word character is Alphabetic, a mark (M), a decimal digit (Nd), a connector punctuation
// (Pc) or a join control (U+200C, U+200D): the Unicode meaning of \w. The sets come from ICU,
// are made on first use and kept for the process; nothing here touches Python.
#pragma once

#include <cstdint>
#include <string_view>

struct USet;

namespace vorka::schema {

// Which characters a piece of a pattern can match: word characters, others, or both.
enum class Sides : std::uint8_t { none = 0, word = 1, other = 2, both = 3 };

inline Sides operator|(Sides a, Sides b) {
  return static_cast<Sides>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

// Bracket-class bodies ("\x{30}-\x{39}\x{41}-...") of the word characters and of all other
// code points, each the complement of the other.
std::string_view word_ranges();
std::string_view non_word_ranges();

Sides sides_of(char32_t c);
// word or other where every character of [lo, hi] is one, both where they differ.
Sides sides_of_range(char32_t lo, char32_t hi);

// The members of one bracket class, gathered only to say which sides the class can match.
class ClassMembers {
 public:
  ClassMembers();
  ~ClassMembers();
  ClassMembers(const ClassMembers&) = delete;
  ClassMembers& operator=(const ClassMembers&) = delete;

  void add(char32_t lo, char32_t hi);
  void add_perl(char letter);                          // \d \D \s \S \w \W
  void add_property(std::string_view name, bool negated);  // \pL, \p{Greek}, \P{...}, \p{^...}
  void add_posix(std::string_view name, bool negated);     // [:alpha:] and the rest, ASCII as RE2 has them
  void unknown() { unknown_ = true; }                  // a member not understood: either side
  Sides sides(bool negated) const;

 private:
  USet* set_;
  bool unknown_ = false;
};

}  // namespace vorka::schema
