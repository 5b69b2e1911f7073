// text/markup/xml_parser.cpp: the lenient XML parser.
//
// Tokens go to the tree builder as they are cut. Namespace scopes are shared between depths
// and copied only when a tag declares something, so deep trees under many prefixes stay linear.
// Only the five predefined entities and character references are expanded; nothing is loaded.
// Line ends and attribute values are read as an XML reader reads them (CR LF and CR become LF,
// literal white space in a value becomes spaces), so a document read by both gives one text.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/text/unicode.hpp"
#include "text/markup/tree.hpp"

namespace vorka::markup {

namespace {

struct NamespaceScope {
  bool has_default = false;
  std::string default_ns;
  std::unordered_map<std::string, std::string> prefixes;
};

// XML 1.0's Char production.
bool xml_char_allowed(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

struct QName {
  bool has_prefix = false;
  std::string prefix, local;
};

QName split_qualified_name(std::string_view name) {
  QName q;
  std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    q.local = std::string(name);
  } else {
    q.has_prefix = true;
    q.prefix = std::string(name.substr(0, colon));
    q.local = std::string(name.substr(colon + 1));
  }
  return q;
}

std::string open_key(bool has_prefix, std::string_view prefix, std::string_view local) {
  std::string key;
  key.reserve(prefix.size() + local.size() + 2);
  key += has_prefix ? '1' : '0';
  key += prefix;
  key += '\0';
  key += local;
  return key;
}

std::string key_of(const MarkupNode& n) {
  const std::string* prefix = n.prefix();
  return open_key(prefix != nullptr, prefix ? std::string_view(*prefix) : std::string_view(), n.name);
}

struct QualifiedKey {
  std::string operator()(const MarkupNode& n) const { return key_of(n); }
};

class Builder {
 public:
  explicit Builder(std::string_view text) : open_(text) { scopes_.push_back(std::make_shared<NamespaceScope>()); }

  void start_tag(QName name, std::vector<Attribute> attrs, bool self_closing) {
    std::shared_ptr<const NamespaceScope> scope = scopes_.back();
    std::shared_ptr<NamespaceScope> fresh;
    for (const auto& [k, v] : attrs) {
      std::string_view key(k);
      if (key != "xmlns" && !key.starts_with("xmlns:")) continue;
      if (!fresh) fresh = std::make_shared<NamespaceScope>(*scope);
      if (key == "xmlns") {
        fresh->has_default = true;
        fresh->default_ns = v;
      } else {
        fresh->prefixes[std::string(key.substr(6))] = v;
      }
    }
    if (fresh) scope = fresh;
    std::size_t el = new_element_node(open_.doc(), std::move(name.local));
    auto& node = open_.doc().nodes[el];
    if (name.has_prefix) {
      node.xml = std::make_unique<XmlName>();
      if (auto it = scope->prefixes.find(name.prefix); it != scope->prefixes.end()) node.xml->ns = it->second;
      node.xml->prefix = std::move(name.prefix);
    } else if (scope->has_default) {
      node.xml = std::make_unique<XmlName>();
      node.xml->ns = scope->default_ns;
    }
    node.attributes = std::move(attrs);
    open_.add(el);
    if (!self_closing) {
      open_.open(el);
      scopes_.push_back(std::move(scope));
    }
  }

  void end_tag(const QName& name) {
    open_.close(open_key(name.has_prefix, name.prefix, name.local), [&](const MarkupNode& n) {
      const std::string* prefix = n.prefix();
      return n.name == name.local && (prefix != nullptr) == name.has_prefix && (!prefix || *prefix == name.prefix);
    });
    scopes_.resize(open_.depth());
  }

  void text(std::string text, bool cdata) { open_.text(std::move(text), cdata); }
  void comment(std::string text) { open_.comment(std::move(text)); }
  void processing_instruction(std::string target, std::string data) {
    open_.processing_instruction(std::move(target), std::move(data));
  }
  MarkupDocument finish() {
    MarkupDocument doc = open_.finish();
    doc.from_xml = true;
    return doc;
  }

 private:
  OpenElements<QualifiedKey> open_;
  std::vector<std::shared_ptr<const NamespaceScope>> scopes_;  // one per open element, the document's first
};

}  // namespace

namespace {

// XML's form only ("&#" digits ";" or "&#x" hex digits ";"), and only for a character XML allows:
// anything else stays as written rather than become text no XML reader accepts.
std::size_t read_xml_char_reference(std::string_view t, std::size_t amp, std::string& out) {
  auto num = read_numeric_reference(t, amp);
  if (!num || !num->closed || num->hex_mark == 'X' || !xml_char_allowed(num->code)) return 0;
  append_utf8(out, num->code);
  return num->length;
}

}  // namespace

std::string unescape_xml_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> refs[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
  return replace_references(text, [](std::string_view t, std::size_t amp, std::string& out) -> std::size_t {
    if (amp + 1 < t.size() && t[amp + 1] == '#') return read_xml_char_reference(t, amp, out);
    for (auto [ref, ch] : refs)
      if (t.substr(amp, ref.size()) == ref) {
        out += ch;
        return ref.size();
      }
    return 0;
  });
}

std::string unescape_xml_attribute(std::string_view text) {
  // The characters references name are added after this, untouched.
  auto literal_space = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  if (std::none_of(text.begin(), text.end(), literal_space)) return unescape_xml_entities(text);
  std::string spaced(text);
  std::replace_if(spaced.begin(), spaced.end(), literal_space, ' ');
  return unescape_xml_entities(spaced);
}

MarkupDocument parse_xml_document(std::string_view source) {
  std::string normalized;
  std::string_view t = normalized_line_ends(source, normalized);
  Builder b(t);
  AttributeSink sink;
  std::size_t p = 0;
  while (p < t.size()) {
    if (t[p] != '<') {
      std::size_t end = find_from(t, "<", p);
      b.text(unescape_xml_entities(t.substr(p, end - p)), false);
      p = end;
    } else if (t.substr(p, 2) == "<?") {
      // A processing instruction is kept where it stands; the XML declaration is none.
      std::size_t end = find_from(t, "?>", p + 2);
      std::size_t target_end = scan_name(t, p + 2, "?");
      std::string target(t.substr(p + 2, target_end - (p + 2)));
      if (!ascii_iequal(target, "xml")) {
        std::size_t data = std::min(skip_white_space(t, target_end), end);
        b.processing_instruction(std::move(target), std::string(t.substr(data, end - std::min(end, data))));
      }
      p = std::min(t.size(), end + 2);
    } else if (t.substr(p, 9) == "<!DOCTYPE" || t.substr(p, 9) == "<!doctype") {
      long depth = 0;
      std::size_t q = p + 9;
      while (q < t.size() && !(t[q] == '>' && depth == 0)) {
        if (t[q] == '[') ++depth;
        else if (t[q] == ']') --depth;
        ++q;
      }
      p = std::min(t.size(), q + 1);
    } else if (t.substr(p, 9) == "<![CDATA[") {
      std::size_t end = find_from(t, "]]>", p + 9);
      b.text(std::string(t.substr(p + 9, end - (p + 9))), true);
      p = std::min(t.size(), end + 3);
    } else if (t.substr(p, 4) == "<!--") {
      std::size_t end = find_from(t, "-->", p + 4);
      b.comment(std::string(t.substr(p + 4, end - (p + 4))));
      p = std::min(t.size(), end + 3);
    } else if (t.substr(p, 2) == "</") {
      std::size_t end = scan_name(t, p + 2, ">");
      QName name = split_qualified_name(t.substr(p + 2, end - (p + 2)));
      p = std::min(t.size(), find_from(t, ">", end) + 1);
      b.end_tag(name);
    } else {
      std::size_t q = scan_name(t, p + 1, "/>");
      QName name = split_qualified_name(t.substr(p + 1, q - (p + 1)));
      std::vector<Attribute> attrs;
      auto [next, self_closing] = read_attributes(t, q, sink, attrs, &unescape_xml_attribute, false, "/>");
      p = next;
      b.start_tag(std::move(name), std::move(attrs), self_closing);
    }
  }
  return b.finish();
}

}  // namespace vorka::markup
