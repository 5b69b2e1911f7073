// frame/stats.hpp: statistics of one series (whole-series and window) and of a table's columns.
//
// Window cells are fixed by each window's own sum: every window adds its valid values in row
// order from -0.0, so a result never depends on what came before the window. Expanding sums,
// means and extremes run in one pass (the running sum from -0.0 is every prefix's sum); rolling
// extremes use a monotonic deque; the other window sums are taken many rows at once, one lane
// per row, a missing value entering as -0.0 (x + -0.0 == x).
// Interrupts: the long window loops call `poll` every few milliseconds of work; it may throw
// to end the call.
// Errors: FrameError TypeMismatch "cannot convert to f64" and InvalidOperation texts below.
#pragma once

#include "frame/reduce.hpp"
#include "frame/table.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vorka::frame {

enum class WindowStat : std::uint8_t { sum, mean, min, max, var, std };

struct WindowParams {
  const Series* series;        // borrowed for the call
  bool expanding = false;      // rows 0..i; otherwise the last `window` rows up to i
  std::uint64_t window = 0;    // 0: every window is empty
  std::uint64_t min_periods = 0;
};

// A Float column written in place, row by row, for results computed into a buffer: `rows` rows
// (and room for `room`, the buffer a kernel may write past them), each a value or Null. A column
// of Nulls only comes out as a builder makes it.
class FloatColumn {
 public:
  explicit FloatColumn(std::size_t rows, std::size_t room = 0);
  double* data() noexcept { return values_.data(); }
  double& operator[](std::size_t row) noexcept { return values_[row]; }
  void set_null(std::size_t row) {
    values_[row] = 0.0;
    valid_.set_null(row);
    ++nulls_;
  }
  ColumnRef finish();

 private:
  std::size_t rows_, nulls_ = 0;
  HugeVector<double> values_;
  Validity valid_;
};

// One Null or Float per row (Null where the window holds fewer than min_periods values).
ColumnRef window_stat(const WindowParams& p, WindowStat stat);
// A Series statistic (frame/reduce.hpp: NaN and Null left out; a series with nothing left gives
// NaN, sum -0.0 and count 0), with the errors of the Series: a Str row is a TypeMismatch "cannot
// convert to f64" for sum, mean, median, var and std (a column of texts only too);
// InvalidOperation "mean of empty series" (median, min, max alike) without any cell. var and std
// of fewer than two values are NaN.
FrameValue series_stat(const Series& s, Reduction r);
// Distinct values in order of first appearance under the engine's key rule (Int 1 == Float 1.0).
ColumnRef series_unique(const Series& s);

// Per column, in column order: no statistics for a column of texts (and Nulls) only, else over
// its values as the Series statistics take them (NaN and Null left out): count, sum (a Float:
// never OverflowError), mean and (when there is one) min and max. A column holding a text among
// its numbers is refused as every number reduction refuses it (frame/reduce.hpp).
struct ColumnStats {
  bool numeric = false;
  double count = 0, sum = -0.0, mean = 0, min = 0, max = 0;
};
std::vector<ColumnStats> frame_describe(const DataFrame& frame);

}  // namespace vorka::frame
