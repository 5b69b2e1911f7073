// kv/python/printable.hpp: texts in reprs, quoted with non-printable characters escaped.
//
//   debug_quoted("a\t\"b")   // "\"a\\t\\\"b\""
//
// Printable: every character outside the general categories C* (controls, formats, surrogates,
// private use, unassigned) and Z* (separators), except the plain space. Escapes: \" \\ \t \r \n
// \0, and \u{hex} for any other non-printable character.
#pragma once

#include <string>
#include <string_view>

namespace vorka::kv {

bool is_printable(char32_t c);
std::string debug_quoted(std::string_view utf8);  // the text must be valid UTF-8

}  // namespace vorka::kv
