// frame/table.hpp: row labels, series, tables and the engine's error.
//
// Tables never change once built, so copies share: a Series holds its cells through a
// shared pointer, and series_clone / frame_clone copy pointers, not cells.
// Limits: every operation prices its result before building it (the bytes its storage will hold
// and the scratch it holds meanwhile, column.hpp's taken_bytes and concat_bytes) and passes the
// price to check_result_bytes, which raises MemoryError (std::bad_alloc) before it passes the
// memory the process could still get (core/memory_headroom.hpp); the file readers charge what
// they allocate to a MemoryBudget.
// Errors:  throws FrameError (a vorka::Error of kind value: ValueError with its message).
#pragma once

#include "array/errors.hpp"
#include "frame/column.hpp"
#include "frame/value.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorka::frame {

enum class FrameErrc : std::uint8_t {
  column_not_found,
  index_out_of_bounds,
  label_not_found,
  shape_mismatch,
  type_mismatch,
  invalid_operation,
  io_error,
  array_error,
};

class FrameError : public Error {
 public:
  static FrameError column_not_found(std::string name);
  static FrameError index_out_of_bounds(std::uint64_t index, std::uint64_t length);
  static FrameError label_not_found(std::string label);
  static FrameError shape_mismatch(std::uint64_t expected, std::uint64_t actual);
  static FrameError type_mismatch(std::string text);
  static FrameError invalid_operation(std::string text);
  static FrameError io_error(std::string text);
  static FrameError array_error(const array::NdArrayError& e);

  FrameErrc code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  std::uint64_t first() const noexcept { return a_; }   // index / expected
  std::uint64_t second() const noexcept { return b_; }  // length / actual
  // "ColumnNotFound(\"x\")", "IndexOutOfBounds { index: 5, length: 3 }".
  std::string debug_text() const;

 private:
  FrameError(FrameErrc code, std::string message, std::string text, std::uint64_t a, std::uint64_t b);
  FrameErrc code_;
  std::string text_;
  std::uint64_t a_ = 0, b_ = 0;
};

// An I/O failure's text: "{description} (os error {n})", or the given text.
FrameError frame_io_error(const std::error_code& ec);
FrameError frame_io_error(std::string text);

// Throws std::bad_alloc (MemoryError) when a result of this many bytes would not fit in the
// memory the process could still get. One price for the whole result, taken before any of it is
// made: a reading of the room may be some milliseconds old, so columns checked one by one as
// they are built could each pass on a reading from before the others were.
void check_result_bytes(std::uint64_t bytes);

// What one reader allocates as it goes, charged against the memory that could be had when it
// began (a fresh reading would count what it has built so far a second time). Throws
// std::bad_alloc (MemoryError) before an allocation would pass it. The threads of one parallel
// read may charge one budget at once.
class MemoryBudget {
 public:
  MemoryBudget();
  void charge(std::uint64_t bytes);
  // charge without the throw: false (and nothing charged) when the bytes would not fit.
  bool try_charge(std::uint64_t bytes) noexcept;
  void credit(std::uint64_t bytes) noexcept;

 private:
  std::uint64_t room_;
  std::atomic<std::uint64_t> used_ = 0;
};

// Room for `total` elements in v, the new block charged to the budget while the old one is alive
// too, the old one credited once it is gone.
template <class V>
void reserve_charged(MemoryBudget& budget, V& v, std::size_t total) {
  const std::size_t old = v.capacity();
  if (total <= old) return;
  budget.charge(total * sizeof(typename V::value_type));
  v.reserve(total);
  budget.credit(old * sizeof(typename V::value_type));
}

struct RowIndex {
  enum class Kind : std::uint8_t { range, int_labels, text_labels };
  Kind kind = Kind::range;
  std::uint64_t range_len = 0;
  std::shared_ptr<const std::vector<std::int64_t>> ints;
  std::shared_ptr<const std::vector<std::string>> texts;

  static RowIndex range(std::uint64_t n) {
    RowIndex r;
    r.range_len = n;
    return r;
  }
  static RowIndex int_labels(std::vector<std::int64_t> v);
  static RowIndex text_labels(std::vector<std::string> v);
  std::uint64_t size() const noexcept {
    switch (kind) {
      case Kind::range: return range_len;
      case Kind::int_labels: return ints->size();
      case Kind::text_labels: return texts->size();
    }
    return 0;
  }
};

struct Series {
  std::optional<std::string> name;
  ColumnRef column;
  RowIndex index;

  Series() : column(Column::empty()) {}
  // Cells (or a column) with the index Range(n).
  explicit Series(Cells cells, std::optional<std::string> n = std::nullopt);
  explicit Series(ColumnRef c, std::optional<std::string> n = std::nullopt);
  std::size_t size() const noexcept { return column->size(); }
  // Every cell (made once for a typed column: typed paths read `column`).
  const Cells& cells() const { return column->cells(); }
  FrameValue operator[](std::size_t i) const { return column->cell(i); }
};

struct DataFrame {
  std::vector<Series> columns;
  std::vector<std::string> names;
  RowIndex index;
  std::uint64_t nrows() const noexcept { return index.size(); }
  std::size_t ncols() const noexcept { return columns.size(); }

  DataFrame() = default;
  DataFrame(const DataFrame&) = default;
  DataFrame(DataFrame&&) noexcept = default;
  DataFrame& operator=(const DataFrame&) = default;
  DataFrame& operator=(DataFrame&&) noexcept = default;
  // A big table lets go of its columns on the kernel threads, a column per task: the cells of a
  // column it alone holds drop their text references there.
  ~DataFrame();
};

DataFrame frame_from_named_columns(std::vector<std::pair<std::string, Series>> pairs);
const Series& frame_column_by_name(const DataFrame& frame, std::string_view name);

// Hashes names (column and sheet names come from files) with SipHash-1-3 under keys of its own,
// so crafted names cannot make a table of them quadratic.
struct NameHash {
  using is_transparent = void;
  HashKeys keys = HashKeys::random();
  std::size_t operator()(std::string_view name) const noexcept;
};
using NameSet = std::unordered_set<std::string_view, NameHash>;

// Columns by name for a call that looks up many: one hashed pass over the names, then each
// lookup takes constant time. The first column of a name wins, as in frame_column_by_name. The
// frame must outlive it.
class ColumnIndex {
 public:
  explicit ColumnIndex(const DataFrame& frame);
  bool contains(std::string_view name) const { return first_.contains(name); }
  const Series& operator[](std::string_view name) const;  // ColumnNotFound

 private:
  const DataFrame& frame_;
  std::unordered_map<std::string_view, std::size_t, NameHash> first_;
};
// The least work worth handing to another thread, in cells (about a third of a millisecond):
// smaller inputs stay on the calling thread, where a hand-off would cost more than it saves.
inline constexpr std::uint64_t task_cells = std::uint64_t{1} << 17;
// Columns of `rows` cells worth one task of a parallel_for over columns: short columns go
// together, so that a small table is built on the calling thread alone.
inline std::size_t columns_per_task(std::uint64_t rows) noexcept {
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, task_cells / std::max<std::uint64_t>(rows, 1)));
}
Series series_take_positions(const Series& series, const std::vector<std::uint64_t>& positions);
DataFrame frame_take_rows(const DataFrame& frame, const std::vector<std::uint64_t>& positions);
// The requested columns in request order (each a copy under its requested name); the first
// missing name throws ColumnNotFound.
std::vector<std::pair<std::string, Series>> select_columns(const DataFrame& frame,
                                                           const std::vector<std::string>& names);
inline Series series_clone(const Series& s) { return s; }
inline DataFrame frame_clone(const DataFrame& f) { return f; }
// The series with its missing values (Null, NaN: frame/reduce.hpp) replaced by fill, priced
// before it is made.
Series series_fillna(const Series& series, FrameValue fill);
// The same in two steps, for a caller that prices several series before filling any: how a
// series is filled (a text column searched for a Null once) and what that makes, then the fill.
struct FillPlan {
  // keep: no Null (or a Null fill), the series as it is; typed: in the column's own storage;
  // codes: a text fill of a text column, its code at the Nulls; aside: another fill of a text
  // column, held aside at the Nulls (the column's codes shared); cells: the column's cells.
  enum class Way : std::uint8_t { keep, typed, codes, aside, cells };
  Way way = Way::keep;
  std::uint64_t bytes = 0;
  // codes: the fill's entry in the column's dictionary, or null_code when it is to be added.
  std::uint32_t fill_code = Column::null_code;
};
FillPlan plan_fillna(const Series& series, const FrameValue& fill);
Series series_fillna(const Series& series, FrameValue fill, const FillPlan& plan);

}  // namespace vorka::frame
