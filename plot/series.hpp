// plot/series.hpp: drawing of each series kind (internal to the renderer).
#pragma once

#include <optional>
#include <vector>

#include "plot/svg.hpp"

namespace vorka::plot {

struct LegendEntry {
  std::string_view label;
  RgbColor color;
};

// The x and y scales that every line, area and scatter series of one chart shares; annotations
// map through them too.
struct XYScale {
  TickScale x, y;
};

struct DrawContext {
  Canvas& canvas;
  const ChartStyle& style;
  std::vector<LegendEntry>& legend;
  std::optional<XYScale> xy;   // set when the chart has a line, area or scatter series
  bool xy_axes_drawn = false;
  std::size_t xy_index = 0;    // which of those series comes next: its palette entry
};

std::optional<XYScale> shared_xy_scale(const std::vector<ChartSeries>& series);
void draw_series(DrawContext& ctx, const ChartSeries& s);
RgbColor heat_color(double t);

}  // namespace vorka::plot
