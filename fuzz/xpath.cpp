// fuzz/xpath.cpp: libFuzzer target for XPath over a fixed document.
//
// Input: UTF-8 text, the expression.
// Properties: an "invalid XPath" error, or a node set (valid node indices, each once, in document
// order), or attributes (valid (element, attribute) pairs, each once, in document order).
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
    auto result = evaluate_xpath(doc, expr, doc.root);
    if (auto* e = std::get_if<MarkupError>(&result)) {
      if (e->kind != MarkupError::Kind::InvalidXPath) __builtin_trap();
      return 0;
    }
    const auto& found = std::get<XPathResult>(result);
    const auto& nodes = found.nodes;
    for (std::size_t k = 0; k < nodes.size(); ++k)  // each node once, in document order
      if (nodes[k] >= doc.nodes.size() || (k > 0 && nodes[k] <= nodes[k - 1])) __builtin_trap();
    const auto& attributes = found.attributes;
    for (std::size_t k = 0; k < attributes.size(); ++k)
      if (attributes[k].first >= doc.nodes.size() ||
          attributes[k].second >= doc.nodes[attributes[k].first].attributes.size() ||
          (k > 0 && attributes[k] <= attributes[k - 1]))
        __builtin_trap();
  } catch (const ResultTooLarge&) {
  }
  return 0;
}
