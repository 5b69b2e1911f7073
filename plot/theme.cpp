// plot/theme.cpp: the four named themes and colour text.
#include <charconv>

#include "core/text/unicode.hpp"
#include "plot/chart.hpp"

namespace vorka::plot {

// The kind's numeric value picks the prefix, so the table must list its texts in the order of the
// enumerators, counted from zero, and a new kind needs an entry here.
Error plot_error(PlotErrorKind kind, std::string_view message) {
  static constexpr std::string_view prefix[] = {"empty data: ", "invalid parameter: ", "io error: "};
  std::string text(prefix[static_cast<int>(kind)]);
  text += message;
  return Error(ErrorKind::value, std::move(text));
}

// Leading '#' marks are dropped, however many, and characters after the sixth are ignored. Fewer
// than six left give the default colour. A bad pair zeroes its own channel alone: "#zz8000" reads
// as 0, 128, 0.
RgbColor parse_hex_color(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '#') ++i;
  text.remove_prefix(i);
  if (text.size() < 6) return {};
  auto channel = [&](std::size_t at) -> std::uint8_t {
    std::string_view pair = text.substr(at, 2);
    // from_chars accepts no plus sign, so one is dropped first: "+a" reads as 10.
    if (!pair.empty() && pair[0] == '+') pair.remove_prefix(1);
    std::uint8_t v = 0;
    auto r = std::from_chars(pair.data(), pair.data() + pair.size(), v, 16);
    // The whole pair must be consumed: "1g" stops at the g and gives 0, not 1.
    return r.ec == std::errc{} && r.ptr == pair.data() + pair.size() ? v : 0;
  };
  return {channel(0), channel(2), channel(4)};
}

// Themes match on the lower-cased name. An unknown name throws before any field is written, so the
// style is left as it was.
void apply_theme(ChartStyle& style, std::string_view name) {
  struct Theme {
    std::string_view name, background, text, grid;
    double font_size;
  };
  static constexpr Theme themes[] = {
      {"light", "#ffffff", "#333333", "#e6e6e6", 12},
      {"dark", "#1e1e2e", "#cdd6f4", "#45475a", 12},
      {"minimal", "#ffffff", "#555555", "#f0f0f0", 11},
      {"publication", "#ffffff", "#000000", "#d9d9d9", 14},
  };
  std::string lower = to_lower_full(name);
  for (const Theme& t : themes) {
    if (lower != t.name) continue;
    style.font_size = t.font_size;
    style.title_font_size = t.font_size + 4;
    style.background = parse_hex_color(t.background);
    style.text_color = parse_hex_color(t.text);
    style.grid_color = parse_hex_color(t.grid);
    style.show_grid = true;
    return;
  }
  throw Error(ErrorKind::value, "unknown theme: " + std::string(name));
}

}  // namespace vorka::plot
