// fuzz/segment.cpp: libFuzzer target for the segmenter's three modes.
//
// Input: UTF-8 text (cut at the first invalid byte).
// Properties: precise tokens are in order, never overlap, and with the white-space-only gaps
// between them tile the input; full and search tokens lie inside the input on character
// boundaries.
#include <cstdint>
#include <string_view>

#include "core/text/unicode.hpp"
#include "text/segment/segmenter.hpp"

using namespace vorka;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty() && !valid_utf8(text)) text.remove_suffix(1);
  const auto& seg = *text::default_segmenter();
  std::size_t at = 0;
  for (const auto& t : seg.cut_precise(text)) {
    if (t.start < at || t.end <= t.start || t.end > text.size()) __builtin_trap();
    if (!trim_white_space(text.substr(at, t.start - at)).empty()) __builtin_trap();
    at = t.end;
  }
  if (!trim_white_space(text.substr(at)).empty()) __builtin_trap();
  for (std::uint8_t mode : {1, 2}) {
    for (const auto& t : seg.cut(text, mode)) {
      if (t.end <= t.start || t.end > text.size()) __builtin_trap();
      if (!valid_utf8(text.substr(t.start, t.end - t.start))) __builtin_trap();
    }
  }
  return 0;
}
