// frame/csv_build.hpp: the columns one piece of a CSV text builds as its records are split
// (PieceColumns, with the one-pass split of plain lines), the 8-byte field tables of the columns
// left to be built after the split (FieldRefs), and those columns' builds (DeferredColumns, or
// EarlyRuns as the window's own pieces are read).
//
// Threads: a piece's columns and field table belong to the thread reading the piece; a deferred
// column is built by one task over a run of pieces, other tasks building other columns or runs
// (an early run's task waits, yielding, for its pieces' tasks to end).
// Limits: every builder, field table and copy of quoted fields is charged to the reader's
// MemoryBudget (frame/table.hpp) before it grows; a wide header costs every piece its builders.
// Errors: MemoryError (std::bad_alloc) from the budget; nothing else is thrown here.
#pragma once

#include "frame/csv_classify.hpp"
#include "frame/csv_split.hpp"
#include "frame/table.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorka::frame::csv_detail {

// The bytes a column's storage holds (what its builder charged, less the room left unused).
std::size_t held_bytes(const Column& c);

// The fields of a piece's columns that are built after the split, 8 bytes a field, row after
// row: a column of few distinct texts then goes through one dictionary per run of pieces rather
// than one per piece. A field is its size and where it lies in the piece's text, or (top bit) in
// the table's own arena when it was unquoted into a copy.
class FieldRefs {
 public:
  // The largest text (and so arena) a table can point into.
  static constexpr std::uint64_t copied = std::uint64_t{1} << 31;
  FieldRefs(std::string_view text, std::size_t columns, MemoryBudget& budget)
      : text_(text), n_(columns), budget_(budget) {}
  ~FieldRefs() { budget_.credit(refs_.capacity() * sizeof(std::uint64_t) + kept_.capacity()); }
  FieldRefs(const FieldRefs&) = delete;
  FieldRefs& operator=(const FieldRefs&) = delete;

  void reserve(std::size_t rows) { reserve_charged(budget_, refs_, rows * n_); }
  // The next field; `in_text`: it is a view of the text.
  void add(std::string_view f, bool in_text) {
    if (refs_.size() == refs_.capacity()) reserve_charged(budget_, refs_, std::max<std::size_t>(64, 2 * refs_.size()));
    std::uint64_t at = 0;
    if (f.empty()) {
    } else if (in_text) {
      at = static_cast<std::uint64_t>(f.data() - text_.data());
    } else {
      if (kept_.capacity() - kept_.size() < f.size())
        reserve_charged(budget_, kept_, std::max(kept_.size() + f.size(), 2 * kept_.capacity()));
      at = copied | kept_.size();
      kept_.append(f);
    }
    refs_.push_back(std::uint64_t{f.size()} << 32 | at);
  }
  std::string_view at(std::size_t row, std::size_t j) const {
    const std::uint64_t r = refs_[row * n_ + j], at = r & (copied - 1);
    return {((r & copied) ? kept_.data() : text_.data()) + at, static_cast<std::size_t>(r >> 32)};
  }

 private:
  std::string_view text_;
  std::size_t n_;
  MemoryBudget& budget_;
  std::vector<std::uint64_t> refs_;
  std::string kept_;
};

// The columns of one piece of the text, built as its records are split: a line's fields go to
// their columns' builders once the line is known to be whole, while its bytes are still in the
// cache, so no table of fields is written and read again. A missing field is Null.
class PieceColumns {
 public:
  // The columns with a place in `refs` (slot[i], or npos) are left to be built after the split;
  // `modes`: how each column takes its fields (empty: each by its own text).
  PieceColumns(std::string_view text, std::size_t columns, MemoryBudget& budget, FieldRefs* refs = nullptr,
               std::span<const std::size_t> slot = {}, std::span<const FieldMode> modes = {})
      : text_(text), n_(columns), budget_(budget), refs_(refs), slot_(slot), modes_(modes) {
    budget_.charge(columns * per_column);  // a wide header costs every piece its builders
    line_.resize(columns);
    cols_.reserve(columns);
    for (std::size_t i = 0; i < columns; ++i) cols_.emplace_back(&budget);
  }
  ~PieceColumns() { budget_.credit(n_ * per_column + copy_.capacity()); }
  PieceColumns(const PieceColumns&) = delete;
  PieceColumns& operator=(const PieceColumns&) = delete;

  ColumnBuilder& column(std::size_t i) { return cols_[i]; }
  std::size_t rows() const { return rows_; }

  template <class Fields>
  void add_row(const Fields& fields) {
    const auto lo = reinterpret_cast<std::uintptr_t>(text_.data()), hi = lo + text_.size();
    for (std::size_t i = 0; i < n_; ++i) {
      const std::string_view f = i < fields.size() ? std::string_view(fields[i]) : std::string_view();
      const auto at = reinterpret_cast<std::uintptr_t>(f.data());
      add(i, f, at >= lo && at + f.size() <= hi);
    }
    ++rows_;
  }

  // Adds the records of the text's lines from pos on while they are simple: every field
  // unquoted, or a quote at its very start closed (on the same line or, over line feeds it keeps
  // as the splitter does, a later one) just before the next delimiter or the line's end, and no
  // more fields than columns (the splitter takes a longer record, to be refused with its line
  // number). They are split here in one pass, as the splitter would (the
  // delimiter one byte, no quote or line feed or carriage return); a blank line is no row.
  // Stops at the first other line, or the last one without a line feed unless at_end; returns
  // where it stopped and the lines it took.
  WalkEnd add_plain_lines(std::size_t pos, bool at_end, char delim);


  std::vector<ColumnRef> finish() {
    std::vector<ColumnRef> out;
    out.reserve(n_);
    for (ColumnBuilder& c : cols_) out.push_back(c.finish());
    return out;
  }

 private:
  struct Field {
    std::size_t at, size;  // in the text, or in copy_ when copied
    bool copied;
  };
  // Field i of the row (empty: Null) to its column, or to the table of fields for later.
  void add(std::size_t i, std::string_view f, bool in_text) {
    if (refs_ && slot_[i] != npos) refs_->add(f, in_text);
    else if (modes_.empty() || modes_[i] == FieldMode::infer) push_field(cols_[i], f);
    else if (modes_[i] == FieldMode::integer) push_int_field(cols_[i], f);
    else if (modes_[i] == FieldMode::floating) push_float_field(cols_[i], f);
    else if (modes_[i] == FieldMode::boolean) push_bool_field(cols_[i], f);
    else if (modes_[i] == FieldMode::text) f.empty() ? cols_[i].push_null() : (void)cols_[i].push_text(f);
    else [[unlikely]] add_by_mode(i, f);
  }
  // Out of the split's loop: a second copy of push_field there costs every field of a file.
  [[gnu::noinline]] void add_by_mode(std::size_t i, std::string_view f) { push_field_as(cols_[i], f, modes_[i]); }
  static constexpr std::size_t npos = ~std::size_t{0};
  static constexpr std::size_t per_column = sizeof(ColumnBuilder) + sizeof(Field);
  // A field quoted from s[at]: false unless its quote closes, followed by the delimiter or the
  // line's end (its text, without the quotes, in f; `end` where the delimiter or line feed is;
  // `feeds` counts the line feeds inside it).
  bool quoted_field(std::size_t at, char delim, Field& f, std::size_t& end, std::uint64_t& feeds);
  // Room in copy_ for `more` bytes, doubling.
  void copy_room(std::size_t more);

  std::string_view text_;
  std::size_t n_;
  MemoryBudget& budget_;
  FieldRefs* refs_;
  std::span<const std::size_t> slot_;
  std::span<const FieldMode> modes_;
  std::vector<ColumnBuilder> cols_;
  std::vector<Field> line_;  // the fields of the line under way
  std::string copy_;         // its quoted fields with doubled quotes, unescaped
  std::size_t rows_ = 0;
};

// The rows one piece of the text gives, a column each.
struct Piece {
  std::size_t begin = 0, end = 0;  // the bytes of the text it reads
  std::size_t tail = 0;            // where its unfinished record begins (end when none)
  std::uint64_t lines = 0;         // its lines before tail
  enum class Fault : std::uint8_t { none, bad_utf8, no_memory, too_many_fields } fault = Fault::none;
  std::uint64_t fault_line = 0;  // too_many_fields: the record's first line among the piece's
  std::size_t fault_fields = 0;  // and its fields
  std::vector<ColumnRef> columns;  // empty where a column is built after the split
  std::unique_ptr<FieldRefs> refs;  // the fields of those
  std::size_t rows = 0;
};

// The columns of a window left out of its split, to be built from its pieces' field tables: each
// column in a few runs of pieces, a task for each column and run.
struct DeferredColumns {
  std::vector<std::size_t> columns;
  std::span<const FieldMode> modes;  // the reader's, per column (empty: each field by its text)
  std::vector<std::unique_ptr<FieldRefs>> refs;  // per piece
  std::vector<std::size_t> rows;                 // per piece
  std::size_t runs = 0;
  std::vector<ColumnRef> built;  // per task: column t / runs, run t % runs

  // Task t: one column over one run of pieces, its builder charged to budget.
  void build(std::size_t t, MemoryBudget& budget);
  // The pieces [first, last) of `pieces` that run `run` of `runs` takes.
  static std::pair<std::size_t, std::size_t> run_pieces(std::size_t run, std::size_t runs, std::size_t pieces) {
    return {run * pieces / runs, (run + 1) * pieces / runs};
  }
};

// The deferred columns of a window built as tasks after its pieces' tasks, in the same runs as
// DeferredColumns: a run's task waits until its pieces are read. The pieces' tasks come first,
// so every piece a run waits on has been taken by a thread that is reading it; a piece's task
// must therefore not throw out of the loop (its run would wait forever).
class EarlyRuns {
  struct Gate {
    std::atomic<std::size_t> left{0};
    std::atomic<bool> failed{false};
  };

 public:
  std::size_t runs = 0;
  std::vector<ColumnRef> built;  // per task: deferred column t / runs, run t % runs (null: not built)

  // d columns in `runs` runs over `pieces` pieces; the task list charged to budget.
  void plan(std::size_t d, std::size_t runs, std::size_t pieces, MemoryBudget& budget);
  // Held while piece k is read: its run learns when it is, and whether it was read whole.
  class Read {
   public:
    Read(EarlyRuns& early, std::size_t k) : gate_(early.gates_ ? &early.gates_[early.run_of_[k]] : nullptr) {}
    ~Read() {
      if (!gate_) return;
      if (!read_) gate_->failed.store(true, std::memory_order_relaxed);
      gate_->left.fetch_sub(1, std::memory_order_release);
    }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    void done() noexcept { read_ = true; }

   private:
    Gate* gate_;
    bool read_ = false;
  };
  // Task t, once its run's pieces are read (none built when one of them was not read whole), its
  // fields taken as `mode` says.
  void build(std::size_t t, std::span<const Piece> pieces, FieldMode mode, MemoryBudget& budget);

 private:
  std::unique_ptr<Gate[]> gates_;   // per run
  std::vector<std::size_t> run_of_;  // per piece
};

}  // namespace vorka::frame::csv_detail
