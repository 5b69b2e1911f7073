// plot/svg.cpp: number texts, escaping, element writers, ticks and axes of chart output.
#include "plot/svg.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/text/fixed_text.hpp"
#include "core/text/number_text.hpp"

namespace vorka::plot {

ColorText::ColorText(RgbColor c) {
  static constexpr char hex[] = "0123456789abcdef";
  s[0] = '#';
  s[1] = hex[c.r >> 4], s[2] = hex[c.r & 15];
  s[3] = hex[c.g >> 4], s[4] = hex[c.g & 15];
  s[5] = hex[c.b >> 4], s[6] = hex[c.b & 15];
  s[7] = 0;
}

namespace {

// Every number of a drawing passes here. The drawing code leaves out what has no finite place
// (a NaN or infinite point, an annotation at one); anything that still comes is written as 0:
// an attribute reading NaN or inf makes a viewer drop the whole element, or the document.
double writable(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

void put1(std::string& out, double v) { append_fixed_text(out, writable(v), 1); }
void put2(std::string& out, double v) { append_fixed_text(out, writable(v), 2); }
void put_int(std::string& out, double v) { append_fixed_text(out, writable(v), 0); }
void put_plain(std::string& out, double v) { out += float_plain_text(writable(v)); }
void put_point(std::string& out, double x, double y) {
  put1(out, x);
  out += ',';
  put1(out, y);
}

void put_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': case '\n': case '\r': out += ch; break;
      default:
        // XML 1.0 has no way to write the other C0 controls, U+FFFE or U+FFFF: they are dropped.
        if (static_cast<unsigned char>(ch) < 0x20) break;
        if (ch == '\xEF' && i + 2 < text.size() && text[i + 1] == '\xBF' &&
            (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
          i += 2;
          break;
        }
        out += ch;
    }
  }
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  put_escaped(out, text);
  return out;
}

std::string format_tick_label(double v) {
  double mag = std::fabs(v);
  std::string out;
  if (mag < 1e-10) return "0";
  if (mag >= 1e6 || mag < 0.01) {
    append_exp1_text(out, v);
  } else if (std::fabs(v - std::round(v)) < 1e-10) {
    append_fixed_text(out, v, 0);
  } else {
    append_fixed_text(out, v, 1);
  }
  return out;
}

namespace {

// Whether labels of two different ticks read as the same number ("1.0" and "1", or "0.0" and
// "0", say the same).
bool labels_say_the_same(const std::vector<double>& ticks, const std::vector<std::string>& labels) {
  std::vector<std::pair<double, double>> read;  // (the number a label says, its tick)
  read.reserve(ticks.size());
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    double said = 0;
    std::from_chars(labels[i].data(), labels[i].data() + labels[i].size(), said);
    read.emplace_back(said, ticks[i]);
  }
  std::sort(read.begin(), read.end());
  for (std::size_t i = 1; i < read.size(); ++i)
    if (read[i].first == read[i - 1].first && read[i].second != read[i - 1].second) return true;
  return false;
}

// A tick's label in its axis's one form with `decimals` digits. `zero` is a millionth of the
// smallest gap between the axis's ticks: a tick that near 0 is one the tick computation missed
// by rounding.
std::string axis_tick_label(double t, bool exponent, int decimals, double zero) {
  if (std::fabs(t) < zero) return "0";
  std::string out;
  if (exponent)
    append_exp_text(out, t, decimals);
  else
    append_fixed_text(out, t, decimals);
  return out;
}

// 20 decimals tell apart any two ticks below 1e6 in magnitude at least 1e-19 apart; 16 exponent
// decimals any two doubles.
constexpr int max_label_decimals = 20;

}  // namespace

std::vector<std::string> tick_labels(const std::vector<double>& ticks) {
  std::vector<std::string> labels;
  labels.reserve(ticks.size());
  for (double t : ticks) labels.push_back(format_tick_label(t));
  if (!labels_say_the_same(ticks, labels)) return labels;
  double gap = std::numeric_limits<double>::infinity(), largest = 0;
  std::vector<double> sorted(ticks);
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    largest = std::max(largest, std::fabs(sorted[i]));
    if (i > 0 && sorted[i] != sorted[i - 1]) gap = std::min(gap, sorted[i] - sorted[i - 1]);
  }
  // The thresholds of format_tick_label, taken once for the whole axis.
  const bool exponent = largest >= 1e6 || largest < 0.01;
  const double zero = gap * 1e-6;
  for (int decimals = 1; decimals <= max_label_decimals; ++decimals) {
    for (std::size_t i = 0; i < ticks.size(); ++i) labels[i] = axis_tick_label(ticks[i], exponent, decimals, zero);
    if (!labels_say_the_same(ticks, labels)) return labels;
  }
  // Not reached by the ticks nice_ticks makes; the shortest texts that read back as each tick.
  for (std::size_t i = 0; i < ticks.size(); ++i) labels[i] = float_debug_text(ticks[i]);
  return labels;
}

namespace {

// A label's width in pixels, taken at DejaVu Sans' advances (wider than the other common
// sans-serif faces'): digits 0.636 em, "." 0.318, "-" 0.361, "e" 0.615, "+" 0.838; anything else
// as an "M".
double label_width(std::string_view text, double font_size) {
  double em = 0;
  for (const char ch : text)
    em += ch >= '0' && ch <= '9' ? 0.64 : ch == '.' ? 0.32 : ch == '-' ? 0.37 : ch == 'e' ? 0.62 : ch == '+' ? 0.84 : 0.87;
  return em * font_size;
}

double widest(const std::vector<std::string>& labels, double font_size) {
  double w = 0;
  for (const auto& l : labels) w = std::max(w, label_width(l, font_size));
  return w;
}

// The offset k x 10^p_exp an axis shares, written exactly and short: plain from 0.01 to below
// 10^6 ("1.5", "250000"), else with an exponent ("1.7e9", "1.3898088e-3").
std::string offset_text(std::uint64_t k, int p_exp) {
  std::string digits = std::to_string(k);
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++p_exp;
  }
  const int exp10 = p_exp + static_cast<int>(digits.size()) - 1;
  if (p_exp >= 0 && exp10 < 6) return digits + std::string(static_cast<std::size_t>(p_exp), '0');
  if (exp10 >= -2 && exp10 < 6) {
    // Fewer digits than decimals: zeros after the point first.
    const auto decimals = static_cast<std::size_t>(-p_exp);
    if (digits.size() <= decimals) return "0." + std::string(decimals - digits.size(), '0') + digits;
    return digits.substr(0, digits.size() - decimals) + "." + digits.substr(digits.size() - decimals);
  }
  std::string out(1, digits[0]);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(exp10);
}

// Labels of ticks that share their leading digits, or are very large or small: each tick less a
// round offset the ticks share, over a power of ten, with the fewest decimals that tell them
// apart; the offset and the power written once at the axis (as "×1e-9 +1.389808807e-3"), so the
// labels stay short. None where the ticks give no such form.
std::optional<AxisText> shared_form(const std::vector<double>& ticks) {
  std::vector<double> sorted;
  for (double t : ticks)
    if (std::isfinite(t)) sorted.push_back(t);
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() < 2 || sorted.size() != ticks.size()) return std::nullopt;
  const double lo = sorted.front(), hi = sorted.back(), span = hi - lo;
  if (!(span > 0) || !std::isfinite(span)) return std::nullopt;
  constexpr double exact = 9007199254740992.0;  // 2^53: the offset's digits are an exact integer
  double offset = 0, k = 0;
  int p_exp = 0;
  // Ticks whose spread is a thousandth of their size or less share their leading digits.
  if (std::max(std::fabs(lo), std::fabs(hi)) / span >= 1e3) {
    p_exp = static_cast<int>(std::ceil(std::log10(span)));
    const double p = std::pow(10.0, p_exp);
    k = std::floor(lo / p);
    if (!(std::fabs(k) < exact)) return std::nullopt;
    offset = k * p;
  }
  std::vector<double> rest(ticks.size());
  double most = 0, gap = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    rest[i] = ticks[i] - offset;
    most = std::max(most, std::fabs(rest[i]));
  }
  int e = 0;
  if (most >= 1e4 || (most > 0 && most < 1e-2)) e = static_cast<int>(std::floor(std::log10(most)));
  const double scale = std::pow(10.0, e);
  for (double& r : rest) r /= scale;
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i] != sorted[i - 1]) gap = std::min(gap, (sorted[i] - sorted[i - 1]) / scale);
  AxisText out;
  out.labels.resize(ticks.size());
  bool apart = false;
  for (int decimals = 0; decimals <= max_label_decimals && !apart; ++decimals) {
    for (std::size_t i = 0; i < rest.size(); ++i) out.labels[i] = axis_tick_label(rest[i], false, decimals, gap * 1e-6);
    apart = !labels_say_the_same(rest, out.labels);
  }
  if (!apart) return std::nullopt;
  if (e != 0) out.note = "\u00D71e" + std::to_string(e);
  if (k != 0) {
    out.offset = true;
    if (!out.note.empty()) out.note += ' ';
    out.note += k < 0 ? "-" : "+";
    out.note += offset_text(static_cast<std::uint64_t>(std::fabs(k)), p_exp);
  }
  return out;
}

}  // namespace

AxisText axis_text(const std::vector<double>& ticks, double font_size, double room) {
  AxisText out{tick_labels(ticks), {}};
  const double wide = widest(out.labels, font_size);
  bool apart = true;  // whether the usual labels tell the ticks apart
  for (std::size_t i = 0; i < ticks.size() && apart; ++i) apart = out.labels[i] == format_tick_label(ticks[i]);
  // Labels that fit stay, unless they needed more digits to differ and the ticks share leading
  // digits: those go to the shared offset, as "+1.7e9" over 0, 500, 1000 ...
  std::optional<AxisText> shared = wide <= room && apart ? std::nullopt : shared_form(ticks);
  if (!shared || widest(shared->labels, font_size) >= wide) return out;
  if (wide <= room && !shared->offset) return out;
  return std::move(*shared);
}

void svg_rect(Canvas& c, double x, double y, double w, double h, std::string_view fill, double opacity) {
  std::string& o = c.out;
  o += "  <rect x=\"";
  put1(o, x);
  o += "\" y=\"";
  put1(o, y);
  o += "\" width=\"";
  put1(o, w);
  o += "\" height=\"";
  put1(o, h);
  o += "\" fill=\"";
  o += fill;
  o += "\" opacity=\"";
  put2(o, opacity);
  o += "\" />\n";
}

void svg_text(Canvas& c, double x, double y, std::string_view text, std::string_view fill, double font_size,
              std::string_view anchor) {
  std::string& o = c.out;
  o += "  <text x=\"";
  put1(o, x);
  o += "\" y=\"";
  put1(o, y);
  o += "\" fill=\"";
  o += fill;
  o += "\" font-size=\"";
  put1(o, font_size);
  o += "\" text-anchor=\"";
  o += anchor;
  o += "\" font-family=\"sans-serif\">";
  put_escaped(o, text);
  o += "</text>\n";
}

void svg_line(Canvas& c, double x1, double y1, double x2, double y2, std::string_view stroke, double width) {
  std::string& o = c.out;
  o += "  <line x1=\"";
  put1(o, x1);
  o += "\" y1=\"";
  put1(o, y1);
  o += "\" x2=\"";
  put1(o, x2);
  o += "\" y2=\"";
  put1(o, y2);
  o += "\" stroke=\"";
  o += stroke;
  o += "\" stroke-width=\"";
  put_plain(o, width);
  o += "\" />\n";
}

namespace {

// Room between two labels, in ems of their font.
constexpr double label_gap = 0.5;

// The least distance between neighbouring ticks, in pixels (infinite for fewer than two).
double label_spacing(const std::vector<double>& at) {
  double d = std::numeric_limits<double>::infinity();
  for (std::size_t i = 1; i < at.size(); ++i) d = std::min(d, std::fabs(at[i] - at[i - 1]));
  return d;
}

// Every how many ticks a label is written so that labels `size` long, `spacing` apart, never meet.
std::size_t label_stride(double size, double spacing) {
  if (!(spacing > 0) || size <= spacing) return 1;
  const double k = std::ceil(size / spacing);
  return k < 64 ? static_cast<std::size_t>(k) : 64;
}

// A y label ends 5 px left of the axis and must start on the canvas.
double y_label_room(const Canvas& c) { return c.left() - 5; }

TickScale three_ticks(double lo) { return {{lo - 1, lo, lo + 1}, lo - 1, lo + 1, 1}; }

}  // namespace

TickScale nice_ticks(double lo, double hi) {
  double range = hi - lo;
  if (std::fabs(range) < 1e-15) return three_ticks(lo);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Reversed or infinite bounds have no step: no ticks, and bounds that map every value to NaN.
  if (!(range > 0) || !std::isfinite(lo) || !std::isfinite(hi)) return {{}, nan, nan, nan};
  // hi - lo may overflow for finite bounds; their fifths do not.
  double raw = std::isfinite(range) ? range / 5 : hi / 5 - lo / 5;
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double r = raw / magnitude;
  double step = r <= 1.5 ? magnitude : r <= 3.5 ? 2 * magnitude : r <= 7.5 ? 5 * magnitude : 10 * magnitude;
  TickScale s;
  s.step = step;
  s.min = std::floor(lo / step) * step;
  s.max = std::ceil(hi / step) * step;
  // Near the largest double the next whole step past a bound does not exist: the bound is the end.
  if (!std::isfinite(s.min)) s.min = lo;
  if (!std::isfinite(s.max)) s.max = hi;
  for (double v = s.min; std::isfinite(v) && v <= s.max + 0.01 * step; v += step) {
    // A step below half an ulp of the bounds never moves v.
    if (s.ticks.size() == max_ticks || v + step == v) return three_ticks(lo);
    s.ticks.push_back(v);
  }
  return s;
}

double fraction_of(double v, double lo, double hi) {
  const double num = v - lo, span = hi - lo;
  if (std::isfinite(num) && std::isfinite(span)) return num / span;
  return (v * 0.5 - lo * 0.5) / (hi * 0.5 - lo * 0.5);
}

double scaled_offset(double v, double lo, double hi, double extent) {
  const double num = extent * (v - lo), span = hi - lo;
  if (std::isfinite(num) && std::isfinite(span)) return num / span;
  return extent * fraction_of(v, lo, hi);
}

double plot_x(const Canvas& c, const TickScale& s, double v) {
  if (std::fabs(s.max - s.min) < 1e-15) return c.left() + c.plot_w() * 0.5;
  return c.left() + scaled_offset(v, s.min, s.max, c.plot_w());
}

double plot_y(const Canvas& c, const TickScale& s, double v) {
  if (std::fabs(s.max - s.min) < 1e-15) return c.top() + c.plot_h() * 0.5;
  return c.top() + c.plot_h() - scaled_offset(v, s.min, s.max, c.plot_h());
}

void draw_axes(Canvas& c, const std::vector<double>& x_ticks, const std::vector<double>& y_ticks,
               const ChartStyle& style, double x_min, double x_max, double y_min, double y_max) {
  ColorText axis(style.text_color), grid(style.grid_color);
  double left = c.left(), top = c.top(), pw = c.plot_w(), ph = c.plot_h();
  svg_line(c, left, top + ph, left + pw, top + ph, axis, 1);
  svg_line(c, left, top, left, top + ph, axis, 1);
  const double fs = style.font_size;
  std::vector<double> xs(x_ticks.size()), ys(y_ticks.size());
  for (std::size_t i = 0; i < x_ticks.size(); ++i) {
    double span = x_max - x_min;
    xs[i] = std::fabs(span) < 1e-15 ? left + pw * 0.5 : left + scaled_offset(x_ticks[i], x_min, x_max, pw);
  }
  for (std::size_t i = 0; i < y_ticks.size(); ++i) {
    double span = y_max - y_min;
    ys[i] = std::fabs(span) < 1e-15 ? top + ph * 0.5 : (top + ph) - scaled_offset(y_ticks[i], y_min, y_max, ph);
  }
  // x labels may be as wide as the space between two ticks; y labels as the margin left of the axis.
  const double x_room = label_spacing(xs) - label_gap * fs;
  const AxisText xt = axis_text(x_ticks, fs, x_room), yt = axis_text(y_ticks, fs, y_label_room(c));
  const std::size_t x_every = label_stride(widest(xt.labels, fs) + label_gap * fs, label_spacing(xs));
  const std::size_t y_every = label_stride(fs + 2, label_spacing(ys));
  for (std::size_t i = 0; i < x_ticks.size(); ++i) {
    if (style.show_grid) svg_line(c, xs[i], top, xs[i], top + ph, grid, 0.5);
    if (i % x_every != 0) continue;
    // A label reaching past the canvas moves in just enough (the last one often would: the
    // right margin is narrower than the left).
    const double half = label_width(xt.labels[i], fs) * 0.5;
    const double x = std::max(half + 1, std::min(xs[i], c.width - half - 1));
    svg_text(c, x, top + ph + 15, xt.labels[i], axis, fs, "middle");
  }
  for (std::size_t i = 0; i < y_ticks.size(); ++i) {
    if (style.show_grid) svg_line(c, left, ys[i], left + pw, ys[i], grid, 0.5);
    if (i % y_every == 0) svg_text(c, left - 5, ys[i] + 4, yt.labels[i], axis, fs, "end");
  }
  // The shared offset and power of ten of each axis, written once: the x axis's under its right
  // end, the y axis's over its top.
  if (!xt.note.empty()) svg_text(c, left + pw, top + ph + 30, xt.note, axis, fs * 0.9, "end");
  if (!yt.note.empty()) svg_text(c, left, top - 4, yt.note, axis, fs * 0.9, "start");
}

void draw_value_axis(Canvas& c, const TickScale& s, const ChartStyle& style) {
  ColorText text(style.text_color), grid(style.grid_color);
  const AxisText at = axis_text(s.ticks, style.font_size, y_label_room(c));
  std::vector<double> ys(s.ticks.size());
  for (std::size_t i = 0; i < s.ticks.size(); ++i) ys[i] = plot_y(c, s, s.ticks[i]);
  const std::size_t every = label_stride(style.font_size + 2, label_spacing(ys));
  for (std::size_t i = 0; i < s.ticks.size(); ++i) {
    if (style.show_grid) svg_line(c, c.left(), ys[i], c.right(), ys[i], grid, 1);
    if (i % every == 0) svg_text(c, c.left() - 5, ys[i] + 4, at.labels[i], text, style.font_size, "end");
  }
  if (!at.note.empty()) svg_text(c, c.left(), c.top() - 4, at.note, text, style.font_size * 0.9, "start");
}

Bounds finite_bounds(const Values& v) {
  Bounds b{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double x : v) {
    if (!std::isfinite(x)) continue;
    if (x < b.lo) b.lo = x;
    if (x > b.hi) b.hi = x;
  }
  return b;
}

}  // namespace vorka::plot
