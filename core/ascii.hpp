// core/ascii.hpp: ASCII-only text helpers for protocol tokens (header names, media types).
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

}  // namespace vorka
