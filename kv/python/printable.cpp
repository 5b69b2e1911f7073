// kv/python/printable.cpp: the one definition of a printable character for reprs.
#include "kv/python/printable.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

namespace vorka::kv {

// Decides by Unicode general category whether a character may stand as it is in a repr, and quotes
// whole texts on that basis. debug_quoted steps through the UTF-8 one character at a time, tries
// the short escapes first, and asks is_printable about the rest.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_C_MASK | U_GC_Z_MASK)) == 0;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::int32_t i = 0;
  // ICU's UTF-8 macros work with int32_t offsets, which limits the text to 2^31 - 1 bytes.
  const auto n = static_cast<std::int32_t>(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past the whole character, so start and i then bracket its bytes; ill-formed input
    // gives a negative c.
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(static_cast<char32_t>(c))) {
          out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += '}';
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vorka::kv
