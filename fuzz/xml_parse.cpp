// fuzz/xml_parse.cpp: libFuzzer target for the XML parser and the serialisations.
//
// Input: UTF-8 text (cut at the first invalid byte).
// Properties: the tree keeps its invariants; both serialisations and text_content finish; the
// compact XML parses back to a tree that writes the same text (a fixed point after one
// round), unless an element has no name ("<>" cannot be written back as a start tag).
#include <cstdint>
#include <string>

#include "fuzz/markup_common.hpp"

using namespace vorka::markup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_markup::utf8_prefix(data, size);
  MarkupDocument doc = parse_xml_document(text);
  fuzz_markup::check_tree(doc);
  std::string xml = inner_xml(doc, doc.root);
  (void)outer_html(doc, doc.root);
  try {
    (void)pretty_xml(doc, doc.root, 0);
  } catch (const ResultTooLarge&) {
  }
  (void)text_content(doc, doc.root);
  for (const auto& n : doc.nodes)
    if (n.kind == NodeKind::Element && n.name.empty()) return 0;
  MarkupDocument once = parse_xml_document(xml);
  fuzz_markup::check_tree(once);
  std::string xml1 = inner_xml(once, once.root);
  MarkupDocument twice = parse_xml_document(xml1);
  if (inner_xml(twice, twice.root) != xml1) __builtin_trap();
  return 0;
}
