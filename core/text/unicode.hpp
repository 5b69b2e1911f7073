// core/text/unicode.hpp: the Unicode facts several components need, on UTF-8 text.
//
// Texts handed in are valid UTF-8 unless a function says otherwise (Python str and checked
// file contents are). Case mappings are the full, locale-independent ones: one character
// may map to several ("ß" upper-cases to "SS").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/utf8.hpp"

namespace vorka {

inline bool valid_utf8(std::string_view text) { return json::is_valid_utf8(text); }

// Number of Unicode scalar values.
std::size_t char_count(std::string_view text);
// The first max_chars characters of text (whole characters: a character starts at every byte
// that is not a UTF-8 continuation byte).
std::string_view first_chars(std::string_view text, std::size_t max_chars);
// The largest character boundary at or before pos (pos past the end gives text.size()).
std::size_t char_boundary_at_or_before(std::string_view text, std::size_t pos);

// Reads the character at pos and moves pos past it.
char32_t next_char(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

bool is_white_space(char32_t c);   // the White_Space property
bool is_uppercase(char32_t c);     // the Uppercase property
bool is_alphanumeric(char32_t c);  // Alphabetic, or a number (Nd, Nl, No)
bool is_printable(char32_t c);     // the space, or not a control, format, surrogate, private-use, unassigned or separator point
bool is_grapheme_extend(char32_t c);  // the Grapheme_Extend property (combining marks and the like)

std::string_view trim_white_space(std::string_view text);
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);

}  // namespace vorka
