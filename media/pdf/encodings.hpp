// media/pdf/encodings.hpp: the single-byte encodings of the standard fonts, for the writer (text
// to WinAnsi bytes) and the reader (a simple font's bytes back to text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorka::media::pdf {

enum class SimpleEncoding : std::uint8_t { win_ansi, mac_roman };

// The byte WinAnsiEncoding gives the character, or nullopt when the code page has none.
std::optional<unsigned char> win_ansi_byte(char32_t c);

// Appends the characters the bytes stand for in the encoding, as UTF-8; a code the encoding
// leaves undefined becomes U+FFFD.
void append_decoded(std::string& out, std::string_view bytes, SimpleEncoding encoding);

}  // namespace vorka::media::pdf
