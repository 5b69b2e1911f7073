// text/markup/html_parser.cpp: the forgiving HTML parser.
//
// Tokens are handed to the tree builder as they are cut (the builder never influences the
// tokenizer, so this equals tokenizing first). A per-name count of open elements makes an end
// tag for a name that is not open cost O(1).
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

class Builder {
 public:
  // Each "<" makes at most one node and the text after it one more; most pages are close to
  // one node per "<", so reserving that many saves the regrowth of the arena.
  explicit Builder(std::string_view text) : doc_(new_document()) {
    open_.push_back(0);
    doc_.nodes.reserve(std::count(text.begin(), text.end(), '<') + 2);
  }

  void start_tag(std::string name, std::vector<Attribute> attrs, bool self_closing) {
    bool opens = !self_closing && !is_void_name(name);
    if (opens)
      while (open_.size() > 1 && closes(doc_.nodes[open_.back()].name, name)) pop();
    std::size_t el = new_element_node(doc_, std::move(name));
    doc_.nodes[el].attributes = std::move(attrs);
    attach(doc_, open_.back(), el);
    if (opens) {
      open_.push_back(el);
      ++open_count_[doc_.nodes[el].name];
    }
  }

  void end_tag(const std::string& name) {
    auto it = open_count_.find(name);
    if (it == open_count_.end() || it->second == 0) return;
    while (open_.size() > 1) {
      bool hit = doc_.nodes[open_.back()].name == name;
      pop();
      if (hit) return;
    }
  }

  void text(std::string text) {
    if (open_.size() == 1 && trim_white_space(text).empty()) return;
    attach(doc_, open_.back(), new_text_node(doc_, std::move(text)));
  }

  void comment(std::string text) { attach(doc_, open_.back(), new_comment_node(doc_, std::move(text))); }

  MarkupDocument finish() {
    finish_document(doc_);
    return std::move(doc_);
  }

 private:
  void pop() {
    --open_count_[doc_.nodes[open_.back()].name];
    open_.pop_back();
  }

  MarkupDocument doc_;
  std::vector<std::size_t> open_;
  std::unordered_map<std::string, std::size_t> open_count_;
};

}  // namespace

std::string decode_html_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> refs[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"},
      {"&nbsp;", "\xc2\xa0"}};
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (amp != std::string_view::npos) {
    out.append(text, start, amp - start);
    start = amp;
    for (auto [ref, ch] : refs)
      if (text.substr(amp, ref.size()) == ref) {
        out += ch;
        start = amp + ref.size();
        break;
      }
    if (start == amp) {
      out += '&';
      ++start;
    }
    amp = text.find('&', start);
  }
  out.append(text, start, text.size() - start);
  return out;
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
