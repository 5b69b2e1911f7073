// frame/reduce.hpp: reductions over a column (count, sum, mean, min, max, median, var, std,
// first, last), whole or by groups of its rows, under one rule for missing values and one for
// texts. Series statistics, describe, group-by and pivot tables all reduce through here; windows
// and ewm read the same rules through `readings`, isna, dropna and fillna through `missing_rows`.
//
// Missing values: a Null row and a Float NaN are left out, wherever they stand. A Bool is 0 or
// 1, an Int its value (an Int is never rounded where the sum is exact). A Str is a value to
// count, to compare (min, max) and to take (first, last) but no number: the number reductions
// (sum, mean, median, var, std) refuse a column holding a text and a number (TypeMismatch
// "cannot convert to f64"); over a column of texts only (and Nulls) they leave the texts out, and
// a group holding texts and no number sums to Null.
// A group with no value left: count 0 and sum -0.0; mean, min, max, median, var and std NaN
// where the group held a NaN (as a Series of NaN only gives), Null where it held Nulls only;
// first and last its first and last NaN, else its first and last row (Null).
// var and std divide by n - 1: NaN for a group of one value.
// Bits: each group's numbers are added in row order from -0.0, so how the rows are split into
// groups, or the groups over threads, changes no group's bits.
// Errors: OverflowError "sum of Int values does not fit in 64 bits" (only for a sum used as an
// Int: a Float result never overflows); TypeMismatch "cannot convert to f64" as above.
// Threads: the calling thread only; no Python.
#pragma once

#include "frame/table.hpp"

#include <cstdint>

namespace vorka::frame {

enum class Reduction : std::uint8_t { count, sum, mean, min, max, median, var, std, first, last };

// Whether r reads numbers only (sum, mean, median, var, std): such a reduction refuses a column
// holding a text among its numbers.
constexpr bool number_reduction(Reduction r) noexcept {
  return r == Reduction::sum || r == Reduction::mean || r == Reduction::median || r == Reduction::var ||
         r == Reduction::std;
}

// How a sum is used: as the Int it is where the numbers are all Ints (a Series or group-by
// sum: OverflowError past 64 bits), or as a Float (describe, a pivot cell): an Int total past 64
// bits is then its nearest Float, never an error.
enum class SumAs : std::uint8_t { exact_int, floating };

// Which rows go together. Rows 0 to rows - 1 are reduced; every one in group 0 without
// group_of_row (and groups 1), else row r in group_of_row[r], or in group_of_row[r] * stride + minor[r] with
// minor (a pivot's grid, column-major). Pointers are borrowed for the call.
struct GroupMap {
  std::uint64_t rows = 0;
  std::uint64_t groups = 1;
  const std::uint64_t* group_of_row = nullptr;
  const std::uint64_t* minor = nullptr;
  std::uint64_t stride = 0;
  // Rows per group where known (group-by's runs): a count of a column without missing values
  // then reads no column.
  const std::uint64_t* group_size = nullptr;
};

// One cell per group: count an Int; sum an exact Int where the group's numbers are all Ints
// (one at least), a Float otherwise; min and max the column's own value (typed as the column
// is; of equal ones the first smallest and the last largest); first and last the value of the
// group's first and last row holding one; mean, median, var and std Floats.
ColumnRef reduce_groups(const Column& c, const GroupMap& groups, Reduction r, SumAs as = SumAs::exact_int);
// What reduce_groups makes of a column over `groups` groups and the scratch it holds at the
// peak, for check_result_bytes.
std::uint64_t reduce_bytes(const Column& c, std::uint64_t groups, std::uint64_t rows, Reduction r);
// Rows 0 to c.size() - 1 reduced to one value (Series statistics, describe): as one group, with
// NaN where nothing is left to reduce (count 0, sum -0.0).
FrameValue reduce_whole(const Column& c, Reduction r, SumAs as = SumAs::exact_int);

// Whether some row holds a Str (a text or cells column).
bool holds_text(const Column& c);
// TypeMismatch "cannot convert to f64" where c holds a Str and a number (Int, Float, Bool): what
// every number reduction does with such a column.
void refuse_text_among_numbers(const Column& c);
// out[i] = row i's number (Bool 1.0/0.0, Int nearest, Float as is), NaN for a missing or Str
// row: the rule as the windows read it for the reduction r (refusing a text among numbers where
// r is a number reduction); out holds c.size() doubles.
void readings(const Column& c, double* out, Reduction r);
// out[i] = 1 where row i is missing (Null or a Float NaN), else 0; out holds c.size() bytes.
void missing_rows(const Column& c, std::uint8_t* out);
// Whether some row of the first n is missing (Null or a Float NaN).
bool has_missing(const Column& c, std::uint64_t n);
// Whether a cell is missing: Null or a Float NaN.
inline bool is_missing(const FrameValue& v) noexcept {
  return v.is_null() || (v.kind() == ValueKind::floating && v.as_float() != v.as_float());
}
// A sum of Ints taken in 128 bits, back to 64: OverflowError "sum of Int values does not fit
// in 64 bits" when it does not fit.
std::int64_t checked_int_total(__int128 total);

}  // namespace vorka::frame
