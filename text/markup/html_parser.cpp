// text/markup/html_parser.cpp: the forgiving HTML parser.
//
// Tokens are handed to the tree builder as they are cut (the builder never influences the
// tokenizer, so this equals tokenizing first).
#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/text/unicode.hpp"
#include "text/markup/tree.hpp"

namespace vorka::markup {

namespace {

constexpr std::string_view void_elements[] = {"area", "base", "br", "col", "embed", "hr", "img",
                                              "input", "link", "meta", "param", "source", "track", "wbr"};
bool is_void_name(std::string_view n) {
  for (auto v : void_elements)
    if (v == n) return true;
  return false;
}

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Whether a new start tag `tag` implicitly closes an open `current`.
bool closes(std::string_view current, std::string_view tag) {
  if (current == "p")
    return in(tag, {"address", "article", "aside", "blockquote", "div", "dl", "fieldset", "footer", "form", "h1",
                    "h2", "h3", "h4", "h5", "h6", "header", "main", "nav", "ol", "p", "pre", "section", "table",
                    "ul"});
  if (current == "li") return tag == "li";
  if (current == "dt" || current == "dd") return tag == "dt" || tag == "dd";
  if (current == "tr") return tag == "tr";
  if (current == "td" || current == "th") return in(tag, {"td", "th", "tr"});
  if (current == "thead" || current == "tbody" || current == "tfoot") return in(tag, {"thead", "tbody", "tfoot"});
  if (current == "option") return tag == "option" || tag == "optgroup";
  if (current == "optgroup") return tag == "optgroup";
  return false;
}

struct NameKey {
  const std::string& operator()(const MarkupNode& n) const { return n.name; }
};

class Builder {
 public:
  explicit Builder(std::string_view text) : open_(text) {}

  void start_tag(std::string name, std::vector<Attribute> attrs, bool self_closing) {
    bool opens = !self_closing && !is_void_name(name);
    if (opens)
      while (open_.depth() > 1 && closes(open_.top().name, name)) open_.pop();
    std::size_t el = new_element_node(open_.doc(), std::move(name));
    open_.doc().nodes[el].attributes = std::move(attrs);
    open_.add(el);
    if (opens) open_.open(el);
  }

  void end_tag(const std::string& name) {
    open_.close(name, [&](const MarkupNode& n) { return n.name == name; });
  }

  void text(std::string text) { open_.text(std::move(text)); }
  void comment(std::string text) { open_.comment(std::move(text)); }
  MarkupDocument finish() { return open_.finish(); }

 private:
  OpenElements<NameKey> open_;
};

}  // namespace

std::string decode_html_entities(std::string_view text) {
  static constexpr EntityRef refs[] = {{"&amp;", "&"},  {"&lt;", "<"},  {"&gt;", ">"},       {"&quot;", "\""},
                                       {"&apos;", "'"}, {"&#39;", "'"}, {"&nbsp;", "\xc2\xa0"}};
  return replace_entity_refs(text, refs);
}

MarkupDocument parse_html_document(std::string_view t) {
  Builder b(t);
  AttributeSink sink;
  std::size_t p = 0, len;
  while (p < t.size()) {
    if (white_space_at(t, p, len)) {
      std::size_t q = skip_white_space(t, p);
      if (is_char(t, q, '<')) p = q;
    }
    if (t.substr(p, 9) == "<!DOCTYPE" || t.substr(p, 9) == "<!doctype") {
      std::size_t end = find_from(t, ">", p + 9);
      p = std::min(t.size(), end + 1);
    } else if (t.substr(p, 4) == "<!--") {
      std::size_t end = find_from(t, "-->", p + 4);
      b.comment(std::string(t.substr(p + 4, end - (p + 4))));
      p = std::min(t.size(), end + 3);
    } else if (t.substr(p, 2) == "</") {
      std::size_t end = scan_name(t, p + 2, ">");
      std::string name = lower_name(t.substr(p + 2, end - (p + 2)));
      p = std::min(t.size(), find_from(t, ">", end) + 1);
      b.end_tag(name);
    } else if (t[p] == '<') {
      std::size_t q = scan_name(t, p + 1, "/>");
      std::string name = lower_name(t.substr(p + 1, q - (p + 1)));
      std::vector<Attribute> attrs;
      auto [next, self_closing] = read_attributes(t, q, sink, attrs, &decode_html_entities, true);
      p = next;
      b.start_tag(std::move(name), std::move(attrs), self_closing);
    } else {
      std::size_t end = find_from(t, "<", p);
      b.text(decode_html_entities(t.substr(p, end - p)));
      p = end;
    }
  }
  return b.finish();
}

}  // namespace vorka::markup
