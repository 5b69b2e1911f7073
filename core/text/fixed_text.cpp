// core/text/fixed_text.cpp: fixed-precision and short exponent number texts on std::to_chars.
#include "core/text/fixed_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vorka {

namespace {

bool append_special(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return true;
  }
  return false;
}

}  // namespace

void append_fixed_text(std::string& out, double v, int decimals) {
  if (append_special(out, v)) return;
  // The largest double has 309 integral digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

void append_exp_text(std::string& out, double v, int decimals) {
  if (append_special(out, v)) return;
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, std::clamp(decimals, 0, 16));
  // "d.de+XX" or "d.de-XX": drop the "+" and the exponent's leading zeros.
  char* e = buf;
  while (*e != 'e') ++e;
  out.append(buf, static_cast<std::size_t>(e + 1 - buf));
  char* p = e + 1;
  if (*p == '-') out += *p;
  ++p;
  while (p + 1 < r.ptr && *p == '0') ++p;
  out.append(p, static_cast<std::size_t>(r.ptr - p));
}

}  // namespace vorka
