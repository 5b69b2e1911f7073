// plot/subplot.hpp: several charts laid out in a grid of rows and columns, drawn as one SVG.
//
// Only occupied cells are stored, ordered by their row-major index: a grid costs what it
// holds, whatever its declared size.
#pragma once

#include <cstdint>
#include <map>

#include "plot/chart.hpp"

namespace vorka::plot {

class SubplotGrid {
 public:
  // Throws Error(overflow) when rows x cols does not fit 64 bits.
  SubplotGrid(std::uint64_t rows, std::uint64_t cols);

  // Stores a copy; throws Error(value) "position ({}, {}) out of bounds for {}x{} grid".
  void set(std::uint64_t row, std::uint64_t col, Chart chart);
  void size(double width, double height) {
    width_ = width;
    height_ = height;
  }
  std::string to_svg() const;
  std::uint64_t rows() const { return rows_; }
  std::uint64_t cols() const { return cols_; }

 private:
  std::map<std::uint64_t, Chart> cells_;
  std::uint64_t rows_, cols_;
  double width_ = 1000, height_ = 800;
};

}  // namespace vorka::plot
