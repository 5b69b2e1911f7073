// core/text/fixed_text.hpp: numbers at a fixed precision, appended to a growing text.
//
// Rounding is that of the exact binary value, to nearest with ties to even (0.35 gives 0.3,
// 2.25 gives 2.2, 2.35 gives 2.4); a negative value keeps its sign when every digit written is
// zero (-0.04 at one decimal gives -0.0). NaN, inf and -inf stand for the special values.
#pragma once

#include <string>

namespace vorka {

// Fixed point with `decimals` digits after the point (none and no point for 0).
void append_fixed_text(std::string& out, double v, int decimals);

// One digit, a point, `decimals` digits (none and no point for 0; at most 16, which tell every
// double apart), "e", the exponent without "+" or leading zeros: 1.2e6, 5.0e-3 at one decimal.
void append_exp_text(std::string& out, double v, int decimals);
inline void append_exp1_text(std::string& out, double v) { append_exp_text(out, v, 1); }

}  // namespace vorka
