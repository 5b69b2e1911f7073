// plot/chart.hpp: the chart record, its themes, and the renderers to SVG and HTML.
//
// A Chart is a plain value: series and annotations are stored as given and interpreted only
// when rendered. Rendering reads the chart and builds a fresh text; nothing is cached.
// Errors:  throws vorka::Error of kind value with the texts "empty data: {}",
//          "invalid parameter: {}", "io error: {}" (plot_error) and "unknown theme: {}".
// Threads: none of its own; no function touches Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorka::plot {

struct RgbColor {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const RgbColor&) const = default;
};

inline constexpr RgbColor default_series_color{0x1f, 0x77, 0xb4};
inline constexpr RgbColor series_palette[8] = {
    {0x1f, 0x77, 0xb4}, {0xff, 0x7f, 0x0e}, {0x2c, 0xa0, 0x2c}, {0xd6, 0x27, 0x28},
    {0x94, 0x67, 0xbd}, {0x8c, 0x56, 0x4b}, {0xe3, 0x77, 0xc2}, {0x7f, 0x7f, 0x7f}};
inline RgbColor palette_color(std::size_t i) { return series_palette[i % 8]; }

struct ChartStyle {
  double font_size = 12.0;
  double title_font_size = 16.0;
  RgbColor background{0xff, 0xff, 0xff};
  RgbColor text_color{0x33, 0x33, 0x33};
  RgbColor grid_color{0xe6, 0xe6, 0xe6};
  bool show_grid = true;
};

enum class SeriesKind : std::uint8_t {
  line, bar, scatter, histogram, box_plot, heatmap, pie, area, stacked_bar, violin, polar, donut, surface_3d
};

using Values = std::vector<double>;
using Groups = std::vector<Values>;

struct LabelledRow {
  std::string label;
  Values values;
};

// One record for every kind; each kind reads only its own fields:
//   line, area       x, y, label, line_width, color
//   scatter          x, y, label, radius, opacity, color
//   bar              labels, values, opacity, color
//   histogram        values (the data), bins, opacity, color
//   box_plot         groups, labels, color
//   heatmap          groups (the rows)
//   pie, donut       labels, values; donut also hole_ratio
//   stacked_bar      labels (categories), datasets
//   violin           groups, labels
//   polar            labels (axis labels), datasets
//   surface_3d       x, y, groups (z rows)
struct ChartSeries {
  SeriesKind kind = SeriesKind::line;
  Values x, y, values;
  Groups groups;
  std::vector<std::string> labels;
  std::vector<LabelledRow> datasets;
  std::optional<std::string> label;
  double line_width = 2.0;
  double radius = 4.0;
  double opacity = 0.8;
  double hole_ratio = 0.0;
  std::uint64_t bins = 0;
  RgbColor color = default_series_color;
};

enum class AnnotationKind : std::uint8_t { text, arrow, line, rect, circle };
enum class TextAnchor : std::uint8_t { start, middle, end };

// Fields per kind (data coordinates):
//   text    x, y, text, font_size, anchor, rotation, color
//   arrow   x, y (tail), x2, y2 (head), label, line_width, head_size, color
//   line    value, vertical, label, line_width, color (dash "5,3")
//   rect    x, y, width, height, opacity, color (the fill)
//   circle  x, y (centre), radius, opacity, color (the fill)
struct ChartAnnotation {
  AnnotationKind kind = AnnotationKind::text;
  std::optional<double> rotation;
  std::string text;
  std::optional<std::string> label;
  double x = 0, y = 0, x2 = 0, y2 = 0;
  double width = 0, height = 0, radius = 0, value = 0;
  double font_size = 12.0;
  double line_width = 1.5;
  double head_size = 8.0;
  double opacity = 0.3;
  bool vertical = false;
  TextAnchor anchor = TextAnchor::start;
  RgbColor color{0x33, 0x33, 0x33};
};

inline constexpr RgbColor reference_line_color{0xd6, 0x27, 0x28};
inline constexpr RgbColor shape_fill_color{0xc8, 0xc8, 0xc8};
inline constexpr std::string_view reference_line_dash = "5,3";

struct Chart {
  std::vector<ChartSeries> series;
  std::vector<ChartAnnotation> annotations;
  std::optional<std::string> title, x_label, y_label;
  ChartStyle style;
  double width = 800.0;
  double height = 600.0;
};

enum class PlotErrorKind : std::uint8_t { empty_data, invalid_parameter, io };
Error plot_error(PlotErrorKind kind, std::string_view message);

// Themes "light", "dark", "minimal", "publication", matched after Unicode lower-casing.
void apply_theme(ChartStyle& style, std::string_view name);
RgbColor parse_hex_color(std::string_view text);

std::string render_chart_svg(const Chart& chart);
std::string render_chart_html(const Chart& chart);
// The chart as render_chart_svg draws it, on a canvas of the given size (a grid's cell): its
// series, axis titles and annotations, those in pixels stretched from the chart's own size to
// this one. A chart without series is drawn too (the background and the title).
std::string render_chart_cell_svg(const Chart& chart, double width, double height);

// The extension `save` reads from a path: nullopt when there is none ("/", "..", ".svg").
std::optional<std::string> path_extension(std::string_view path);
// Renders by the extension and writes the file; nothing is written when rendering fails.
void save_chart(const Chart& chart, const std::string& path);
void save_chart_svg(const Chart& chart, const std::string& path);

}  // namespace vorka::plot
