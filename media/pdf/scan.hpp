// media/pdf/scan.hpp: every place a marker stands in a file's bytes, for the reader and the
// object file alike.
//
//   each_occurrence(data, " obj", [&](std::uint64_t at) { ... });   // ascending
//   std::vector<std::uint64_t> ends = positions(data, "endstream");
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vorka::media::pdf {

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

inline std::vector<std::uint64_t> positions(std::string_view data, std::string_view marker) {
  std::vector<std::uint64_t> out;
  each_occurrence(data, marker, [&](std::uint64_t at) { out.push_back(at); });
  return out;
}

}  // namespace vorka::media::pdf
