// text/markup/css.cpp: the CSS selector subset, parsed into a flat list of parts and evaluated
// left to right over the whole document.
//
// Each combinator step dedups with a mark per node instead of searching its output and keeps
// its set in document order, and a descendant step skips a candidate that an earlier walk of the
// same step already covered (its whole subtree was visited then). The sibling combinators look
// at element siblings only.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/text/unicode.hpp"
#include "text/markup/tree.hpp"

namespace vorka::markup {

namespace {

// Turns a selector string into the indexes of the nodes it picks. css_select cuts the string at
// commas and parses each group before running one, so a single bad group yields an error and no
// partial result. Parsing gives a flat vector in which combinators separate runs of simple parts:
// "div.a > b" becomes Type, Class, Combinator, Type. The evaluator starts from the nodes below the
// root, narrows that set by the leading parts, then lets each combinator replace it with the nodes
// reached from it. Its shortcuts depend on candidates staying in rising index order.
enum class PartKind : std::uint8_t { Type, Class, Id, Attribute, Universal, Combinator };
enum class Combinator : std::uint8_t { Descendant, Child, NextSibling, SubsequentSibling };
// In selector text: "=", "~=", "^=", "$=", "*=", and a bare "[name]" for Exists.
enum class AttrOp : std::uint8_t { Equals, Word, Prefix, Suffix, Substring, Exists };

// parse fills this by position, so the field order matters. The value and op fields count only for
// Attribute, comb only for Combinator; Universal uses none of them.
struct Part {
  PartKind kind;
  std::string name, value;
  AttrOp op = AttrOp::Exists;
  Combinator comb = Combinator::Descendant;
};

// Needs p inside s. Sets len even when the answer is false, and steps over a whole UTF-8 character
// so that a name is never cut inside one.
bool ident_at(std::string_view s, std::size_t p, std::size_t& len) {
  // The cast keeps bytes from 0x80 up non-negative: the range test depends on it, and std::isalnum
  // is undefined for negative values other than EOF.
  unsigned char c = static_cast<unsigned char>(s[p]);
  if (c < 0x80) {
    len = 1;
    return std::isalnum(c) || c == '-' || c == '_';
  }
  std::size_t q = p;
  char32_t cp = next_char(s, q);
  len = q - p;
  return is_alphanumeric(cp);
}

// Returns p itself when no name starts there, which is how callers detect an empty name. The first
// character gets no stricter test than the rest, so "#1a" reads as an id.
std::size_t read_ident(std::string_view s, std::size_t p) {
  std::size_t len;
  while (p < s.size() && ident_at(s, p, len)) p += len;
  return p;
}

MarkupError invalid(std::string message) { return MarkupError{MarkupError::Kind::InvalidSelector, std::move(message)}; }

// Narrower than the trimming in css_select: other white space inside a selector is refused as an
// unexpected character.
bool css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::size_t skip_css_space(std::string_view s, std::size_t p) {
  while (p < s.size() && css_space(s[p])) ++p;
  return p;
}

// What the subset does not read is refused: a selector part dropped would match other elements.
MarkupResult<std::vector<Part>> parse(std::string_view s) {
  std::vector<Part> parts;
  // A type name gathers here one character at a time, so every branch that starts a part needing
  // its place after the name, or a combinator, flushes first.
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) parts.push_back(Part{PartKind::Type, std::move(pending)});
    // A moved-from string has an unspecified value, so it is emptied before the next name.
    pending.clear();
  };
  std::size_t p = 0, len;
  while (p < s.size()) {
    char c = s[p];
    if (css_space(c)) {
      flush();
      p = skip_css_space(s, p);
      // White space is a descendant combinator only when no explicit one follows. In "a > b" the
      // first space adds nothing and the ">" branch swallows the second, leaving one combinator.
      if (p < s.size() && s[p] != '+' && s[p] != '>' && s[p] != '~')
        parts.push_back(Part{PartKind::Combinator, {}, {}, AttrOp::Exists, Combinator::Descendant});
    } else if (c == '#' || c == '.') {
      flush();
      std::size_t end = read_ident(s, p + 1);
      if (end == p + 1) return invalid(c == '#' ? "empty id" : "empty class name");
      parts.push_back(Part{c == '#' ? PartKind::Id : PartKind::Class, std::string(s.substr(p + 1, end - p - 1))});
      p = end;
    } else if (c == '*') {
      // No flush is needed: parts of one compound must all match, so their order is free.
      parts.push_back(Part{PartKind::Universal});
      ++p;
    } else if (c == '>' || c == '+' || c == '~') {
      flush();
      p = skip_css_space(s, p + 1);
      Combinator k = c == '>' ? Combinator::Child : c == '+' ? Combinator::NextSibling : Combinator::SubsequentSibling;
      parts.push_back(Part{PartKind::Combinator, {}, {}, AttrOp::Exists, k});
    } else if (c == '[') {
      flush();
      std::size_t end = read_ident(s, skip_css_space(s, p + 1));
      std::size_t name_start = skip_css_space(s, p + 1);
      if (end == name_start) return invalid("empty attribute name");
      Part part{PartKind::Attribute, std::string(s.substr(name_start, end - name_start))};
      p = skip_css_space(s, end);
      if (p < s.size() && s[p] == ']') {
        parts.push_back(std::move(part));
        ++p;
        continue;
      }
      if (p < s.size() && s[p] == '=') {
        part.op = AttrOp::Equals;
        ++p;
      } else if (p + 1 < s.size() && s[p + 1] == '=' && (s[p] == '~' || s[p] == '^' || s[p] == '$' || s[p] == '*')) {
        // The operator is two characters long, and the test above has already checked that both
        // are there.
        part.op = s[p] == '~' ? AttrOp::Word : s[p] == '^' ? AttrOp::Prefix : s[p] == '$' ? AttrOp::Suffix
                                                                                        : AttrOp::Substring;
        p += 2;
      } else {
        return invalid("unsupported attribute selector " + std::string(s.substr(p - (p - name_start) - 1)));
      }
      p = skip_css_space(s, p);
      if (p < s.size() && (s[p] == '"' || s[p] == '\'')) {
        // There are no escapes: the value ends at the next quote of the same kind, and the other
        // kind may appear inside.
        std::size_t close = s.find(s[p], p + 1);
        if (close == std::string_view::npos) return invalid("unterminated string");
        part.value = std::string(s.substr(p + 1, close - p - 1));
        p = close + 1;
      } else {
        std::size_t stop = read_ident(s, p);
        part.value = std::string(s.substr(p, stop - p));
        p = stop;
      }
      p = skip_css_space(s, p);
      // Only white space may stand between value and bracket, so a flag as in "[type=a i]" is
      // refused.
      if (p >= s.size() || s[p] != ']') return invalid("expected ] after the attribute value");
      ++p;
      parts.push_back(std::move(part));
    } else if (ident_at(s, p, len)) {
      pending.append(s, p, len);
      p += len;
    } else if (c == ':') {
      // Skips a second colon too, so that the message for "a::before" names "::before" whole.
      std::size_t end = read_ident(s, p + 1 + (p + 1 < s.size() && s[p + 1] == ':'));
      return invalid("pseudo-class " + std::string(s.substr(p, end - p)) + " is not supported");
    } else {
      // Takes the whole UTF-8 character, so the message does not hold a broken one.
      std::size_t q = p;
      next_char(s, q);
      return invalid("unexpected character '" + std::string(s.substr(p, q - p)) + "'");
    }
  }
  // A type name at the very end has nothing after it to trigger a flush.
  flush();
  if (!parts.empty() && parts.back().kind == PartKind::Combinator) return invalid("selector ends with a combinator");
  return parts;
}

// The groups of "h1, h2", split at commas outside brackets and quotes.
std::vector<std::string_view> selector_groups(std::string_view s) {
  std::vector<std::string_view> groups;
  // A flag is enough, as brackets do not nest in this subset.
  bool in_brackets = false;
  std::size_t start = 0;
  scan_unquoted(s, 0, [&](std::size_t k, char ch) {
    if (ch == '[' || ch == ']') {
      in_brackets = ch == '[';
    } else if (ch == ',' && !in_brackets) {
      groups.push_back(s.substr(start, k - start));
      start = k + 1;
    }
    return false;
  });
  // The piece after the last comma is pushed even when empty, so "a," gives two groups and
  // css_select refuses the second.
  groups.push_back(s.substr(start));
  return groups;
}

// Type names compare without regard to ASCII case, while ids, classes and attribute values compare
// exactly. Nodes other than elements match no part, not even "*".
bool matches(const MarkupNode& n, const Part& part) {
  if (n.kind != NodeKind::Element) return false;
  switch (part.kind) {
    case PartKind::Type: return ascii_iequal(n.name, part.name);
    case PartKind::Universal: return true;
    case PartKind::Id: {
      auto v = n.attribute("id");
      return v && *v == part.name;
    }
    case PartKind::Class: {
      auto v = n.attribute("class");
      return v && has_class_word(*v, part.name);
    }
    case PartKind::Attribute: {
      auto v = n.attribute(part.name);
      if (!v) return false;
      std::string_view val(*v), want(part.value);
      switch (part.op) {
        case AttrOp::Exists: return true;
        case AttrOp::Equals: return val == want;
        case AttrOp::Word: return !want.empty() && has_class_word(val, want);
        case AttrOp::Prefix: return val.starts_with(want);
        case AttrOp::Suffix: return val.ends_with(want);
        case AttrOp::Substring: return val.find(want) != std::string_view::npos;
      }
      return false;
    }
    case PartKind::Combinator: return false;
  }
  return false;
}

// Tests the half-open range from..to, stopping at the first part that fails.
bool matches_compound(const MarkupNode& n, const std::vector<Part>& parts, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k)
    if (!matches(n, parts[k])) return false;
  return true;
}

}  // namespace

namespace {

std::vector<std::size_t> select_compound_list(const MarkupDocument& doc, const std::vector<Part>& parts) {
  std::vector<std::size_t> candidates = descendants(doc, doc.root);
  // One mark per node index: taken means already in this step's output, walked means an earlier
  // candidate of this step has covered what this one would reach. Both must be all zero when a
  // step begins.
  std::vector<char> taken(doc.nodes.size()), walked(doc.nodes.size());
  std::size_t i = 0;
  while (i < parts.size()) {
    if (parts[i].kind != PartKind::Combinator) {
      // Filters in place: w never passes the reading position, and the order is kept.
      std::size_t w = 0;
      for (std::size_t c : candidates)
        if (matches(doc.nodes[c], parts[i])) candidates[w++] = c;
      candidates.resize(w);
      ++i;
      continue;
    }
    if (i + 1 == parts.size()) break;
    // The compound after the combinator is tested as its nodes are reached, so the step consumes
    // both and i moves on to the next combinator or the end.
    std::size_t from = i + 1, to = from;
    while (to < parts.size() && parts[to].kind != PartKind::Combinator) ++to;
    std::vector<std::size_t> next;
    auto consider = [&](std::size_t r) {
      if (!taken[r] && matches_compound(doc.nodes[r], parts, from, to)) {
        taken[r] = 1;
        next.push_back(r);
      }
    };
    Combinator kind = parts[i].comb;
    for (std::size_t c : candidates) {
      const auto& node = doc.nodes[c];
      switch (kind) {
        case Combinator::Descendant:
          // With candidates 1 (last 5) and 2 (last 3), the walk from 1 marks 2 to 5, so 2 is
          // skipped. This keeps deeply nested matches from walking the same nodes again.
          if (walked[c]) break;
          for (std::size_t r = c + 1; r <= node.last; ++r) {
            walked[r] = 1;
            consider(r);
          }
          break;
        case Combinator::Child:
          // Nested candidates can break the order: node 1 with children 2 and 6, then node 2 with
          // child 3, give 2, 6, 3, which the sort below turns into 2, 3, 6.
          for (std::size_t r : node.children) consider(r);
          break;
        case Combinator::NextSibling:
        case Combinator::SubsequentSibling: {
          // Only "~" steps set walked among siblings, so for "+" that test never skips a
          // candidate.
          if (node.parent == no_parent || walked[c]) break;
          const auto& sib = doc.nodes[node.parent].children;
          // Children are in index order, so the node's place is found by binary search.
          auto it = std::lower_bound(sib.begin(), sib.end(), c);
          if (it == sib.end()) break;
          // Only element siblings count: text, comments and processing instructions between are skipped.
          for (++it; it != sib.end(); ++it) {
            if (doc.nodes[*it].kind != NodeKind::Element) continue;
            // A later candidate among these siblings would only revisit what follows it here.
            if (kind == Combinator::SubsequentSibling) walked[*it] = 1;
            consider(*it);
            // Stops after the first element sibling whether or not it matched: "a + b" never looks
            // past it.
            if (kind == Combinator::NextSibling) break;
          }
          break;
        }
      }
    }
    // A node may be found again by a later step, as in "div div div", so its mark must go.
    for (std::size_t r : next) taken[r] = 0;
    std::fill(walked.begin(), walked.end(), 0);
    // A child or sibling step finds its nodes grouped by where it started from; each step's set
    // goes on in document order (node index order), so the answer is in it too.
    if (!std::is_sorted(next.begin(), next.end())) std::sort(next.begin(), next.end());
    candidates = std::move(next);
    i = to;
  }
  return candidates;
}

}  // namespace

MarkupResult<std::vector<std::size_t>> css_select(const MarkupDocument& doc, std::string_view selector) {
  selector = trim_white_space(selector);
  std::vector<std::string_view> groups = selector_groups(selector);
  std::vector<std::vector<Part>> parsed;
  for (std::string_view g : groups) {
    g = trim_white_space(g);
    if (g.empty() && groups.size() > 1) return invalid("empty selector in a group");
    auto one = parse(g);
    if (auto* e = std::get_if<MarkupError>(&one)) return *e;
    parsed.push_back(std::move(std::get<std::vector<Part>>(one)));
  }
  // A single selector's result is already sorted and free of duplicates.
  if (parsed.size() == 1) return select_compound_list(doc, parsed[0]);
  // A group is the union of its selectors, in document order.
  std::vector<std::size_t> all;
  for (const auto& parts : parsed) {
    auto found = select_compound_list(doc, parts);
    all.insert(all.end(), found.begin(), found.end());
  }
  std::sort(all.begin(), all.end());
  // unique drops only adjacent equals, hence the sort first: 2, 7 and 2, 4 become 2, 2, 4, 7 and
  // then 2, 4, 7.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace vorka::markup
