// fuzz/css_select.cpp: libFuzzer target for CSS selectors.
//
// Input: the first byte splits the rest into a document (HTML) and a selector.
// Properties: the result holds valid, distinct node indices other than the document node, or
// an invalid-selector error.
#include <cstdint>
#include <vector>

#include "fuzz/markup_common.hpp"

using namespace vorka::markup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto rest = fuzz_markup::utf8_prefix(data + 1, size - 1);
  std::size_t cut = std::min<std::size_t>(data[0] * 4, rest.size());
  while (cut > 0 && cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xc0) == 0x80) --cut;
  MarkupDocument doc = parse_html_document(rest.substr(cut));
  auto result = css_select(doc, rest.substr(0, cut));
  if (auto* e = std::get_if<MarkupError>(&result)) {
    if (e->kind != MarkupError::Kind::InvalidSelector) __builtin_trap();
    return 0;
  }
  std::vector<char> seen(doc.nodes.size());
  for (std::size_t i : std::get<std::vector<std::size_t>>(result)) {
    if (i == 0 || i >= doc.nodes.size() || seen[i]) __builtin_trap();
    seen[i] = 1;
  }
  return 0;
}
