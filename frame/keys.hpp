// frame/keys.hpp: KeyTable, the one hash table of row keys behind joins, groups, pivots,
// unstack and distinct values.
//
// A key is the cells of one row across some columns. Keys hash with SipHash-1-3 under keys
// chosen per table (frame/value.hpp) and compare with frame_value_eq, so Int 1 and Float 1.0
// are one key; beyond 2^53 the first key seen wins. -0.0 and 0.0 are one key too (equal
// numbers, as in joins, groups, pivots and unstack elsewhere), except in a table made with
// signed_zeros (the distinct values of a series keep them apart). Groups are numbered in order of first
// appearance; nothing depends on the table's own slot order.
//
// Typed keys: a key column whose cells are all Int, all Float or all Str (Nulls allowed) is
// keyed by 64-bit words read from its storage (column.hpp) instead of cells: an Int by its
// value, a Float by its bits (-0.0 as 0.0), a text by an id its texts share (a distinct dictionary's codes
// as they are; otherwise the dictionary's texts, or for a dictionary larger than the column
// the rows' texts, coded once through a table keyed as the cell table is). That gives the same groups and pairs
// as the cells: within such a column equality is transitive. Words within 4 x rows of each
// other index a plain array; wider ones go through a table hashed by a multiply-xorshift under
// per-table secret words (keys.cpp says why crafted keys cannot pile up there). Anything else
// (Bool, kinds mixed in a column) stays on KeyTable, over the column's cells. The typed passes run on the kernel threads (parallel_for)
// where the result does not depend on the split; the tables fill on the calling thread.
#pragma once

#include "core/huge_pages.hpp"
#include "frame/table.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorka::frame {

// Rows or groups, a word each.
using RowList = UnwrittenVector<std::uint64_t>;

class KeyTable {
 public:
  static constexpr std::uint64_t npos = ~std::uint64_t{0};

  // The build side's key columns (borrowed: they must outlive the table).
  explicit KeyTable(std::vector<const Cells*> columns, bool signed_zeros = false);

  // Enters row (of the build columns); returns its group, new groups numbered from 0 upwards.
  std::uint64_t insert(std::uint64_t row);
  // The group whose key equals row of probe (columns of the same count), or npos.
  std::uint64_t find(const std::vector<const Cells*>& probe, std::uint64_t row) const;
  // insert(r) for rows 0 to n-1 in order, and find(probe, r) for rows 0 to n-1: the same
  // results, but rows go in blocks whose slots are fetched before any is probed, so a table
  // larger than the caches costs about one memory wait per block rather than one per row.
  std::vector<std::uint64_t> insert_all(std::uint64_t n);
  std::vector<std::uint64_t> find_all(const std::vector<const Cells*>& probe, std::uint64_t n) const;
  std::uint64_t groups() const noexcept { return first_row_.size(); }
  // The first build row of a group: its key's cells are the group's key.
  std::uint64_t first_row(std::uint64_t group) const noexcept { return first_row_[group]; }

 private:
  // The hash and the key's first cell beside the group (+ 1, 0 for empty): a probe of a
  // one-column key touches one cache line.
  struct Slot {
    std::uint64_t hash;
    std::uint64_t group;
    FrameValue first;
  };
  std::uint64_t hash_row(const std::vector<const Cells*>& cols, std::uint64_t row) const noexcept;
  bool same_key(const std::vector<const Cells*>& cols, std::uint64_t row, const Slot& slot) const noexcept;
  std::uint64_t insert_hashed(std::uint64_t row, std::uint64_t h);
  std::uint64_t find_hashed(const std::vector<const Cells*>& probe, std::uint64_t row, std::uint64_t h) const;
  // Hashes rows [begin, begin + count) of cols into hashes and asks for their slots' lines.
  void hash_block(const std::vector<const Cells*>& cols, std::uint64_t begin, std::uint64_t count,
                  std::uint64_t* hashes) const noexcept;
  void grow();

  std::vector<const Cells*> cols_;
  bool signed_zeros_;  // -0.0 and 0.0 are two keys
  HashKeys keys_;
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> first_row_, hash_;
  std::uint64_t mask_ = 0;
};

// Each row's rank among the column's distinct cells in frame_value_cmp order (Null first), the
// first row of each rank and, when asked, the last (and then the rows of each rank, where the
// ranking counts them on its way; else size stays empty); nullopt when the column is not typed,
// or has 2^32 rows or more.
struct ColumnRanks {
  std::vector<std::uint64_t> rank_of_row;
  std::vector<std::uint64_t> first_row, last_row, size;
};
std::optional<ColumnRanks> rank_typed_column(const Column& column, std::uint64_t nrows, bool last_rows = false);

// The rows of several key columns ranked by their keys (column by column): each row's rank and
// the number of ranks; nullopt unless every column is typed.
std::optional<std::uint64_t> rank_typed_rows(const std::vector<const Column*>& columns, std::uint64_t nrows,
                                             std::vector<std::uint64_t>& rank_of_row);

// What KeyTable::insert_all over the build columns and find_all over the probe columns give
// (build groups in order of first appearance; a probe row's group or npos) when every build key
// column is typed. Probe cells of any kind are looked up under the key rule (an Int meets the
// Float of its nearest double); nullopt for untyped build columns, or when a probe Float of
// magnitude 2^53 or more meets Int keys (several Ints may equal it: the cells decide).
struct KeyMatch {
  RowList build_group, probe_group;
  std::uint64_t groups = 0;
};
std::optional<KeyMatch> match_typed_keys(const std::vector<const Column*>& build, std::uint64_t nbuild,
                                         const std::vector<const Column*>& probe, std::uint64_t nprobe);

}  // namespace vorka::frame
