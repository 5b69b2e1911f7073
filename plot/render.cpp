// plot/render.cpp: the chart frame (background, title, legend, axis titles), annotations, the
// HTML page and the file exports.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include "core/file_error.hpp"
#include "core/text/unicode.hpp"
#include "plot/series.hpp"

namespace vorka::plot {

namespace {

// A viewer that opens the SVG on its own needs this namespace on the root tag to treat the markup
// as SVG rather than plain XML.
constexpr std::string_view svg_namespace = "http://www.w3.org/2000/svg";

// Draws nothing for fewer than two entries, since a single series needs no telling apart. Text is
// not measured: the box width is estimated at 7 pixels per unit of the longest label's size().
// With font size 12, two entries and a longest label of 10, a row is 16 high and the box is 70 +
// 34 = 104 wide and 2 * 16 + 16 = 48 high.
void draw_legend(Canvas& c, const std::vector<LegendEntry>& entries, const ChartStyle& style) {
  if (entries.size() < 2) return;
  double row_h = style.font_size + 4;
  std::size_t longest = 0;
  for (const LegendEntry& e : entries) longest = std::max(longest, e.label.size());
  double text_w = 7.0 * static_cast<double>(longest);
  double box_w = text_w + 34, box_h = static_cast<double>(entries.size()) * row_h + 16;
  // The box is anchored by its right edge, 10 pixels inside the right margin, so longer labels
  // make it grow to the left.
  double box_x = c.width - c.margin_right - box_w - 10, box_y = c.margin_top + 10;
  std::string& o = c.out;
  o += "  <rect x=\"";
  put1(o, box_x);
  o += "\" y=\"";
  put1(o, box_y);
  o += "\" width=\"";
  put1(o, box_w);
  o += "\" height=\"";
  put1(o, box_h);
  o += "\" fill=\"";
  o += ColorText(style.background);
  o += "\" opacity=\"0.9\" stroke=\"";
  o += ColorText(style.grid_color);
  o += "\" stroke-width=\"0.5\" rx=\"3\" />\n";
  ColorText text(style.text_color);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The 8 pixels above the first row are half of the 16 added to box_h. Across, 8 of padding,
    // the 12 pixel swatch and a gap of 6 put the label at 26; the 34 in box_w adds 8 more on the
    // right.
    double sy = box_y + 8 + static_cast<double>(i) * row_h;
    o += "  <rect x=\"";
    put1(o, box_x + 8);
    o += "\" y=\"";
    put1(o, sy);
    o += "\" width=\"12.0\" height=\"12.0\" fill=\"";
    o += ColorText(entries[i].color);
    o += "\" rx=\"2\" />\n";
    svg_text(c, box_x + 26, sy + 10, entries[i].label, text, style.font_size * 0.9, "start");
  }
}

// Root tag and every element of the series, without the closing tag.
std::optional<XYScale> write_series(Canvas& c, const std::optional<std::string>& title,
                                    const std::vector<ChartSeries>& series, const ChartStyle& style) {
  std::string& o = c.out;
  o += "<svg xmlns=\"";
  o += svg_namespace;
  o += "\" width=\"";
  put_plain(o, c.width);
  o += "\" height=\"";
  put_plain(o, c.height);
  o += "\" viewBox=\"0 0 ";
  put_plain(o, c.width);
  o += ' ';
  put_plain(o, c.height);
  o += "\">\n";
  // SVG paints in document order, so the background has to be written before anything that should
  // show on top of it.
  svg_rect(c, 0, 0, c.width, c.height, ColorText(style.background), 1);
  if (title)
    svg_text(c, c.width * 0.5, c.margin_top * 0.5 + 4, *title, ColorText(style.text_color), style.title_font_size,
             "middle");
  std::vector<LegendEntry> legend;
  // The x/y scale is worked out over the whole series list before the first one is drawn, so
  // overlaid series share the same axes. It stays empty when no line, area or scatter series has
  // data to draw.
  DrawContext ctx{c, style, legend, shared_xy_scale(series)};
  for (const ChartSeries& s : series) draw_series(ctx, s);
  // The entries are collected while the series draw, so the legend can only be sized after the
  // loop. Coming last also puts it over the data.
  draw_legend(c, legend, style);
  return ctx.xy;
}

// Where annotations land: through the chart's data scale when it has one, else at pixels of the
// chart's own canvas, stretched by (sx, sy) onto this one (1 when the chart is drawn alone).
struct AnnotationPlace {
  // Not owned: it points at a scale held by the caller, which must outlive this struct. When it is
  // null, sx and sy apply; otherwise they are ignored.
  const XYScale* scale;
  double sx = 1, sy = 1;
};

// Each annotation kind calls this before it appends anything, so a rejected annotation leaves no
// half-written element in the output.
bool all_finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Maps the annotation's coordinates to canvas pixels, checks them, then appends the markup. Only
// positions go through X and Y: font size, line width, arrow head size and circle radius stay in
// pixels and are not stretched.
void draw_annotation(Canvas& c, const ChartAnnotation& a, const ChartStyle& style, const AnnotationPlace& place) {
  const XYScale* scale = place.scale;
  auto X = [&](double v) { return scale ? plot_x(c, scale->x, v) : v * place.sx; };
  auto Y = [&](double v) { return scale ? plot_y(c, scale->y, v) : v * place.sy; };
  // An annotation without a finite place (a NaN or infinite coordinate, or one the scale cannot
  // map) is left out, as a line leaves such a point out.
  std::string& o = c.out;
  ColorText col(a.color), text(style.text_color);
  switch (a.kind) {
    case AnnotationKind::text: {
      // The anchor's enum value is used as the index, so this order must match the order of the
      // enumerators.
      static constexpr std::string_view anchors[] = {"start", "middle", "end"};
      double x = X(a.x), y = Y(a.y);
      if (!all_finite({x, y})) return;
      o += "  <text x=\"";
      put1(o, x);
      o += "\" y=\"";
      put1(o, y);
      o += "\" fill=\"";
      o += col;
      o += "\" font-size=\"";
      put1(o, a.font_size);
      o += "\" text-anchor=\"";
      o += anchors[static_cast<int>(a.anchor)];
      o += "\" font-family=\"sans-serif\"";
      // The rotation names the text's own position as its centre; without one, SVG would turn the
      // text about the canvas origin and move it away.
      if (a.rotation) {
        o += " transform=\"rotate(";
        put1(o, *a.rotation);
        o += ',';
        put_point(o, x, y);
        o += ")\"";
      }
      o += '>';
      put_escaped(o, a.text);
      o += "</text>\n";
      return;
    }
    case AnnotationKind::arrow: {
      double x1 = X(a.x), y1 = Y(a.y), x2 = X(a.x2), y2 = Y(a.y2);
      if (!all_finite({x1, y1, x2, y2})) return;
      svg_line(c, x1, y1, x2, y2, col, a.line_width);
      double dx = x2 - x1, dy = y2 - y1;
      // The floor keeps the division defined when both ends coincide: dx and dy are then 0, so the
      // head collapses onto the tip instead of becoming NaN.
      double len = std::max(std::sqrt(dx * dx + dy * dy), 1e-10);
      // (ux, uy) is the arrow's direction scaled to the head size. The two rear corners step back
      // by it from the tip and then 0.4 of it to either side. An arrow from (0,0) to (100,0) with
      // head size 10 gets corners (90,-4) and (90,4).
      double ux = dx / len * a.head_size, uy = dy / len * a.head_size;
      o += "  <polygon points=\"";
      put_point(o, x2, y2);
      o += ' ';
      put_point(o, x2 - ux + 0.4 * uy, y2 - uy - 0.4 * ux);
      o += ' ';
      put_point(o, x2 - ux - 0.4 * uy, y2 - uy + 0.4 * ux);
      o += "\" fill=\"";
      o += col;
      o += "\" />\n";
      if (a.label) svg_text(c, x2 + 5, y2 - 5, *a.label, text, style.font_size * 0.85, "start");
      return;
    }
    case AnnotationKind::line: {
      double x1, y1, x2, y2;
      // Only one coordinate comes from the annotation; the other two ends are the plot area's
      // edges, already in canvas pixels, so they bypass X and Y.
      if (a.vertical) {
        x1 = x2 = X(a.value);
        y1 = c.top(), y2 = c.bottom();
      } else {
        y1 = y2 = Y(a.value);
        x1 = c.left(), x2 = c.right();
      }
      if (!all_finite({x1, y1, x2, y2})) return;
      o += "  <line x1=\"";
      put1(o, x1);
      o += "\" y1=\"";
      put1(o, y1);
      o += "\" x2=\"";
      put1(o, x2);
      o += "\" y2=\"";
      put1(o, y2);
      o += "\" stroke=\"";
      o += col;
      o += "\" stroke-width=\"";
      put_plain(o, a.line_width);
      o += "\" stroke-dasharray=\"";
      o += reference_line_dash;
      o += "\" />\n";
      if (a.label) {
        // The label sits just outside the plot area, above a vertical line or to the right of a
        // horizontal one, where it does not cover the data.
        if (a.vertical)
          svg_text(c, x1, c.top() - 5, *a.label, text, style.font_size * 0.85, "middle");
        else
          svg_text(c, c.right() + 5, y1 + 4, *a.label, text, style.font_size * 0.85, "start");
      }
      return;
    }
    case AnnotationKind::rect: {
      // The second corner is at y - height, so on a data scale, where values grow upward, y is the
      // upper edge. In pixels y grows downward: y 100 and height 30 span 70 to 100. Taking the
      // minimum and the absolute difference below serves both cases, as SVG does not accept a
      // negative width or height.
      double xa = X(a.x), ya = Y(a.y), xb = X(a.x + a.width), yb = Y(a.y - a.height);
      if (!all_finite({xa, ya, xb, yb})) return;
      o += "  <rect x=\"";
      put1(o, std::min(xa, xb));
      o += "\" y=\"";
      put1(o, std::min(ya, yb));
      o += "\" width=\"";
      put1(o, std::fabs(xb - xa));
      o += "\" height=\"";
      put1(o, std::fabs(yb - ya));
      o += "\" fill=\"";
      o += col;
      o += "\" opacity=\"";
      put2(o, a.opacity);
      o += "\"  />\n";
      return;
    }
    case AnnotationKind::circle: {
      const double x = X(a.x), y = Y(a.y);
      if (!all_finite({x, y})) return;
      o += "  <circle cx=\"";
      put1(o, x);
      o += "\" cy=\"";
      put1(o, y);
      o += "\" r=\"";
      put1(o, a.radius);
      o += "\" fill=\"";
      o += col;
      o += "\" opacity=\"";
      put2(o, a.opacity);
      o += "\" />\n";
      return;
    }
  }
}

// Stricter than the test behind the shared scale, which accepts a scatter series with x values
// alone. Such a chart has a scale, but its annotations are still placed in pixels.
bool has_xy_data(const std::vector<ChartSeries>& series) {
  return std::any_of(series.begin(), series.end(), [](const ChartSeries& s) {
    return (s.kind == SeriesKind::line || s.kind == SeriesKind::area || s.kind == SeriesKind::scatter) &&
           !s.x.empty() && !s.y.empty();
  });
}

// Creates the file or replaces its contents, and throws an io plot error naming the path on any
// failure. The old contents are gone as soon as the open succeeds.
void write_file(const std::string& path, std::string_view data) {
  const auto failed = [&](int err) { return plot_error(PlotErrorKind::io, file_error_text(os_error_text(err), path)); };
  // O_CLOEXEC keeps the descriptor from leaking into a program started meanwhile by another
  // thread. The mode 0666 is narrowed by the process's umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw failed(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal arrived before any byte was taken, so the same range is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw failed(err);
    }
    // write may take fewer bytes than asked: if 4096 of 10000 are taken, the next round starts at
    // offset 4096.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // save.
  if (::close(fd) != 0) throw failed(errno);
}

// The whole chart on canvas c: series, axis titles and annotations, then the closing tag.
// Annotations in pixels are stretched by (sx, sy).
void write_chart(Canvas& c, const Chart& chart, double sx, double sy) {
  std::string& out = c.out;
  // The series come first because they yield the scale the annotations need, and because the
  // annotations should lie on top of them.
  std::optional<XYScale> xy = write_series(c, chart.title, chart.series, chart.style);
  ColorText text(chart.style.text_color);
  if (chart.x_label) {
    out += "  <text x=\"";
    put1(out, c.left() + c.plot_w() * 0.5);
    out += "\" y=\"";
    put1(out, c.height - 5);
    out += "\" fill=\"";
    out += text;
    out += "\" font-size=\"";
    put1(out, chart.style.font_size);
    out += "\" text-anchor=\"middle\" font-family=\"sans-serif\">";
    put_escaped(out, *chart.x_label);
    out += "</text>\n";
  }
  if (chart.y_label) {
    double y = c.top() + c.plot_h() * 0.5;
    // The label is turned a quarter to read from bottom to top about its own position, so the 15.0
    // here and the one in the rotate below must stay equal.
    out += "  <text x=\"15.0\" y=\"";
    put1(out, y);
    out += "\" fill=\"";
    out += text;
    out += "\" font-size=\"";
    put1(out, chart.style.font_size);
    out += "\" text-anchor=\"middle\" font-family=\"sans-serif\" transform=\"rotate(-90,15.0,";
    put1(out, y);
    out += ")\">";
    put_escaped(out, *chart.y_label);
    out += "</text>\n";
  }
  // The pointer refers to the local xy, which lives until the annotations are drawn.
  const AnnotationPlace place{xy && has_xy_data(chart.series) ? &*xy : nullptr, sx, sy};
  for (const ChartAnnotation& a : chart.annotations) draw_annotation(c, a, chart.style, place);
  out += "</svg>";
}

}  // namespace

// A chart without series is refused before any markup is built. The canvas writes into out, which
// is then returned.
std::string render_chart_svg(const Chart& chart) {
  if (chart.series.empty()) throw plot_error(PlotErrorKind::empty_data, "no data series added");
  std::string out;
  Canvas c{out, chart.width, chart.height};
  write_chart(c, chart, 1, 1);
  return out;
}

// Draws the chart at the cell's size instead of its own. Unlike the standalone version it accepts
// a chart without series, which gives a cell with just the frame, its titles and any annotations.
std::string render_chart_cell_svg(const Chart& chart, double width, double height) {
  // Pixels of the chart's own canvas map onto the cell's; a size without a ratio keeps them.
  auto stretch = [](double to, double from) {
    // A chart 800 wide in a cell 400 wide gives 0.5, so a pixel annotation at x 200 lands at 100.
    // A zero original size gives infinity or NaN and falls back to 1.
    const double r = to / from;
    return std::isfinite(r) ? r : 1.0;
  };
  std::string out;
  Canvas c{out, width, height};
  write_chart(c, chart, stretch(width, chart.width), stretch(height, chart.height));
  return out;
}

// The SVG is placed inline rather than linked, so that the page's script can reach its elements.
std::string render_chart_html(const Chart& chart) {
  std::string svg = render_chart_svg(chart);
  static constexpr std::string_view head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  static constexpr std::string_view middle =
      "</title>\n"
      "<style>\n"
      "  body { margin: 0; display: flex; justify-content: center; align-items: center; min-height: 100vh; "
      "background: #f5f5f5; font-family: sans-serif; }\n"
      "  .chart-container { background: white; padding: 20px; border-radius: 8px; box-shadow: 0 2px 8px "
      "rgba(0,0,0,0.1); }\n"
      "  .chart-container svg { display: block; }\n"
      "  .tooltip { position: absolute; background: rgba(0,0,0,0.8); color: white; padding: 4px 8px; "
      "border-radius: 4px; font-size: 12px; pointer-events: none; display: none; z-index: 1000; }\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"chart-container\" id=\"chart\">\n";
  // The script finds its elements by the ids "chart" and "tooltip", which must match the markup in
  // middle and above the script. Circles show cx and cy, which are canvas pixels and not data
  // values. Rects show their size only when both sides exceed 2, and paths add no text, so the
  // tooltip stays hidden for them.
  static constexpr std::string_view tail =
      "\n</div>\n"
      "<div class=\"tooltip\" id=\"tooltip\"></div>\n"
      "<script>\n"
      "(function() {\n"
      "  var tooltip = document.getElementById('tooltip');\n"
      "  var chart = document.getElementById('chart');\n"
      "  var svg = chart.querySelector('svg');\n"
      "  if (!svg) return;\n"
      "\n"
      "  // Add tooltips to circles (scatter), rects (bar/heatmap), paths\n"
      "  var elements = svg.querySelectorAll('circle, rect, path');\n"
      "  elements.forEach(function(el) {\n"
      "    el.style.cursor = 'pointer';\n"
      "    el.addEventListener('mouseenter', function(e) {\n"
      "      var info = [];\n"
      "      if (el.tagName === 'circle') {\n"
      "        info.push('x: ' + parseFloat(el.getAttribute('cx')).toFixed(1));\n"
      "        info.push('y: ' + parseFloat(el.getAttribute('cy')).toFixed(1));\n"
      "      } else if (el.tagName === 'rect') {\n"
      "        var w = parseFloat(el.getAttribute('width'));\n"
      "        var h = parseFloat(el.getAttribute('height'));\n"
      "        if (w > 2 && h > 2) {\n"
      "          info.push('w: ' + w.toFixed(1) + ', h: ' + h.toFixed(1));\n"
      "        }\n"
      "      }\n"
      "      if (info.length > 0) {\n"
      "        tooltip.textContent = info.join(', ');\n"
      "        tooltip.style.display = 'block';\n"
      "      }\n"
      "    });\n"
      "    el.addEventListener('mousemove', function(e) {\n"
      "      tooltip.style.left = (e.pageX + 10) + 'px';\n"
      "      tooltip.style.top = (e.pageY - 25) + 'px';\n"
      "    });\n"
      "    el.addEventListener('mouseleave', function() {\n"
      "      tooltip.style.display = 'none';\n"
      "    });\n"
      "  });\n"
      "})();\n"
      "</script>\n"
      "</body>\n"
      "</html>";
  std::string page;
  page.reserve(head.size() + middle.size() + tail.size() + svg.size() + 64);
  page += head;
  // The title is plain text and is escaped for the page head; the SVG below is already markup and
  // goes in unchanged.
  put_escaped(page, chart.title ? std::string_view(*chart.title) : std::string_view("Chart"));
  page += middle;
  page += svg;
  page += tail;
  return page;
}

// Returns the text after the last dot of the file name, without the dot and in its original case:
// "a/b.tar.gz" gives "gz". A name ending in a dot gives an empty string, which differs from having
// no extension.
std::optional<std::string> path_extension(std::string_view path) {
  // A trailing separator is ignored; a path ending in ".." or "/" names no file.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // A dot in first place marks a hidden file, not an extension, so ".svg" has none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// Writes SVG whatever the path's extension is. The chart is rendered before the file is opened, so
// a chart refused for having no series leaves an existing file untouched.
void save_chart_svg(const Chart& chart, const std::string& path) { write_file(path, render_chart_svg(chart)); }

// Picks the format from the extension, ignoring case, so "chart.SVG" and "chart.svg" are both
// saved as SVG. Anything but svg, html and htm throws before a file is opened.
void save_chart(const Chart& chart, const std::string& path) {
  std::optional<std::string> ext = path_extension(path);
  std::string lower = ext ? to_lower_full(*ext) : std::string();
  if (ext && lower == "svg") return save_chart_svg(chart, path);
  if (ext && (lower == "html" || lower == "htm")) return write_file(path, render_chart_html(chart));
  if (ext && lower == "png")
    throw plot_error(PlotErrorKind::invalid_parameter,
                     "PNG export needs an optional feature that is not yet available");
  if (ext && lower == "pdf")
    throw plot_error(PlotErrorKind::invalid_parameter,
                     "PDF export needs an optional feature that is not yet available");
  // The message quotes the extension as the caller spelled it, not the lowered form; "(none)"
  // stands without quotes so it cannot be taken for an extension.
  std::string shown = ext ? "\"" + *ext + "\"" : "(none)";
  throw plot_error(PlotErrorKind::invalid_parameter, "cannot infer export format from extension: " + shown);
}

}  // namespace vorka::plot
