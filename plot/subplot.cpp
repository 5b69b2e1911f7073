// plot/subplot.cpp: the grid of charts.
#include "plot/subplot.hpp"

#include "plot/svg.hpp"

namespace vorka::plot {

SubplotGrid::SubplotGrid(std::uint64_t rows, std::uint64_t cols) : rows_(rows), cols_(cols) {
  std::uint64_t cells;
  // Only the overflow flag matters here, the product is dropped: once rows x cols fits, the index
  // computed in set() cannot wrap.
  if (__builtin_mul_overflow(rows, cols, &cells))
    throw Error(ErrorKind::overflow, fill("a grid of {}x{} cells has more than 2**64 cells", rows, cols));
}

void SubplotGrid::set(std::uint64_t row, std::uint64_t col, Chart chart) {
  if (row >= rows_ || col >= cols_)
    throw Error(ErrorKind::value, fill("position ({}, {}) out of bounds for {}x{} grid", row, col, rows_, cols_));
  // Row-major key, unique per cell: in a 2x3 grid (1, 2) becomes 5. Setting an occupied cell
  // replaces its chart.
  cells_.insert_or_assign(row * cols_ + col, std::move(chart));
}

std::string SubplotGrid::to_svg() const {
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"";
  put_plain(out, width_);
  out += "\" height=\"";
  put_plain(out, height_);
  out += "\" viewBox=\"0 0 ";
  put_plain(out, width_);
  out += ' ';
  put_plain(out, height_);
  // SVG paints in document order, so the background must precede the charts.
  out += "\">\n  <rect x=\"0\" y=\"0\" width=\"";
  put_plain(out, width_);
  out += "\" height=\"";
  put_plain(out, height_);
  out += "\" fill=\"#ffffff\" />\n";
  // Cells only exist when rows and cols are both non-zero.
  if (!cells_.empty()) {
    double cw = width_ / static_cast<double>(cols_), ch = height_ / static_cast<double>(rows_);
    for (const auto& [index, chart] : cells_) {
      // Undoes the key made in set(): 5 with 3 columns gives row 1, column 2.
      std::uint64_t r = index / cols_, c = index % cols_;
      // The 20 taken off leaves 10 on each side, matching the +10 in the translate: a 500x400 cell
      // holds a 480x380 chart.
      std::string doc = render_chart_cell_svg(chart, cw - 20, ch - 20);
      std::size_t open = doc.find('>');
      // Keeps what lies between the first '>' and the last "</svg>", so the chart's root tag must
      // be the first to close.
      std::size_t begin = open == std::string::npos ? 0 : open + 1;
      std::size_t close = doc.rfind("</svg>");
      // Without this fallback, a close before begin would make end - begin wrap.
      std::size_t end = close == std::string::npos || close < begin ? doc.size() : close;
      out += "  <g transform=\"translate(";
      put1(out, static_cast<double>(c) * cw + 10);
      out += ',';
      put1(out, static_cast<double>(r) * ch + 10);
      out += ")\">\n";
      out.append(doc, begin, end - begin);
      out += "\n  </g>\n";
    }
  }
  out += "</svg>";
  return out;
}

}  // namespace vorka::plot
