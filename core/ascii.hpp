// core/ascii.hpp: ASCII-only text helpers for protocol tokens and fixed words (header names, media types, "nan").
#pragma once

#include <string>
#include <string_view>

namespace vorka {

// Lower-cases A-Z only: protocol tokens are ASCII, and other bytes must pass through unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether a equals `lower` (already lower-case) ignoring the case of A-Z.
inline bool ascii_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace vorka
