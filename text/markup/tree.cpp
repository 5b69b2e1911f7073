// text/markup/tree.cpp: building, queries and the serialisations of the markup tree.
#include "text/markup/tree.hpp"

#include <initializer_list>

#include "core/text/html_escape.hpp"
#include "core/text/unicode.hpp"

namespace vorka::markup {

std::string MarkupError::text() const {
  switch (kind) {
    case Kind::Parse:
      return "parse error at line " + std::to_string(line) + ", col " + std::to_string(column) + ": " + message;
    case Kind::InvalidSelector: return "invalid selector: " + message;
    case Kind::InvalidXPath: return "invalid XPath: " + message;
    case Kind::InvalidXslt: return "invalid XSLT: " + message;
    case Kind::NodeNotFound: return "node not found";
    case Kind::AttributeNotFound: return "attribute not found: " + message;
    case Kind::InvalidOperation: return "invalid operation: " + message;
  }
  return message;
}

MarkupDocument new_document() {
  MarkupDocument doc;
  doc.nodes.emplace_back();
  return doc;
}

namespace {
std::size_t append(MarkupDocument& doc, NodeKind kind) {
  std::size_t i = doc.nodes.size();
  doc.nodes.emplace_back();
  doc.nodes.back().kind = kind;
  doc.nodes.back().last = i;
  return i;
}
}  // namespace

std::size_t new_element_node(MarkupDocument& doc, std::string name) {
  std::size_t i = append(doc, NodeKind::Element);
  doc.nodes[i].name = std::move(name);
  return i;
}
std::size_t new_text_node(MarkupDocument& doc, std::string text) {
  std::size_t i = append(doc, NodeKind::Text);
  doc.nodes[i].text = std::move(text);
  return i;
}
std::size_t new_comment_node(MarkupDocument& doc, std::string text) {
  std::size_t i = append(doc, NodeKind::Comment);
  doc.nodes[i].text = std::move(text);
  return i;
}
std::size_t new_processing_instruction_node(MarkupDocument& doc, std::string target, std::string data) {
  std::size_t i = append(doc, NodeKind::ProcessingInstruction);
  doc.nodes[i].name = std::move(target);
  doc.nodes[i].text = std::move(data);
  return i;
}
void attach(MarkupDocument& doc, std::size_t parent, std::size_t child) {
  doc.nodes[child].parent = parent;
  doc.nodes[parent].children.push_back(child);
}

void finish_document(MarkupDocument& doc) {
  // Children come after their parent, so one backward pass carries each subtree's end upward.
  for (std::size_t i = doc.nodes.size(); i-- > 0;) {
    auto& n = doc.nodes[i];
    if (n.last < i) n.last = i;
    if (n.parent != no_parent && doc.nodes[n.parent].last < n.last) doc.nodes[n.parent].last = n.last;
  }
}

std::optional<NumericReference> read_numeric_reference(std::string_view text, std::size_t amp) {
  std::size_t p = amp + 1;
  if (p >= text.size() || text[p] != '#') return std::nullopt;
  char mark = p + 1 < text.size() && (text[p + 1] == 'x' || text[p + 1] == 'X') ? text[p + 1] : 0;
  std::size_t q = p + (mark ? 2 : 1), digits = q;
  std::uint32_t n = 0;
  for (; q < text.size(); ++q) {
    char c = text[q];
    int d = c >= '0' && c <= '9' ? c - '0'
            : mark && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : mark && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    n = std::min<std::uint32_t>(n * (mark ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);  // saturates
  }
  if (q == digits) return std::nullopt;
  bool closed = q < text.size() && text[q] == ';';
  return NumericReference{n, q + closed - amp, mark, closed};
}

void AttributeSink::put(std::vector<Attribute>& attrs, std::string name, std::string value) {
  constexpr std::size_t threshold = 16;
  if (attrs.size() < threshold) {
    for (auto& a : attrs)
      if (a.first == name) {
        a.second = std::move(value);
        return;
      }
    attrs.emplace_back(std::move(name), std::move(value));
    return;
  }
  if (index_.empty())
    for (std::size_t k = 0; k < attrs.size(); ++k) index_.emplace(attrs[k].first, k);
  auto [it, fresh] = index_.emplace(name, attrs.size());
  if (!fresh) {
    attrs[it->second].second = std::move(value);
    return;
  }
  attrs.emplace_back(std::move(name), std::move(value));
}

bool white_space_at(std::string_view text, std::size_t pos, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    len = 1;
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
  }
  std::size_t p = pos;
  char32_t cp = next_char(text, p);
  len = p - pos;
  return is_white_space(cp);
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  std::size_t len;
  while (pos < text.size() && white_space_at(text, pos, len)) pos += len;
  return pos;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string lower_name(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return to_lower_full(text);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::vector<std::size_t> descendants(const MarkupDocument& doc, std::size_t index) {
  std::vector<std::size_t> out;
  if (!doc.valid(index)) return out;
  for (std::size_t i = index + 1; i <= doc.nodes[index].last; ++i) out.push_back(i);
  return out;
}

std::string text_content(const MarkupDocument& doc, std::size_t index) {
  std::string out;
  if (!doc.valid(index)) return out;
  for (std::size_t i = index; i <= doc.nodes[index].last; ++i)
    if (doc.nodes[i].kind == NodeKind::Text) out += doc.nodes[i].text;
  return out;
}

std::vector<std::size_t> find_by_tag(const MarkupDocument& doc, std::string_view tag) {
  std::string want = lower_name(tag);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < doc.nodes.size(); ++i) {
    const auto& n = doc.nodes[i];
    if (n.kind != NodeKind::Element) continue;
    if (n.name == want) {
      out.push_back(i);
      continue;
    }
    bool plain_lower = true;
    for (char c : n.name)
      if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) plain_lower = false;
    if (!plain_lower && lower_name(n.name) == want) out.push_back(i);
  }
  return out;
}

bool has_class_word(std::string_view value, std::string_view word) {
  std::size_t p = 0, len;
  while (p < value.size()) {
    p = skip_white_space(value, p);
    std::size_t start = p;
    while (p < value.size() && !white_space_at(value, p, len)) p += len;
    if (p > start && value.substr(start, p - start) == word) return true;
  }
  return false;
}

std::vector<std::size_t> find_by_class(const MarkupDocument& doc, std::string_view cls) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < doc.nodes.size(); ++i) {
    const auto& n = doc.nodes[i];
    if (n.kind != NodeKind::Element) continue;
    if (auto v = n.attribute("class"); v && has_class_word(*v, cls)) out.push_back(i);
  }
  return out;
}

bool ends_raw_text(std::string_view t, std::size_t at, std::string_view name) {
  std::size_t after = at + 2 + name.size();
  if (after > t.size() || t.substr(at, 2) != "</" || !ascii_iequal(t.substr(at + 2, name.size()), name)) return false;
  if (after == t.size()) return true;
  char c = t[after];
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

std::size_t find_raw_text_end(std::string_view t, std::size_t from, std::string_view name) {
  for (std::size_t k = t.find("</", from); k != std::string_view::npos; k = t.find("</", k + 2))
    if (ends_raw_text(t, k, name)) return k;
  return std::string_view::npos;
}

namespace {

bool named(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (ascii_iequal(name, n)) return true;
  return false;
}

const std::string* attribute_named(const std::vector<Attribute>& attrs, std::string_view key) {
  for (const auto& [k, v] : attrs)
    if (ascii_iequal(k, key)) return &v;
  return nullptr;
}

// Start tags that end svg or math content: a browser closes the foreign elements and makes an
// HTML element.
bool breaks_out(std::string_view name, const std::vector<Attribute>& attrs) {
  if (named(name, {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em",
                   "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing",
                   "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span", "strong", "strike",
                   "sub", "sup", "table", "tt", "u", "ul", "var"}))
    return true;
  return ascii_iequal(name, "font") &&
         (attribute_named(attrs, "color") || attribute_named(attrs, "face") || attribute_named(attrs, "size"));
}

// HTML elements whose content a browser reads as text up to their own end tag (plaintext, which
// is not here, to the end of the document; noscript only when it runs scripts).
constexpr std::string_view ended_text_elements[] = {
    "script", "style", "title", "textarea", "xmp", "iframe", "noembed", "noframes", "noscript"};

// Whether an element of HTML content is one that html_content looks at further: a test by
// length first, as most elements are none of them. Keep it in step with html_content.
bool matters_in_html(std::string_view name) {
  switch (name.size()) {
    case 3: return named(name, {"svg", "xmp"});
    case 4: return ascii_iequal(name, "math");
    case 5: return named(name, {"style", "title"});
    case 6: return named(name, {"script", "select", "iframe"});
    case 7: return ascii_iequal(name, "noembed");
    case 8: return named(name, {"frameset", "textarea", "noframes", "noscript"});
    case 9: return ascii_iequal(name, "plaintext");
    default: return false;
  }
}

}  // namespace

HtmlContent html_content(const HtmlContent& parent, std::string_view name, const std::vector<Attribute>& attrs) {
  using Space = HtmlContent::Space;
  HtmlContent c;
  c.in_text = parent.in_text;
  c.ended_by = parent.ended_by;
  c.in_select = parent.in_select;
  c.in_frameset = parent.in_frameset;
  if (parent.space == Space::html && !matters_in_html(name)) return c;
  bool as_html = parent.space == Space::html || parent.html_children ||
                 (parent.math_text && !named(name, {"mglyph", "malignmark"}));
  if (as_html) c.space = ascii_iequal(name, "svg") ? Space::svg : ascii_iequal(name, "math") ? Space::math : Space::html;
  else if (parent.svg_child && ascii_iequal(name, "svg")) c.space = Space::svg;
  else if (breaks_out(name, attrs)) c.space = Space::html;
  else c.space = parent.space;

  if (c.space == Space::svg) {
    c.html_children = named(name, {"foreignObject", "desc", "title"});
    return c;
  }
  if (c.space == Space::math) {
    c.math_text = named(name, {"mi", "mo", "mn", "ms", "mtext"});
    if (ascii_iequal(name, "annotation-xml")) {
      const std::string* encoding = attribute_named(attrs, "encoding");
      c.html_children = encoding && (ascii_iequal(*encoding, "text/html") || ascii_iequal(*encoding, "application/xhtml+xml"));
      c.svg_child = !c.html_children;
    }
    return c;
  }
  if (ascii_iequal(name, "select")) c.in_select = true;
  if (ascii_iequal(name, "frameset")) c.in_frameset = true;
  bool plaintext = ascii_iequal(name, "plaintext");
  std::size_t ended = std::size(ended_text_elements);
  for (std::size_t k = 0; k < std::size(ended_text_elements); ++k)
    if (ascii_iequal(name, ended_text_elements[k])) ended = k;
  if (!plaintext && ended == std::size(ended_text_elements)) return c;
  if (!plaintext) c.ended_by = static_cast<std::uint16_t>(c.ended_by | 1u << ended);
  // A dropped start tag leaves its content to be read as markup.
  bool dropped = parent.in_frameset ? !ascii_iequal(name, "noframes")
                                    : parent.in_select && !named(name, {"script", "textarea"});
  c.raw = named(name, {"script", "style"}) && !parent.in_text && !dropped;
  c.escapable = named(name, {"title", "textarea"}) && !parent.in_text && !dropped;
  // Under noscript a reader without scripts sees markup, with raw script and style text, so the
  // content is written for that reader; to the other it is text up to "</noscript".
  if (!ascii_iequal(name, "noscript")) c.in_text = true;
  return c;
}

namespace {

void append_processing_instruction(std::string& out, const MarkupNode& n, std::string_view close) {
  out += "<?";
  out += n.name;
  if (!n.text.empty()) {
    out += ' ';
    out += n.text;
  }
  out += close;
}

void append_attributes(std::string& out, const std::vector<Attribute>& attrs, MarkupDialect dialect) {
  for (const auto& [k, v] : attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    append_html_escaped(out, v, HtmlQuotes::double_quote, dialect);
    out += '"';
  }
}

bool is_void(std::string_view name) {
  static constexpr std::string_view voids[] = {"area", "base", "br", "col", "embed", "hr", "img",
                                               "input", "link", "meta", "param", "source", "track", "wbr"};
  if (name.size() > 6) return false;
  std::string low = lower_name(name);
  for (auto v : voids)
    if (v == low) return true;
  return false;
}

std::string_view element_name(const MarkupNode& n) { return n.kind == NodeKind::Element ? std::string_view(n.name) : "unknown"; }

// A name an HTML reader takes back as the same tag: an ASCII letter first ("<" before anything
// else is text), then anything but white space, "/" and ">" (which end the name) and NUL (read
// as U+FFFD).
bool writable_tag_name(std::string_view name) {
  if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  for (char c : name)
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>' || c == '\0')
      return false;
  return true;
}

// Script and style content is code, not markup: escaping it would change what it does. The one
// exception is text that would end the element early ("</script" in a script, any case): its "/"
// is written "\/", which a script or style string reads as "/", and no markup starts there. The
// same keeps comments inside elements that a browser reads as text (textarea, title, noscript,
// ...) from ending any of those around them: an inner element of the same name may end the outer
// one early, and the comment is then read inside the next one out.
void append_ended_text(std::string& out, std::string_view text, std::uint16_t ended_by) {
  std::size_t start = 0;
  for (std::size_t k = text.find("</"); k != std::string_view::npos; k = text.find("</", k + 2)) {
    bool ends = false;
    for (std::size_t e = 0; e < std::size(ended_text_elements); ++e)
      ends = ends || (ended_by >> e & 1u && ends_raw_text(text, k, ended_text_elements[e]));
    if (!ends) continue;
    out.append(text, start, k + 1 - start);
    out += '\\';
    start = k + 1;
  }
  out.append(text, start, text.size() - start);
}

// Script or style text that a browser reads as markup (under svg or math, or inside another
// element read as text): "<" and "&" are escaped, and "\r" (which the reader would make "\n"),
// the rest stays as it is.
void append_markup_text(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t k = text.find_first_of("<&\r"); k != std::string_view::npos;
       k = text.find_first_of("<&\r", k + 1)) {
    out.append(text, start, k - start);
    out += text[k] == '<' ? "&lt;" : text[k] == '&' ? "&amp;" : "&#13;";
    start = k + 1;
  }
  out.append(text, start, text.size() - start);
}

// Whether anything below the node writes a character (decides the short form of a tag).
bool writes_nothing_html(const MarkupDocument& doc, std::size_t index) {
  const auto& n = doc.nodes[index];
  for (std::size_t i = index + 1; i <= n.last; ++i)
    if (doc.nodes[i].kind != NodeKind::Text || !doc.nodes[i].text.empty()) return false;
  return true;
}

// The walk below writes an opening on entry and a closing on exit; `exit` entries are marked by
// the high bit.
constexpr std::size_t exit_bit = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

// A comment ends early in HTML at "--!>" or at a ">" or "->" right after "<!--" (the parsers
// end comments at "-->" only, so a tree can hold such text): a space keeps each inside it.
void append_html_comment(std::string& out, std::string_view text) {
  out += "<!--";
  if (text.starts_with('>') || text.starts_with("->")) out += ' ';
  std::size_t start = 0;
  for (std::size_t k = text.find("--!>"); k != std::string_view::npos; k = text.find("--!>", k + 4)) {
    out.append(text, start, k + 3 - start);
    out += ' ';
    start = k + 3;
  }
  out.append(text, start, text.size() - start);
  out += "-->";
}

// Writes a start or end tag; a name that would not read back as this tag is written as text.
void append_tag(std::string& out, const MarkupNode& n, bool end, std::string_view close) {
  auto write = [&](std::string& to) {
    to += end ? "</" : "<";
    to += element_name(n);
    if (!end) append_attributes(to, n.attributes, MarkupDialect::html_exact);
    to += close;
  };
  if (writable_tag_name(element_name(n))) return write(out);
  std::string tag;
  write(tag);
  append_html_escaped(out, tag, HtmlQuotes::none, MarkupDialect::html_exact);
}

void write_html(const MarkupDocument& doc, std::size_t index, std::string& out) {
  // A tree from XML can hold elements under a script or style; written there they are text to an
  // HTML reader, which looks only for the end of the outermost such element (and of a noscript
  // around it). So its whole content, comments too, is checked once more for that end when it
  // closes.
  std::size_t raw_element = no_parent, raw_start = 0;
  std::uint16_t raw_ended_by = 0;
  std::vector<std::size_t> stack{index};
  while (!stack.empty()) {
    std::size_t top = stack.back();
    stack.pop_back();
    if (top & exit_bit) {
      const auto& n = doc.nodes[top & ~exit_bit];
      if ((top & ~exit_bit) == raw_element) {
        std::string content = out.substr(raw_start);
        out.resize(raw_start);
        append_ended_text(out, content, raw_ended_by);
        raw_element = no_parent;
      }
      append_tag(out, n, true, ">");
      continue;
    }
    const auto& n = doc.nodes[top];
    switch (n.kind) {
      case NodeKind::Document:
        for (std::size_t k = n.children.size(); k-- > 0;) stack.push_back(n.children[k]);
        break;
      case NodeKind::Element: {
        const HtmlContent& c = doc.html[top];
        if (is_void(n.name) && writes_nothing_html(doc, top)) {
          append_tag(out, n, false, " />");
          break;
        }
        append_tag(out, n, false, ">");
        if (c.raw && raw_element == no_parent && !n.children.empty()) {
          raw_element = top;
          raw_start = out.size();
          raw_ended_by = c.ended_by;
        }
        stack.push_back(top | exit_bit);
        for (std::size_t k = n.children.size(); k-- > 0;) stack.push_back(n.children[k]);
        break;
      }
      case NodeKind::Text: {
        const MarkupNode& parent = doc.nodes[n.parent];  // a text always has one
        if (doc.html[top].raw) {
          append_ended_text(out, n.text, doc.html[top].ended_by);  // a noscript around must not end either
        } else if (!n.text.empty() && skip_white_space(n.text, 0) == n.text.size()) {
          append_character_references(out, n.text);  // a reader drops white space between top-level tags
        } else if (parent.kind == NodeKind::Element && named(parent.name, {"script", "style"})) {
          append_markup_text(out, n.text);
        } else {
          append_html_escaped(out, n.text, HtmlQuotes::none, MarkupDialect::html_exact);
        }
        break;
      }
      case NodeKind::ProcessingInstruction: {
        // HTML has none: "<?...>" would end at the data's first ">" and read the rest as markup,
        // so it goes as a comment, with any "-->" of its data kept inside.
        std::string text;
        append_processing_instruction(text, n, "?");
        std::string kept;
        for (std::size_t k = 1; k < text.size(); ++k) {
          kept += text[k];
          if (text[k] == '-' && text.compare(k, 3, "-->") == 0) kept += '-', kept += ' ', k += 1;
        }
        append_html_comment(out, kept);
        break;
      }
      case NodeKind::Comment:
        if (doc.html[top].ended_by != 0 && raw_element == no_parent) {
          std::string ended;
          append_ended_text(ended, n.text, doc.html[top].ended_by);
          append_html_comment(out, ended);
        } else {
          append_html_comment(out, n.text);
        }
        break;
    }
  }
}

void append_qname(std::string& out, const MarkupNode& n) {
  if (const std::string* prefix = n.prefix()) {
    out += *prefix;
    out += ':';
  }
  out += element_name(n);
}

bool writes_nothing_xml(const MarkupDocument& doc, std::size_t index) {
  const auto& n = doc.nodes[index];
  for (std::size_t i = index + 1; i <= n.last; ++i)
    if (doc.nodes[i].kind != NodeKind::Text || !doc.nodes[i].text.empty()) return false;
  return true;
}

void inherited_declarations(const MarkupDocument& doc, const MarkupNode& n, std::string& out) {
  std::vector<std::size_t> chain;
  for (std::size_t p = n.parent; p != no_parent && doc.valid(p) && doc.nodes[p].kind != NodeKind::Document;
       p = doc.nodes[p].parent)
    chain.push_back(p);
  std::vector<Attribute> decls;
  for (std::size_t k = chain.size(); k-- > 0;)
    for (const auto& [name, value] : doc.nodes[chain[k]].attributes) {
      if (name != "xmlns" && !std::string_view(name).starts_with("xmlns:")) continue;
      bool replaced = false;
      for (auto& d : decls)
        if (d.first == name) {
          d.second = value;
          replaced = true;
        }
      if (!replaced) decls.emplace_back(name, value);
    }
  std::vector<Attribute> kept;
  for (auto& d : decls)
    if (!n.attribute(d.first)) kept.push_back(std::move(d));
  append_attributes(out, kept, MarkupDialect::xml);
}

void write_xml(const MarkupDocument& doc, std::size_t index, bool fragment_root, std::string& out) {
  std::vector<std::size_t> stack{index};
  while (!stack.empty()) {
    std::size_t top = stack.back();
    stack.pop_back();
    if (top & exit_bit) {
      out += "</";
      append_qname(out, doc.nodes[top & ~exit_bit]);
      out += '>';
      continue;
    }
    const auto& n = doc.nodes[top];
    switch (n.kind) {
      case NodeKind::Document:
        // Each top-level piece carries the declarations in scope at its position.
        for (std::size_t c : n.children) write_xml(doc, c, true, out);
        break;
      case NodeKind::Element:
        out += '<';
        append_qname(out, n);
        if (fragment_root && top == index) inherited_declarations(doc, n, out);
        append_attributes(out, n.attributes, MarkupDialect::xml);
        if (writes_nothing_xml(doc, top)) {
          out += "/>";
          break;
        }
        out += '>';
        stack.push_back(top | exit_bit);
        for (std::size_t k = n.children.size(); k-- > 0;) stack.push_back(n.children[k]);
        break;
      case NodeKind::Text: append_html_escaped(out, n.text, HtmlQuotes::none, MarkupDialect::xml); break;
      case NodeKind::Comment:
        out += "<!--";
        out += n.text;
        out += "-->";
        break;
      case NodeKind::ProcessingInstruction: append_processing_instruction(out, n, "?>"); break;
    }
  }
}

}  // namespace

std::string escape_attribute_value(std::string_view text) {
  std::string out;
  append_html_escaped(out, text, HtmlQuotes::double_quote);
  return out;
}
std::string escape_text(std::string_view text) {
  std::string out;
  append_html_escaped(out, text, HtmlQuotes::none);
  return out;
}

std::string outer_html(const MarkupDocument& doc, std::size_t index) {
  std::string out;
  if (doc.valid(index)) write_html(doc, index, out);
  return out;
}
std::string inner_html(const MarkupDocument& doc, std::size_t index) {
  std::string out;
  if (doc.valid(index))
    for (std::size_t c : doc.nodes[index].children) write_html(doc, c, out);
  return out;
}
std::string outer_xml(const MarkupDocument& doc, std::size_t index, bool fragment_root) {
  std::string out;
  if (doc.valid(index)) write_xml(doc, index, fragment_root, out);
  return out;
}
std::string inner_xml(const MarkupDocument& doc, std::size_t index) {
  std::string out;
  if (doc.valid(index))
    for (std::size_t c : doc.nodes[index].children) write_xml(doc, c, true, out);
  return out;
}

std::string pretty_xml(const MarkupDocument& doc, std::size_t index, std::size_t depth) {
  std::string out;
  if (!doc.valid(index)) return out;
  struct Item {
    std::size_t node, depth;
    bool exit;
  };
  {
    // The indentation grows with depth squared: bound it before writing anything.
    const auto& n0 = doc.nodes[index];
    std::vector<std::size_t> level(n0.last - index + 1);
    std::size_t total = 0;
    for (std::size_t i = index; i <= n0.last; ++i) {
      std::size_t d = depth;
      if (i != index) {
        std::size_t p = doc.nodes[i].parent;
        d = level[p - index] + (doc.nodes[p].kind == NodeKind::Document ? 0 : 1);
      }
      level[i - index] = d;
      if (doc.nodes[i].kind != NodeKind::Text && doc.nodes[i].kind != NodeKind::Document) {
        if (d > max_pretty_bytes) throw ResultTooLarge();
        total += 4 * d;
        if (total > max_pretty_bytes) throw ResultTooLarge();
      }
    }
  }
  auto indent = [&](std::size_t d) { out.append(2 * d, ' '); };
  std::vector<Item> stack{{index, depth, false}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const auto& n = doc.nodes[it.node];
    if (it.exit) {
      indent(it.depth);
      out += "</";
      append_qname(out, n);
      out += ">\n";
      continue;
    }
    switch (n.kind) {
      case NodeKind::Document:
        for (std::size_t k = n.children.size(); k-- > 0;) stack.push_back({n.children[k], it.depth, false});
        break;
      case NodeKind::Element:
        indent(it.depth);
        out += '<';
        append_qname(out, n);
        append_attributes(out, n.attributes, MarkupDialect::xml);
        if (n.children.empty()) {
          out += "/>\n";
        } else if (n.children.size() == 1 && doc.nodes[n.children[0]].kind == NodeKind::Text) {
          out += '>';
          append_html_escaped(out, doc.nodes[n.children[0]].text, HtmlQuotes::none, MarkupDialect::xml);
          out += "</";
          append_qname(out, n);
          out += ">\n";
        } else {
          out += ">\n";
          stack.push_back({it.node, it.depth, true});
          for (std::size_t k = n.children.size(); k-- > 0;) stack.push_back({n.children[k], it.depth + 1, false});
        }
        break;
      case NodeKind::Text:
        if (!trim_white_space(n.text).empty()) append_html_escaped(out, n.text, HtmlQuotes::none, MarkupDialect::xml);
        break;
      case NodeKind::Comment:
        indent(it.depth);
        out += "<!--";
        out += n.text;
        out += "-->\n";
        break;
      case NodeKind::ProcessingInstruction:
        indent(it.depth);
        append_processing_instruction(out, n, "?>\n");
        break;
    }
  }
  return out;
}

std::string_view normalized_line_ends(std::string_view text, std::string& storage) {
  std::size_t cr = text.find('\r');
  if (cr == std::string_view::npos) return text;
  storage.clear();
  storage.reserve(text.size());
  std::size_t start = 0;
  while (cr != std::string_view::npos) {
    storage.append(text, start, cr - start);
    storage += '\n';
    start = cr + 1 < text.size() && text[cr + 1] == '\n' ? cr + 2 : cr + 1;
    cr = text.find('\r', start);
  }
  storage.append(text, start, text.size() - start);
  return storage;
}

bool is_char(std::string_view t, std::size_t p, char c) { return p < t.size() && t[p] == c; }

std::size_t scan_name(std::string_view t, std::size_t p, std::string_view stops) {
  std::size_t len;
  while (p < t.size() && stops.find(t[p]) == std::string_view::npos && !white_space_at(t, p, len)) p += len;
  return p;
}

std::size_t find_from(std::string_view t, std::string_view what, std::size_t from) {
  std::size_t k = t.find(what, std::min(from, t.size()));
  return k == std::string_view::npos ? t.size() : k;
}

StartTagEnd read_attributes(std::string_view t, std::size_t q, AttributeSink& sink, std::vector<Attribute>& attrs,
                            std::string (*decode)(std::string_view), bool lower_names,
                            std::string_view unquoted_stops) {
  sink.reset();
  bool complete = true;
  for (;;) {
    q = skip_white_space(t, q);
    if (q >= t.size() || t[q] == '/' || t[q] == '>') break;
    std::size_t ne = scan_name(t, q, "/=>");
    if (ne == q) {  // a stray "="
      ++q;
      continue;
    }
    std::string name = lower_names ? lower_name(t.substr(q, ne - q)) : std::string(t.substr(q, ne - q));
    q = skip_white_space(t, ne);
    std::string value;
    if (is_char(t, q, '=')) {
      q = skip_white_space(t, q + 1);
      if (q < t.size()) {
        if (t[q] == '"' || t[q] == '\'') {
          std::size_t close = t.find(t[q], q + 1);
          if (close == std::string_view::npos) {
            value = decode(t.substr(q + 1));
            q = t.size();
            complete = false;
          } else {
            value = decode(t.substr(q + 1, close - q - 1));
            q = close + 1;
          }
        } else {
          std::size_t ve = scan_name(t, q, unquoted_stops);
          value = decode(t.substr(q, ve - q));
          q = ve;
        }
      }
    }
    sink.put(attrs, std::move(name), std::move(value));
    if (!complete) break;
  }
  bool self_closing = false;
  if (complete) {
    q = skip_white_space(t, q);
    self_closing = t.substr(q, 2) == "/>";
    q = std::min(t.size(), find_from(t, ">", q) + 1);
  }
  return {q, self_closing};
}

}  // namespace vorka::markup
