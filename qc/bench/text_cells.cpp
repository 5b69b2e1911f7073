// qc/bench/text_cells.cpp: fixed decimals and code-point padding for the benchmark texts.
#include "qc/bench/text_cells.hpp"

#include "core/text/fixed_text.hpp"

namespace vorka::qc::bench {

std::string fixed(double v, int decimals) {
  std::string s;
  append_fixed_text(s, v, decimals);
  return s;
}

std::size_t code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

void append_right(std::string& out, std::string_view text, std::size_t width) {
  std::size_t n = code_points(text);
  if (n < width) out.append(width - n, ' ');
  out += text;
}

void append_left(std::string& out, std::string_view text, std::size_t width) {
  std::size_t n = code_points(text);
  out += text;
  if (n < width) out.append(width - n, ' ');
}

}  // namespace vorka::qc::bench
