// text/markup/xpath.cpp: the XPath location-path subset.
//
// Each step's node set holds every node once, in document order (node index order), so a
// query returns at most one entry per node however its steps fan out (//p/../p). A step whose
// set would pass max_result_nodes stops with ResultTooLarge. An attribute step ("@href", "@*")
// ends a path: it gives the attributes of the nodes before it, each once, in document order. A
// path ending in text() gives the values of the text nodes it selects.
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

enum class Axis : std::uint8_t { Child, Descendant, DescendantOrSelf, Parent, Self, Attribute };
enum class TestKind : std::uint8_t { None, AnyElement, TextNode, Name };
enum class PredKind : std::uint8_t { Position, Last, AttrPresent, AttrEquals, AttrContains, TextEquals, TextContains };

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

// What the subset cannot evaluate is refused: a predicate ignored would filter nothing.
struct Unsupported {
  std::string message;
};

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// A name as written in a step or after "@": a prefix ("x:a") or a function has no meaning here.
std::string_view checked_name(std::string_view name) {
  if (name.empty()) throw Unsupported{"empty name"};
  if (name.find(':') != std::string_view::npos) throw Unsupported{"prefixed name " + std::string(name) + " (no namespaces)"};
  if (name.find('(') != std::string_view::npos) throw Unsupported{"function " + std::string(name)};
  for (char c : name)
    if (!name_char(c)) throw Unsupported{"unexpected character in " + std::string(name)};
  return name;
}

// A string literal in matching quotes, or a number.
std::string literal(std::string_view s) {
  s = trim_white_space(s);
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front() &&
      s.substr(1, s.size() - 2).find(s.front()) == std::string_view::npos)
    return std::string(s.substr(1, s.size() - 2));
  if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return std::string(s);
  throw Unsupported{"expected a quoted value, got " + std::string(s)};
}

// The position of `c` in s outside quotes, or npos.
std::size_t find_unquoted(std::string_view s, char c) {
  std::size_t at = scan_unquoted(s, 0, [c](std::size_t, char ch) { return ch == c; }).at;
  return at == s.size() ? std::string_view::npos : at;
}

Predicate parse_predicate(std::string_view c) {
  std::string_view digits = c;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc{} && end == digits.data() + digits.size()) return Predicate{PredKind::Position, n};
    // A negative position is no node's.
    if (digits.front() == '-' && digits.size() > 1 &&
        std::all_of(digits.begin() + 1, digits.end(), [](char d) { return d >= '0' && d <= '9'; }))
      return Predicate{PredKind::Position, 0};
  }
  if (c == "last()") return Predicate{PredKind::Last};
  if (c.size() > 9 && c.starts_with("contains(") && c.ends_with(')')) {
    std::string_view inner = c.substr(9, c.size() - 10);
    std::size_t comma = find_unquoted(inner, ',');
    if (comma == std::string_view::npos) throw Unsupported{"contains() takes two arguments"};
    std::string_view first = trim_white_space(inner.substr(0, comma));
    std::string value = literal(inner.substr(comma + 1));
    if (first == "text()") return Predicate{PredKind::TextContains, 0, {}, std::move(value)};
    if (first.starts_with('@'))
      return Predicate{PredKind::AttrContains, 0, std::string(checked_name(trim_white_space(first.substr(1)))),
                       std::move(value)};
    throw Unsupported{"contains() of " + std::string(first)};
  }
  std::size_t eq = find_unquoted(c, '=');
  std::string_view left = trim_white_space(c.substr(0, eq));
  if (left == "text()" && eq != std::string_view::npos)
    return Predicate{PredKind::TextEquals, 0, {}, literal(c.substr(eq + 1))};
  if (left.starts_with('@')) {
    std::string name(checked_name(trim_white_space(left.substr(1))));
    if (eq == std::string_view::npos) return Predicate{PredKind::AttrPresent, 0, std::move(name)};
    return Predicate{PredKind::AttrEquals, 0, std::move(name), literal(c.substr(eq + 1))};
  }
  throw Unsupported{"predicate [" + std::string(c) + "]"};
}

// The steps between "/" outside brackets and quotes: "//a[@href='/x']" is one step.
std::vector<std::string_view> split_steps(std::string_view expr) {
  std::vector<std::string_view> pieces;
  long depth = 0;
  std::size_t start = 0;
  auto end = scan_unquoted(expr, 0, [&](std::size_t k, char ch) {
    if (ch == '[') {
      ++depth;
    } else if (ch == ']') {
      if (--depth < 0) throw Unsupported{"unbalanced ]"};
    } else if (ch == '/' && depth == 0) {
      pieces.push_back(expr.substr(start, k - start));
      start = k + 1;
    }
    return false;
  });
  if (end.quote_open) throw Unsupported{"unterminated string"};
  if (depth != 0) throw Unsupported{"unbalanced ["};
  pieces.push_back(expr.substr(start));
  return pieces;
}

std::vector<Step> parse(std::string_view expr) {
  expr = trim_white_space(expr);
  bool absolute = expr.starts_with('/');
  std::vector<Step> steps;
  std::vector<std::string_view> pieces = split_steps(expr);
  // An empty piece is the middle of "//": the next step looks at every descendant.
  bool any_depth = false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = trim_white_space(pieces[i]);
    if (piece.empty()) {
      any_depth = i > 0;  // the first piece is empty before a leading "/"
      continue;
    }
    if (!steps.empty() && steps.back().axis == Axis::Attribute)
      throw Unsupported{"a step after an attribute step"};
    Step step;
    step.axis = !any_depth ? Axis::Child : steps.empty() ? Axis::DescendantOrSelf : Axis::Descendant;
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
      // "//@a" is /descendant-or-self::node()/@a: the attributes of every node on the way.
      if (any_depth) steps.push_back(Step{Axis::DescendantOrSelf, TestKind::None});
      step.axis = Axis::Attribute;
      piece.remove_prefix(1);
    }
    any_depth = false;
    std::size_t bracket = piece.find('[');
    std::string_view test = trim_white_space(piece.substr(0, bracket));
    if (step.axis == Axis::Attribute && bracket != std::string_view::npos)
      throw Unsupported{"predicate on an attribute step"};
    // Only the abbreviated steps are read: an axis written out is named as what it is.
    if (std::size_t axis = test.find("::"); axis != std::string_view::npos)
      throw Unsupported{"axis " + std::string(trim_white_space(test.substr(0, axis))) + ":: is not supported"};
    if (test == "*") step.test = TestKind::AnyElement;
    else if (test == "text()" && step.axis != Axis::Attribute) step.test = TestKind::TextNode;
    else if (dotted && test.empty()) step.test = TestKind::None;
    else {
      step.test = TestKind::Name;
      // Element names match in any ASCII case; attribute names as written, as in the predicates.
      step.name = step.axis == Axis::Attribute ? std::string(checked_name(test)) : lower_name(checked_name(test));
    }
    while (bracket != std::string_view::npos && bracket < piece.size()) {
      // The predicate runs to its "]" outside quotes and inner brackets.
      long depth = 0;
      std::size_t k = scan_unquoted(piece, bracket, [&depth](std::size_t, char ch) {
                        if (ch == '[') ++depth;
                        return ch == ']' && --depth == 0;
                      }).at;
      step.predicates.push_back(parse_predicate(trim_white_space(piece.substr(bracket + 1, k - bracket - 1))));
      std::string_view rest = trim_white_space(piece.substr(std::min(k + 1, piece.size())));
      if (rest.empty()) break;
      if (rest.front() != '[') throw Unsupported{"unexpected " + std::string(rest)};
      bracket = piece.size() - rest.size();
    }
    steps.push_back(std::move(step));
  }
  if (steps.empty() && absolute) steps.push_back(Step{Axis::Self, TestKind::AnyElement});
  return steps;
}

// Whether the node's text children, as XPath sees them, hold the value. A run of adjacent text
// nodes is one text node to XPath. `text()='v'` asks whether any of them equals the value;
// `contains(text(), 'v')` reads the first one (a node set read as a string is its first node's
// value, "" when it is empty).
bool text_child_matches(const MarkupDocument& doc, std::size_t node, const Predicate& pred) {
  const auto& children = doc.nodes[node].children;
  for (std::size_t k = 0; k < children.size(); ++k) {
    if (doc.nodes[children[k]].kind != NodeKind::Text) continue;
    std::string_view value = doc.nodes[children[k]].text;
    std::string run;  // a text split across nodes (rare), joined
    if (k + 1 < children.size() && doc.nodes[children[k + 1]].kind == NodeKind::Text) {
      run.assign(value);
      while (k + 1 < children.size() && doc.nodes[children[k + 1]].kind == NodeKind::Text)
        run += doc.nodes[children[++k]].text;
      value = run;
    }
    if (pred.kind == PredKind::TextContains) return value.find(pred.value) != std::string_view::npos;
    if (value == pred.value) return true;
  }
  return pred.kind == PredKind::TextContains && pred.value.empty();
}

// The node after this one among its parent's children, or no_parent: the node right after its
// descendants (an index range), when it has the same parent.
std::size_t next_sibling(const MarkupDocument& doc, std::size_t node) {
  const MarkupNode& n = doc.nodes[node];
  std::size_t after = n.last + 1;
  return n.parent != no_parent && after < doc.nodes.size() && doc.nodes[after].parent == n.parent ? after : no_parent;
}

// Whether node k passes the step's test. Text nodes next to each other under one parent (a
// text and a CDATA section) are one text node to XPath: only the first of them passes text(),
// so positions count them once, and the path's value joins them.
bool passes(const MarkupDocument& doc, std::size_t k, const Step& s) {
  const MarkupNode& n = doc.nodes[k];
  switch (s.test) {
    case TestKind::None: return true;
    case TestKind::AnyElement: return n.kind == NodeKind::Element;
    case TestKind::TextNode:
      // node k - 1 is the previous sibling itself when that is a leaf of the same parent
      return n.kind == NodeKind::Text && !(k > 0 && doc.nodes[k - 1].kind == NodeKind::Text && doc.nodes[k - 1].parent == n.parent);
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

// Filters one context's nodes, in document order, by the step's predicates in turn: positions
// count within what the earlier predicates left.
void apply_predicates(const MarkupDocument& doc, const Step& step, std::vector<std::size_t>& next) {
  for (const Predicate& pred : step.predicates) {
    if (pred.kind == PredKind::Position) {
      if (pred.position == 0 || pred.position > next.size()) next.clear();
      else next = {next[pred.position - 1]};
      continue;
    }
    if (pred.kind == PredKind::Last) {
      if (!next.empty()) next = {next.back()};
      continue;
    }
    std::size_t w = 0;
    for (std::size_t k : next) {
      bool keep;
      if (pred.kind == PredKind::TextEquals || pred.kind == PredKind::TextContains) {
        keep = text_child_matches(doc, k, pred);
      } else {
        auto v = doc.nodes[k].attribute(pred.name);
        keep = v && (pred.kind == PredKind::AttrPresent || (pred.kind == PredKind::AttrEquals && *v == pred.value) ||
                     (pred.kind == PredKind::AttrContains && v->find(pred.value) != std::string::npos));
      }
      if (keep) next[w++] = k;
    }
    next.resize(w);
  }
}

// The attributes an attribute step selects from each context node, in document order. A
// namespace declaration of XML (xmlns, xmlns:p) is no attribute to XPath.
void select_attributes(const MarkupDocument& doc, const std::vector<std::size_t>& context, const Step& step,
                       std::vector<std::pair<std::size_t, std::size_t>>& out) {
  for (std::size_t c : context) {
    const auto& attrs = doc.nodes[c].attributes;
    for (std::size_t j = 0; j < attrs.size(); ++j) {
      const std::string& key = attrs[j].first;
      if (doc.from_xml && (key == "xmlns" || key.starts_with("xmlns:"))) continue;
      if (step.test == TestKind::Name && key != step.name) continue;
      if (out.size() >= max_result_nodes) throw ResultTooLarge();
      out.emplace_back(c, j);
    }
  }
}

}  // namespace

MarkupResult<XPathResult> evaluate_xpath(const MarkupDocument& doc, std::string_view expr, std::size_t start) {
  std::vector<Step> steps;
  try {
    steps = parse(expr);
  } catch (Unsupported& u) {
    return MarkupError{MarkupError::Kind::InvalidXPath, std::move(u.message)};
  }
  XPathResult result;
  if (trim_white_space(expr).starts_with('/')) start = doc.root;
  if (!doc.valid(start)) return result;
  std::vector<std::size_t> context{start};
  NodeSet found(doc.nodes.size());
  std::vector<std::size_t> candidates;
  std::vector<std::size_t> group;
  for (const Step& step : steps) {
    if (step.axis == Axis::Attribute) {  // the last step (the parser sees to it)
      result.selects_attributes = true;
      select_attributes(doc, context, step, result.attributes);
      return result;
    }
    for (std::size_t c : context) {
      const auto& n = doc.nodes[c];
      candidates.clear();
      switch (step.axis) {
        case Axis::Child:
          for (std::size_t k : n.children)
            if (passes(doc, k, step)) candidates.push_back(k);
          break;
        case Axis::DescendantOrSelf:
          for (std::size_t k = c; k <= n.last; ++k)
            if (passes(doc, k, step)) candidates.push_back(k);
          break;
        case Axis::Descendant:
          for (std::size_t k = c + 1; k <= n.last; ++k)
            if (passes(doc, k, step)) candidates.push_back(k);
          break;
        case Axis::Parent:
          if (n.parent != no_parent && passes(doc, n.parent, step)) candidates.push_back(n.parent);
          break;
        case Axis::Self:
          if (passes(doc, c, step)) candidates.push_back(c);
          break;
        case Axis::Attribute: break;  // handled above
      }
      bool positional = std::any_of(step.predicates.begin(), step.predicates.end(), [](const Predicate& p) {
        return p.kind == PredKind::Position || p.kind == PredKind::Last;
      });
      if (!positional || (step.axis != Axis::Descendant && step.axis != Axis::DescendantOrSelf)) {
        apply_predicates(doc, step, candidates);
        for (std::size_t k : candidates) found.add(k);
        continue;
      }
      // "//p[1]" is child::p[1] of every node on the way: positions count among one parent's children.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [&](std::size_t a, std::size_t b) { return doc.nodes[a].parent < doc.nodes[b].parent; });
      for (std::size_t from = 0; from < candidates.size();) {
        std::size_t to = from;
        while (to < candidates.size() && doc.nodes[candidates[to]].parent == doc.nodes[candidates[from]].parent) ++to;
        group.assign(candidates.begin() + static_cast<std::ptrdiff_t>(from), candidates.begin() + static_cast<std::ptrdiff_t>(to));
        apply_predicates(doc, step, group);
        for (std::size_t k : group) found.add(k);
        from = to;
      }
    }
    context = found.take();
  }
  result.nodes = std::move(context);
  if (!steps.empty() && steps.back().test == TestKind::TextNode) {
    result.selects_texts = true;
    // Each selected text node is the first of a run (passes): its value joins the run.
    for (std::size_t k : result.nodes) {
      std::string value = doc.nodes[k].text;
      for (std::size_t m = next_sibling(doc, k); m != no_parent && doc.nodes[m].kind == NodeKind::Text; m = next_sibling(doc, m))
        value += doc.nodes[m].text;
      result.texts.push_back(std::move(value));
    }
  }
  return result;
}

}  // namespace vorka::markup
