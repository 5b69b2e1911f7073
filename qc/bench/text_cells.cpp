// qc/bench/text_cells.cpp: fixed decimals and code-point padding for the benchmark texts.
#include "qc/bench/text_cells.hpp"

#include "core/text/fixed_text.hpp"
#include "core/text/unicode.hpp"

namespace vorka::qc::bench {

std::string fixed(double v, int decimals) {
  std::string s;
  append_fixed_text(s, v, decimals);
  return s;
}

// The comparison guards the unsigned subtraction, which would wrap for a text longer than the
// width. Padding goes in first, so "ab" in width 4 becomes two spaces and "ab".
void append_right(std::string& out, std::string_view text, std::size_t width) {
  std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  out += text;
}

// Same padding rule, with the spaces after the text.
void append_left(std::string& out, std::string_view text, std::size_t width) {
  std::size_t n = char_count(text);
  out += text;
  if (n < width) out.append(width - n, ' ');
}

}  // namespace vorka::qc::bench
