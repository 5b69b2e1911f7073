// util/terminal_text.cpp: escaping of terminal controls in caller text.
#include "util/terminal_text.hpp"

namespace vorka::util {
namespace {

// 0xc2 is not a control itself but the UTF-8 lead byte of U+0080 to U+00BF, so callers must look
// at the byte after it.
bool is_control_lead(unsigned char c) noexcept { return c < 0x20 || c == 0x7f || c == 0xc2; }

void append_hex(std::string& out, unsigned c) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(digits[(c >> 4) & 0xf]);
  out.push_back(digits[c & 0xf]);
}

// Length of an SGR sequence at text[i] (ESC [ params m), or 0.
std::size_t sgr_length(std::string_view text, std::size_t i) noexcept {
  // The shortest sequence is ESC [ m, three bytes, so text[i + 2] must exist.
  if (i + 2 >= text.size() || text[i + 1] != '[') return 0;
  for (std::size_t j = i + 2; j < text.size(); ++j) {
    char c = text[j];
    if (c == 'm') return j - i + 1;
    // Any other byte ends the match: ESC [ 2 J moves past the digit, meets J and gives 0, so its
    // ESC gets escaped.
    if (!(c == ';' || (c >= '0' && c <= '9'))) return 0;
  }
  return 0;
}

}  // namespace

// Must make the same decisions as append_terminal_safe, or text that needs escaping would be
// reported as plain.
bool terminal_plain(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!is_control_lead(c) || c == '\n' || c == '\t') continue;
    if (c == 0xc2) {
      if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
      continue;
    }
    if (c == 0x1b && sgr_length(text, i)) {
      // One less than the length, because the loop's own increment adds the last step.
      i += sgr_length(text, i) - 1;
      continue;
    }
    return false;
  }
  return true;
}

void append_terminal_safe(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!is_control_lead(c) || c == '\n' || c == '\t') continue;
    if (c == 0xc2) {
      // C1 controls are U+0080..U+009F: 0xC2 0x80..0x9F in UTF-8.
      if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
        out.append(text.substr(start, i - start));
        // The second byte equals the code point, so U+009B, stored as 0xC2 0x9B, is written as
        // "\x9b".
        append_hex(out, static_cast<unsigned char>(text[i + 1]));
        start = i + 2;
        ++i;
      }
      continue;
    }
    if (c == 0x1b) {
      if (std::size_t n = sgr_length(text, i)) {
        i += n - 1;
        continue;
      }
    }
    // Copies the unchanged run since start in one go, then moves start past the escaped byte.
    out.append(text.substr(start, i - start));
    append_hex(out, c);
    start = i + 1;
  }
  out.append(text.substr(start));
}

}  // namespace vorka::util
