// schema/regex.cpp: pattern translation (Unicode classes, word boundaries), the choice of engines, compilation.
#include "schema/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/text/unicode.hpp"
#include "schema/regex_tokens.hpp"
#include "schema/regex_unicode.hpp"

namespace vorka::schema {

namespace {

// The six class escapes as bracket-class bodies, each with its complement over all code points.
// Each ends in a range, so that a '-' after the class escape ("[\\s-a]") stays a literal member.
struct ClassForms {
  std::string_view digit, non_digit, space, non_space, word, non_word;
};

// Unicode: Nd, White_Space and the word characters (regex_words.hpp).
ClassForms unicode_forms() {
  return {"\\p{Nd}",
          "\\P{Nd}",
          "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
          "\\x{205F}\\x{3000}-\\x{3000}",
          "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}"
          "\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}",
          word_ranges(),
          non_word_ranges()};
}

// The same classes as they stand on ASCII text: exact there, and a few ranges where the
// Unicode word class spells out hundreds (RE2 writes each range into its program again for
// every copy a repetition makes). The complements stop at U+007F: under (?i) RE2 closes a
// class over case folding, and U+017F and U+212A, were they members, would bring s and k in.
constexpr ClassForms ascii_forms{"0-9",
                                 "\\x{0}-\\x{2F}\\x{3A}-\\x{7F}",
                                 "\\x{9}-\\x{D}\\x{20}-\\x{20}",
                                 "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{7F}",
                                 "0-9A-Z_a-z",
                                 "\\x{0}-\\x{2F}\\x{3A}-\\x{40}\\x{5B}-\\x{5E}\\x{60}-\\x{60}\\x{7B}-\\x{7F}"};

bool is_perl_class(char c) { return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W'; }

Sides perl_class_sides(char c) {
  switch (c) {
    case 'd':
    case 'w': return Sides::word;
    case 's':
    case 'W': return Sides::other;
    default: return Sides::both;
  }
}

void append_perl_class(std::string& out, char escape, bool in_class, const ClassForms& forms) {
  const bool negated = escape == 'D' || escape == 'S' || escape == 'W';
  const char lower = static_cast<char>(negated ? escape - 'A' + 'a' : escape);
  const std::string_view body = lower == 'd' ? forms.digit : lower == 's' ? forms.space : forms.word;
  if (in_class) {
    // A negated class cannot nest inside another class: inside one, a complement is spelt out.
    out += !negated ? body : lower == 'd' ? forms.non_digit : lower == 's' ? forms.non_space : forms.non_word;
    return;
  }
  out += negated ? "[^" : "[";
  out += body;
  out += ']';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The largest count RE2 takes in {n,m}.
constexpr int max_re2_count = 1'000;

// Reads the pattern token by token as RE2 does, writing the translation as it goes, with the
// class escapes in the given forms. Which characters each token can match is worked out only
// when `sides` is set (the pattern has a \b or \B to rewrite): it costs ICU set work that
// other patterns need not pay.
class Lexer {
 public:
  // counts_as_one: every counted repetition written as {1} (RE2 refuses repetitions that nest
  // past 1,000 copies in all: the own matcher answers those).
  Lexer(std::string_view pattern, bool sides, const ClassForms& forms, bool counts_as_one = false)
      : p_(pattern), sides_(sides), forms_(forms), counts_as_one_(counts_as_one) {}

  TranslatedPattern run() {
    while (i_ < p_.size() && out_.text.size() <= max_translation) token();
    out_.too_large = i_ < p_.size();
    return std::move(out_);
  }

 private:
  std::string_view p_;
  bool sides_;
  const ClassForms& forms_;
  bool counts_as_one_;
  std::size_t i_ = 0;
  TranslatedPattern out_;
  std::uint8_t flags_ = 0;
  std::vector<std::uint8_t> outer_flags_;  // those of each open group's surroundings

  bool at(std::size_t k, char c) const { return k < p_.size() && p_[k] == c; }

  void copy(std::size_t n) {
    n = std::min(n, p_.size() - i_);
    out_.text.append(p_.substr(i_, n));
    i_ += n;
  }

  void push(TokenKind kind, std::size_t out_begin, Sides sides = Sides::none, int min = 0, int max = 0) {
    out_.tokens.push_back({kind, sides, min, max, out_begin, out_.text.size(), flags_, std::nullopt, std::nullopt});
  }

  Sides sides_of_char(std::optional<char32_t> c) const {
    if (!sides_) return Sides::none;
    return c ? sides_of(*c) : Sides::both;
  }

  void token() {
    const std::size_t begin = out_.text.size();
    const char c = p_[i_];
    switch (c) {
      case '\\': return escape(begin);
      case '[': {
        Sides s = bracket_class();
        push(TokenKind::chars, begin, s);
        out_.tokens.back().fold_pair = class_fold_pair();
        return;
      }
      case '(': return group(begin);
      case ')':
        copy(1);
        push(TokenKind::close, begin);
        if (!outer_flags_.empty()) {
          flags_ = outer_flags_.back();
          outer_flags_.pop_back();
        }
        return;
      case '|': copy(1); return push(TokenKind::bar, begin);
      case '*':
      case '+':
      case '?': {
        copy(1);
        if (at(i_, '?')) copy(1);  // lazy
        return push(TokenKind::repeat, begin, Sides::none, c == '+' ? 1 : 0, c == '?' ? 1 : -1);
      }
      case '{':
        if (counted_repeat(begin)) return;
        copy(1);  // not a repetition: a literal brace, as RE2 reads it
        return push_literal(begin, U'{');
      case '.': copy(1); return push(TokenKind::chars, begin, Sides::both);
      case '^': copy(1); return push(TokenKind::text_start, begin);
      case '$': copy(1); return push(TokenKind::text_end, begin);
      default: return push_literal(begin, literal_char());
    }
  }

  void push_literal(std::size_t begin, std::optional<char32_t> ch) {
    push(TokenKind::chars, begin, sides_of_char(ch));
    out_.tokens.back().literal = ch;
  }

  std::optional<char32_t> literal_char() {
    std::size_t start = i_;
    char32_t ch = next_char(p_, i_);
    out_.text.append(p_.substr(start, std::min(i_, p_.size()) - start));
    return ch;
  }

  // {n}, {n,} or {n,m}, maybe lazy; false (nothing read) when the brace starts none of them.
  bool counted_repeat(std::size_t begin) {
    std::size_t k = i_ + 1;
    auto number = [&](int& value) {
      std::size_t first = k;
      long long v = 0;
      while (k < p_.size() && p_[k] >= '0' && p_[k] <= '9') v = std::min(v * 10 + (p_[k++] - '0'), 1'000'000LL);
      value = static_cast<int>(v);
      return k > first;
    };
    int min = 0, max = 0;
    if (!number(min)) return false;
    max = min;
    if (at(k, ',')) {
      ++k;
      if (!number(max)) max = -1;
    }
    if (!at(k, '}')) return false;
    if ((counts_as_one_ || min > max_re2_count || max > max_re2_count) && (max < 0 || min <= max)) {
      // RE2 takes counts up to 1,000: its program is written with {1} in their place, to read
      // the rest of the pattern (never to match), and the own matcher answers every text.
      i_ = k + 1;
      out_.text += "{1}";
      out_.big_counts = true;
    } else {
      copy(k + 1 - i_);
    }
    if (at(i_, '?')) copy(1);
    push(TokenKind::repeat, begin, Sides::none, min, max);
    return true;
  }

  void escape(std::size_t begin) {
    if (i_ + 1 >= p_.size()) {
      copy(1);  // a trailing backslash: RE2 refuses it
      return push(TokenKind::unknown, begin);
    }
    const char d = p_[i_ + 1];
    if (is_perl_class(d)) {
      i_ += 2;
      append_perl_class(out_.text, d, false, forms_);
      return push(TokenKind::chars, begin, sides_ ? perl_class_sides(d) : Sides::none);
    }
    switch (d) {
      case 'b': copy(2); return push(TokenKind::boundary, begin);
      case 'B': copy(2); return push(TokenKind::not_boundary, begin);
      case 'A':
      case 'z': {
        // The text's own ends whatever the flags: (?m) moves only ^ and $.
        copy(2);
        push(d == 'A' ? TokenKind::text_start : TokenKind::text_end, begin);
        out_.tokens.back().flags &= static_cast<std::uint8_t>(~regex_flags::multi_line);
        return;
      }
      case 'Q': return quoted(begin);
      case 'p':
      case 'P': {
        std::optional<ClassMembers> members;
        if (sides_) members.emplace();
        property(members ? &*members : nullptr, false);
        return push(TokenKind::chars, begin, members ? members->sides(false) : Sides::none);
      }
      default: return push_literal(begin, escaped_char());
    }
  }

  // \Q...\E: literal characters up to \E or the end, copied as one piece of text.
  void quoted(std::size_t begin) {
    std::size_t end = p_.find("\\E", i_ + 2);
    std::size_t stop = end == std::string_view::npos ? p_.size() : end;
    std::string_view inside = p_.substr(i_ + 2, stop - (i_ + 2));
    copy(end == std::string_view::npos ? p_.size() - i_ : stop + 2 - i_);
    if (inside.empty()) return push(TokenKind::text, begin);
    for (std::size_t k = 0; k < inside.size();) {
      char32_t ch = next_char(inside, k);
      // The first character carries the whole text; a repetition after \E repeats the last.
      out_.tokens.push_back({TokenKind::chars, sides_of_char(ch), 0, 0, begin, out_.text.size(), flags_, ch, ch});
      begin = out_.text.size();
    }
  }

  // An escape that stands for one character (copied as written); nothing for one RE2 refuses
  // or that is not one character (\C, one byte).
  std::optional<char32_t> escaped_char() {
    const char d = i_ + 1 < p_.size() ? p_[i_ + 1] : '\0';
    // \uXXXX and \u{X...}, as JSON Schema's patterns write characters: RE2 reads neither, so
    // the character is written as \x{X}.
    if (d == 'u') {
      std::size_t k = i_ + 2, stop = k + 4;
      const bool braced = at(k, '{');
      if (braced) {
        stop = p_.find('}', k);
        if (stop == std::string_view::npos || stop == k + 1 || stop - k > 9) return copy(2), std::nullopt;
        ++k;
      }
      char32_t v = 0;
      for (std::size_t j = k; j < stop; ++j) {
        const int h = j < p_.size() ? hex_digit(p_[j]) : -1;
        if (h < 0) return copy(2), std::nullopt;  // RE2 refuses \u as written
        v = v * 16 + static_cast<char32_t>(h);
      }
      i_ = stop + (braced ? 1 : 0);
      // A high and a low surrogate written as two \uXXXX are the one character they encode,
      // as JSON Schema's patterns write astral characters (\uD83D\uDE00 is U+1F600).
      if (!braced && v >= 0xD800 && v < 0xDC00 && at(i_, '\\') && at(i_ + 1, 'u')) {
        char32_t low = 0;
        bool four = i_ + 6 <= p_.size();
        for (std::size_t j = i_ + 2; four && j < i_ + 6; ++j) {
          const int h = hex_digit(p_[j]);
          four = h >= 0;
          low = low * 16 + static_cast<char32_t>(h);
        }
        if (four && low >= 0xDC00 && low < 0xE000) {
          v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
          i_ += 6;
        }
      }
      if (v >= 0xD800 && v < 0xE000) out_.surrogate = true;
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\x{%X}", static_cast<unsigned>(v));
      out_.text += hex;
      return v;
    }
    if (d == 'x') {
      std::size_t k = i_ + 2;
      char32_t v = 0;
      if (at(k, '{')) {
        std::size_t close = p_.find('}', k);
        bool ok = close != std::string_view::npos && close > k + 1 && close - k <= 9;
        for (std::size_t j = k + 1; ok && j < close; ++j) {
          int h = hex_digit(p_[j]);
          ok = h >= 0;
          v = v * 16 + static_cast<char32_t>(h);
        }
        if (!ok) return copy(2), std::nullopt;
        if (v >= 0xD800 && v < 0xE000) out_.surrogate = true;
        copy(close + 1 - i_);
        return v;
      }
      int h1 = k < p_.size() ? hex_digit(p_[k]) : -1, h2 = k + 1 < p_.size() ? hex_digit(p_[k + 1]) : -1;
      if (h1 < 0 || h2 < 0) return copy(2), std::nullopt;
      copy(4);
      return static_cast<char32_t>(h1 * 16 + h2);
    }
    if (d >= '0' && d <= '7') {
      std::size_t k = i_ + 1;
      char32_t v = 0;
      while (k < p_.size() && k < i_ + 4 && p_[k] >= '0' && p_[k] <= '7') v = v * 8 + static_cast<char32_t>(p_[k++] - '0');
      copy(k - i_);
      return v;
    }
    constexpr std::string_view controls = "a\af\ft\tn\nr\rv\v";
    if (auto at_control = controls.find(d); at_control != std::string_view::npos && at_control % 2 == 0) {
      copy(2);
      return static_cast<char32_t>(controls[at_control + 1]);
    }
    if (static_cast<unsigned char>(d) < 0x80 && !std::isalnum(static_cast<unsigned char>(d))) {
      copy(2);  // escaped punctuation stands for itself
      return static_cast<char32_t>(d);
    }
    copy(1);
    literal_char();
    return std::nullopt;
  }

  // \pL, \p{Name}, \p{^Name}, \PL, ...: copied as written, its members added when wanted.
  // \p{ASCII}, which RE2 does not know, is written as its range.
  void property(ClassMembers* members, bool in_class) {
    bool negated = p_[i_ + 1] == 'P';
    std::size_t start = i_ + 2;
    std::string_view name;
    if (at(start, '{')) {
      std::size_t close = p_.find('}', start);
      if (close == std::string_view::npos) {
        copy(2);
        if (members) members->unknown();
        return;
      }
      name = p_.substr(start + 1, close - start - 1);
      if (!name.empty() && name[0] == '^') {
        negated = !negated;
        name.remove_prefix(1);
      }
      if (name == "ASCII") {
        i_ = close + 1;
        out_.text += in_class ? (negated ? "\\x{80}-\\x{10FFFF}" : "\\x{0}-\\x{7F}")
                              : (negated ? "[^\\x{0}-\\x{7F}]" : "[\\x{0}-\\x{7F}]");
        if (members) members->add_property(name, negated);
        return;
      }
      copy(close + 1 - i_);
    } else {
      name = p_.substr(start, start < p_.size() ? 1 : 0);
      copy(2 + name.size());
    }
    if (members) members->add_property(name, negated);
  }

  // One character of a bracket class, or nothing when it is not one character.
  std::optional<char32_t> class_char() {
    if (p_[i_] == '\\') return escaped_char();
    return literal_char();
  }

  // The members of the last bracket class while it holds a few single characters alone (no
  // class escape, property or negation): enough to tell [Aa] from the rest.
  std::vector<char32_t> few_members_;
  bool few_ = false;

  void note_members(std::optional<char32_t> lo, std::optional<char32_t> hi) {
    if (!few_) return;
    if (!lo || !hi || *hi < *lo || *hi - *lo > 3) {
      few_ = false;
      return;
    }
    for (char32_t c = *lo; c <= *hi; ++c) few_members_.push_back(c);
  }

  // The lower-case letter when the last class is that ASCII letter and its upper case alone, as
  // the flags in force fold it (RE2 reads it as the letter case-folded): 0 otherwise.
  char class_fold_pair() const {
    if (!few_ || few_members_.empty()) return 0;
    const char32_t first = few_members_.front() | 0x20;
    if (first < 'a' || first > 'z') return 0;
    bool lower = false, upper = false;
    for (char32_t c : few_members_) {
      if ((c | 0x20) != first) return 0;
      (c == first ? lower : upper) = true;
    }
    if (flags_ & regex_flags::fold) {
      // k and s fold to three characters: RE2 reads the class as a class.
      if (first == 'k' || first == 's') return 0;
      return static_cast<char>(first);
    }
    return lower && upper ? static_cast<char>(first) : 0;
  }

  // [...] with its Perl classes widened; which sides it can match when wanted.
  Sides bracket_class() {
    std::optional<ClassMembers> members;
    if (sides_) members.emplace();
    copy(1);
    const bool negated = at(i_, '^');
    if (negated) copy(1);
    few_members_.clear();
    few_ = !negated;
    const std::size_t first = i_;  // where a ']' is still a literal member
    while (true) {
      if (i_ >= p_.size()) return Sides::both;  // unterminated: RE2 refuses it
      const char c = p_[i_];
      if (c == ']' && i_ != first) {
        copy(1);
        return members ? members->sides(negated) : Sides::none;
      }
      if (c == '[' && at(i_ + 1, ':')) {
        if (auto end = p_.find(":]", i_ + 2); end != std::string_view::npos) {
          std::string_view name = p_.substr(i_ + 2, end - i_ - 2);
          bool posix_negated = !name.empty() && name[0] == '^';
          if (posix_negated) name.remove_prefix(1);
          if (members) members->add_posix(name, posix_negated);
          few_ = false;
          copy(end + 2 - i_);
          continue;
        }
      }
      if (c == '\\' && i_ + 1 < p_.size()) {
        const char d = p_[i_ + 1];
        if (is_perl_class(d)) {
          i_ += 2;
          append_perl_class(out_.text, d, true, forms_);
          if (members) members->add_perl(d);
          few_ = false;
          continue;
        }
        if (d == 'p' || d == 'P') {
          property(members ? &*members : nullptr, true);
          few_ = false;
          continue;
        }
      }
      std::optional<char32_t> lo = class_char(), hi = lo;
      if (at(i_, '-') && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        copy(1);
        hi = class_char();
      }
      note_members(lo, hi);
      if (!members) continue;
      if (lo && hi)
        members->add(*lo, *hi);
      else
        members->unknown();
    }
  }

  // A group keeps the flags around it for its ')'; its own start as they are.
  void open(std::size_t begin) {
    push(TokenKind::open, begin);
    outer_flags_.push_back(flags_);
  }

  // The flags after "ims" or "i-s" (RE2 refuses the malformed ones).
  static std::uint8_t with_flags(std::uint8_t flags, std::string_view letters) {
    bool clear = false;
    for (char c : letters) {
      const std::uint8_t bit = c == 'i' ? regex_flags::fold : c == 's' ? regex_flags::dot_nl : c == 'm' ? regex_flags::multi_line : 0;
      if (c == '-') clear = true;
      flags = clear ? static_cast<std::uint8_t>(flags & ~bit) : static_cast<std::uint8_t>(flags | bit);
    }
    return flags;
  }

  // ( (?: (?P<name> (?<name> (?flags: open a group; (?flags) sets flags and is no piece of the
  // match; anything else (look-around) RE2 refuses. (?<name> (JSON Schema's spelling, which
  // this RE2 does not read) is written (?P<name>.
  void group(std::size_t begin) {
    if (!at(i_ + 1, '?')) {
      copy(1);
      return open(begin);
    }
    std::size_t k = i_ + 2;
    if (at(k, 'P') && at(k + 1, '<')) ++k;
    if (at(k, '<') && !at(k + 1, '=') && !at(k + 1, '!')) {
      std::size_t close = p_.find('>', k);
      if (close == std::string_view::npos) {
        copy(p_.size() - i_);
        return push(TokenKind::unknown, begin);
      }
      if (k == i_ + 2) {
        out_.text += "(?P";
        i_ = k;
      }
      copy(close + 1 - i_);
      return open(begin);
    }
    const std::size_t letters = k;
    while (k < p_.size() && std::string_view("imsU-").find(p_[k]) != std::string_view::npos) ++k;
    if (at(k, ':')) {
      const std::string_view set = p_.substr(letters, k - letters);
      copy(k + 1 - i_);
      open(begin);
      flags_ = with_flags(flags_, set);
      return;
    }
    if (at(k, ')') && k > i_ + 2) {
      flags_ = with_flags(flags_, p_.substr(letters, k - letters));
      copy(k + 1 - i_);
      return push(TokenKind::text, begin);
    }
    copy(2);
    push(TokenKind::unknown, begin);
  }
};

bool may_hold_boundary(std::string_view p) {
  return p.find("\\b") != std::string_view::npos || p.find("\\B") != std::string_view::npos;
}

// The translation with each \b and \B whose sides the pattern fixes rewritten.
std::string with_rewrites(const TranslatedPattern& t, const std::vector<std::pair<std::size_t, std::string>>& rewrites) {
  std::string out;
  std::size_t copied = 0;
  for (auto& [index, text] : rewrites) {
    const Token& tok = t.tokens[index];
    out.append(t.text, copied, tok.out_begin - copied);
    out += text;
    copied = tok.out_end;
  }
  out.append(t.text, copied);
  return out;
}

// Each token RE2 would read as an ASCII letter case-folded, written as the class of its two cases
// (ascii_fold_pair), in a pattern with an alternation, the only place where RE2 merges such a
// letter into a class; a \Q...\E that holds one is written out character by character.
std::vector<std::pair<std::size_t, std::string>> fold_rewrites(const TranslatedPattern& t) {
  std::vector<std::pair<std::size_t, std::string>> out;
  const auto& tokens = t.tokens;
  if (std::none_of(tokens.begin(), tokens.end(), [](const Token& tok) { return tok.kind == TokenKind::bar; })) return out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& tok = tokens[i];
    if (!tok.quoted) {
      if (char letter = ascii_fold_pair(tok)) out.emplace_back(i, fold_pair_text(letter));
      continue;
    }
    if (tok.out_begin == tok.out_end) continue;  // a later character of a quote: written with its first
    std::size_t end = i + 1;
    while (end < tokens.size() && tokens[end].quoted && tokens[end].out_begin == tokens[end].out_end) ++end;
    if (std::none_of(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const Token& q) { return ascii_fold_pair(q) != 0; }))
      continue;
    std::string text;
    for (std::size_t k = i; k < end; ++k) {
      if (char letter = ascii_fold_pair(tokens[k])) {
        text += fold_pair_text(letter);
      } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\x{%X}", static_cast<unsigned>(*tokens[k].quoted));
        text += hex;
      }
    }
    out.emplace_back(i, std::move(text));
  }
  return out;
}

// The text RE2 reads: the translation with its rewrites (the word boundaries' given, in token
// order) and the case-folded letters' (fold_rewrites).
std::string re2_text(const TranslatedPattern& t, std::vector<std::pair<std::size_t, std::string>> rewrites) {
  auto folds = fold_rewrites(t);
  if (!folds.empty()) {
    rewrites.insert(rewrites.end(), std::make_move_iterator(folds.begin()), std::make_move_iterator(folds.end()));
    std::sort(rewrites.begin(), rewrites.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  return with_rewrites(t, rewrites);
}

// Above this many instructions (the classes written out, as UnicodeMatcher::spelt_out_size
// counts them) RE2's DFA no longer fits its budget and RE2 falls back to its NFA, which steps
// through every range of every copy for each byte: measured with the 8 MiB budget,
// \w{1,10}! (13,944 instructions) ran 100,000 "é" in 0.4 ms, \w{1,20}! (27,884) in 0.75 s.
constexpr std::size_t heavy_program = 12'000;

// Whether the RE2 program may pass heavy_program: a repetition copies its classes.
bool may_be_heavy(const TranslatedPattern& t) {
  return std::any_of(t.tokens.begin(), t.tokens.end(), [](const Token& tok) {
    return tok.kind == TokenKind::repeat && (tok.min > 1 || tok.max > 1);
  });
}

// Above this many instructions, RE2's DFA may not hold the states of an ASCII program within
// its budget (a state lists up to every instruction): RE2 would fall back to its NFA, a step
// per instruction and byte, and the own DFA answers ASCII texts too. Measured: the ASCII form
// of (?:\w{1,100}\s?){1,10}\. (about 4,000 instructions) took RE2 172 s on 10^6 "a".
constexpr int ascii_dfa_program = 1'000;

// Groups nested deeper than the tree builder goes (regex_tokens.hpp).
bool nests_too_deep(const std::vector<Token>& tokens) {
  int depth = 0;
  for (const Token& tok : tokens) {
    if (tok.kind == TokenKind::open && ++depth > max_pattern_depth) return true;
    if (tok.kind == TokenKind::close) --depth;
  }
  return false;
}

// Characters of literal kept to look for before a search: a run's first 64 bytes are as
// required as the whole run.
constexpr std::size_t max_required = 64;

// A run of literal characters outside any group, taken case by case as written, that every
// match holds (a pattern with "|" outside groups has none): a text without it cannot match,
// and finding that out takes a memchr-speed scan (\bfoo\b on 10^6 "a": 0.05 ms; the DFA took 4).
std::string required_literal(const std::vector<Token>& tokens) {
  std::string best, run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  int depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    switch (t.kind) {
      case TokenKind::text:
      case TokenKind::text_start:
      case TokenKind::text_end:
      case TokenKind::boundary:
      case TokenKind::not_boundary: break;  // consume nothing: the characters around stay adjacent
      case TokenKind::bar:
        if (depth == 0) return {};
        end_run();
        break;
      case TokenKind::open: ++depth; end_run(); break;
      case TokenKind::close: --depth; end_run(); break;
      case TokenKind::chars: {
        if (depth != 0 || !t.literal || (t.flags & regex_flags::fold)) {
          end_run();
          break;
        }
        // A quantifier applies to the character across tokens that consume nothing: RE2
        // reads ab\Q\E*c and ab(?i)?c as ab*c and ab?c.
        std::size_t q = i + 1;
        while (q < tokens.size() && tokens[q].kind == TokenKind::text) ++q;
        const bool repeated = q < tokens.size() && tokens[q].kind == TokenKind::repeat;
        if (!repeated || tokens[q].min >= 1) append_utf8(run, *t.literal);
        if (repeated) end_run();
        break;
      }
      case TokenKind::repeat: end_run(); break;
      case TokenKind::unknown: return {};
    }
  }
  end_run();
  if (best.size() > max_required) best.resize(char_boundary_at_or_before(best, max_required));
  return best;
}

// Bytes of a pattern's literal end kept to look for (its last characters).
constexpr std::size_t max_suffix = 16;

// The literal characters every match ends with: the pattern's last tokens, outside groups, no
// quantifier on them, not case-folded, nothing after them (an assertion there would look past
// the occurrence), no "|" outside groups; empty where there are none.
std::string required_suffix(const std::vector<Token>& tokens) {
  int depth = 0;
  for (const Token& t : tokens) {
    if (t.kind == TokenKind::open) ++depth;
    if (t.kind == TokenKind::close) --depth;
    if ((t.kind == TokenKind::bar && depth == 0) || t.kind == TokenKind::unknown) return {};
  }
  std::vector<char32_t> tail;  // from the last
  std::size_t i = tokens.size();
  bool repeated = false;  // the token met after this one (text tokens skipped) is a quantifier
  while (i > 0) {
    const Token& t = tokens[--i];
    if (t.kind == TokenKind::text) continue;
    if (t.kind == TokenKind::repeat) {
      repeated = true;
      continue;
    }
    if (t.kind != TokenKind::chars || !t.literal || (t.flags & regex_flags::fold) || repeated) break;
    tail.push_back(*t.literal);
  }
  std::string out;
  for (auto c = tail.rbegin(); c != tail.rend(); ++c) append_utf8(out, *c);
  if (out.size() > max_suffix) {
    std::size_t cut = out.size() - max_suffix;
    while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
    out.erase(0, cut);
  }
  return out;
}

bool all_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

// Patterns longer get no early matcher: its program and class set cost more than most long
// values would save (a 40,000-word allow-list), and RE2 answers them as before.
constexpr std::size_t max_early_pattern = 4096;

// The own matcher of a pattern RE2 answers alone, where the own matcher takes the pattern;
// none otherwise (a long value is then copied and searched by RE2 without the lock).
std::unique_ptr<const UnicodeMatcher> early_matcher_of(std::string_view pattern) {
  const TranslatedPattern t = Lexer(pattern, may_hold_boundary(pattern), unicode_forms()).run();
  if (t.too_large || nests_too_deep(t.tokens)) return nullptr;
  UnicodeMatcher::Plan plan;
  if (UnicodeMatcher::plan(t, plan) != UnicodeMatcher::Outcome::built) return nullptr;
  std::unique_ptr<const UnicodeMatcher> early;
  if (UnicodeMatcher::finish(std::move(plan), early) != UnicodeMatcher::Outcome::built) return nullptr;
  return early;
}

// The own matcher of the pattern read backward, where every match ends at the end of the text
// and not every one starts at its start (`\S+@\S{1,64}\.com$`): a long value is then answered
// from its end, where such a search stops within some characters; none otherwise.
std::unique_ptr<const UnicodeMatcher> backward_matcher_of(std::string_view pattern) {
  const TranslatedPattern t = Lexer(pattern, may_hold_boundary(pattern), unicode_forms()).run();
  if (t.too_large || nests_too_deep(t.tokens)) return nullptr;
  UnicodeMatcher::Plan plan;
  if (UnicodeMatcher::plan(t, plan, true) != UnicodeMatcher::Outcome::built) return nullptr;
  std::unique_ptr<const UnicodeMatcher> backward;
  if (UnicodeMatcher::finish(std::move(plan), backward) != UnicodeMatcher::Outcome::built) return nullptr;
  if (!backward->anchored()) return nullptr;
  return backward;
}

// The own matcher of the pattern read backward, every match ending where its search starts:
// for a pattern whose every match ends with a literal (`[a-z]*a[a-z]{1000}!`), a long value is
// answered by reading back from each occurrence of it, as RE2 and pydantic's engine do, where
// the forward DFA could meet a new state at every character.
std::unique_ptr<const UnicodeMatcher> ending_matcher_of(std::string_view pattern) {
  const TranslatedPattern t = Lexer(pattern, may_hold_boundary(pattern), unicode_forms()).run();
  if (t.too_large || nests_too_deep(t.tokens)) return nullptr;
  UnicodeMatcher::Plan plan;
  if (UnicodeMatcher::plan(t, plan, true, true) != UnicodeMatcher::Outcome::built) return nullptr;
  std::unique_ptr<const UnicodeMatcher> ending;
  if (UnicodeMatcher::finish(std::move(plan), ending) != UnicodeMatcher::Outcome::built) return nullptr;
  return ending;
}

// Whether the pattern may hold an end of the text that every match reaches: a $ without (?m)
// or a \z (the backward matcher decides).
bool may_end_anchored(const std::vector<Token>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const Token& tok) {
    return tok.kind == TokenKind::text_end && !(tok.flags & regex_flags::multi_line);
  });
}

// For a pattern RE2 answers alone whose own program holds more classes than
// UnicodeMatcher::max_bounded_atoms: RE2's DFA may keep making states and, past its memory,
// step its NFA over the program for each byte, whatever the pattern's size (`[ab]*a` then
// `[ab]` written out 300 times took 4 us a character, 2,100 times 16 us), with no bound. The
// own matcher, where its bound per character is within UnicodeMatcher::max_ns_per_char,
// answers every text; nullptr where it is not (RE2 answers alone, as before). A pattern of more
// character tokens than a bounded program holds instructions is not planned.
std::unique_ptr<const UnicodeMatcher> bounded_matcher(const TranslatedPattern& t) {
  const auto chars = std::count_if(t.tokens.begin(), t.tokens.end(), [](const Token& tok) { return tok.kind == TokenKind::chars; });
  if (static_cast<std::size_t>(chars) > UnicodeMatcher::most_bounded_instructions() || nests_too_deep(t.tokens)) return nullptr;
  UnicodeMatcher::Plan plan;
  if (UnicodeMatcher::plan(t, plan) != UnicodeMatcher::Outcome::built || UnicodeMatcher::few_states(*plan)) return nullptr;
  std::unique_ptr<const UnicodeMatcher> own;
  if (UnicodeMatcher::finish(std::move(plan), own) != UnicodeMatcher::Outcome::built) return nullptr;
  return own;
}

}  // namespace

class CompiledPattern {
 public:
  // Every text; only texts of ASCII characters when `unicode` is set, none when `ascii_own`.
  std::unique_ptr<const RE2> re;
  // The texts with other characters, for patterns whose \b or \B RE2 cannot answer there or
  // whose classes make RE2's program too big to run fast; ASCII texts too when `ascii_own`.
  std::unique_ptr<const UnicodeMatcher> unicode;
  bool ascii_own = false;
  std::string required;  // required_literal: a text without it has no match
  // For a pattern RE2 answers alone: its text, for the own DFA that answers its long texts
  // and reads the first bytes of a long value in place (RE2 cannot tell that no match is left
  // before the end, the own DFA can: most long values are decided without a copy). Made on
  // the first long text: its program and class set cost some tenths of a millisecond, most
  // patterns never meet one. Empty: none.
  std::string early_source;

  const UnicodeMatcher* early_matcher() const {
    if (early_source.empty()) return nullptr;
    std::call_once(early_once_, [this] { early_ = early_matcher_of(early_source); });
    return early_.get();
  }

  // For a pattern whose matches may all end at the end of the text: its text, for the
  // backward matcher that answers its long values from their end. Made on the first long text.
  std::string backward_source;

  // For a pattern whose every match ends with a literal (required_suffix): that literal, and
  // the pattern's text for the matcher that reads back from its occurrences (made on the first
  // long text, where the forward matcher is not anchored).
  std::string suffix, ending_source;

  const UnicodeMatcher* ending_matcher() const {
    if (ending_source.empty()) return nullptr;
    std::call_once(ending_once_, [this] {
      const UnicodeMatcher* forward = unicode ? unicode.get() : early_matcher();
      // A forward DFA of few states reads the text once at a lookup a character: reading
      // back from each occurrence could read it twice first (a[\w!]*! on "b!" repeated).
      if (!forward || (!forward->anchored() && !forward->few_states())) ending_ = ending_matcher_of(ending_source);
    });
    return ending_.get();
  }

  // The backward matcher, where the forward one is not anchored at the start (it stops as
  // soon); nullptr where there is none.
  const UnicodeMatcher* backward_matcher() const {
    if (backward_source.empty()) return nullptr;
    std::call_once(backward_once_, [this] {
      const UnicodeMatcher* forward = unicode ? unicode.get() : early_matcher();
      if (!forward || !forward->anchored()) backward_ = backward_matcher_of(backward_source);
    });
    return backward_.get();
  }

 private:
  mutable std::once_flag early_once_, backward_once_, ending_once_;
  mutable std::unique_ptr<const UnicodeMatcher> early_, backward_, ending_;

 public:

  // Whether the text lacks the required literal: its first byte found with memchr (SIMD), the
  // rest compared; past a candidate per 16 bytes, glibc's two-way memmem (linear, slower).
  bool lacks_required(std::string_view text) const noexcept {
    if (required.empty()) return false;
    const char* p = text.data();
    const char* const end = text.data() + text.size();
    std::size_t candidates = 0;
    while (static_cast<std::size_t>(end - p) >= required.size()) {
      p = static_cast<const char*>(std::memchr(p, required[0], static_cast<std::size_t>(end - p) - required.size() + 1));
      if (!p) return true;
      if (std::memcmp(p + 1, required.data() + 1, required.size() - 1) == 0) return false;
      if (++candidates * 16 > text.size())
        return !memmem(p, static_cast<std::size_t>(end - p), required.data(), required.size());
      ++p;
    }
    return true;
  }
};

std::size_t compiled_pattern_bytes(const CompiledPattern& pattern) noexcept {
  std::size_t bytes = sizeof(CompiledPattern) + pattern.required.size() + pattern.early_source.size() +
                      pattern.backward_source.size() + pattern.suffix.size() + pattern.ending_source.size();
  // An RE2 instruction is 16 bytes, and RE2 keeps its pattern, its parse and a program for
  // finding where a match starts: about three times its program.
  if (pattern.re) bytes += sizeof(RE2) + static_cast<std::size_t>(std::max(0, pattern.re->ProgramSize())) * 48;
  if (pattern.unicode) bytes += pattern.unicode->memory_bytes();
  return bytes;
}

char ascii_fold_pair(const Token& token) {
  if (token.kind != TokenKind::chars) return 0;
  if (token.fold_pair) return token.fold_pair;
  if (!(token.flags & regex_flags::fold) || !token.literal) return 0;
  const char32_t lower = *token.literal | 0x20;
  if (lower < 'a' || lower > 'z' || lower == 'k' || lower == 's') return 0;
  return static_cast<char>(lower);
}

std::string fold_pair_text(char letter) {
  std::string text = "(?-i:";
  text += static_cast<char>(letter - 'a' + 'A');
  text += '|';
  text += letter;
  return text + ')';
}

CompiledRegex compile_regex(std::string_view pattern) {
  // Before any token is made: a token and its translation cost some hundred bytes per byte.
  if (pattern.size() > max_pattern_bytes) return {nullptr, RegexRefusal::too_large};
  RE2::Options options;
  options.set_log_errors(false);  // a refused user pattern is a validation failure, not a log line
  options.set_max_mem(regex_memory_limit);
  auto compiled = std::make_shared<CompiledPattern>();
  auto compile = [&](const std::string& text) -> RegexRefusal {
    compiled->re = std::make_unique<const RE2>(re2::StringPiece(text.data(), text.size()), options);
    if (compiled->re->ok()) return RegexRefusal::none;
    return compiled->re->error_code() == RE2::ErrorPatternTooLarge ? RegexRefusal::too_large : RegexRefusal::invalid;
  };

  const bool boundaries = may_hold_boundary(pattern);
  TranslatedPattern t = Lexer(pattern, boundaries, unicode_forms()).run();
  if (t.surrogate) return {nullptr, RegexRefusal::surrogate};
  // Repetitions nested past RE2's 1,000 copies in all ((s{3,40}z){200}): RE2 reads the pattern
  // with its counts as {1}, and the own matcher answers every text, as for counts above 1,000.
  bool nested_counts = false;
  auto ascii_refusal = [&] {
    RegexRefusal r = compile(re2_text(Lexer(pattern, false, ascii_forms, nested_counts).run(), {}));
    if (r == RegexRefusal::invalid && !nested_counts && compiled->re->error_code() == RE2::ErrorRepeatSize) {
      nested_counts = true;
      t.big_counts = true;
      r = compile(re2_text(Lexer(pattern, false, ascii_forms, true).run(), {}));
    }
    return r;
  };
  if (t.too_large) {
    RegexRefusal r = ascii_refusal();
    return {nullptr, r == RegexRefusal::invalid ? r : RegexRefusal::too_large};
  }
  compiled->required = required_literal(t.tokens);
  if (pattern.size() <= max_early_pattern && may_end_anchored(t.tokens)) compiled->backward_source = pattern;
  if (pattern.size() <= max_early_pattern) {
    compiled->suffix = required_suffix(t.tokens);
    if (!compiled->suffix.empty()) compiled->ending_source = pattern;
  }
  std::vector<std::pair<std::size_t, std::string>> rewrites;
  bool unfixed = false;  // a \b or \B whose sides the pattern leaves open
  if (boundaries) {
    rewrites = resolve_word_boundaries(t.tokens);
    auto assertions = std::count_if(t.tokens.begin(), t.tokens.end(), [](const Token& tok) {
      return tok.kind == TokenKind::boundary || tok.kind == TokenKind::not_boundary;
    });
    unfixed = static_cast<std::size_t>(assertions) > rewrites.size();
  }
  // One RE2 program first where nothing asks for the own matcher; one RE2 finds too large
  // (a pattern that writes \w out a thousand times) goes to it after all.
  bool own = unfixed || may_be_heavy(t) || t.big_counts;
  if (!own) {
    RegexRefusal r = compile(re2_text(t, rewrites));
    if (r == RegexRefusal::none)
      if (auto bounded = bounded_matcher(t)) {
        compiled->unicode = std::move(bounded);
        compiled->ascii_own = true;
        return {std::move(compiled), RegexRefusal::none};
      }
    if (r == RegexRefusal::none && pattern.size() <= max_early_pattern) compiled->early_source = pattern;
    if (r != RegexRefusal::too_large) return r == RegexRefusal::none ? CompiledRegex{std::move(compiled), r} : CompiledRegex{nullptr, r};
    own = true;
  }
  if (nests_too_deep(t.tokens)) {
    // No tree to answer a \b on any character, or to run the repetitions within a bound.
    RegexRefusal r = ascii_refusal();
    return {nullptr, r == RegexRefusal::invalid ? r : RegexRefusal::too_deep};
  }
  UnicodeMatcher::Plan plan;
  const auto planned = UnicodeMatcher::plan(t, plan);
  if (planned == UnicodeMatcher::Outcome::too_large) {
    // Written out, more than RE2 takes too; but a pattern RE2 cannot read is invalid first.
    RegexRefusal r = ascii_refusal();
    return {nullptr, r == RegexRefusal::invalid ? r : RegexRefusal::too_large};
  }
  // Counted repetitions past ascii_dfa_program instructions: RE2's DFA may not hold their
  // states ([a-z]*a[a-z]{1000}! keeps making them) and RE2 would step its NFA over the whole
  // program per byte (5.8 s per 10^6 characters): the own DFA, whose cost per character is
  // bounded, answers the texts RE2's DFA may not.
  if (plan && (unfixed || t.big_counts || UnicodeMatcher::spelt_out_size(*plan) > static_cast<std::size_t>(ascii_dfa_program))) {
    // RE2 for ASCII texts, where its \b is exact and the classes are a few ranges each, while
    // its DFA can hold the program; the own DFA for the rest. Counts above RE2's: RE2 only
    // reads the pattern (its program, with {1} in their place, is never run).
    if (RegexRefusal r = ascii_refusal(); r != RegexRefusal::none && !(t.big_counts && r == RegexRefusal::too_large))
      return {nullptr, r};
    compiled->ascii_own = t.big_counts || compiled->re->ProgramSize() > ascii_dfa_program;
    switch (UnicodeMatcher::finish(std::move(plan), compiled->unicode, true)) {
      case UnicodeMatcher::Outcome::built: return {std::move(compiled), RegexRefusal::none};
      case UnicodeMatcher::Outcome::too_large: return {nullptr, RegexRefusal::too_large};
      case UnicodeMatcher::Outcome::too_costly: return {nullptr, RegexRefusal::too_costly};
      case UnicodeMatcher::Outcome::unsupported: break;  // RE2 alone, as below
    }
  }
  // RE2's program of a pattern with counts above its own is no answer.
  if (t.big_counts) return {nullptr, RegexRefusal::invalid};
  if (RegexRefusal r = compile(re2_text(t, rewrites)); r != RegexRefusal::none) return {nullptr, r};
  if (pattern.size() <= max_early_pattern) compiled->early_source = pattern;
  return {std::move(compiled), RegexRefusal::none};
}

namespace {
// Texts this long or longer go to the own DFA where the pattern has one (regex_search).
constexpr std::size_t own_dfa_bytes = 8 * 1024;
// Shorter texts that the own DFA answers are read back from a literal end from this long on.
constexpr std::size_t min_ending_bytes = 256;
}  // namespace

bool regex_search(const CompiledPattern& pattern, std::string_view text) {
  // Every match ends at the end: read from there, before a scan for the literal that would
  // read the whole text (RE2 reads such patterns backward too).
  if (text.size() >= own_dfa_bytes)
    if (const UnicodeMatcher* backward = pattern.backward_matcher())
      if (std::optional<bool> found = backward->search(text)) return *found;
  // Every match ends with a literal: read back from its occurrences (before the scan for the
  // longest literal, which may be a byte met everywhere); a shorter text too where the own DFA
  // would answer it, and may make a new state at every character ([a-z]*a[a-z]{1000}! on 8,000).
  if (text.size() >= own_dfa_bytes || (pattern.unicode && text.size() >= min_ending_bytes))
    if (const UnicodeMatcher* ending = pattern.ending_matcher())
      if (std::optional<bool> found = ending->search_ending(text, pattern.suffix)) return *found;
  if (pattern.lacks_required(text)) return false;
  // The own DFA answers long texts whatever their characters: where a state stays (a run of
  // word characters under \w+ or .*) its lookups do not wait on each other, and it reads
  // 10^6 "a" in about 0.6 ms where RE2 takes 1.6 (pydantic 1.7).
  if (pattern.unicode && (pattern.ascii_own || text.size() >= own_dfa_bytes || !all_ascii(text)))
    return *pattern.unicode->search(text);
  if (text.size() >= own_dfa_bytes)
    if (const UnicodeMatcher* early = pattern.early_matcher()) return *early->search(text);
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern.re);
}

namespace {
// What the own DFA reads of a longer value in place: most values an anchored pattern refuses,
// and most matches of an unanchored one, are met within it; a value it leaves undecided is
// searched again from its start (without the lock), so a longer prefix would be paid twice.
constexpr std::size_t in_place_prefix = 8 * 1024;
}  // namespace

std::optional<bool> regex_search_within(const CompiledPattern& pattern, std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return regex_search(pattern, text);
  const std::size_t prefix = std::min(bytes, in_place_prefix);
  if (const UnicodeMatcher* backward = pattern.backward_matcher())
    if (std::optional<bool> found = backward->search(text, prefix)) return found;
  if (const UnicodeMatcher* ending = pattern.ending_matcher())
    if (std::optional<bool> found = ending->search_ending(text, pattern.suffix, prefix)) return found;
  // The own matcher runs on any text (it is exact on ASCII too). Anchored, it goes first: it
  // stops where nothing can match, sooner than a scan of the whole text for the literal.
  const UnicodeMatcher* own = pattern.unicode ? pattern.unicode.get() : pattern.early_matcher();
  const bool anchored = own && own->anchored();
  if (!anchored && pattern.lacks_required(text)) return false;
  if (own)
    if (std::optional<bool> found = own->search(text, prefix)) return found;
  if (anchored && pattern.lacks_required(text)) return false;
  return std::nullopt;
}

std::string regex_refusal_reason(std::string_view pattern) {
  if (pattern.size() > max_pattern_bytes) return {};
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(regex_memory_limit);
  const std::string text = Lexer(pattern, false, ascii_forms).run().text;
  const RE2 re(re2::StringPiece(text.data(), text.size()), options);
  if (re.ok()) return {};
  const std::string& arg = re.error_arg();
  // (?<name> was written (?P<name>: a (?< left is a look-behind.
  if (re.error_code() == RE2::ErrorBadPerlOp &&
      (arg.starts_with("(?=") || arg.starts_with("(?!") || arg.starts_with("(?<")))
    return "look-around is not supported";
  if (re.error_code() == RE2::ErrorBadEscape && arg.size() == 2 && arg[1] >= '1' && arg[1] <= '9')
    return "back-references are not supported";
  return re.error();
}

}  // namespace vorka::schema
