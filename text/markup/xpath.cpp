// text/markup/xpath.cpp: the XPath location-path subset.
//
// Each step's node set holds every node once, in document order (node index order), so a
// query returns at most one entry per node however its steps fan out (//p/../p). A step whose
// set would pass max_result_nodes stops with ResultTooLarge.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text/unicode.hpp"
#include "text/markup/tree.hpp"

namespace vorka::markup {

namespace {

enum class Axis : std::uint8_t { Child, DescendantOrSelf, Parent, Self, Attribute };
enum class TestKind : std::uint8_t { None, AnyElement, TextNode, Name };
enum class PredKind : std::uint8_t { Position, AttrPresent, AttrEquals, AttrContains };

struct Predicate {
  PredKind kind;
  std::uint64_t position = 0;
  std::string name, value;
};

struct Step {
  Axis axis = Axis::Child;
  TestKind test = TestKind::None;
  std::string name;
  std::vector<Predicate> predicates;
};

std::string_view strip_char(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}
std::string_view unquote(std::string_view s) { return strip_char(strip_char(trim_white_space(s), '"'), '\''); }

std::optional<Predicate> parse_predicate(std::string_view c) {
  std::string_view digits = c;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc{} && end == digits.data() + digits.size()) return Predicate{PredKind::Position, n};
  }
  if (c.starts_with('@')) {
    std::string_view rest = c.substr(1);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return Predicate{PredKind::AttrPresent, 0, std::string(rest)};
    return Predicate{PredKind::AttrEquals, 0, std::string(trim_white_space(rest.substr(0, eq))),
                     std::string(unquote(rest.substr(eq + 1)))};
  }
  if (c.size() > 9 && c.starts_with("contains(") && c.ends_with(')')) {
    std::string_view inner = c.substr(9, c.size() - 10);
    std::size_t comma = inner.find(',');
    if (comma == std::string_view::npos || inner.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
    std::string_view first = trim_white_space(inner.substr(0, comma));
    if (!first.starts_with('@')) return std::nullopt;
    return Predicate{PredKind::AttrContains, 0, std::string(first.substr(1)),
                     std::string(unquote(inner.substr(comma + 1)))};
  }
  return std::nullopt;
}

std::vector<Step> parse(std::string_view expr) {
  expr = trim_white_space(expr);
  bool absolute = expr.starts_with('/'), leading = expr.starts_with("//");
  std::vector<Step> steps;
  std::size_t p = 0;
  while (p <= expr.size()) {
    std::size_t slash = expr.find('/', p);
    if (slash == std::string_view::npos) slash = expr.size();
    std::string_view piece = expr.substr(p, slash - p);
    p = slash + 1;
    if (piece.empty()) continue;
    Step step;
    step.axis = leading && steps.empty() ? Axis::DescendantOrSelf : Axis::Child;
    piece = trim_white_space(piece);
    bool dotted = false;
    if (piece.starts_with("..")) {
      step.axis = Axis::Parent;
      piece.remove_prefix(2);
      dotted = true;
    } else if (piece.starts_with('.')) {
      step.axis = Axis::Self;
      piece.remove_prefix(1);
      dotted = true;
    } else if (piece.starts_with('@')) {
      step.axis = Axis::Attribute;
      piece.remove_prefix(1);
    }
    std::size_t bracket = piece.find('[');
    std::string_view test = piece.substr(0, bracket);
    if (test == "*") step.test = TestKind::AnyElement;
    else if (test == "text()") step.test = TestKind::TextNode;
    else if (dotted && test.empty()) step.test = TestKind::None;
    else {
      step.test = TestKind::Name;
      step.name = lower_name(test);
    }
    if (bracket != std::string_view::npos) {
      long depth = 0;
      std::size_t open = 0;
      for (std::size_t k = bracket; k < piece.size(); ++k) {
        if (piece[k] == '[') {
          if (++depth == 1) open = k + 1;
        } else if (piece[k] == ']') {
          if (depth == 1) {
            if (auto pred = parse_predicate(trim_white_space(piece.substr(open, k - open))))
              step.predicates.push_back(std::move(*pred));
            depth = 0;
          } else {
            --depth;
          }
        }
      }
    }
    steps.push_back(std::move(step));
  }
  if (steps.empty() && absolute) steps.push_back(Step{Axis::Self, TestKind::AnyElement});
  return steps;
}

bool passes(const MarkupNode& n, const Step& s) {
  switch (s.test) {
    case TestKind::None: return true;
    case TestKind::AnyElement: return n.kind == NodeKind::Element;
    case TestKind::TextNode: return n.kind == NodeKind::Text;
    case TestKind::Name: return n.kind == NodeKind::Element && ascii_iequal(n.name, s.name);
  }
  return false;
}

// One step's node set: a node reached along several paths is kept once.
class NodeSet {
 public:
  explicit NodeSet(std::size_t node_count) : member_(node_count) {}

  void add(std::size_t i) {
    if (member_[i]) return;
    if (nodes_.size() >= max_result_nodes) throw ResultTooLarge();
    member_[i] = 1;
    nodes_.push_back(i);
  }
  // The set in document order; the set is empty again afterwards.
  std::vector<std::size_t> take() {
    for (std::size_t i : nodes_) member_[i] = 0;
    std::sort(nodes_.begin(), nodes_.end());
    return std::exchange(nodes_, {});
  }

 private:
  std::vector<char> member_;
  std::vector<std::size_t> nodes_;
};

}  // namespace

MarkupResult<std::vector<std::size_t>> evaluate_xpath(const MarkupDocument& doc, std::string_view expr) {
  std::vector<Step> steps = parse(expr);
  std::vector<std::size_t> context{doc.root};
  if (!doc.valid(doc.root)) return std::vector<std::size_t>{};
  NodeSet found(doc.nodes.size());
  for (const Step& step : steps) {
    for (std::size_t c : context) {
      const auto& n = doc.nodes[c];
      switch (step.axis) {
        case Axis::Child:
          for (std::size_t k : n.children)
            if (passes(doc.nodes[k], step)) found.add(k);
          break;
        case Axis::DescendantOrSelf:
          for (std::size_t k = c; k <= n.last; ++k)
            if (passes(doc.nodes[k], step)) found.add(k);
          break;
        case Axis::Parent:
          if (n.parent != no_parent && passes(doc.nodes[n.parent], step)) found.add(n.parent);
          break;
        case Axis::Self:
          if (passes(n, step)) found.add(c);
          break;
        case Axis::Attribute: break;
      }
    }
    std::vector<std::size_t> next = found.take();
    for (const Predicate& pred : step.predicates) {
      if (pred.kind == PredKind::Position) {
        if (pred.position == 0 || pred.position > next.size()) next.clear();
        else next = {next[pred.position - 1]};
        continue;
      }
      std::size_t w = 0;
      for (std::size_t k : next) {
        auto v = doc.nodes[k].attribute(pred.name);
        bool keep = v && (pred.kind == PredKind::AttrPresent ||
                          (pred.kind == PredKind::AttrEquals && *v == pred.value) ||
                          (pred.kind == PredKind::AttrContains && v->find(pred.value) != std::string::npos));
        if (keep) next[w++] = k;
      }
      next.resize(w);
    }
    context = std::move(next);
  }
  return context;
}

}  // namespace vorka::markup
