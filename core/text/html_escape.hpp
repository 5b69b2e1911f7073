// core/text/html_escape.hpp: text made safe to place in HTML or XML.
//
//   append_html_escaped(out, "a<b & \"c\"", HtmlQuotes::none);    // a&lt;b &amp; "c"
//   append_html_escaped(out, "it's", HtmlQuotes::both);           // it&#x27;s
//
// "&", "<" and ">" are always replaced; `quotes` says which quote characters are too: none for
// element text, the double quote for a double-quoted attribute value, both where the text may
// land in either kind of attribute (template output, diff markup).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorka {

enum class HtmlQuotes : std::uint8_t { none, double_quote, both };

// What the reader of the output gets back decides what else is escaped:
// - html: template output and diff markup: nothing more ("\r" shows as a line end anyway).
// - html_exact: HTML that an HTML reader must read back as the same text (the markup writer):
//   "\r" as "&#13;" too, since the reader turns a raw one into "\n".
// - xml: "\r" as "&#13;", and inside an attribute value (quotes other than none) tab and line
//   feed as "&#9;" and "&#10;" (an XML reader turns them into spaces).
enum class MarkupDialect : std::uint8_t { html, html_exact, xml };

void append_html_escaped(std::string& out, std::string_view text, HtmlQuotes quotes,
                         MarkupDialect dialect = MarkupDialect::html);

// The length append_html_escaped would add (to check a size limit before growing the output).
std::size_t html_escaped_size(std::string_view text, HtmlQuotes quotes,
                              MarkupDialect dialect = MarkupDialect::html) noexcept;

// Each character as a decimal character reference ("\t " gives "&#9;&#32;"): for text made only
// of white space, which an HTML reader drops between tags when written as it is but keeps when
// read from references. U+0080 to U+009F stay as they are (HTML reads "&#133;" as windows-1252's
// "\u2026"); text is valid UTF-8.
void append_character_references(std::string& out, std::string_view text);

}  // namespace vorka
