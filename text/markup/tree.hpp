// text/markup/tree.hpp: the parsed markup document: one flat list of nodes addressed by index.
//
//   auto doc = parse_html_document("<p class=x>hi</p>");
//   auto ps = find_by_class(doc, "x");          // {1}
//   std::string out = outer_html(doc, doc.root);
//
// Parsers append nodes in document order and never reopen a closed element, so the subtree of a
// node is the contiguous index range (i, last[i]]; the queries use that instead of walking.
// Attributes keep their source order (a repeated name replaces the value in place). Nothing here
// recurses: deep trees are walked with explicit stacks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/text/unicode.hpp"

namespace vorka::markup {

// A processing instruction keeps its target in `name` and its data in `text`.
enum class NodeKind : std::uint8_t { Document = 0, Element = 1, Text = 2, Comment = 3, ProcessingInstruction = 4 };

inline constexpr std::size_t no_parent = static_cast<std::size_t>(-1);

using Attribute = std::pair<std::string, std::string>;

// The namespace URI and prefix of an XML element; most nodes have neither, so they live apart.
struct XmlName {
  std::optional<std::string> ns, prefix;
};

struct MarkupNode {
  std::size_t parent = no_parent;
  std::size_t last = 0;  // the last index of this node's subtree (itself when a leaf)
  std::vector<std::size_t> children;
  std::string name;      // element name; meaningful for elements only
  std::string text;      // text and comment content
  std::vector<Attribute> attributes;
  std::unique_ptr<XmlName> xml;  // set by the XML parser when the element has a namespace or prefix
  NodeKind kind = NodeKind::Document;

  const std::string* prefix() const noexcept { return xml && xml->prefix ? &*xml->prefix : nullptr; }
  const std::string* ns() const noexcept { return xml && xml->ns ? &*xml->ns : nullptr; }

  bool has_name() const noexcept { return kind == NodeKind::Element; }
  const std::string* attribute(std::string_view key) const noexcept {
    for (const auto& [k, v] : attributes)
      if (k == key) return &v;
    return nullptr;
  }
};

// How an HTML reader takes an element: a browser, which the HTML parser follows for script and
// style and the HTML writer follows so that what it writes reads back as the tree. Each element's
// value comes from its parent's (`html_content`; the document's is the default). OpenElements
// records one per node as both parsers add nodes: the HTML parser decides raw text by it while it
// reads, and the writer reads it back, so the two decide alike.
// Nothing here is ever more lenient than a browser: where readers differ (a style in a select is
// dropped by some and raw text to others) the writer takes the reading that needs more escaping.
struct HtmlContent {
  enum class Space : std::uint8_t { html, svg, math };
  Space space = Space::html;     // the namespace a browser puts the element in
  bool html_children = false;    // svg foreignObject, desc, title; annotation-xml holding HTML
  bool math_text = false;        // mi, mo, mn, ms, mtext: children other than mglyph, malignmark are HTML
  bool svg_child = false;        // other annotation-xml: an svg child is svg
  bool in_text = false;          // this element or one above is text to a browser (title, textarea, ...)
  std::uint16_t ended_by = 0;    // the elements around (and this one) that a browser reads as text up
                                 // to their end tag, by their place in the writer's list
  bool in_select = false;        // style start tags are dropped here by the older readers
  bool in_frameset = false;      // in or after a frameset (set by the caller): script and style are dropped
  bool raw = false;              // a script or style whose content is raw text
  bool escapable = false;        // a title or textarea: text up to its end tag, references decoded
};
HtmlContent html_content(const HtmlContent& parent, std::string_view name, const std::vector<Attribute>& attrs);

struct MarkupDocument {
  std::vector<MarkupNode> nodes;
  std::size_t root = 0;
  std::vector<HtmlContent> html;  // by node index (a text or comment has its parent's)
  bool from_xml = false;          // built by the XML parser: an xmlns attribute declares a namespace

  bool valid(std::size_t i) const noexcept { return i < nodes.size(); }
};

struct MarkupError {
  enum class Kind : std::uint8_t {
    Parse, InvalidSelector, InvalidXPath, InvalidXslt, NodeNotFound, AttributeNotFound, InvalidOperation
  };
  Kind kind;
  std::string message;
  std::uint64_t line = 0, column = 0;

  std::string text() const;
};

// A query whose node list would pass max_result_nodes, or an indented text that would pass
// max_pretty_bytes (its indentation grows with depth squared); the binding raises MemoryError.
struct ResultTooLarge : std::exception {
  const char* what() const noexcept override { return "result too large"; }
};
inline constexpr std::size_t max_result_nodes = std::size_t{1} << 24;
inline constexpr std::size_t max_pretty_bytes = std::size_t{1} << 30;

template <class T>
using MarkupResult = std::variant<T, MarkupError>;

// Building (parsers only).
MarkupDocument new_document();
std::size_t new_element_node(MarkupDocument& doc, std::string name);
std::size_t new_text_node(MarkupDocument& doc, std::string text);
std::size_t new_comment_node(MarkupDocument& doc, std::string text);
std::size_t new_processing_instruction_node(MarkupDocument& doc, std::string target, std::string data);
void attach(MarkupDocument& doc, std::size_t parent, std::size_t child);
// Fills every node's `last`; parsers call it once at the end.
void finish_document(MarkupDocument& doc);

// The open elements of a parse and the document they build. The parsers differ in what keys an
// element (HTML: its name; XML: prefix and name) and in what closes it, not in how the stack is
// kept: a per-key count of open elements makes an end tag for a key that is not open cost O(1).
template <class KeyOf>  // KeyOf{}(const MarkupNode&) -> the element's key (a string)
class OpenElements {
 public:
  // Each "<" makes at most one node and the text after it one more; most documents are close to
  // one node per "<", so reserving that many saves the regrowth of the arena.
  explicit OpenElements(std::string_view text) : doc_(new_document()) {
    open_.push_back(0);
    std::size_t nodes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '<')) + 2;
    doc_.nodes.reserve(nodes);
    doc_.html.reserve(nodes);
    doc_.html.emplace_back();
  }

  MarkupDocument& doc() { return doc_; }
  const MarkupNode& top() const { return doc_.nodes[open_.back()]; }
  const HtmlContent& top_content() const { return doc_.html[open_.back()]; }
  std::size_t depth() const { return open_.size(); }  // the document node counts as one

  // Nodes are added in index order; each gets how a browser reads it (a text its parent's way).
  void add(std::size_t node) {
    attach(doc_, open_.back(), node);
    HtmlContent content = doc_.html[open_.back()];
    if (const auto& n = doc_.nodes[node]; n.kind == NodeKind::Element) {
      content.in_frameset = content.in_frameset || after_frameset_;  // script and style after one are dropped
      content = html_content(content, n.name, n.attributes);
      after_frameset_ = after_frameset_ || content.in_frameset;
    }
    doc_.html.resize(node + 1);
    doc_.html[node] = content;
  }
  void open(std::size_t element) {
    open_.push_back(element);
    ++count_[KeyOf{}(doc_.nodes[element])];
  }
  void pop() {
    --count_[KeyOf{}(top())];
    open_.pop_back();
  }
  // Closes up to and including the innermost open element that `hit` accepts, if one with this
  // key is open at all.
  template <class Hit>
  void close(const std::string& key, Hit hit) {
    auto it = count_.find(key);
    if (it == count_.end() || it->second == 0) return;
    while (open_.size() > 1) {
      bool found = hit(top());
      pop();
      if (found) return;
    }
  }
  // White space between top-level nodes is dropped unless kept (CDATA).
  void text(std::string text, bool keep_blank = false) {
    if (!keep_blank && open_.size() == 1 && trim_white_space(text).empty()) return;
    add(new_text_node(doc_, std::move(text)));
  }
  void comment(std::string text) { add(new_comment_node(doc_, std::move(text))); }
  void processing_instruction(std::string target, std::string data) {
    add(new_processing_instruction_node(doc_, std::move(target), std::move(data)));
  }

  MarkupDocument finish() {
    finish_document(doc_);
    return std::move(doc_);
  }

 private:
  MarkupDocument doc_;
  std::vector<std::size_t> open_;
  std::unordered_map<std::string, std::size_t> count_;
  bool after_frameset_ = false;
};

// Copies text, letting `read(text, amp, out)` append what the reference at each "&" stands for
// and return its length, or return 0 to keep that "&" as text. What a reference produces is
// never read again.
template <class Read>
std::string replace_references(std::string_view text, Read read) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (amp != std::string_view::npos) {
    out.append(text, start, amp - start);
    std::size_t used = read(text, amp, out);
    if (used == 0) {
      out += '&';
      used = 1;
    }
    start = amp + used;
    amp = text.find('&', start);
  }
  out.append(text, start, text.size() - start);
  return out;
}

// A numeric character reference at text[amp] ("&#233;", "&#xE9;"), as both parsers read it: the
// code point (0x110000 for any past U+10FFFF, so no digit count can overflow it), the length
// read, the hex mark seen ('x', 'X', or 0 for decimal) and whether a ";" closed it. nullopt
// when "&#" (or "&#x") is not followed by a digit. Each language then decides what it stands for.
struct NumericReference {
  char32_t code;
  std::size_t length;
  char hex_mark;
  bool closed;
};
std::optional<NumericReference> read_numeric_reference(std::string_view text, std::size_t amp);


// Adds or replaces (in place) an attribute. `index` speeds up tags with many attributes.
class AttributeSink {
 public:
  void put(std::vector<Attribute>& attrs, std::string name, std::string value);
  void reset() { index_.clear(); }

 private:
  std::unordered_map<std::string, std::size_t> index_;  // built once a tag has many attributes
};

// The end of raw text: the first "</" + name (any ASCII case) at or after `from` that a browser
// takes as the end tag, followed by HTML white space, "/", ">" or the end of the text; npos when
// there is none. The parser ends script and style there, and the writer escapes each one.
std::size_t find_raw_text_end(std::string_view text, std::size_t from, std::string_view name);
bool ends_raw_text(std::string_view text, std::size_t at, std::string_view name);  // "</" at `at`

// The parsers read what they are given with its line ends as readers of the language see them:
// CR LF and a lone CR become LF (XML's end-of-line handling, HTML's input stream). Returns the
// text itself when it holds no CR, else the copy made in `storage`.
std::string_view normalized_line_ends(std::string_view text, std::string& storage);

MarkupDocument parse_html_document(std::string_view text);
MarkupDocument parse_xml_document(std::string_view text);
// HTML's character references (the whole named table, numeric ones with HTML's repairs), in
// text and in attribute values (where a legacy name without ";" before "=" or a letter stays).
std::string decode_html_entities(std::string_view text);
std::string decode_html_attribute(std::string_view text);
std::string unescape_xml_entities(std::string_view text);
// An attribute value as XML reads one without a DTD: each literal tab, line feed or CR is a
// space, while a reference to one stays the character it names.
std::string unescape_xml_attribute(std::string_view text);

// Queries; an index outside the document gives the empty result.
std::vector<std::size_t> descendants(const MarkupDocument& doc, std::size_t index);
std::string text_content(const MarkupDocument& doc, std::size_t index);
std::vector<std::size_t> find_by_tag(const MarkupDocument& doc, std::string_view tag);
std::vector<std::size_t> find_by_class(const MarkupDocument& doc, std::string_view cls);
bool has_class_word(std::string_view value, std::string_view word);

// Serialisations.
std::string escape_attribute_value(std::string_view text);
std::string escape_text(std::string_view text);
std::string outer_html(const MarkupDocument& doc, std::size_t index);
std::string inner_html(const MarkupDocument& doc, std::size_t index);
std::string outer_xml(const MarkupDocument& doc, std::size_t index, bool fragment_root);
std::string inner_xml(const MarkupDocument& doc, std::size_t index);
std::string pretty_xml(const MarkupDocument& doc, std::size_t index, std::size_t depth);  // ResultTooLarge

MarkupResult<std::vector<std::size_t>> css_select(const MarkupDocument& doc, std::string_view selector);
// What an XPath expression selects: nodes, or, when its last step is an attribute step
// ("//a/@href", "@*"), attributes as (element, place in its attributes) pairs; either way in
// document order, each once. When its last step is text() ("//td/text()"), `nodes` are text
// nodes and `texts` their values: a run of adjacent text nodes (a text and a CDATA section) is
// one text node, as XPath sees them (`nodes` holds its first, positions count it once).
// A relative path starts at `context`, one starting with "/" at the document's root.
// ResultTooLarge past max_result_nodes entries.
struct XPathResult {
  std::vector<std::size_t> nodes;
  std::vector<std::pair<std::size_t, std::size_t>> attributes;
  std::vector<std::string> texts;
  bool selects_attributes = false;
  bool selects_texts = false;
};
MarkupResult<XPathResult> evaluate_xpath(const MarkupDocument& doc, std::string_view expr, std::size_t context);

// Helpers shared by the parsers and queries.
bool white_space_at(std::string_view text, std::size_t pos, std::size_t& len);
std::size_t skip_white_space(std::string_view text, std::size_t pos);
bool ascii_iequal(std::string_view a, std::string_view b);
std::string lower_name(std::string_view text);  // full Unicode lower-casing, ASCII fast path
bool is_char(std::string_view t, std::size_t p, char c);
std::size_t scan_name(std::string_view t, std::size_t p, std::string_view stops);  // to white space or a stop

// Walks a selector or path from `from`, calling stop(k, ch) for each character outside '…' and
// "…" quotes (the quotes themselves skipped); ends at the first k where stop returns true, else at
// the end, saying whether a quote was left open there.
struct UnquotedScan {
  std::size_t at;
  bool quote_open;
};
template <class Stop>
UnquotedScan scan_unquoted(std::string_view s, std::size_t from, Stop stop) {
  char quote = 0;
  for (std::size_t k = from; k < s.size(); ++k) {
    char ch = s[k];
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (stop(k, ch)) {
      return {k, false};
    }
  }
  return {s.size(), quote != 0};
}
std::size_t find_from(std::string_view t, std::string_view what, std::size_t from);  // t.size() when absent

// A start tag's attributes, read from q (just after the tag's name) to the tag's end: each name
// (lower-cased when asked) with its value decoded by `decode`; an unquoted value runs to white
// space or one of `unquoted_stops`; a stray "=" is skipped and an unclosed quote takes the rest
// of the text. Returns where reading goes on and whether the tag
// closed itself.
struct StartTagEnd {
  std::size_t next;
  bool self_closing;
};
StartTagEnd read_attributes(std::string_view t, std::size_t q, AttributeSink& sink, std::vector<Attribute>& attrs,
                            std::string (*decode)(std::string_view), bool lower_names,
                            std::string_view unquoted_stops);

}  // namespace vorka::markup
