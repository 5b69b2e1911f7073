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

// XML output also writes "\r" as "&#13;" (a reader turns a raw one into "\n"), and inside an
// attribute value (quotes other than none) tab and line feed as "&#9;" and "&#10;" (a reader
// turns them into spaces), so what it reads back is what was written.
enum class MarkupDialect : std::uint8_t { html, xml };

void append_html_escaped(std::string& out, std::string_view text, HtmlQuotes quotes,
                         MarkupDialect dialect = MarkupDialect::html);

// The length append_html_escaped would add (to check a size limit before growing the output).
std::size_t html_escaped_size(std::string_view text, HtmlQuotes quotes,
                              MarkupDialect dialect = MarkupDialect::html) noexcept;

}  // namespace vorka
