// fuzz/xpath.cpp: libFuzzer target for XPath over a fixed document.
//
// Input: UTF-8 text, the expression.
// Properties: a node set (valid node indices, each once, in document order), never an error.
#include <cstdint>
#include <vector>

#include "fuzz/markup_common.hpp"

using namespace vorka::markup;

namespace {
const MarkupDocument& fixed_document() {
  static const MarkupDocument doc = parse_html_document(
      "<html><body><div id=a class='x y'><ul><li>1</li><li class=x>2<b>b</b></li></ul>"
      "<p data-k='v'>t<!--c-->u</p></div><div id=b><a href='/p/1'>l</a><br><img src=i></div></body></html>");
  return doc;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto expr = fuzz_markup::utf8_prefix(data, size);
  const auto& doc = fixed_document();
  try {
    auto result = evaluate_xpath(doc, expr);
    if (!std::holds_alternative<std::vector<std::size_t>>(result)) __builtin_trap();
    const auto& nodes = std::get<std::vector<std::size_t>>(result);
    for (std::size_t k = 0; k < nodes.size(); ++k)  // each node once, in document order
      if (nodes[k] >= doc.nodes.size() || (k > 0 && nodes[k] <= nodes[k - 1])) __builtin_trap();
  } catch (const ResultTooLarge&) {
  }
  return 0;
}
