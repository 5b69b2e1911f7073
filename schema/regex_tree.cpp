// schema/regex_tree.cpp: the tokens of a pattern as a tree of concatenations, alternations and
// repetitions over characters and assertions.
#include "schema/regex_tokens.hpp"

namespace vorka::schema {

namespace {

using Node = PatternNode;

// Recursive descent over the tokens: alternation and concat call each other, sharing the cursor
// next_, and a false ok_ ends each of their loops. Nodes refer to one another by index, since
// growing nodes_ can move them.
class TreeBuilder {
 public:
  explicit TreeBuilder(const std::vector<Token>& tokens) : tokens_(tokens) {}

  // Good for one call: the nodes are moved out and the cursor is left at the end.
  std::optional<std::vector<Node>> run() {
    alternation(0);
    if (!ok_ || next_ != tokens_.size()) return std::nullopt;  // a ')' without its '('
    return std::move(nodes_);
  }

 private:
  const std::vector<Token>& tokens_;
  std::vector<Node> nodes_;
  std::size_t next_ = 0;
  bool ok_ = true;

  int add(Node::Kind kind, Sides sides = Sides::none, std::size_t token = 0, int min = 1, int max = 1) {
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.sides = sides;
    node.token = token;
    node.min = min;
    node.max = max;
    return static_cast<int>(nodes_.size()) - 1;
  }

  // The slot is read before the push, so it equals the kid's index. An earlier parent and slot are
  // overwritten, which the repeat case relies on.
  void adopt(int parent, int kid) {
    nodes_[kid].parent = parent;
    nodes_[kid].slot = static_cast<int>(nodes_[parent].kids.size());
    nodes_[parent].kids.push_back(kid);
  }

  // Adds its own node before any branch, which makes the outermost one node 0. An empty branch, as
  // in "a|", still gets a concat, without kids.
  int alternation(int depth) {
    int alt = add(Node::Kind::alternation);
    adopt(alt, concat(depth));
    while (ok_ && next_ < tokens_.size() && tokens_[next_].kind == TokenKind::bar) {
      ++next_;
      adopt(alt, concat(depth));
    }
    return alt;
  }

  int concat(int depth) {
    int cat = add(Node::Kind::concat);
    while (ok_ && next_ < tokens_.size()) {
      const Token& t = tokens_[next_];
      if (t.kind == TokenKind::bar || t.kind == TokenKind::close) break;
      std::size_t index = next_++;
      switch (t.kind) {
        case TokenKind::text: break;
        case TokenKind::chars: adopt(cat, add(Node::Kind::chars, t.sides, index)); break;
        case TokenKind::text_start:
        case TokenKind::text_end:
        case TokenKind::boundary:
        case TokenKind::not_boundary: adopt(cat, add(Node::Kind::assertion, Sides::none, index)); break;
        case TokenKind::open: {
          // Bounds the recursion: the 200th nested group is still built, the 201st fails.
          if (depth >= max_pattern_depth) {
            ok_ = false;
            break;
          }
          int inner = alternation(depth + 1);
          // The inner alternation stops at the ')' without consuming it; running out of tokens
          // first means the group was never closed.
          if (!ok_ || next_ >= tokens_.size() || tokens_[next_].kind != TokenKind::close) {
            ok_ = false;
            break;
          }
          ++next_;
          adopt(cat, inner);
          break;
        }
        case TokenKind::repeat: {
          if (nodes_[cat].kids.empty()) {
            ok_ = false;  // nothing to repeat: RE2 refuses it
            break;
          }
          // The repeat takes the place of the last kid: for "ab*", kids [a, b] become [a,
          // repeat(b)], the repeat in slot 1 and b in slot 0 beneath it.
          int last = nodes_[cat].kids.back();
          nodes_[cat].kids.pop_back();
          int rep = add(Node::Kind::repeat, Sides::none, index, t.min, t.max);
          adopt(rep, last);
          adopt(cat, rep);
          break;
        }
        default: ok_ = false;
      }
    }
    return cat;
  }
};

}  // namespace

std::optional<std::vector<PatternNode>> pattern_tree(const std::vector<Token>& tokens) {
  return TreeBuilder(tokens).run();
}

}  // namespace vorka::schema
