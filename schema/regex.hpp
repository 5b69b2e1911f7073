// schema/regex.hpp: regular expressions for formats and pattern constraints, on RE2.
//
// The pattern language is RE2's, made Unicode-aware where RE2 is ASCII-only: \d and \D are
// decimal digits (Nd), \s and \S White_Space, \w and \W word characters (Alphabetic, marks, Nd,
// Pc, join controls: schema/regex_words.hpp), inside bracket classes and out. Matching is
// linear in the text; look-around and back-references are refused at compile time.
//
// RE2's \b and \B look at ASCII only, and a Unicode test has no exact RE2 form: RE2 has no
// look-around to ask what the neighbouring characters are. A \b or \B is rewritten where the
// pattern itself decides what can stand on each side: a side is fixed when every character the
// pattern can consume there is a word character, or none is (`\bfoo`, `(cat|dog)\b`, `\w+\b`,
// `^\b`), and a side at the edge of the match is the free text around it, which an unanchored
// search can take as one more character (`\bé` becomes "start of text, or a non-word character,
// then é"). Where a side can be either (`.\b`, `(a|-)\b`, `a?\b`) or the assertion is repeated,
// RE2's ASCII test stays.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vorka::schema {

// The pattern in RE2's terms: the classes above spelt out as Unicode ranges, and each \b or \B
// whose sides the pattern fixes rewritten; everything else as given.
std::string translate_pattern(std::string_view pattern);

// The compiled pattern, or nullptr when the engine refuses it (the reason is not kept).
std::shared_ptr<const re2::RE2> compile_regex(std::string_view pattern);

// Whether the pattern matches anywhere in the text (anchors in the pattern still apply).
bool regex_search(const re2::RE2& re, std::string_view text);

}  // namespace vorka::schema
