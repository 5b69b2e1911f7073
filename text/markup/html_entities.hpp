// text/markup/html_entities.hpp: the table of HTML's named character references.
//
// The table is data of the HTML standard, generated into html_entities.cpp by
// scripts/gen_html_entities.py. The HTML parser (html_parser.cpp) reads references with it.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorka::markup {

struct NamedReference {
  std::string_view name;   // without the "&"; with its ";" unless it is a legacy bare form
  std::string_view value;  // UTF-8, one or two characters
};

// Sorted by the bytes of `name`.
extern const NamedReference named_references[];
extern const std::size_t named_reference_count;

inline constexpr std::size_t longest_reference_name = 32;      // with its ";"
inline constexpr std::size_t longest_bare_reference_name = 6;  // of the forms without ";"

}  // namespace vorka::markup
