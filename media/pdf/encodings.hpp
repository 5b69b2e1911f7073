// media/pdf/encodings.hpp: the single-byte encodings of the standard fonts, for the writer (text
// to WinAnsi bytes) and the reader (a simple font's bytes back to text): WinAnsi, MacRoman,
// StandardEncoding (the built-in encoding of the standard Latin fonts), and the built-in
// encodings of Symbol and ZapfDingbats (their glyph names read through the Adobe Glyph List, mu
// as U+03BC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorka::media::pdf {

// symbol and dingbats: the built-in encodings of the Symbol and ZapfDingbats fonts, which map
// every byte (ASCII letters too) to their own characters.
enum class SimpleEncoding : std::uint8_t { win_ansi, mac_roman, standard, symbol, dingbats };

// The byte WinAnsiEncoding gives the character, or nullopt when the code page has none.
std::optional<unsigned char> win_ansi_byte(char32_t c);

// Appends the characters the bytes stand for in the encoding, as UTF-8; a code the encoding
// leaves undefined becomes U+FFFD.
void append_decoded(std::string& out, std::string_view bytes, SimpleEncoding encoding);

}  // namespace vorka::media::pdf
