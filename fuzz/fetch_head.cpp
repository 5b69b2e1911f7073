// fuzz/fetch_head.cpp: libFuzzer target for the HTTP client's response head collector.
//
// Input: header lines as a peer would send them, split after each '\n'.
// Properties: no crash or hang; a complete head has a final status (200 to 999), lower-case
// names and valid UTF-8 values, and its one-text view unique names, each as header_value gives
// it; nothing grows past the head cap.
#include <cstdint>
#include <set>
#include <string_view>

#include "core/json/utf8.hpp"
#include "fetch/head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vorka::fetch::HeadCollector head;
  std::size_t fed = 0;
  for (std::size_t start = 0; start < in.size();) {
    std::size_t nl = in.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? in.size() : nl + 1;
    if (!head.line(in.substr(start, end - start))) break;
    fed += end - start;
    start = end;
  }
  if (fed > vorka::fetch::HeadCollector::max_head_bytes + 1) __builtin_trap();
  if (!head.complete()) return 0;
  if (head.status() < 200 || head.status() > 999) __builtin_trap();
  for (const auto& [name, value] : head.headers()) {
    for (char c : name)
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    if (!vorka::json::is_valid_utf8(value)) __builtin_trap();
  }
  std::set<std::string_view> names;
  auto joined = vorka::fetch::joined_headers(head.headers());
  for (const auto& [name, value] : joined) {
    if (!names.insert(name).second) __builtin_trap();
    if (vorka::fetch::header_value(head.headers(), name) != value) __builtin_trap();
  }
  return 0;
}
