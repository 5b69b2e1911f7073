// text/markup/html_parser.cpp: the forgiving HTML parser.
//
// Tokens are handed to the tree builder as they are cut. Character references are read as HTML
// reads them, so writing the tree back shows the same text; script and style content is raw text
// where a browser takes it so (not under svg or math, nor inside textarea, title and the like):
// the element's `HtmlContent`, which the writer reads too. Line ends are read as a browser's input
// stream has them: CR LF and a lone CR are LF.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/text/unicode.hpp"
#include "text/markup/html_entities.hpp"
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

  enum class Content : std::uint8_t { markup, raw, escapable };
  // How the element's content reads: markup, or text up to its own end tag (raw, or with
  // references decoded).
  Content start_tag(std::string name, std::vector<Attribute> attrs, bool self_closing) {
    bool opens = !self_closing && !is_void_name(name);
    if (opens)
      while (open_.depth() > 1 && closes(open_.top().name, name)) open_.pop();
    std::size_t el = new_element_node(open_.doc(), std::move(name));
    open_.doc().nodes[el].attributes = std::move(attrs);
    open_.add(el);
    if (!opens) return Content::markup;
    open_.open(el);
    const HtmlContent& c = open_.doc().html[el];
    return c.raw ? Content::raw : c.escapable ? Content::escapable : Content::markup;
  }

  // White space between tags is text inside an element; directly under the document it is none.
  bool at_document_level() const { return open_.depth() <= 1; }

  void end_tag(const std::string& name) {
    open_.close(name, [&](const MarkupNode& n) { return n.name == name; });
  }

  void text(std::string text) { open_.text(std::move(text)); }
  void comment(std::string text) { open_.comment(std::move(text)); }
  // Whether the element being filled is an svg or math one, where "<![CDATA[" opens a section.
  bool in_foreign_content() const { return open_.top_content().space != HtmlContent::Space::html; }
  MarkupDocument finish() { return open_.finish(); }

 private:
  OpenElements<NameKey> open_;
};

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A "<" starts markup only before a letter, "/", "!" or "?": in "1 < 2" it is text.
bool starts_markup(std::string_view t, std::size_t p) {
  if (p + 1 >= t.size() || t[p] != '<') return false;
  char c = t[p + 1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?';
}

// The next "<" at or after `from` that starts markup, or the end.
std::size_t next_markup(std::string_view t, std::size_t from) {
  for (std::size_t k = t.find('<', from); k != std::string_view::npos; k = t.find('<', k + 1))
    if (starts_markup(t, k)) return k;
  return t.size();
}

const NamedReference* find_named(std::string_view name) {
  const NamedReference* end = named_references + named_reference_count;
  auto it = std::lower_bound(named_references, end, name,
                             [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// What a numeric reference stands for: NUL, surrogates and points past U+10FFFF give U+FFFD, and
// 0x80 to 0x9F are read as windows-1252, as every browser does.
char32_t numeric_reference_char(std::uint32_t n) {
  static constexpr char16_t c1[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return 0xFFFD;
  if (n >= 0x80 && n <= 0x9F) return c1[n - 0x80];
  return n;
}

// Reads the reference at text[amp] ("&..."): appends what it stands for and returns its length,
// or returns 0 when it is no reference (the "&" is then text). In an attribute value a legacy
// name without ";" followed by "=" or a letter or digit stays text ("?a=1&copy=2" is a URL).
std::size_t read_reference(std::string_view text, std::size_t amp, bool attribute, std::string& out) {
  std::size_t p = amp + 1;
  if (p < text.size() && text[p] == '#') {
    auto ref = read_numeric_reference(text, amp);
    if (!ref) return 0;
    append_utf8(out, numeric_reference_char(ref->code));
    return ref->length;
  }
  std::size_t run = p;
  while (run < text.size() && run - p < longest_reference_name && ascii_alnum(text[run])) ++run;
  if (run == p) return 0;
  std::string_view name = text.substr(p, run - p);
  if (run < text.size() && text[run] == ';')
    if (auto* r = find_named(text.substr(p, run + 1 - p))) {
      out += r->value;
      return run + 1 - amp;
    }
  // Only the legacy forms match without ";": the longest one that starts the run.
  for (std::size_t len = std::min(name.size(), longest_bare_reference_name); len > 0; --len) {
    auto* r = find_named(name.substr(0, len));
    if (!r) continue;
    std::size_t after = p + len;
    if (attribute && after < text.size() && (text[after] == '=' || ascii_alnum(text[after]))) return 0;
    out += r->value;
    return after - amp;
  }
  return 0;
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
  return replace_references(text, [](std::string_view t, std::size_t amp, std::string& out) {
    return read_reference(t, amp, false, out);
  });
}
std::string decode_html_attribute(std::string_view text) {
  return replace_references(text, [](std::string_view t, std::size_t amp, std::string& out) {
    return read_reference(t, amp, true, out);
  });
}

MarkupDocument parse_html_document(std::string_view source) {
  std::string normalized;
  std::string_view t = normalized_line_ends(source, normalized);
  Builder b(t);
  AttributeSink sink;
  std::size_t p = 0, len;
  while (p < t.size()) {
    if (b.at_document_level() && white_space_at(t, p, len)) {
      std::size_t q = skip_white_space(t, p);
      if (starts_markup(t, q)) p = q;
    }
    if (t.substr(p, 2) == "<!" && ascii_iequal(t.substr(p + 2, 7), "doctype")) {
      std::size_t end = find_from(t, ">", p + 9);
      p = std::min(t.size(), end + 1);
    } else if (t.substr(p, 4) == "<!--") {
      // As HTML reads a comment: "<!-->" and "<!--->" are empty ones, and "--!>" ends one too.
      std::size_t from = p + 4, end, after;
      if (t.substr(from, 1) == ">" || t.substr(from, 2) == "->") {
        end = from;
        after = from + (t[from] == '>' ? 1 : 2);
      } else {
        // The first "--" followed by ">" or "!>" (one scan: the text stops at the comment's end).
        end = find_from(t, "--", from);
        while (end < t.size() && t.substr(end + 2, 1) != ">" && t.substr(end + 2, 2) != "!>")
          end = find_from(t, "--", end + 1);
        after = end >= t.size() ? t.size() : end + (t[end + 2] == '>' ? 3 : 4);
        // Cut by the end of the text, it loses the "-", "--" or "--!" that had begun its end.
        if (end >= t.size()) {
          std::string_view data = t.substr(from);
          end -= data.ends_with("--!") ? 3 : data.ends_with("--") ? 2 : data.ends_with("-") ? 1 : 0;
        }
      }
      b.comment(std::string(t.substr(from, end - from)));
      p = std::min(t.size(), after);
    } else if (t.substr(p, 9) == "<![CDATA[" && b.in_foreign_content()) {
      // Under svg or math a CDATA section is text, up to "]]>" or the end.
      std::size_t end = find_from(t, "]]>", p + 9);
      if (end > p + 9) b.text(std::string(t.substr(p + 9, end - (p + 9))));
      p = std::min(t.size(), end + 3);
    } else if (t.substr(p, 2) == "<!" || t.substr(p, 2) == "<?") {
      // Any other "<!" (a CDATA section in HTML content included) and "<?" open a bogus comment,
      // as HTML reads them: it ends at the next ">" or the end and keeps what lies between
      // ("?php x ?" for "<?php x ?>", "[CDATA[a]]" for "<![CDATA[a]]>").
      std::size_t from = p + (t[p + 1] == '?' ? 1 : 2);
      std::size_t end = find_from(t, ">", p + 2);
      b.comment(std::string(t.substr(from, end - from)));
      p = std::min(t.size(), end + 1);
    } else if (t.substr(p, 2) == "</") {
      std::size_t end = scan_name(t, p + 2, ">");
      std::string name = lower_name(t.substr(p + 2, end - (p + 2)));
      p = std::min(t.size(), find_from(t, ">", end) + 1);
      b.end_tag(name);
    } else if (starts_markup(t, p)) {
      std::size_t q = scan_name(t, p + 1, "/>");
      std::string name = lower_name(t.substr(p + 1, q - (p + 1)));
      std::vector<Attribute> attrs;
      // An unquoted value runs to white space or ">": "<a href=/x>" keeps its link.
      auto [next, self_closing] = read_attributes(t, q, sink, attrs, &decode_html_attribute, true, ">");
      p = next;
      // Script and style hold raw text where a browser reads it so: no references, no tags, up to
      // their own end tag (which may have a "/" or attributes before its ">").
      // Title and textarea hold text too, with references decoded.
      std::string raw_name = name;
      auto content = b.start_tag(std::move(name), std::move(attrs), self_closing);
      if (content != Builder::Content::markup) {
        std::size_t end = std::min(find_raw_text_end(t, p, raw_name), t.size());
        std::string_view text = t.substr(p, end - p);
        if (end > p) b.text(content == Builder::Content::raw ? std::string(text) : decode_html_entities(text));
        p = end;
        if (end < t.size()) {
          p = std::min(t.size(), find_from(t, ">", end + 2 + raw_name.size()) + 1);
          b.end_tag(raw_name);
        }
      }
    } else {
      std::size_t end = next_markup(t, p + 1);
      b.text(decode_html_entities(t.substr(p, end - p)));
      p = end;
    }
  }
  return b.finish();
}

}  // namespace vorka::markup
