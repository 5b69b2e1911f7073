// core/text/html_escape.cpp: one escaping routine for HTML text and attribute values.
#include "core/text/html_escape.hpp"

namespace vorka {

namespace {

// The replacement of c, or an empty view when c stays.
std::string_view replacement(char c, HtmlQuotes quotes, MarkupDialect dialect) noexcept {
  const bool xml = dialect == MarkupDialect::xml, attribute = quotes != HtmlQuotes::none;
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return quotes == HtmlQuotes::none ? std::string_view() : "&quot;";
    case '\'': return quotes == HtmlQuotes::both ? "&#x27;" : std::string_view();
    case '\r': return xml ? "&#13;" : std::string_view();
    case '\t': return xml && attribute ? "&#9;" : std::string_view();
    case '\n': return xml && attribute ? "&#10;" : std::string_view();
    default: return {};
  }
}

}  // namespace

void append_html_escaped(std::string& out, std::string_view text, HtmlQuotes quotes, MarkupDialect dialect) {
  std::size_t start = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    std::string_view rep = replacement(text[k], quotes, dialect);
    if (rep.empty()) continue;
    out.append(text, start, k - start);
    out += rep;
    start = k + 1;
  }
  out.append(text, start, text.size() - start);
}

std::size_t html_escaped_size(std::string_view text, HtmlQuotes quotes, MarkupDialect dialect) noexcept {
  std::size_t size = text.size();
  for (char c : text) {
    std::string_view rep = replacement(c, quotes, dialect);
    if (!rep.empty()) size += rep.size() - 1;
  }
  return size;
}

}  // namespace vorka
