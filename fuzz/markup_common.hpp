// fuzz/markup_common.hpp: shared checks of the markup fuzz targets.
#pragma once

#include <string_view>

#include "core/text/unicode.hpp"
#include "text/markup/tree.hpp"

namespace fuzz_markup {

// Drops bytes from the end until what is left is valid, so one bad byte early on cuts off
// everything after it, and the result may be empty. The view points into data, which must outlive
// it.
inline std::string_view utf8_prefix(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty() && !vorka::valid_utf8(text)) text.remove_suffix(1);
  return text;
}

// The arena's invariants: ids, one document node, parent links listed once, subtrees contiguous.
inline void check_tree(const vorka::markup::MarkupDocument& doc) {
  using vorka::markup::NodeKind;
  if (doc.nodes.empty() || doc.nodes[0].kind != NodeKind::Document) __builtin_trap();
  for (std::size_t i = 0; i < doc.nodes.size(); ++i) {
    const auto& n = doc.nodes[i];
    // A node's last is an inclusive index, so a node alone in its subtree has last equal to its
    // own index.
    if (n.last < i || n.last >= doc.nodes.size()) __builtin_trap();
    if (i == 0) {
      if (n.parent != vorka::markup::no_parent) __builtin_trap();
      continue;
    }
    if (n.kind == NodeKind::Document || n.parent >= i) __builtin_trap();
    // The parent < i test above keeps this index in range. With a parent whose last is 5, child 4
    // may end at 4 or 5, not 6.
    if (doc.nodes[n.parent].last < n.last) __builtin_trap();
    if ((n.kind == NodeKind::Text || n.kind == NodeKind::Comment) && !n.children.empty()) __builtin_trap();
    // Starting at i makes child indexes strictly rising and above the node's own, which rules out
    // duplicates.
    std::size_t prev = i;
    for (std::size_t c : n.children) {
      if (c <= prev || doc.nodes[c].parent != i) __builtin_trap();
      prev = c;
    }
  }
}

}  // namespace fuzz_markup
