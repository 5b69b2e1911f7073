// fuzz/html_parse.cpp: libFuzzer target for the HTML parser and the serialisations.
//
// Input: UTF-8 text (cut at the first invalid byte).
// Properties: the tree keeps its invariants; every serialisation and text_content finish; the
// HTML written back, read again, holds no element or attribute the tree lacks, and parses and
// writes again within a few rounds to the same text (an element whose name is no tag name is
// written as text, which reads back as text).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fuzz/markup_common.hpp"

using namespace vorka::markup;

namespace {

// The HTML written from a tree of the HTML parser, read again by it (it takes script and style
// text as raw exactly where the writer writes it so), holds no element and no attribute that the
// tree lacks: nothing the writer wrote as text came back as markup. (A tree from XML can put
// children under a void element, which HTML reads back beside it, so this holds for HTML trees.)
void check_written_html(const MarkupDocument& doc, const MarkupDocument& again) {
  std::unordered_set<std::string> names, attributes;
  for (const auto& n : doc.nodes) {
    if (n.kind != NodeKind::Element) continue;
    names.insert(n.name);
    for (const auto& [k, v] : n.attributes) attributes.insert(k + '\0' + v);
  }
  for (const auto& n : again.nodes) {
    if (n.kind != NodeKind::Element) continue;
    if (!names.contains(n.name)) __builtin_trap();
    for (const auto& [k, v] : n.attributes)
      if (!attributes.contains(k + '\0' + v)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_markup::utf8_prefix(data, size);
  MarkupDocument doc = parse_html_document(text);
  fuzz_markup::check_tree(doc);
  std::string html = outer_html(doc, doc.root);
  (void)inner_xml(doc, doc.root);
  try {
    (void)pretty_xml(doc, doc.root, 0);
  } catch (const ResultTooLarge&) {
  }
  (void)text_content(doc, doc.root);
  for (int round = 0; round < 4; ++round) {
    MarkupDocument again = parse_html_document(html);
    fuzz_markup::check_tree(again);
    if (round == 0) check_written_html(doc, again);
    std::string next = outer_html(again, again.root);
    if (next == html) return 0;
    html = std::move(next);
  }
  __builtin_trap();
}
