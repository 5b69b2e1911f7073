// media/pdf/font_widths.hpp: how wide the writer's standard fonts draw each byte they are given.
//
// Widths are in thousandths of the font size, for the bytes the writer writes (WinAnsiEncoding).
#pragma once

#include <cstdint>

#include "media/pdf/document.hpp"

namespace vorka::media::pdf {

std::uint16_t glyph_width(Font font, unsigned char byte);

}  // namespace vorka::media::pdf
