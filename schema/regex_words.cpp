// schema/regex_words.cpp: the word-character sets (ICU) and what a bracket class can match.
#include "schema/regex_words.hpp"

#include <unicode/uset.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <new>
#include <string>

namespace vorka::schema {

namespace {

// Gives the ICU set of a set pattern; the caller owns it and must close it. Null stands alike for
// a pattern of 96 characters or more, one ICU rejects, and want of memory: Sets throws on it,
// add_property falls back to unknown().
USet* open_set(std::string_view pattern) {
  UChar text[96];
  if (pattern.size() >= std::size(text)) return nullptr;
  // Widening one char to one UChar holds for ASCII text alone; the fixed patterns are ASCII and
  // add_property checks its name first.
  for (std::size_t i = 0; i < pattern.size(); ++i) text[i] = static_cast<UChar>(pattern[i]);
  UErrorCode status = U_ZERO_ERROR;
  USet* set = uset_openPattern(text, static_cast<int32_t>(pattern.size()), &status);
  if (U_FAILURE(status)) {
    if (set) uset_close(set);
    return nullptr;
  }
  return set;
}

// The last item is written as a range even when it is one code point: a '-' that follows the
// class escape in the pattern ("[\w-a]") then stays a literal member, as RE2 reads it there.
std::string range_text(const USet* set) {
  std::string out;
  // The longest item, as \x{100000}-\x{10FFFF}, takes 21 characters and a NUL.
  char item[32];
  for (int32_t i = 0, n = uset_getRangeCount(set); i < n; ++i) {
    UChar32 lo = 0, hi = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Items below the range count are ranges, not strings, so no string buffer is needed.
    uset_getItem(set, i, &lo, &hi, nullptr, 0, &status);
    int len = lo == hi && i + 1 < n ? std::snprintf(item, sizeof item, "\\x{%X}", static_cast<unsigned>(lo))
                       : std::snprintf(item, sizeof item, "\\x{%X}-\\x{%X}", static_cast<unsigned>(lo),
                                       static_cast<unsigned>(hi));
    out.append(item, static_cast<std::size_t>(len));
  }
  return out;
}

// Made once and kept for the process (read by every thread that compiles a pattern). ICU fails
// on these fixed patterns only for want of memory.
struct Sets {
  USet* word;
  USet* non_word;
  USet* digit;
  USet* space;
  std::string word_text, non_word_text;

  Sets()
      : word(open_set("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]")),
        digit(open_set("[:Nd:]")),
        space(open_set("[:White_Space:]")) {
    if (!word || !digit || !space) throw std::bad_alloc();
    word_text = range_text(word);
    non_word = uset_clone(word);
    if (!non_word) throw std::bad_alloc();
    // Must come before the freeze, after which the set takes no more changes.
    uset_complement(non_word);
    uset_freeze(non_word);
    non_word_text = range_text(non_word);
  }
};

// The first caller builds the sets while other threads wait; if the constructor throws, the next
// call tries again.
const Sets& sets() {
  static const Sets* s = new Sets;  // leaked: patterns may be compiled during exit
  return *s;
}

// RE2's POSIX classes: ASCII only, as ranges.
struct Posix {
  std::string_view name;
  std::string_view ranges;  // pairs of bounds
};
using namespace std::string_view_literals;
// Each two characters are an inclusive range: "09AZaz" is 0-9, A-Z and a-z, and a doubled
// character stands for itself. The sv suffix keeps the length where a bound is NUL, which a plain
// C string would end at.
constexpr Posix posix_classes[] = {
    {"alnum", "09AZaz"sv},  {"alpha", "AZaz"sv},     {"ascii", "\x00\x7F"sv},          {"blank", "\t\t  "sv},
    {"cntrl", "\x00\x1F\x7F\x7F"sv}, {"digit", "09"sv}, {"graph", "!~"sv},          {"lower", "az"sv},
    {"print", " ~"sv},      {"punct", "!/:@[`{~"sv}, {"space", "\t\r  "sv},          {"upper", "AZ"sv},
    {"word", "09AZaz__"sv}, {"xdigit", "09AFaf"sv},
};

}  // namespace

std::string_view word_ranges() { return sets().word_text; }
std::string_view non_word_ranges() { return sets().non_word_text; }

Sides sides_of(char32_t c) {
  return uset_contains(sets().word, static_cast<UChar32>(c)) ? Sides::word : Sides::other;
}

// A mixed range fails both tests: 0 to A holds digits but also ':', so it gives both.
Sides sides_of_range(char32_t lo, char32_t hi) {
  const Sets& s = sets();
  if (uset_containsRange(s.word, static_cast<UChar32>(lo), static_cast<UChar32>(hi))) return Sides::word;
  if (uset_containsRange(s.non_word, static_cast<UChar32>(lo), static_cast<UChar32>(hi))) return Sides::other;
  return Sides::both;
}

ClassMembers::ClassMembers() : set_(uset_openEmpty()) {
  if (!set_) throw std::bad_alloc();
}

ClassMembers::~ClassMembers() { uset_close(set_); }

void ClassMembers::add(char32_t lo, char32_t hi) {
  // A reversed or out-of-range pair makes the whole class unknown, so sides() answers both.
  if (lo > hi || hi > 0x10FFFF) return unknown();
  uset_addRange(set_, static_cast<UChar32>(lo), static_cast<UChar32>(hi));
}

void ClassMembers::add_perl(char letter) {
  const Sets& s = sets();
  const USet* members = letter == 'd' || letter == 'D' ? s.digit : letter == 's' || letter == 'S' ? s.space : s.word;
  if (letter == 'd' || letter == 's' || letter == 'w') {
    uset_addAll(set_, members);
    return;
  }
  // The sets are shared by all threads, so the complement for \D, \S or \W is taken on a copy.
  USet* complement = uset_clone(members);
  if (!complement) throw std::bad_alloc();
  uset_complement(complement);
  uset_addAll(set_, complement);
  uset_close(complement);
}

void ClassMembers::add_property(std::string_view name, bool negated) {
  // Any other character, '^' or ']' included, could change the meaning of the set pattern built
  // below.
  for (char c : name)
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return unknown();
  std::string pattern = negated ? "[\\P{" : "[\\p{";
  pattern.append(name);
  pattern += "}]";
  USet* members = open_set(pattern);
  if (!members) return unknown();
  uset_addAll(set_, members);
  uset_close(members);
}

void ClassMembers::add_posix(std::string_view name, bool negated) {
  for (const Posix& p : posix_classes) {
    if (p.name != name) continue;
    USet* members = uset_openEmpty();
    if (!members) throw std::bad_alloc();
    for (std::size_t i = 0; i + 1 < p.ranges.size(); i += 2)
      uset_addRange(members, static_cast<unsigned char>(p.ranges[i]), static_cast<unsigned char>(p.ranges[i + 1]));
    // Complemented on its own before the union, over all code points: a negated "ascii" adds
    // everything above 0x7F, not just ASCII.
    if (negated) uset_complement(members);
    uset_addAll(set_, members);
    uset_close(members);
    return;
  }
  unknown();
}

// An unknown member decides the answer even when negated. Otherwise a copy is complemented, so
// set_ stays as gathered and more members can be added.
Sides ClassMembers::sides(bool negated) const {
  if (unknown_) return Sides::both;
  USet* members = uset_clone(set_);
  if (!members) throw std::bad_alloc();
  if (negated) uset_complement(members);
  const USet* word = sets().word;
  // Emptiness is tested first, since an empty set also counts as contained in the word set: a
  // negated class of \w and \W gives none, a negated \w alone gives other.
  Sides s = uset_isEmpty(members)           ? Sides::none
            : uset_containsAll(word, members) ? Sides::word
            : uset_containsNone(word, members) ? Sides::other
                                               : Sides::both;
  uset_close(members);
  return s;
}

}  // namespace vorka::schema
