// plot/svg.hpp: the lowest layer of chart output: number and colour texts, escaping, the
// element writers, tick computation and the cartesian axes.
//
// Elements are written straight into one growing text, each as two spaces, the element and a
// line feed; nothing is kept per element.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plot/chart.hpp"

namespace vorka::plot {

// "#rrggbb" in lower-case hexadecimal.
struct ColorText {
  char s[8];
  explicit ColorText(RgbColor c);
  std::string_view view() const { return {s, 7}; }
  operator std::string_view() const { return view(); }
};

// The writers of every number in a drawing's elements. A NaN or infinite value is written as 0:
// drawings leave such points out before they get here, and no attribute may read NaN or inf.
void put1(std::string& out, double v);        // one decimal
void put2(std::string& out, double v);        // two decimals
void put_int(std::string& out, double v);     // no decimals
void put_plain(std::string& out, double v);   // shortest, positional
void put_point(std::string& out, double x, double y);  // "x,y", one decimal each
void put_escaped(std::string& out, std::string_view text);
std::string escape_xml(std::string_view text);
std::string format_tick_label(double v);
// The labels of one axis's ticks: format_tick_label's where they say a different number for each
// tick. Otherwise one form for the whole axis (exponent where its largest tick would take it,
// fixed point else; "0" for zero) with the fewest decimals that make the labels all differ.
std::vector<std::string> tick_labels(const std::vector<double>& ticks);
// An axis's labels and the note written once beside it. tick_labels' labels where each fits in
// `room` pixels (at `font_size`); otherwise, where it makes them narrower, the shared form: each
// tick less a round offset the ticks share, over a power of ten, the note giving both
// ("+1.7e9", "×1e-9 +1.389808807e-3": a tick is label × 1e-9 + 1.389808807e-3), as the usual
// plotting libraries write crowded axes.
struct AxisText {
  std::vector<std::string> labels;
  std::string note;  // empty: the labels say the ticks whole
  bool offset = false;  // the note holds an offset
};
AxisText axis_text(const std::vector<double>& ticks, double font_size, double room);

struct Canvas {
  std::string& out;
  double width, height;
  double margin_top = 40, margin_right = 20, margin_bottom = 50, margin_left = 60;

  double left() const { return margin_left; }
  double top() const { return margin_top; }
  double plot_w() const { return width - margin_left - margin_right; }
  double plot_h() const { return height - margin_top - margin_bottom; }
  double right() const { return margin_left + plot_w(); }
  double bottom() const { return margin_top + plot_h(); }
};

void svg_rect(Canvas& c, double x, double y, double w, double h, std::string_view fill, double opacity);
void svg_text(Canvas& c, double x, double y, std::string_view text, std::string_view fill, double font_size,
              std::string_view anchor);
void svg_line(Canvas& c, double x1, double y1, double x2, double y2, std::string_view stroke, double width);

struct TickScale {
  std::vector<double> ticks;
  double min = 0, max = 0, step = 0;
};

// Never more than max_ticks ticks: bounds too close for their step to move a double fall back
// to the three-tick scale around lo.
inline constexpr std::size_t max_ticks = 64;
TickScale nice_ticks(double lo, double hi);
double plot_x(const Canvas& c, const TickScale& s, double v);
double plot_y(const Canvas& c, const TickScale& s, double v);

// Where v lies from lo (0) to hi (1): (v - lo) / (hi - lo), taken from halves where that
// overflows (bounds near the largest double), so such data still land on the canvas.
double fraction_of(double v, double lo, double hi);
// extent x (v - lo) / (hi - lo) in that order (the pixel offset the charts have always written),
// from fraction_of where the product or the span overflows.
double scaled_offset(double v, double lo, double hi, double extent);

void draw_axes(Canvas& c, const std::vector<double>& x_ticks, const std::vector<double>& y_ticks,
               const ChartStyle& style, double x_min, double x_max, double y_min, double y_max);
void draw_value_axis(Canvas& c, const TickScale& s, const ChartStyle& style);

// Smallest and largest finite value; +inf and -inf when there is none.
struct Bounds {
  double lo, hi;
  bool empty() const { return !(lo <= hi); }
};
Bounds finite_bounds(const Values& v);

}  // namespace vorka::plot
