// plot/series.cpp: how each series kind is drawn onto the canvas.
#include "plot/series.hpp"

#include "core/memory_headroom.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>

namespace vorka::plot {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double largest_double = std::numeric_limits<double>::max();

// The power of two that brings values as large as `largest` near 1 when `largest` lies above
// `large` or below `small`: only the exponents change, so the results are exact, sums and
// products with small factors stay finite, and subnormal values regain the bits their
// proportions need. In between the exponent is 0: the very bits values always had.
int unit_exponent(double largest, double small, double large) {
  return largest > large || (largest > 0 && largest < small) ? -std::ilogb(largest) : 0;
}

// The largest magnitude among the finite values, at least `m`.
double largest_finite(const Values& values, double m = 0) {
  for (double v : values)
    if (std::isfinite(v)) m = std::max(m, std::fabs(v));
  return m;
}

bool is_xy(SeriesKind k) { return k == SeriesKind::line || k == SeriesKind::area || k == SeriesKind::scatter; }

// The Part's rule for which of these series draw: line and area need both lists, scatter only x.
bool xy_drawn(const ChartSeries& s) {
  return !s.x.empty() && (s.kind == SeriesKind::scatter || !s.y.empty());
}

void draw_xy(DrawContext& ctx, const ChartSeries& s) {
  // The k-th of these series takes palette entry k, so overlaid series stay apart.
  RgbColor color = palette_color(ctx.xy_index++);
  if (s.label) ctx.legend.push_back({*s.label, color});
  if (!xy_drawn(s)) return;
  Canvas& c = ctx.canvas;
  const XYScale& xy = *ctx.xy;
  if (!ctx.xy_axes_drawn) {
    draw_axes(c, xy.x.ticks, xy.y.ticks, ctx.style, xy.x.min, xy.x.max, xy.y.min, xy.y.max);
    ctx.xy_axes_drawn = true;
  }
  ColorText col(color);
  std::string& o = c.out;
  std::size_t n = std::min(s.x.size(), s.y.size());
  auto drawn = [&](std::size_t i) { return std::isfinite(s.x[i]) && std::isfinite(s.y[i]); };
  if (s.kind == SeriesKind::scatter) {
    // A point without a place (NaN or infinite) is left out.
    for (std::size_t i = 0; i < n; ++i) {
      if (!drawn(i)) continue;
      o += "  <circle cx=\"";
      put1(o, plot_x(c, xy.x, s.x[i]));
      o += "\" cy=\"";
      put1(o, plot_y(c, xy.y, s.y[i]));
      o += "\" r=\"";
      put1(o, s.radius);
      o += "\" fill=\"";
      o += col;
      o += "\" opacity=\"";
      put2(o, s.opacity);
      o += "\" />\n";
    }
    return;
  }
  // A point without a place breaks the line: each run of drawable points is its own subpath
  // (an area run is closed down to the baseline on its own), so the gap shows and the rest of
  // the series is still drawn.
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, last]
  for (std::size_t i = 0; i < n; ++i) {
    if (!drawn(i)) continue;
    if (!runs.empty() && runs.back().second + 1 == i)
      runs.back().second = i;
    else
      runs.push_back({i, i});
  }
  if (runs.empty()) return;
  // About 14 bytes per point: reserved once so a long path is not copied while it grows.
  o.reserve(o.size() + 16 * n + 128);
  o += "  <path d=\"";
  const double base = plot_y(c, xy.y, xy.y.min);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const auto [first, last] = runs[r];
    o += r == 0 ? "M" : " M";
    if (s.kind == SeriesKind::area) {
      put_point(o, plot_x(c, xy.x, s.x[first]), base);
      o += " L";
    }
    for (std::size_t i = first; i <= last; ++i) {
      if (i != first) o += " L";
      put_point(o, plot_x(c, xy.x, s.x[i]), plot_y(c, xy.y, s.y[i]));
    }
    if (s.kind == SeriesKind::area) {
      // The last run closes at the last x of the whole list, as an area without gaps always has.
      const bool to_end = last + 1 == n && std::isfinite(s.x.back());
      o += " L";
      put_point(o, plot_x(c, xy.x, to_end ? s.x.back() : s.x[last]), base);
      o += " Z";
    }
  }
  if (s.kind == SeriesKind::area) {
    o += "\" fill=\"";
    o += col;
    o += "\" opacity=\"0.3\" stroke=\"";
  } else {
    o += "\" fill=\"none\" stroke=\"";
  }
  o += col;
  o += "\" stroke-width=\"";
  put_plain(o, s.line_width);
  o += "\" />\n";
}

void draw_bar(DrawContext& ctx, const ChartSeries& s) {
  if (s.labels.empty()) return;
  Canvas& c = ctx.canvas;
  Bounds b = finite_bounds(s.values);
  // Negative values hang from the zero line; all-positive bars keep the zero-based scale.
  TickScale scale = b.empty() ? nice_ticks(0, 0) : nice_ticks(std::min(0.0, b.lo), std::max(0.0, b.hi));
  draw_value_axis(c, scale, ctx.style);
  double ph = c.plot_h();
  double slot = c.plot_w() / static_cast<double>(s.labels.size());
  double bar_w = 0.7 * slot, gap = 0.15 * slot;
  double zero_h = fraction_of(0, scale.min, scale.max) * ph;
  ColorText fill(s.color), text(ctx.style.text_color);
  std::size_t n = std::min(s.labels.size(), s.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    double x = c.left() + gap + static_cast<double>(i) * slot;
    double v = s.values[i];
    double h = fraction_of(v, scale.min, scale.max) * ph;
    // A NaN or infinite value has no bar; its label still names the slot.
    if (std::isfinite(v)) {
      if (!(v < 0))
        svg_rect(c, x, c.top() + ph - h, bar_w, h - zero_h, fill, s.opacity);
      else
        svg_rect(c, x, c.top() + ph - zero_h, bar_w, zero_h - h, fill, s.opacity);
    }
    svg_text(c, x + bar_w * 0.5, c.bottom() + 15, s.labels[i], text, ctx.style.font_size * 0.9, "middle");
  }
}

void draw_stacked_bar(DrawContext& ctx, const ChartSeries& s) {
  for (std::size_t d = 0; d < s.datasets.size(); ++d) ctx.legend.push_back({s.datasets[d].label, palette_color(d)});
  if (s.labels.empty() || s.datasets.empty()) return;
  Canvas& c = ctx.canvas;
  auto value = [&](const LabelledRow& row, std::size_t j) { return j < row.values.size() ? row.values[j] : 0.0; };
  // Each bar stacks its positive values upward from zero and its negative values downward from
  // zero, each in dataset order (plotly's relative mode; matplotlib's bottoms taken apart by
  // sign). A value left out (0, NaN or infinite) makes no segment and takes nothing off its
  // bar. The scale reaches the highest and the lowest stack. A stack beyond the largest double
  // is held there (its bar reaches the end of the scale).
  auto drawn = [](double v) { return v != 0 && std::isfinite(v); };
  auto stacked = [](double sum, double v) { return std::clamp(sum + v, -largest_double, largest_double); };
  double highest = 0, lowest = 0;
  for (std::size_t j = 0; j < s.labels.size(); ++j) {
    double up = 0, down = 0;
    for (const LabelledRow& row : s.datasets) {
      double v = value(row, j);
      if (!drawn(v)) continue;
      if (v > 0)
        up = stacked(up, v);
      else
        down = stacked(down, v);
    }
    highest = std::max(highest, up);
    lowest = std::min(lowest, down);
  }
  TickScale scale = nice_ticks(lowest, highest);
  draw_value_axis(c, scale, ctx.style);
  double slot = c.plot_w() / static_cast<double>(s.labels.size());
  double bar_w = 0.7 * slot, gap = 0.15 * slot;
  ColorText text(ctx.style.text_color);
  for (std::size_t j = 0; j < s.labels.size(); ++j) {
    double x = c.left() + gap + static_cast<double>(j) * slot;
    double up = 0, down = 0;
    for (std::size_t d = 0; d < s.datasets.size(); ++d) {
      double v = value(s.datasets[d], j);
      if (!drawn(v)) continue;
      double& from = v > 0 ? up : down;
      const double reached = stacked(from, v);
      const double high = v > 0 ? reached : from, low = v > 0 ? from : reached;
      double top = plot_y(c, scale, high), bottom = plot_y(c, scale, low);
      svg_rect(c, x, top, bar_w, bottom - top, ColorText(palette_color(d)), 0.85);
      from = reached;
    }
    svg_text(c, x + bar_w * 0.5, c.bottom() + 15, s.labels[j], text, ctx.style.font_size * 0.9, "middle");
  }
}

void draw_histogram(DrawContext& ctx, const ChartSeries& s) {
  if (s.values.empty() || s.bins == 0) return;
  Bounds b = finite_bounds(s.values);
  if (b.empty()) return;
  // Values all equal have no span to cut into bins: one bar over the value +- 0.5 (wider where
  // 0.5 is lost in the value's precision), with its axes.
  const bool one_value = b.lo == b.hi;
  if (one_value) {
    const double half = std::max(0.5, std::fabs(b.lo) * 1e-12);
    b = {b.lo - half, b.hi + half};
  }
  const std::uint64_t nbins = one_value ? 1 : s.bins;
  double bins = static_cast<double>(nbins);
  double bin_w = (b.hi - b.lo) / bins;
  if (!(bin_w >= 1e-15)) return;
  // One counter and one rectangle of about 90 bytes of text per bin, charged to the memory the
  // process could still get before anything is allocated: MemoryError, not the OOM killer.
  constexpr std::uint64_t rect_bytes = 96, bin_bytes = rect_bytes + sizeof(std::uint64_t);
  if (nbins > memory_headroom() / bin_bytes) throw std::bad_alloc();
  Canvas& c = ctx.canvas;
  c.out.reserve(c.out.size() + nbins * rect_bytes);
  std::vector<std::uint64_t> counts(nbins);
  // Bounds near the largest double have no finite span: their values are placed by fraction.
  const bool finite_span = std::isfinite(b.hi - b.lo);
  for (double v : s.values) {
    if (!std::isfinite(v)) continue;  // off the range, as it is off the scale
    double f = std::floor(finite_span ? (v - b.lo) / bin_w : fraction_of(v, b.lo, b.hi) * bins);
    std::uint64_t k = 0;
    if (f > 0) k = f >= bins - 1 ? nbins - 1 : static_cast<std::uint64_t>(f);
    if (k >= nbins) k = nbins - 1;
    ++counts[k];
  }
  std::uint64_t largest = *std::max_element(counts.begin(), counts.end());
  TickScale ys = nice_ticks(0, static_cast<double>(largest));
  TickScale xs = nice_ticks(b.lo, b.hi);
  draw_axes(c, xs.ticks, ys.ticks, ctx.style, xs.min, xs.max, ys.min, ys.max);
  double slot = c.plot_w() / bins, ph = c.plot_h();
  ColorText fill(s.color);
  if (one_value) {
    // The one bar stands over value +- 0.5 on the axis drawn for it.
    const double x0 = plot_x(c, xs, b.lo), x1 = plot_x(c, xs, b.hi);
    const double h = static_cast<double>(counts[0]) / (ys.max - ys.min) * ph;
    svg_rect(c, x0, c.top() + ph - h, x1 - x0, h, fill, s.opacity);
    return;
  }
  for (std::uint64_t i = 0; i < nbins; ++i) {
    double h = static_cast<double>(counts[i]) / (ys.max - ys.min) * ph;
    svg_rect(c, c.left() + static_cast<double>(i) * slot, c.top() + ph - h, slot - 1, h, fill, s.opacity);
  }
}

struct BoxStats {
  double median, q1, q3, low, high;
};

// The statistics of a group's finite values (NaN and infinities are left out, as every kind
// leaves them out); none without any.
std::optional<BoxStats> box_stats(const Values& group) {
  Values v;
  v.reserve(group.size());
  for (double x : group)
    if (std::isfinite(x)) v.push_back(x);
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  if (n == 1) return BoxStats{v[0], v[0], v[0], v[0], v[0]};
  auto quantile = [&](double p) {
    double pos = static_cast<double>(n - 1) * p;
    auto lower = static_cast<std::size_t>(std::floor(pos));
    std::size_t upper = std::min(lower + 1, n - 1);
    double frac = pos - static_cast<double>(lower);
    return v[lower] * (1 - frac) + v[upper] * frac;
  };
  BoxStats st{quantile(0.5), quantile(0.25), quantile(0.75), v.front(), v.back()};
  double iqr = st.q3 - st.q1;
  double lo_fence = st.q1 - 1.5 * iqr, hi_fence = st.q3 + 1.5 * iqr;
  auto lo_it = std::find_if(v.begin(), v.end(), [&](double x) { return x >= lo_fence; });
  if (lo_it != v.end()) st.low = *lo_it;
  auto hi_it = std::find_if(v.rbegin(), v.rend(), [&](double x) { return x <= hi_fence; });
  if (hi_it != v.rend()) st.high = *hi_it;
  return st;
}

void draw_box_plot(DrawContext& ctx, const ChartSeries& s) {
  if (s.groups.empty()) return;
  Canvas& c = ctx.canvas;
  // A group without finite values has no statistics: it is left out of the scale and not drawn.
  // The scale covers each box and its whiskers: a quartile may lie beyond its whisker's end
  // (in [0, 100, 101, 102] the lower quartile 75 lies below the lower end 100).
  std::vector<std::optional<BoxStats>> stats(s.groups.size());
  Values ends;
  for (std::size_t g = 0; g < s.groups.size(); ++g) {
    stats[g] = box_stats(s.groups[g]);
    if (!stats[g]) continue;
    ends.push_back(std::min(stats[g]->low, stats[g]->q1));
    ends.push_back(std::max(stats[g]->high, stats[g]->q3));
  }
  Bounds b = finite_bounds(ends);
  TickScale scale = nice_ticks(b.lo, b.hi);
  draw_value_axis(c, scale, ctx.style);
  double slot = c.plot_w() / static_cast<double>(s.groups.size());
  double box_w = 0.5 * slot;
  ColorText col(s.color), text(ctx.style.text_color);
  auto Y = [&](double v) { return plot_y(c, scale, v); };
  std::size_t n = std::min(s.groups.size(), s.labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!stats[i]) continue;
    const BoxStats& st = *stats[i];
    double cx = c.left() + (static_cast<double>(i) + 0.5) * slot, bx = cx - box_w * 0.5;
    double y3 = Y(st.q3), h = Y(st.q1) - Y(st.q3);
    svg_rect(c, bx, y3, box_w, h, col, 0.3);
    std::string& o = c.out;
    o += "  <rect x=\"";
    put1(o, bx);
    o += "\" y=\"";
    put1(o, y3);
    o += "\" width=\"";
    put1(o, box_w);
    o += "\" height=\"";
    put1(o, h);
    o += "\" fill=\"none\" stroke=\"";
    o += col;
    o += "\" stroke-width=\"1.5\" />\n";
    svg_line(c, bx, Y(st.median), bx + box_w, Y(st.median), col, 2);
    svg_line(c, cx, Y(st.q3), cx, Y(st.high), col, 1.5);
    svg_line(c, cx, Y(st.q1), cx, Y(st.low), col, 1.5);
    svg_line(c, cx - 0.3 * box_w, Y(st.high), cx + 0.3 * box_w, Y(st.high), col, 1.5);
    svg_line(c, cx - 0.3 * box_w, Y(st.low), cx + 0.3 * box_w, Y(st.low), col, 1.5);
    svg_text(c, cx, c.bottom() + 15, s.labels[i], text, ctx.style.font_size * 0.9, "middle");
  }
}

void draw_violin(DrawContext& ctx, const ChartSeries& s) {
  for (std::size_t i = 0; i < s.labels.size(); ++i) ctx.legend.push_back({s.labels[i], palette_color(i)});
  if (s.groups.empty()) return;
  Canvas& c = ctx.canvas;
  Bounds b{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const Values& g : s.groups) {
    Bounds gb = finite_bounds(g);
    b.lo = std::min(b.lo, gb.lo);
    b.hi = std::max(b.hi, gb.hi);
  }
  double lo = b.lo, hi = b.hi;
  if (hi - lo < 1e-15) lo -= 1, hi += 1;
  TickScale scale = nice_ticks(lo, hi);
  draw_value_axis(c, scale, ctx.style);
  double slot = c.plot_w() / static_cast<double>(s.groups.size());
  double max_half = 0.4 * slot;
  ColorText text(ctx.style.text_color);
  constexpr int samples = 50;
  // Large values are measured at a power-of-two scale, where neither their sum nor the square
  // of a deviation overflows; the density's shape is the same at any scale.
  double largest = 0;
  for (const Values& g : s.groups) largest = largest_finite(g, largest);
  const double vs =
      std::ldexp(1.0, unit_exponent(std::max(largest, std::max(std::fabs(scale.min), std::fabs(scale.max))), 0, 0x1p480));
  const double span = scale.max - scale.min;
  for (std::size_t g = 0; g < s.groups.size(); ++g) {
    // The group's finite values, as the scale took them.
    Values vals;
    vals.reserve(s.groups[g].size());
    for (double v : s.groups[g])
      if (std::isfinite(v)) vals.push_back(v);
    if (vals.empty()) continue;
    double n = static_cast<double>(vals.size());
    double sum = 0;
    for (double v : vals) sum += v * vs;
    double mean = sum / n, var = 0;
    for (double v : vals) var += (v * vs - mean) * (v * vs - mean);
    var /= n;
    double h = std::max(std::sqrt(var), 1e-10) * 1.06 * std::pow(n, -0.2);
    double ys[samples], dens[samples], peak = 0;
    for (int k = 0; k < samples; ++k) {
      const double f = k / 49.0;
      ys[k] = std::isfinite(span) ? scale.min + f * span : scale.min * (1 - f) + scale.max * f;
      double d = 0;
      for (double v : vals) {
        double z = (ys[k] * vs - v * vs) / h;
        d += std::exp(-0.5 * z * z) / 2.5066282746310002 / (n * h);
      }
      dens[k] = d;
      if (d > peak) peak = d;
    }
    double cx = c.left() + (static_cast<double>(g) + 0.5) * slot;
    double px[samples], py[samples];
    if (var == 0 || peak < 1e-15) {
      // No spread for the samples to see (equal values): a flat violin at the mean, its full
      // width, as an equal-value histogram is one bar.
      const double y = plot_y(c, scale, mean / vs);
      for (int k = 0; k < samples; ++k) {
        px[k] = max_half;
        py[k] = y;
      }
    } else {
      for (int k = 0; k < samples; ++k) {
        px[k] = dens[k] / peak * max_half;
        py[k] = plot_y(c, scale, ys[k]);
      }
    }
    std::string& o = c.out;
    o += "  <path d=\"M";
    put_point(o, cx + px[0], py[0]);
    for (int k = 1; k < samples; ++k) {
      o += " L";
      put_point(o, cx + px[k], py[k]);
    }
    for (int k = samples - 1; k >= 0; --k) {
      o += " L";
      put_point(o, cx - px[k], py[k]);
    }
    ColorText col(palette_color(g));
    o += " Z\" fill=\"";
    o += col;
    o += "\" opacity=\"0.6\" stroke=\"";
    o += col;
    o += "\" stroke-width=\"1\" />\n";
    if (g < s.labels.size())
      svg_text(c, cx, c.bottom() + 15, s.labels[g], text, ctx.style.font_size * 0.9, "middle");
  }
}

void draw_heatmap(DrawContext& ctx, const ChartSeries& s) {
  // Without columns in the first row there is no cell width.
  if (s.groups.empty() || s.groups[0].empty()) return;
  Canvas& c = ctx.canvas;
  double cell_w = c.plot_w() / static_cast<double>(s.groups[0].size());
  double cell_h = c.plot_h() / static_cast<double>(s.groups.size());
  Bounds b{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const Values& row : s.groups) {
    Bounds rb = finite_bounds(row);
    b.lo = std::min(b.lo, rb.lo);
    b.hi = std::max(b.hi, rb.hi);
  }
  // Any span spreads over the ramp, however small: the same proportions look the same at every
  // scale. Only equal values lie at the middle colour.
  const bool flat = b.hi == b.lo;
  for (std::size_t r = 0; r < s.groups.size(); ++r) {
    const Values& row = s.groups[r];
    for (std::size_t col = 0; col < row.size(); ++col) {
      // A cell without a finite value is left out: the background shows, as matplotlib shows
      // such a cell without colour.
      if (!std::isfinite(row[col])) continue;
      double t = flat ? 0.5 : fraction_of(row[col], b.lo, b.hi);
      t = t < 0 ? 0 : t > 1 ? 1 : t;
      svg_rect(c, c.left() + static_cast<double>(col) * cell_w, c.top() + static_cast<double>(r) * cell_h, cell_w,
               cell_h, ColorText(heat_color(t)), 1);
    }
  }
}

struct Point {
  double x, y;
};
Point at_angle(double cx, double cy, double r, double a) { return {cx + r * std::cos(a), cy + r * std::sin(a)}; }

// A sweep this close to the whole turn ends where it starts; SVG draws such an arc as nothing.
bool whole_turn(double sweep) { return sweep >= 2 * pi - 1e-9; }

void draw_pie(DrawContext& ctx, const ChartSeries& s, bool donut) {
  if (donut)
    for (std::size_t i = 0; i < s.labels.size(); ++i) ctx.legend.push_back({s.labels[i], palette_color(i)});
  if (s.values.empty()) return;
  // A slice without a finite value is left out. Values near the largest double, and values so
  // small that their products with 2 pi are subnormal, are summed and turned into angles at a
  // power-of-two scale: the total and value x 2 pi neither overflow nor lose their bits.
  const int exponent = unit_exponent(largest_finite(s.values), 0x1p-900, 0x1p900);
  double total = 0;
  for (double v : s.values)
    if (std::isfinite(v)) total += std::ldexp(v, exponent);
  if (!(total > 0)) return;
  std::vector<double> sweeps(s.values.size());
  double turned = -pi / 2;
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    if (std::isfinite(s.values[i])) sweeps[i] = std::ldexp(s.values[i], exponent) * 2 * pi / total;
    // Negative values can cancel the total down until the angles have no finite size.
    turned += sweeps[i];
    if (!std::isfinite(turned)) return;
  }
  Canvas& c = ctx.canvas;
  double cx = c.width * 0.5, cy = c.height * 0.5;
  double R = std::min(c.plot_w(), c.plot_h()) * 0.5 * 0.8;
  double ratio = !(s.hole_ratio > 0) ? 0 : s.hole_ratio > 0.95 ? 0.95 : s.hole_ratio;  // NaN: no hole
  double r = ratio * R;
  ColorText text(ctx.style.text_color);
  std::string& o = c.out;
  double start = -pi / 2;
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    if (!std::isfinite(s.values[i])) continue;
    double sweep = sweeps[i];
    double end = start + sweep;
    const char* large = sweep > pi ? "1" : "0";
    ColorText fill(palette_color(i));
    Point os = at_angle(cx, cy, R, start), oe = at_angle(cx, cy, R, end);
    auto arc = [&](double radius, const char* lg, const char* dir, Point to) {
      o += " A";
      put_point(o, radius, radius);
      o += " 0 ";
      o += lg;
      o += ' ';
      o += dir;
      o += ' ';
      put_point(o, to.x, to.y);
    };
    bool full = whole_turn(sweep);
    // A whole disc or ring is drawn as two half arcs.
    Point om = at_angle(cx, cy, R, start + pi);
    if (!donut && full) {
      // No radius to the centre: a whole disc has no edge there.
      o += "  <path d=\"M";
      put_point(o, os.x, os.y);
      arc(R, "0", "1", om);
      arc(R, "0", "1", os);
    } else if (!donut) {
      o += "  <path d=\"M";
      put_point(o, cx, cy);
      o += " L";
      put_point(o, os.x, os.y);
      arc(R, large, "1", oe);
    } else {
      Point is = at_angle(cx, cy, r, start), ie = at_angle(cx, cy, r, end);
      o += "  <path d=\"M";
      put_point(o, os.x, os.y);
      if (full) {
        arc(R, "0", "1", om);
        arc(R, "0", "1", os);
        o += " L";
        put_point(o, is.x, is.y);
        Point im = at_angle(cx, cy, r, start + pi);
        arc(r, "0", "0", im);
        arc(r, "0", "0", is);
      } else {
        arc(R, large, "1", oe);
        o += " L";
        put_point(o, ie.x, ie.y);
        arc(r, large, "0", is);
      }
    }
    o += " Z\" fill=\"";
    o += fill;
    o += "\" stroke=\"#ffffff\" stroke-width=\"1\" />\n";
    double mid = start + sweep * 0.5;
    if (!donut && i < s.labels.size()) {
      Point p = at_angle(cx, cy, 0.65 * R, mid);
      svg_text(c, p.x, p.y + 4, s.labels[i], text, ctx.style.font_size * 0.85, "middle");
    } else if (donut && i < s.labels.size() && sweep > 0.15) {
      Point p = at_angle(cx, cy, (R + r) * 0.5, mid);
      svg_text(c, p.x, p.y + 4, s.labels[i], text, ctx.style.font_size * 0.8, "middle");
    }
    start = end;
  }
}

void draw_polar(DrawContext& ctx, const ChartSeries& s) {
  for (std::size_t d = 0; d < s.datasets.size(); ++d) ctx.legend.push_back({s.datasets[d].label, palette_color(d)});
  if (s.labels.empty() || s.datasets.empty()) return;
  Canvas& c = ctx.canvas;
  std::string& o = c.out;
  double cx = c.width * 0.5, cy = c.height * 0.5;
  double R = std::min(c.plot_w(), c.plot_h()) * 0.5 * 0.75;
  // The scale reaches the largest finite value; a NaN or infinite value has no place on it.
  double m = 0;
  for (const LabelledRow& row : s.datasets) m = std::max(m, largest_finite(row.values));
  if (m < 1e-10) m = 1e-10;
  ColorText grid(ctx.style.grid_color), text(ctx.style.text_color);
  for (int k = 1; k <= 3; ++k) {
    o += "  <circle cx=\"";
    put1(o, cx);
    o += "\" cy=\"";
    put1(o, cy);
    o += "\" r=\"";
    put1(o, R * k / 3);
    o += "\" fill=\"none\" stroke=\"";
    o += grid;
    o += "\" stroke-width=\"0.5\" opacity=\"0.5\" />\n";
  }
  std::size_t n = s.labels.size();
  auto angle = [&](std::size_t i) { return static_cast<double>(i) * 2 * pi / static_cast<double>(n) - pi / 2; };
  for (std::size_t i = 0; i < n; ++i) {
    double a = angle(i);
    Point p = at_angle(cx, cy, R, a);
    svg_line(c, cx, cy, p.x, p.y, grid, 0.5);
    Point t = at_angle(cx, cy, R + 15, a);
    double cs = std::cos(a);
    const char* anchor = std::fabs(cs) < 0.1 ? "middle" : cs > 0 ? "start" : "end";
    svg_text(c, t.x, t.y + 4, s.labels[i], text, ctx.style.font_size * 0.85, anchor);
  }
  for (std::size_t d = 0; d < s.datasets.size(); ++d) {
    const Values& vals = s.datasets[d].values;
    std::size_t count = std::min(n, vals.size());
    ColorText col(palette_color(d));
    // A point without a finite value is left out: the outline joins its neighbours, and the
    // other points keep their places.
    std::vector<Point> pts;
    pts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (!std::isfinite(vals[i])) continue;
      double f = vals[i] / m;
      f = f < 0 ? 0 : f > 1 ? 1 : f;
      pts.push_back(at_angle(cx, cy, f * R, angle(i)));
    }
    if (pts.empty()) continue;
    o += "  <path d=\"";
    for (std::size_t i = 0; i < pts.size(); ++i) {
      o += i ? " L" : "M";
      put_point(o, pts[i].x, pts[i].y);
    }
    o += " Z\" fill=\"";
    o += col;
    o += "\" opacity=\"0.25\" stroke=\"";
    o += col;
    o += "\" stroke-width=\"2\" />\n";
    for (const Point& p : pts) {
      o += "  <circle cx=\"";
      put1(o, p.x);
      o += "\" cy=\"";
      put1(o, p.y);
      o += "\" r=\"3.0\" fill=\"";
      o += col;
      o += "\" opacity=\"1.00\" />\n";
    }
  }
}

void draw_surface(DrawContext& ctx, const ChartSeries& s) {
  const Groups& z = s.groups;
  if (s.x.empty() || s.y.empty() || z.empty()) return;
  std::size_t rows = std::min(s.y.size(), z.size()), cols = s.x.size();
  if (rows < 2 || cols < 2) return;
  double zmin = std::numeric_limits<double>::infinity(), zmax = -zmin;
  for (std::size_t j = 0; j < rows; ++j)
    for (std::size_t i = 0; i < std::min(cols, z[j].size()); ++i) {
      double v = z[j][i];
      if (!std::isfinite(v)) continue;
      zmin = std::min(zmin, v);
      zmax = std::max(zmax, v);
    }
  // A flat surface has no height to scale: it lies at t 0.5 without offset.
  bool flat = !(zmax > zmin);
  Canvas& c = ctx.canvas;
  double cx = c.width * 0.5, cy = c.height * 0.55;
  double sx = c.plot_w() * 0.4 / static_cast<double>(cols), sy = c.plot_h() * 0.4 / static_cast<double>(rows);
  double zs = c.plot_h() * 0.3;
  auto value = [&](std::size_t j, std::size_t i) { return i < z[j].size() ? z[j][i] : 0.0; };
  auto project = [&](std::size_t i, std::size_t j) {
    double X = (static_cast<double>(i) - static_cast<double>(cols) * 0.5) * sx;
    double Y = (static_cast<double>(j) - static_cast<double>(rows) * 0.5) * sy;
    double lift = flat ? 0 : scaled_offset(value(j, i), zmin, zmax, zs);
    return Point{cx + X - 0.5 * Y, cy + 0.6 * Y + 0.3 * X - lift};
  };
  ColorText grid(ctx.style.grid_color);
  std::string& o = c.out;
  for (std::size_t j = 0; j + 1 < rows; ++j)
    for (std::size_t i = 0; i + 1 < cols; ++i) {
      const double corners[4] = {value(j, i), value(j, i + 1), value(j + 1, i + 1), value(j + 1, i)};
      // A cell with a corner of no finite height is left out, as a line leaves such a point out.
      if (!std::all_of(std::begin(corners), std::end(corners), [](double v) { return std::isfinite(v); })) continue;
      Point p[4] = {project(i, j), project(i + 1, j), project(i + 1, j + 1), project(i, j + 1)};
      double mean = (corners[0] + corners[1] + corners[2] + corners[3]) / 4;
      if (std::isinf(mean))
        mean = corners[0] * 0.25 + corners[1] * 0.25 + corners[2] * 0.25 + corners[3] * 0.25;  // their quarters cannot overflow
      double t = flat ? 0.5 : fraction_of(mean, zmin, zmax);
      t = t < 0 ? 0 : t > 1 ? 1 : t;
      o += "  <path d=\"M";
      for (int k = 0; k < 4; ++k) {
        if (k) o += " L";
        put_point(o, p[k].x, p[k].y);
      }
      o += " Z\" fill=\"";
      o += ColorText(heat_color(t));
      o += "\" stroke=\"";
      o += grid;
      o += "\" stroke-width=\"0.5\" opacity=\"0.85\" />\n";
    }
}

}  // namespace

RgbColor heat_color(double t) {
  auto channel = [](double v) -> std::uint8_t {
    if (!(v > 0)) return 0;
    return v >= 255 ? 255 : static_cast<std::uint8_t>(v);
  };
  return {channel(68 + 187 * t * t), channel(1 + 220 * t + 100 * t * (1 - t)), channel(84 + 150 * (1 - t))};
}

std::optional<XYScale> shared_xy_scale(const std::vector<ChartSeries>& series) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  Bounds bx{inf, -inf}, by{inf, -inf};
  bool any = false;
  for (const ChartSeries& s : series) {
    if (!is_xy(s.kind) || !xy_drawn(s)) continue;
    any = true;
    Bounds a = finite_bounds(s.x), b = finite_bounds(s.y);
    bx = {std::min(bx.lo, a.lo), std::max(bx.hi, a.hi)};
    by = {std::min(by.lo, b.lo), std::max(by.hi, b.hi)};
  }
  if (!any) return std::nullopt;
  return XYScale{nice_ticks(bx.lo, bx.hi), nice_ticks(by.lo, by.hi)};
}

void draw_series(DrawContext& ctx, const ChartSeries& s) {
  switch (s.kind) {
    case SeriesKind::line:
    case SeriesKind::area:
    case SeriesKind::scatter: return draw_xy(ctx, s);
    case SeriesKind::bar: return draw_bar(ctx, s);
    case SeriesKind::stacked_bar: return draw_stacked_bar(ctx, s);
    case SeriesKind::histogram: return draw_histogram(ctx, s);
    case SeriesKind::box_plot: return draw_box_plot(ctx, s);
    case SeriesKind::violin: return draw_violin(ctx, s);
    case SeriesKind::heatmap: return draw_heatmap(ctx, s);
    case SeriesKind::pie: return draw_pie(ctx, s, false);
    case SeriesKind::donut: return draw_pie(ctx, s, true);
    case SeriesKind::polar: return draw_polar(ctx, s);
    case SeriesKind::surface_3d: return draw_surface(ctx, s);
  }
}

}  // namespace vorka::plot
