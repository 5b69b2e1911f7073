// fuzz/router.cpp: libFuzzer target for the path router.
//
// Input: lines; every line but the last is a pattern (at most 32), the last is the path.
// Properties: no crash or hang; a match's value names an accepted pattern, and each capture
// lies inside the path.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = in.find('\n', start);
    lines.push_back(in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos || lines.size() > 32) break;
    start = nl + 1;
  }
  std::string_view path = lines.back();
  lines.pop_back();
  vorka::api::PathRouter router;
  std::vector<bool> accepted;
  for (std::size_t i = 0; i < lines.size(); ++i) accepted.push_back(!router.insert(lines[i], std::to_string(i)));
  auto m = router.match(path);
  if (!m) return 0;
  std::size_t index = std::stoul(*m->value);
  if (index >= accepted.size() || !accepted[index]) __builtin_trap();
  for (const auto& [name, capture] : m->params) {
    if (name.empty()) __builtin_trap();
    if (capture.data() < path.data() || capture.data() + capture.size() > path.data() + path.size()) __builtin_trap();
  }
  return 0;
}
