// schema/regex_boundary.cpp: Unicode \b and \B where the pattern fixes both sides (regex.hpp).
//
// The tokens become a tree just detailed enough to ask, for each assertion, what the match can
// have consumed right before it and what it consumes right after: word characters, others, or
// nothing yet (the edge of the match, where an unanchored search may take one more character).
#include "schema/regex_tokens.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace vorka::schema {

namespace {

using Node = PatternNode;

// What a walk from an assertion towards one end of the pattern finds.
struct Side {
  Sides sides = Sides::none;
  bool edge = false;     // it reached the end of the pattern: the text outside the match
  bool crossed = false;  // it passed pieces that may match nothing
};

// What one piece consumes first (forward) or last (backward), and whether it may consume
// nothing and let the walk go on past it.
struct Reach {
  Sides sides = Sides::none;
  bool through = false;
};

class Tree {
 public:
  explicit Tree(const std::vector<Token>& tokens) : tokens_(tokens) {
    if (auto nodes = pattern_tree(tokens)) nodes_ = std::move(*nodes);
  }

  std::vector<std::pair<std::size_t, std::string>> rewrites() const {
    std::vector<std::pair<std::size_t, std::string>> out;
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
      const Node& node = nodes_[n];
      if (node.kind != Node::Kind::assertion) continue;
      TokenKind k = tokens_[node.token].kind;
      if (k != TokenKind::boundary && k != TokenKind::not_boundary) continue;
      if (auto text = rewrite(static_cast<int>(n), k == TokenKind::boundary)) out.emplace_back(node.token, std::move(*text));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

 private:
  const std::vector<Token>& tokens_;
  std::vector<Node> nodes_;  // empty when the tokens form no tree: nothing is rewritten

  Reach reach(int n, bool backward) const {
    const Node& node = nodes_[n];
    switch (node.kind) {
      case Node::Kind::chars: return {node.sides, false};
      case Node::Kind::assertion: {
        // Before the start of the text (or a line) and after its end there is no word character.
        TokenKind k = tokens_[node.token].kind;
        if (k == (backward ? TokenKind::text_start : TokenKind::text_end)) return {Sides::other, false};
        return {Sides::none, true};
      }
      case Node::Kind::concat: {
        Sides acc = Sides::none;
        for (std::size_t i = 0; i < node.kids.size(); ++i) {
          Reach r = reach(node.kids[backward ? node.kids.size() - 1 - i : i], backward);
          acc = acc | r.sides;
          if (!r.through) return {acc, false};
        }
        return {acc, true};
      }
      case Node::Kind::alternation: {
        Reach acc;
        for (int kid : node.kids) {
          Reach r = reach(kid, backward);
          acc.sides = acc.sides | r.sides;
          acc.through = acc.through || r.through;
        }
        return acc;
      }
      case Node::Kind::repeat: {
        if (node.max == 0) return {Sides::none, true};
        Reach r = reach(node.kids[0], backward);
        r.through = r.through || node.min == 0;
        return r;
      }
    }
    return {Sides::both, true};
  }

  Side side(int n, bool backward) const {
    Side s;
    for (int cur = n;;) {
      const Node& node = nodes_[cur];
      if (node.parent < 0) {
        s.edge = true;
        return s;
      }
      const Node& parent = nodes_[node.parent];
      if (parent.kind == Node::Kind::concat) {
        const int step = backward ? -1 : 1;
        for (int k = node.slot + step; k >= 0 && k < static_cast<int>(parent.kids.size()); k += step) {
          Reach r = reach(parent.kids[k], backward);
          s.sides = s.sides | r.sides;
          if (!r.through) return s;
          s.crossed = true;
        }
      } else if (parent.kind == Node::Kind::repeat && parent.max != 1) {
        // Another round of the repetition may stand on this side.
        s.sides = s.sides | reach(cur, backward).sides;
        s.crossed = true;
      }
      cur = node.parent;
    }
  }

  // The replacement of one \b (or \B), or nothing where RE2's ASCII test stays.
  std::optional<std::string> rewrite(int n, bool boundary) const {
    // A repeated assertion would repeat a consumed character too.
    if (nodes_[nodes_[n].parent].kind == Node::Kind::repeat) return std::nullopt;
    const Side before = side(n, true), after = side(n, false);
    auto fixed = [](const Side& s) { return !s.edge && (s.sides == Sides::word || s.sides == Sides::other); };
    auto open = [](const Side& s) { return s.edge && s.sides == Sides::none && !s.crossed; };
    const std::string word = "[" + std::string(word_ranges()) + "]";
    const std::string other = "[^" + std::string(word_ranges()) + "]";
    if (fixed(before) && fixed(after))
      return (before.sides != after.sides) == boundary ? "(?:)" : "[^\\x{0}-\\x{10FFFF}]";
    if (open(before) && fixed(after)) {
      // The match starts here: the character before it is taken into the match.
      bool word_before = (after.sides == Sides::word) != boundary;
      return word_before ? "(?:" + word + ")" : "(?:\\A|" + other + ")";
    }
    if (fixed(before) && open(after)) {
      bool word_after = (before.sides == Sides::word) != boundary;
      return word_after ? "(?:" + word + ")" : "(?:" + other + "|\\z)";
    }
    if (open(before) && open(after)) {
      // The pattern is the assertion alone: a text has a boundary next to any word character;
      // a place that is none is the empty text, an end beside a non-word character, or two
      // neighbours alike.
      if (boundary) return "(?:" + word + ")";
      return "(?:\\A\\z|\\A" + other + "|" + other + "\\z|" + word + word + "|" + other + other + ")";
    }
    return std::nullopt;
  }
};

}  // namespace

std::vector<std::pair<std::size_t, std::string>> resolve_word_boundaries(const std::vector<Token>& tokens) {
  return Tree(tokens).rewrites();
}

}  // namespace vorka::schema
