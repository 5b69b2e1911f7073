// core/text/html_escape.cpp: one escaping routine for HTML and XML text and attribute values.
#include "core/text/html_escape.hpp"

#include <cstdint>
#include <iterator>

#include "core/text/unicode.hpp"

namespace vorka {

namespace {

// The replacement of c, or an empty view when c stays.
constexpr std::string_view replacement(char c, HtmlQuotes quotes, MarkupDialect dialect) noexcept {
  const bool xml = dialect == MarkupDialect::xml, attribute = quotes != HtmlQuotes::none;
  // Plain html leaves a raw carriage return alone; html_exact and xml both write it as a
  // reference.
  const bool keep_cr = dialect != MarkupDialect::html;
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return quotes == HtmlQuotes::none ? std::string_view() : "&quot;";
    case '\'': return quotes == HtmlQuotes::both ? "&#x27;" : std::string_view();
    case '\r': return keep_cr ? "&#13;" : std::string_view();
    // Tab and line feed need both conditions: in xml element text, or in any html attribute, they
    // stay raw.
    case '\t': return xml && attribute ? "&#9;" : std::string_view();
    case '\n': return xml && attribute ? "&#10;" : std::string_view();
    default: return {};
  }
}

// Per quotes and dialect pair, each byte's replacement as an index into `texts` (0: the byte
// stays): one load a byte, which the per-byte switch cost twice over in escape-heavy text.
constexpr std::string_view texts[] = {{}, "&amp;", "&lt;", "&gt;", "&quot;", "&#x27;", "&#13;", "&#9;", "&#10;"};
// Zero-filled, so a byte that no entry of `texts` claims is copied unchanged.
struct Replacements {
  std::uint8_t index[256] = {};
};
// Runs the switch once for each byte value and stores where its result sits in `texts`. The search
// starts at 1, so an empty result matches nothing and leaves 0. A string returned by replacement()
// but absent from `texts` would also leave 0, and that byte would go out unescaped.
constexpr Replacements replacements_of(HtmlQuotes quotes, MarkupDialect dialect) {
  Replacements r;
  for (int c = 0; c < 256; ++c) {
    std::string_view rep = replacement(static_cast<char>(c), quotes, dialect);
    for (std::uint8_t k = 1; k < std::size(texts); ++k)
      if (rep == texts[k]) r.index[c] = k;
  }
  return r;
}
// Rows follow the order of MarkupDialect and columns that of HtmlQuotes, because replacements()
// indexes by the enumerators' values; reordering either enum means reordering this table.
constexpr Replacements replacement_sets[3][3] = {
    {replacements_of(HtmlQuotes::none, MarkupDialect::html),
     replacements_of(HtmlQuotes::double_quote, MarkupDialect::html),
     replacements_of(HtmlQuotes::both, MarkupDialect::html)},
    {replacements_of(HtmlQuotes::none, MarkupDialect::html_exact),
     replacements_of(HtmlQuotes::double_quote, MarkupDialect::html_exact),
     replacements_of(HtmlQuotes::both, MarkupDialect::html_exact)},
    {replacements_of(HtmlQuotes::none, MarkupDialect::xml),
     replacements_of(HtmlQuotes::double_quote, MarkupDialect::xml),
     replacements_of(HtmlQuotes::both, MarkupDialect::xml)}};

const std::uint8_t* replacements(HtmlQuotes quotes, MarkupDialect dialect) noexcept {
  return replacement_sets[static_cast<int>(dialect)][static_cast<int>(quotes)].index;
}

}  // namespace

// Copies unescaped runs whole instead of byte by byte. For "a<b", k = 1 appends "a" and "&lt;" and
// sets start to 2; the append after the loop adds "b". `text` must not view `out`, whose buffer
// may move as it grows.
void append_html_escaped(std::string& out, std::string_view text, HtmlQuotes quotes, MarkupDialect dialect) {
  const std::uint8_t* index = replacements(quotes, dialect);
  std::size_t start = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Without the cast, bytes from 0x80 up could become negative indexes where char is signed.
    std::uint8_t r = index[static_cast<unsigned char>(text[k])];
    if (r == 0) continue;
    out.append(text, start, k - start);
    out += texts[r];
    start = k + 1;
  }
  out.append(text, start, text.size() - start);
}

std::size_t html_escaped_size(std::string_view text, HtmlQuotes quotes, MarkupDialect dialect) noexcept {
  const std::uint8_t* index = replacements(quotes, dialect);
  std::size_t size = text.size();
  for (char c : text) {
    std::uint8_t r = index[static_cast<unsigned char>(c)];
    // The byte itself is already counted in text.size(), hence the minus 1: "a<b" gives 3 + 4 - 1
    // = 6.
    if (r != 0) size += texts[r].size() - 1;
  }
  return size;
}

void append_character_references(std::string& out, std::string_view text) {
  for (std::size_t p = 0; p < text.size();) {
    std::size_t start = p;
    // next_char moves p past the whole character, which is why the loop header has no increment.
    char32_t c = next_char(text, p);
    if (c >= 0x80 && c <= 0x9F) {
      out.append(text, start, p - start);
      continue;
    }
    out += "&#";
    out += std::to_string(static_cast<std::uint32_t>(c));
    out += ';';
  }
}

}  // namespace vorka
