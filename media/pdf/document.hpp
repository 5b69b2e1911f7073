// media/pdf/document.hpp: the document records the writer lays out.
//
// Sizes and coordinates are points (1/72 inch). Nothing here is clamped or validated: the
// writer writes what it is given (a non-finite number is written as 0, see writer.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorka::media::pdf {

// The eight standard Type 1 fonts the writer names (nothing is embedded).
enum class Font : std::uint8_t {
  helvetica,
  helvetica_bold,
  helvetica_oblique,
  times_roman,
  times_bold,
  times_italic,
  courier,
  courier_bold,
};

enum class Align : std::uint8_t { left, center, right };

struct Rgb {
  double r = 0, g = 0, b = 0;
};

struct TextElement {
  std::string text;
  double font_size = 12.0;
  Rgb color;
  double line_height = 1.4;
  Font font = Font::helvetica;
  Align align = Align::left;
};

struct HeadingElement {
  std::string text;
  double font_size = 12.0;
  Rgb color;
  double spacing_factor = 1.4;
  Font font = Font::helvetica_bold;
  Align align = Align::left;
  std::uint8_t level = 1;
};

struct RuleElement {
  double thickness = 1.0;
  Rgb color;
};

struct SpacerElement {
  double height = 0;
};

using Element = std::variant<TextElement, HeadingElement, RuleElement, SpacerElement>;

inline constexpr double a4_width = 595.28;
inline constexpr double a4_height = 841.89;

struct PageData {
  std::vector<Element> elements;
  double width = a4_width, height = a4_height;
  double top = 72, right = 72, bottom = 72, left = 72;
};

struct DocumentData {
  std::vector<PageData> pages;
  std::optional<std::string> title, author;
};

}  // namespace vorka::media::pdf
