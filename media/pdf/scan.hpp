// media/pdf/scan.hpp: every place a marker stands in a file's bytes, for the reader and the
// object file alike.
//
//   each_occurrence(data, " obj", [&](std::uint64_t at) { ... });   // ascending
//   std::vector<std::uint64_t> ends = positions(data, "endstream");
//   std::size_t at = find_rare(data, "/ObjStm");                        // memmem, for rare markers
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vorka::media::pdf {

// PDF's character classes: white space (NUL included), delimiters, and the regular characters
// that make up names, numbers and keywords. A table: the parsers ask for every byte they read.
inline constexpr auto pdf_char_class = [] {
  std::array<std::uint8_t, 256> t{};  // 0 regular, 1 white space, 2 delimiter
  for (unsigned char c : std::string_view(" \n\r\t\f\0", 6)) t[c] = 1;
  for (unsigned char c : std::string_view("()<>[]{}/%")) t[c] = 2;
  return t;
}();
inline bool pdf_space(char c) { return pdf_char_class[static_cast<unsigned char>(c)] == 1; }
inline bool pdf_delimiter(char c) { return pdf_char_class[static_cast<unsigned char>(c)] == 2; }
inline bool pdf_regular(char c) { return pdf_char_class[static_cast<unsigned char>(c)] == 0; }

// Calls fn(position) for every start of `marker` in data, ascending (none of the markers overlaps
// itself). memchr looks for the marker's rarest byte in page text ("j" of "obj", "m" of "stream",
// the "/" of names), and only there is the whole marker compared.
template <class F>
void each_occurrence(std::string_view data, std::string_view marker, F&& fn) {
  std::size_t key = marker.find_first_of("j/");
  if (key == std::string_view::npos) key = marker.size() - 1;
  const char k = marker[key];
  std::size_t from = key;
  while (from < data.size()) {
    const void* hit = std::memchr(data.data() + from, k, data.size() - from);
    if (!hit) return;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data()) - key;
    from = at + key + 1;
    if (data.size() - at >= marker.size() && std::memcmp(data.data() + at, marker.data(), marker.size()) == 0) {
      fn(static_cast<std::uint64_t>(at));
      from = at + marker.size() + key;
    }
  }
}

// The first start of `marker` in data[from, to), or npos: memmem passes over a file for a long,
// rare marker far faster than a look at each place its first byte stands.
inline std::size_t find_rare(std::string_view data, std::string_view marker, std::size_t from = 0,
                             std::size_t to = std::string_view::npos) {
  to = std::min(to, data.size());
  if (from >= to) return std::string_view::npos;
  const void* hit = memmem(data.data() + from, to - from, marker.data(), marker.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data.data()) : std::string_view::npos;
}

// Every start of a rare marker, ascending.
inline std::vector<std::uint64_t> rare_positions(std::string_view data, std::string_view marker) {
  std::vector<std::uint64_t> out;
  for (std::size_t at = find_rare(data, marker); at != std::string_view::npos; at = find_rare(data, marker, at + marker.size()))
    out.push_back(at);
  return out;
}

inline std::vector<std::uint64_t> positions(std::string_view data, std::string_view marker) {
  std::vector<std::uint64_t> out;
  each_occurrence(data, marker, [&](std::uint64_t at) { out.push_back(at); });
  return out;
}

}  // namespace vorka::media::pdf
