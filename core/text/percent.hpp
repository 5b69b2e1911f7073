// core/text/percent.hpp: hex digits and percent-decoding (URL paths, form fields, connection
// strings). A "%" not followed by two hex digits stays as it is; the bytes are not checked for
// UTF-8 here (callers that need text check afterwards).
#pragma once

#include <string>
#include <string_view>

namespace vorka {

// The value of one hex digit, or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class PlusIsSpace : bool { no, yes };  // yes for form fields (application/x-www-form-urlencoded)

inline void append_percent_decoded(std::string& out, std::string_view in, PlusIsSpace plus = PlusIsSpace::no) {
  out.reserve(out.size() + in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size()) {
      int hi = hex_digit_value(in[i + 1]), lo = hex_digit_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus == PlusIsSpace::yes && c == '+' ? ' ' : c);
  }
}

inline std::string percent_decoded(std::string_view in, PlusIsSpace plus = PlusIsSpace::no) {
  std::string out;
  append_percent_decoded(out, in, plus);
  return out;
}

}  // namespace vorka
