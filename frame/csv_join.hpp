// frame/csv_join.hpp: a CSV column's parts, one from each piece the reader read, joined into one
// column at the end of the read (ColumnJoin), the merge of their distinct dictionaries
// (DictionaryMerge), which the reader also runs ahead, window by window, during later splits, and
// a number column's storage of the whole read, which takes each window's parts as they come
// (GrowingColumn).
//
// Threads: a join's storage is made by one task (prepare), then each part copied or re-coded to
// its place by a task of its own (copy_part), side by side; a merge's finds (reads only) run side
// by side, its adds on one thread, in part order, so the merged dictionary is that of one text
// after another.
// Limits: the result's storage is priced against the memory guard before it is made; each
// part is let go of once copied, so a join peaks at about one part over the result.
// Errors: MemoryError (std::bad_alloc) when the result would not fit.
#pragma once

#include "frame/column.hpp"
#include "frame/table.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vorka::frame::csv_detail {

// Distinct dictionaries of a column's parts merged into one, part after part, kept distinct while
// it pays (as concat_columns does): each part's codes' values in it. Parts are opened, their
// texts already in the merged dictionary found (parts side by side), then the rest added in part
// order, which gives the dictionary a merge of one text after another gives.
struct DictionaryMerge {
  TextDictBuilder merged;
  std::vector<std::vector<std::uint32_t>> recode;  // for each part opened so far
  // For each part found, the texts it did not find, with their hashes under the merged
  // dictionary's keys: the finds hash side by side, and add, on one thread, goes over these
  // alone without hashing them again.
  struct Missed {
    std::uint32_t text;
    std::uint64_t hash;
  };
  std::vector<std::vector<Missed>> missed;
  std::vector<std::uint8_t> found;  // bytes: finds of other parts set theirs side by side
  std::size_t added = 0;                           // the opened parts whose codes are all set

  DictionaryMerge() { merged.keep_table(); }
  // Whether a part can be merged: texts under a distinct dictionary.
  static bool fits(const Column& part) {
    return part.type() == ColumnType::text && !part.rows_are_entries() && part.dict()->distinct;
  }
  // Opens the parts after those opened so far; returns the first part worth finding (none while
  // the merged dictionary is empty: the parts' count, and seed or add starts it).
  std::size_t open(std::span<const ColumnRef> parts);
  // Opened part k's texts that the merged dictionary holds (reads only).
  void find(const Column& part, std::size_t k);
  // The texts of the opened parts not found, added.
  void add(std::span<const ColumnRef> parts) { add(parts, recode.size()); }
  // The first opened parts not added, added whole while their texts stay within `texts` (one
  // at least): the rest are then found side by side once opened again, not added one after
  // another on one thread.
  void seed(std::span<const ColumnRef> parts, std::size_t texts);

 private:
  void add(std::span<const ColumnRef> parts, std::size_t end);
};

// A number column's storage (Int, Float or Bool), its parts' values copied to their places: the
// storage ColumnJoin joins number parts into, and GrowingColumn grows.
class NumberStorage {
 public:
  // n rows of `type`, left unwritten, the first `keep` copied from the storage made before.
  void make(ColumnType type, std::size_t n, std::size_t keep = 0);
  // A part's values (of the type) to rows [at, at + its rows).
  void put(const Column& part, std::size_t at);
  // The first n rows, with `valid`, as a column (the room past them let go of when it is more
  // than an eighth of them: a block from the heap may have been written).
  ColumnRef finish(std::size_t n, Validity valid);
  ColumnType type() const { return type_; }

 private:
  // f(the vector of the type).
  template <class F>
  void with(F f);
  ColumnType type_ = ColumnType::cells;
  HugeVector<std::int64_t> ints_;
  HugeVector<double> floats_;
  HugeVector<std::uint8_t> bools_;
};

// A number column's rows so far in one storage, made for the rows the whole input is expected to
// hold (left unwritten): each window's parts are copied onto its end and let go of, so the next
// window's pieces build in the memory they held, and the column needs no join at the end.
// Threads: reserve and nulls on one thread; put side by side, each part to rows of its own.
class GrowingColumn {
 public:
  // Whether these parts (in row order) can go on the end: all of the column's one number type
  // (the first parts fix it), none mixed.
  bool takes(std::span<const ColumnRef> parts) const;
  // Room for `more` rows of `type` (the parts') after those taken, the storage made for `expect`
  // rows at least (made again, half as large again at least, only when the input holds more
  // rows than expected); the rows' bytes charged.
  void reserve(ColumnType type, std::size_t more, std::size_t expect, MemoryBudget& budget);
  // A part's values to rows [at, at + its rows), reserved.
  void put(const Column& part, std::size_t at) { storage_.put(part, at); }
  // A part's Nulls, at rows from `at` on; then its rows count as taken.
  void nulls(const Column& part, std::size_t at);
  std::size_t rows() const { return rows_; }
  // The rows taken, as one column.
  ColumnRef finish() { return storage_.finish(rows_, std::move(valid_)); }

 private:
  std::size_t rows_ = 0, room_ = 0;
  NumberStorage storage_;
  Validity valid_;
};

// One column's parts (in row order) joined into storage of its whole length: parts of one number
// type, texts of which some part is an arena whose rows are its entries (the other parts' rows
// then become entries too), texts under distinct dictionaries (merged into one first, after
// the parts a reader merged ahead: their texts found side by side, the rest added), or texts
// under dictionaries of which some are not distinct (their arenas one after another, as
// concat_owned_columns joins them) are each copied or re-coded to their place, on the kernel
// threads side by side with the other parts (parts of which some are mixed: their typed columns
// so, the cells aside kept by row); any other mix goes through concat_owned_columns.
class ColumnJoin {
 public:
  // `merge`: the dictionaries of the parts' first ones merged ahead (for texts under distinct
  // dictionaries; otherwise unused).
  explicit ColumnJoin(std::vector<ColumnRef>&& parts, std::unique_ptr<DictionaryMerge> merge = nullptr);
  // Parts that copy_part takes to their places after prepare; the others' work is in prepare.
  std::size_t side_by_side() const { return type_ == ColumnType::cells ? 0 : parts_.size(); }
  // For texts under distinct dictionaries merged into one: the parts from the returned one on are
  // to be found (find_part, side by side) before prepare adds the texts not found.
  std::size_t open_merge() {
    if (type_ != ColumnType::text || entries_ || arenas_) return parts_.size();
    if (!merge_) merge_ = std::make_unique<DictionaryMerge>();
    return merge_->open(parts_);
  }
  void find_part(std::size_t k) { merge_->find(*parts_[k], k); }
  std::size_t parts() const { return parts_.size(); }

  // The storage of the result (or, for a single part or another mix, the result itself).
  void prepare();

  // Part k to its place, then let go of.
  void copy_part(std::size_t k);

  ColumnRef finish();

 private:
  // Parts of which some are mixed and the others typed, all of one typed kind: their typed
  // columns are joined as any others, the cells aside kept for finish.
  void unwrap_mixed();
  ColumnRef finish_typed();
  // Each part's distinct texts (after those merged ahead, and those found) looked up once in one
  // dictionary, which gives each part's codes their new values.
  void merge_dictionaries(std::size_t rows);

  std::vector<ColumnRef> parts_;
  ColumnType type_ = ColumnType::cells;  // cells: joined in prepare
  struct Place {
    std::size_t row, byte, text;  // text: the first entry of its arena (arenas_)
  };
  std::vector<Place> at_;  // where each part goes
  Validity valid_;
  std::size_t rows_ = 0;
  NumberStorage numbers_;
  std::shared_ptr<TextDict> texts_;
  bool entries_ = false;  // texts: the result's rows are its entries, else distinct dictionaries
  bool arenas_ = false;   // texts: the parts' arenas one after another (some part not distinct)
  std::unique_ptr<DictionaryMerge> merge_;
  HugeVector<std::uint32_t> codes_;
  ColumnRef result_;
  struct Aside {
    HugeVector<std::uint64_t> rows;
    Cells cells;
  };
  std::unique_ptr<Aside> aside_;  // of mixed parts, their rows counted from the first part's
};

}  // namespace vorka::frame::csv_detail
