// qc/bench/text_cells.hpp: the number and column forms shared by the benchmark texts.
//
// fixed(v, n): exactly n decimals of the exact binary value ("NaN", "inf", "-inf" for the
// special values, never an exponent). Widths count Unicode code points of UTF-8 text and pad
// with spaces; a longer value is never cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorka::qc::bench {

std::string fixed(double v, int decimals);
std::size_t code_points(std::string_view utf8);
void append_right(std::string& out, std::string_view text, std::size_t width);
void append_left(std::string& out, std::string_view text, std::size_t width);
inline void append_fixed_right(std::string& out, double v, int decimals, std::size_t width) {
  append_right(out, fixed(v, decimals), width);
}
// 1000 / mean, and 0 for a mean of exactly zero.
inline double ops_per_second(double mean_ms) { return mean_ms == 0.0 ? 0.0 : 1000.0 / mean_ms; }

}  // namespace vorka::qc::bench
