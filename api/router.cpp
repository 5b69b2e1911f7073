// api/router.cpp: the segment trie behind PathRouter.
#include "api/router.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "api/errors.hpp"

namespace vorka::api {
namespace {

// Stores patterns in a trie with one level per slash-separated segment and finds the value for a
// path by depth-first search. insert splits and checks the pattern, walks the trie once without
// changing it to look for conflicts, and walks again to add nodes, so the second walk needs no
// refusals. match tries literals, then parameters, then catch-alls at each node and backs out of
// branches that fail. What match returns points into the trie and the path, so both must stay
// unchanged while it is used.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One pattern segment, already checked.
struct Segment {
  enum class Kind { literal, param, catch_all } kind;
  std::string_view prefix;  // the literal text (all of a literal segment)
  std::string_view name;
};

// Splits and checks a pattern; the first problem from the left decides the refusal text.
std::optional<std::string> split_pattern(std::string_view pattern, std::vector<Segment>& out) {
  // A leading slash yields an empty first literal: /users/:id splits into "", "users" and a
  // parameter id. Even an empty pattern yields one segment, which the segments.back() call in
  // insert relies on.
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = pattern.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view seg = pattern.substr(start, last ? std::string_view::npos : slash - start);
    std::size_t marker = seg.find_first_of(":*");
    if (marker == std::string_view::npos) {
      out.push_back({Segment::Kind::literal, seg, {}});
    } else {
      std::string_view name = seg.substr(marker + 1);
      if (name.empty()) return text(Errc::unnamed_parameter);
      if (name.find_first_of(":*") != std::string_view::npos) return text(Errc::one_parameter_per_segment);
      bool catch_all = seg[marker] == '*';
      if (catch_all && !last) return text(Errc::catch_all_not_last);
      // Text before the marker becomes a prefix the path must carry, so v:num gives prefix v and
      // name num.
      out.push_back({catch_all ? Segment::Kind::catch_all : Segment::Kind::param, seg.substr(0, marker), name});
    }
    if (last) return std::nullopt;
    start = slash + 1;
  }
}

}  // namespace

struct PathRouter::Node {
  struct ParamEdge {
    std::string prefix, name;
    std::string first_pattern;  // named in conflicts
    std::unique_ptr<Node> child;
  };
  struct CatchAll {
    std::string prefix, name, pattern, value;
  };
  // The transparent hash and comparison let find take a string_view without building a string for
  // each lookup.
  std::unordered_map<std::string, std::unique_ptr<Node>, TransparentHash, std::equal_to<>> literals;
  std::vector<ParamEdge> params;       // longest prefix first
  std::vector<CatchAll> catch_alls;    // longest prefix first
  std::optional<std::string> value;    // a pattern ends here
  std::string pattern;                 // ... this one

  // The pointer goes into the params vector, so adding or sorting edges makes it stale.
  ParamEdge* param(std::string_view prefix) {
    for (auto& e : params)
      if (e.prefix == prefix) return &e;
    return nullptr;
  }
  CatchAll* catch_all(std::string_view prefix) {
    for (auto& c : catch_alls)
      if (c.prefix == prefix) return &c;
    return nullptr;
  }
};

PathRouter::PathRouter() : root_(std::make_unique<Node>()) {}
PathRouter::~PathRouter() = default;
PathRouter::PathRouter(PathRouter&&) noexcept = default;
PathRouter& PathRouter::operator=(PathRouter&&) noexcept = default;

std::optional<std::string> PathRouter::insert(std::string_view pattern, std::string value) {
  std::vector<Segment> segments;
  if (auto refusal = split_pattern(pattern, segments)) return refusal;

  // First a dry walk for conflicts, so that a refused pattern leaves no trace.
  Node* node = root_.get();
  for (const auto& seg : segments) {
    if (!node) break;  // the rest of the way is new
    Node* n = node;
    switch (seg.kind) {
      case Segment::Kind::literal: {
        auto it = n->literals.find(seg.prefix);
        node = it == n->literals.end() ? nullptr : it->second.get();
        break;
      }
      case Segment::Kind::param: {
        auto* edge = n->param(seg.prefix);
        // An edge carries one name for all patterns through it, so /a/:id and /a/:name/x conflict
        // although they end at different places.
        if (edge && edge->name != seg.name) return text(Errc::route_conflict, edge->first_pattern);
        node = edge ? edge->child.get() : nullptr;
        break;
      }
      case Segment::Kind::catch_all:
        if (auto* c = n->catch_all(seg.prefix)) return text(Errc::route_conflict, c->pattern);
        node = nullptr;
        break;
    }
    if (seg.kind == Segment::Kind::catch_all) break;
  }
  // A surviving node means the whole way exists, which is a conflict just when a pattern already
  // ends there: /a can be added after /a/b.
  if (node && segments.back().kind != Segment::Kind::catch_all && node->value)
    return text(Errc::route_conflict, node->pattern);

  Node* at = root_.get();
  for (const auto& seg : segments) {
    switch (seg.kind) {
      case Segment::Kind::literal: {
        auto it = at->literals.find(seg.prefix);
        if (it == at->literals.end())
          it = at->literals.emplace(std::string(seg.prefix), std::make_unique<Node>()).first;
        at = it->second.get();
        break;
      }
      case Segment::Kind::param: {
        auto* edge = at->param(seg.prefix);
        if (!edge) {
          at->params.push_back({std::string(seg.prefix), std::string(seg.name), std::string(pattern),
                                std::make_unique<Node>()});
          // Longer prefixes are tried first by match, so v:num gets its chance before a bare :id.
          // Edges of equal prefix length have different prefixes and cannot both fit one segment,
          // so their order does not matter.
          std::stable_sort(at->params.begin(), at->params.end(),
                           [](const auto& a, const auto& b) { return a.prefix.size() > b.prefix.size(); });
          // Pushing and sorting moved the edges, so the new one is looked up again.
          edge = at->param(seg.prefix);
        }
        at = edge->child.get();
        break;
      }
      case Segment::Kind::catch_all:
        at->catch_alls.push_back({std::string(seg.prefix), std::string(seg.name), std::string(pattern), std::move(value)});
        std::stable_sort(at->catch_alls.begin(), at->catch_alls.end(),
                         [](const auto& a, const auto& b) { return a.prefix.size() > b.prefix.size(); });
        return std::nullopt;
    }
  }
  at->value = std::move(value);
  at->pattern = std::string(pattern);
  return std::nullopt;
}

namespace {

using Captures = std::vector<std::pair<std::string_view, std::string_view>>;

// "%2F" or "%2f" somewhere in the text.
bool holds_encoded_slash(std::string_view seg) {
  // Resuming one past each percent sign finds the match in %%2F. %252F does not count, as one
  // decoding leaves %2F rather than a slash.
  for (std::size_t i = seg.find('%'); i != std::string_view::npos; i = seg.find('%', i + 1))
    if (i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == 'F' || seg[i + 2] == 'f')) return true;
  return false;
}

}  // namespace

std::optional<PathRouter::Match> PathRouter::match(std::string_view path) const {
  Captures captures;
  // Depth-first over the trie; `start` is where the current path segment begins.
  std::function<const std::string*(const Node&, std::size_t)> walk;
  walk = [&](const Node& node, std::size_t start) -> const std::string* {
    std::size_t slash = path.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view seg = path.substr(start, last ? std::string_view::npos : slash - start);
    auto descend = [&](const Node& child) -> const std::string* {
      if (last) return child.value ? &*child.value : nullptr;
      return walk(child, slash + 1);
    };
    // A literal that leads nowhere does not end the search: with /users/me/x and /users/:id, the
    // path /users/me falls through to the parameter.
    if (auto it = node.literals.find(seg); it != node.literals.end())
      if (const std::string* v = descend(*it->second)) return v;
    // A parameter takes one segment: text that decodes to a "/" is not one.
    const bool param_may_take = !node.params.empty() && !holds_encoded_slash(seg);
    for (const auto& edge : node.params) {
      // The segment must be longer than the prefix, so a parameter cannot capture empty text:
      // /users/ does not match /users/:id.
      if (!param_may_take || seg.size() <= edge.prefix.size() || !seg.starts_with(edge.prefix)) continue;
      // Pushed before the descent and popped if it fails, which leaves just the captures of the
      // winning branch.
      captures.emplace_back(edge.name, seg.substr(edge.prefix.size()));
      if (const std::string* v = descend(*edge.child)) return v;
      captures.pop_back();
    }
    std::string_view rest = path.substr(start);
    // A catch-all takes the rest of the path, slashes included: one with no prefix below /files
    // captures a/b from /files/a/b.
    for (const auto& c : node.catch_alls) {
      if (rest.size() <= c.prefix.size() || !rest.starts_with(c.prefix)) continue;
      captures.emplace_back(c.name, rest.substr(c.prefix.size()));
      return &c.value;
    }
    return nullptr;
  };
  const std::string* value = walk(*root_, 0);
  if (!value) return std::nullopt;
  return Match{value, std::move(captures)};
}

}  // namespace vorka::api
