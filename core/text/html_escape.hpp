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

void append_html_escaped(std::string& out, std::string_view text, HtmlQuotes quotes);

// The length append_html_escaped would add (to check a size limit before growing the output).
std::size_t html_escaped_size(std::string_view text, HtmlQuotes quotes) noexcept;

}  // namespace vorka
