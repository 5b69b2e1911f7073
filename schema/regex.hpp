// schema/regex.hpp: regular expressions for formats and pattern constraints, on RE2.
//
// The pattern language is RE2's, with \d, \D, \s and \S widened to their Unicode meaning
// (decimal digits Nd, White_Space) so that user patterns and the format patterns agree with
// the documented semantics. Matching is linear in the text; look-around and back-references
// are refused at compile time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vorka::schema {

// The pattern with \d \D \s \S rewritten to explicit Unicode classes; everything else as given.
std::string widen_perl_classes(std::string_view pattern);

// The compiled pattern, or nullptr when the engine refuses it (the reason is not kept).
std::shared_ptr<const re2::RE2> compile_regex(std::string_view pattern);

// Whether the pattern matches anywhere in the text (anchors in the pattern still apply).
bool regex_search(const re2::RE2& re, std::string_view text);

}  // namespace vorka::schema
