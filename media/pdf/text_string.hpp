// media/pdf/text_string.hpp: the text of a PDF text string (the document information entries).
//
// A string's bytes are UTF-16BE after the byte-order mark FE FF, UTF-8 after EF BB BF, and
// PDFDocEncoding otherwise. Never fails: a lone surrogate, an odd last byte of UTF-16 and an
// invalid UTF-8 sequence each become U+FFFD, and so do the three codes PDFDocEncoding leaves
// undefined (0x7F, 0x9F, 0xAD). The result is valid UTF-8.
// Threads: a pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorka::media::pdf {

std::string decode_text_string(std::string_view bytes);

}  // namespace vorka::media::pdf
