// schema/regex.hpp: regular expressions for formats and pattern constraints, on RE2.
//
// The pattern language is RE2's, made Unicode-aware where RE2 is ASCII-only: \d and \D are
// decimal digits (Nd), \s and \S White_Space, \w and \W word characters (Alphabetic, marks, Nd,
// Pc, join controls: schema/regex_words.hpp), inside bracket classes and out, and \b and \B
// test those word characters on both sides. Matching is linear in the text; look-around and
// back-references are refused at compile time.
//
// Engines. RE2's \b and \B look at ASCII only, and a Unicode test has no exact RE2 form: RE2
// has no look-around to ask what the neighbouring characters are. A \b or \B is rewritten where
// the pattern itself decides what can stand on each side: a side is fixed when every character
// the pattern can consume there is a word character, or none is (`\bfoo`, `(cat|dog)\b`,
// `\w+\b`, `^\b`), and a side at the edge of the match is the free text around it, which an
// unanchored search can take as one more character (`\bé` becomes "start of text, or a
// non-word character, then é"). Where a side can be either (`.\b`, `(a|-)\b`, `a?\b`), RE2
// answers texts of ASCII characters alone, where its test is exact, and the Unicode matcher
// (regex_unicode.hpp) the others. The same split serves patterns whose repeated classes would
// spell out too big an RE2 program (`\w{1,100}`): on ASCII texts RE2 runs the classes as the
// few ASCII ranges they hold there, unless that program passes 1,000 instructions, where RE2's
// DFA may not hold its states and RE2 would step its NFA over every instruction per byte; the
// Unicode matcher then answers ASCII texts too. Every engine runs a DFA: a character costs a
// table lookup once the states it meets are made, whatever the counts of the repetitions;
// where the own DFA keeps making states, a bit-parallel simulation whose cost per character
// the program's size bounds reads on, and a pattern whose bound, computed from its program,
// passes 0.5 us a character is refused (RegexRefusal::too_costly), unless its DFA closes over
// every class within a budget when it is compiled (a lookup a character then). A pattern
// RE2 answers alone gets the own DFA as well where it takes it (up to 4 KiB of pattern): it
// answers texts of 8 KiB or more and decides most long values from their first 8 KiB; where
// its program holds more than a few classes and its bound is within 0.5 us a character, it
// answers every text (RE2's DFA may keep making states there, and its NFA has no such bound).
//
// Memory: each compiled pattern holds one RE2 (program and DFA caches within
// regex_memory_limit) and, where the Unicode matcher is used, its program (at most
// UnicodeMatcher::max_instructions of 16 bytes), the RE2::Set of its distinct classes
// (UnicodeMatcher::class_set_memory) and the DFAs of its searches (UnicodeMatcher::dfa_memory
// each, up to UnicodeMatcher::max_pooled kept). A pattern past these is refused as too large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorka::schema {

// RE2's budget per compiled pattern: its program, and the DFA states it caches while matching.
inline constexpr std::int64_t regex_memory_limit = std::int64_t{8} << 20;

class CompiledPattern;

// Pattern texts longer are refused before they are read: reading one costs some 230 bytes
// per byte (tokens, translation, RE2 parse), 120 MB here (a 40,000-word allow-list is 312 KB).
inline constexpr std::size_t max_pattern_bytes = std::size_t{512} << 10;

// too_deep: groups nested deeper than 200 around a \b, \B or counted repetition, which the
// own matcher (regex_unicode.hpp) would have to answer; too_costly: the own matcher's DFA
// may keep making states (\w*a\w{50000}) and its bit-parallel simulation would cost more than
// 0.5 us a character; surrogate: an escape of a surrogate code point (\uD800, \x{DFFF}) that is
// not half of a \uXXXX\uXXXX pair, a character no text holds.
enum class RegexRefusal : std::uint8_t { none, invalid, too_large, too_deep, too_costly, surrogate };

struct CompiledRegex {
  std::shared_ptr<const CompiledPattern> pattern;  // nullptr when refused
  RegexRefusal refusal = RegexRefusal::none;
};

// Compiles the pattern; may take a second or more for a big one, and touches no Python.
CompiledRegex compile_regex(std::string_view pattern);

// Why RE2 refuses a pattern compile_regex found invalid ("look-around is not supported",
// "back-references are not supported", else RE2's own account: "missing ): ("); empty where
// RE2 reads it (a refusal of another kind). Reads the pattern afresh: for the refusal path only.
std::string regex_refusal_reason(std::string_view pattern);

// About the bytes a compiled pattern holds once made (RE2's program, the own matcher's program
// and closed DFA); what later searches make within their budgets (RE2's DFA states, the own
// matcher's DFAs, the matchers made on a first long value) is not counted.
std::size_t compiled_pattern_bytes(const CompiledPattern& pattern) noexcept;

// Whether the pattern matches anywhere in the text (anchors in the pattern still apply).
bool regex_search(const CompiledPattern& pattern, std::string_view text);

// The same for a text of up to `bytes`; for a longer one, when its first 8 KiB (about, and
// at most `bytes`) decide it (a match found, or none can start any more); nothing otherwise.
std::optional<bool> regex_search_within(const CompiledPattern& pattern, std::string_view text, std::size_t bytes);

}  // namespace vorka::schema
