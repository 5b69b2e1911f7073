// frame/join.cpp: the right table keyed once, the left probed row by row, output gathered by
// column (typed, Column::take) from the list of (left, right) row pairs, counted before they
// are made.
#include "frame/join.hpp"

#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"
#include "frame/keys.hpp"

#include <atomic>
#include <memory>
#include <numeric>

namespace vorka::frame {

namespace {

constexpr std::uint64_t none = KeyTable::npos;

// Left rows per block of the pairing passes: blocks are counted, then filled, in parallel.
constexpr std::uint64_t block_rows = std::uint64_t{1} << 15;
constexpr std::size_t blocks_per_task = task_cells / block_rows;
bool every_row_in_order(const RowList& rows, std::uint64_t n) {
  if (rows.size() != n) return false;
  for (std::uint64_t i = 0; i < n; ++i)
    if (rows[i] != i) return false;
  return true;
}

}  // namespace

DataFrame frame_join(const DataFrame& left, const DataFrame& right, const std::vector<std::string>& on,
                     std::string_view how) {
  const bool keep_left = how == "left" || how == "outer";
  const bool keep_right = how == "right" || how == "outer";
  if (!keep_left && !keep_right && how != "inner")
    throw Error(ErrorKind::value, "how must be one of: 'inner', 'left', 'right', 'outer'");
  std::vector<const Column*> lkeys, rkeys;
  const ColumnIndex left_columns(left), right_columns(right);
  for (const auto& name : on) {
    lkeys.push_back(left_columns[name].column.get());
    rkeys.push_back(right_columns[name].column.get());
  }

  // Output names, checked for coincidences before any row is paired.
  std::vector<std::string> out_names(left.names);
  std::vector<const Series*> out_cols;
  for (const auto& c : left.columns) out_cols.push_back(&c);
  const std::size_t nleft = out_names.size();
  const NameSet key_names(on.begin(), on.end());
  // A left key column's right counterpart: a row with no left side takes its key from it.
  std::vector<const Column*> right_key(nleft, nullptr);
  for (std::size_t i = 0; i < nleft; ++i)
    if (key_names.contains(left.names[i])) right_key[i] = right_columns[left.names[i]].column.get();
  for (std::size_t i = 0; i < right.names.size(); ++i) {
    if (key_names.contains(right.names[i])) continue;
    out_names.push_back(right.names[i] + "_right");
    out_cols.push_back(&right.columns[i]);
  }
  {
    NameSet seen;
    for (const auto& n : out_names)
      if (!seen.insert(n).second) throw FrameError::invalid_operation("duplicate output column name: " + n);
  }

  const std::uint64_t n = left.nrows(), m = right.nrows();
  // Each right row's key group (numbered from 0) and each left row's group among them, or none.
  RowList right_group, left_group;
  std::uint64_t groups;
  if (auto typed = match_typed_keys(rkeys, m, lkeys, n)) {
    right_group = std::move(typed->build_group);
    left_group = std::move(typed->probe_group);
    groups = typed->groups;
  } else {
    std::vector<const Cells*> lcells, rcells;
    for (std::size_t i = 0; i < on.size(); ++i) {
      lcells.push_back(&lkeys[i]->cells());
      rcells.push_back(&rkeys[i]->cells());
    }
    KeyTable table(rcells);
    const std::vector<std::uint64_t> right = table.insert_all(m);
    right_group.assign(right.begin(), right.end());
    groups = table.groups();
    if (m == 0) {
      left_group.assign(n, none);
    } else {
      const std::vector<std::uint64_t> left = table.find_all(lcells, n);
      left_group.assign(left.begin(), left.end());
    }
  }
  // The right rows of group g, ascending: by_group[start[g]] to by_group[start[g + 1] - 1].
  // When every right key is unique (a lookup table), groups numbered in order of first
  // appearance are the right rows themselves and neither list is needed.
  const bool unique = groups == m;
  std::vector<std::uint64_t> start;
  RowList by_group;  // every right row placed
  if (!unique) {
    start.assign(groups + 1, 0);
    by_group.resize(m);
    if (m < 2 * block_rows || 2 * groups < m) {
      for (std::uint64_t g : right_group) ++start[g + 1];
      for (std::uint64_t g = 0; g < groups; ++g) start[g + 1] += start[g];
      std::vector<std::uint64_t> at(start.begin(), start.end() - 1);
      for (std::uint64_t r = 0; r < m; ++r) by_group[at[right_group[r]]++] = r;
    } else {
      // Mostly a row a group (keys with a few repeats): the rows are counted side by side (few
      // meet on one counter), a group of one row is placed straight, and the rows of the other
      // groups, gathered by each block, are placed in row order after.
      const std::uint64_t nblocks = (m + block_rows - 1) / block_rows;
      std::uint64_t* const size = start.data() + 1;
      const std::uint64_t* const group_of = right_group.data();
      parallel_for(m, task_cells, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r)
          std::atomic_ref(size[group_of[r]]).fetch_add(1, std::memory_order_relaxed);
      });
      for (std::uint64_t g = 0; g < groups; ++g) start[g + 1] += start[g];
      std::vector<std::vector<std::uint64_t>> shared(nblocks);  // rows of groups of several rows
      parallel_for(nblocks, 1, [&](std::size_t b0, std::size_t b1) {
        const std::uint64_t* const at = start.data();
        std::uint64_t* const out = by_group.data();
        for (std::size_t b = b0; b < b1; ++b)
          for (std::uint64_t r = b * block_rows, e = std::min(m, r + block_rows); r < e; ++r) {
            const std::uint64_t g = group_of[r];
            if (at[g + 1] - at[g] == 1) out[at[g]] = r;
            else shared[b].push_back(r);
          }
      });
      std::vector<std::uint64_t> at(start.begin(), start.end() - 1);
      for (const auto& rows : shared)
        for (std::uint64_t r : rows) by_group[at[group_of[r]]++] = r;
    }
  }
  // Plain pointers and copies for the row loops: through captured references every store (and
  // every atomic one) would make the compiler fetch them again.
  const std::uint64_t* const group_start = start.data();
  const std::uint64_t* const group_rows = by_group.data();
  const std::uint64_t* const group_of_left = left_group.data();
  auto begin_of = [unique, group_start](std::uint64_t g) { return unique ? g : group_start[g]; };
  auto end_of = [unique, group_start](std::uint64_t g) { return unique ? g + 1 : group_start[g + 1]; };

  // The (left, right) row pairs in output order; with left_whole, lrows is left empty: the left
  // side is all its rows in order.
  RowList lrows, rrows;  // written whole once sized
  std::vector<unsigned char> matched(keep_right ? groups : 0, 0);
  std::uint64_t pairs_out = 0;
  // The result's price at `count` pairs: each output column gathered at that many rows (a text
  // column's codes under the dictionary it shares), the left ones none when handed over whole,
  // and the pairs' two row lists where they are made.
  // The rows without a left side come last, from right_only_at on; a left key column there is
  // gathered from either side (priced twice: its kinds may differ, the parts then joined).
  std::uint64_t right_only_at = 0;
  auto check_pairs = [&](std::uint64_t count, bool left_handed_over, bool row_lists) {
    std::uint64_t bytes = row_lists ? price_times(count, 2 * sizeof(std::uint64_t)) : 0;
    for (std::size_t i = left_handed_over ? nleft : 0; i < out_cols.size(); ++i) {
      const Column& c = *out_cols[i]->column;
      if (i < nleft && right_key[i] && right_only_at < count)
        bytes = price_sum(bytes, price_times(price_sum(taken_bytes(c, right_only_at),
                                                       taken_bytes(*right_key[i], count - right_only_at)), 2));
      else
        bytes = price_sum(bytes, taken_bytes(c, count));
    }
    check_result_bytes(bytes);
  };
  auto unmatched_right = [&] {
    std::uint64_t count = 0;
    for (std::uint64_t r = 0; r < m; ++r) count += !matched[right_group[r]];
    return count;
  };
  auto add_unmatched_right = [&](std::uint64_t k) {
    for (std::uint64_t r = 0; r < m; ++r)
      if (!matched[right_group[r]]) {
        lrows[k] = none;
        rrows[k++] = r;
      }
  };
  bool left_whole = false;
  if (unique && keep_left) {
    // Each left row makes one pair, in order, with its right row (its group) or none.
    if (keep_right)
      parallel_for(n, task_cells, [&](std::size_t begin, std::size_t end) {
        for (std::size_t l = begin; l < end; ++l)
          if (left_group[l] != none) std::atomic_ref(matched[left_group[l]]).store(1, std::memory_order_relaxed);
      });
    pairs_out = n + (keep_right ? unmatched_right() : 0);
    right_only_at = n;
    left_whole = pairs_out == n;
    check_pairs(pairs_out, left_whole, !left_whole);  // else the right rows are left_group's list
    rrows = std::move(left_group);
    if (!left_whole) {
      lrows.resize(pairs_out);
      rrows.resize(pairs_out);
      std::iota(lrows.begin(), lrows.begin() + static_cast<std::ptrdiff_t>(n), std::uint64_t{0});
      add_unmatched_right(n);
    }
  } else {
    // Pairs per block of left rows, counted before any is made, then written in place; every
    // row of a matched group is matched.
    const std::uint64_t nblocks = (n + block_rows - 1) / block_rows;
    std::vector<std::uint64_t> block_at(nblocks + 1, 0);
    parallel_for(nblocks, blocks_per_task, [&](std::size_t b0, std::size_t b1) {
      const bool mark = keep_right, keep = keep_left;
      unsigned char* const marks = matched.data();
      for (std::size_t b = b0; b < b1; ++b) {
        std::uint64_t count = 0;
        const std::uint64_t from = b * block_rows, e = std::min(n, from + block_rows);
        if (unique && !keep && !mark) {
          // One pair per matched row: counted without a branch on whether it matched, which
          // is as good as random.
          for (std::uint64_t l = from; l < e; ++l) count += group_of_left[l] != none;
          block_at[b + 1] = count;
          continue;
        }
        for (std::uint64_t l = from; l < e; ++l) {
          const std::uint64_t g = group_of_left[l];
          if (g != none) {
            count += end_of(g) - begin_of(g);
            if (mark) std::atomic_ref(marks[g]).store(1, std::memory_order_relaxed);
          } else if (keep) {
            ++count;
          }
        }
        block_at[b + 1] = count;
      }
    });
    for (std::uint64_t b = 0; b < nblocks; ++b) block_at[b + 1] += block_at[b];
    pairs_out = block_at[nblocks] + (keep_right ? unmatched_right() : 0);
    right_only_at = block_at[nblocks];
    check_pairs(pairs_out, false, true);
    lrows.resize(pairs_out);
    rrows.resize(pairs_out);
    parallel_for(nblocks, blocks_per_task, [&](std::size_t b0, std::size_t b1) {
      const bool keep = keep_left;
      std::uint64_t* const lout = lrows.data();
      std::uint64_t* const rout = rrows.data();
      for (std::size_t b = b0; b < b1; ++b) {
        std::uint64_t k = block_at[b];
        if (unique && !keep) {
          // Every row is written and only a matched one kept (the next row overwrites the
          // rest); the block's last slot is its own, so a row past it is not written.
          const std::uint64_t kend = block_at[b + 1];
          for (std::uint64_t l = b * block_rows, e = std::min(n, l + block_rows); l < e && k < kend; ++l) {
            const std::uint64_t g = group_of_left[l];
            lout[k] = l;
            rout[k] = g;
            k += g != none;
          }
          continue;
        }
        for (std::uint64_t l = b * block_rows, e = std::min(n, l + block_rows); l < e; ++l) {
          const std::uint64_t g = group_of_left[l];
          if (g != none) {
            for (std::uint64_t i = begin_of(g), end = end_of(g); i < end; ++i, ++k) {
              lout[k] = l;
              rout[k] = unique ? i : group_rows[i];
            }
          } else if (keep) {
            lout[k] = l;
            rout[k++] = none;
          }
        }
      }
    });
    if (keep_right) add_unmatched_right(block_at[nblocks]);
    left_whole = every_row_in_order(lrows, n);
  }

  // A side whose rows are all its rows in order (a left join on unique keys) hands its columns
  // over whole: columns never change, so sharing is safe. The rest are gathered typed, a column
  // per task.
  const bool right_whole = every_row_in_order(rrows, m);
  std::vector<Series> series(out_names.size());
  std::vector<std::size_t> gathered;
  for (std::size_t i = 0; i < out_names.size(); ++i) {
    if (i < nleft ? left_whole : right_whole) {
      series[i].column = out_cols[i]->column;
      series[i].index = RowIndex::range(pairs_out);
    } else {
      gathered.push_back(i);
    }
  }
  std::vector<ColumnRef> taken(out_names.size());
  parallel_for(gathered.size(), columns_per_task(pairs_out), [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      const std::size_t i = gathered[j];
      interrupt_point(pairs_out);
      if (i < nleft && right_key[i] && right_only_at < pairs_out) {
        // The key of a row without a left side is the right row's.
        const std::span<const std::uint64_t> l(lrows.data(), right_only_at);
        const std::span<const std::uint64_t> r(rrows.data() + right_only_at, pairs_out - right_only_at);
        taken[i] = out_cols[i]->column->take_then(l, *right_key[i], r);
      } else {
        taken[i] = out_cols[i]->column->take(i < nleft ? lrows : rrows);
      }
    }
  });
  for (std::size_t i : gathered) series[i] = Series(std::move(taken[i]));
  std::vector<std::pair<std::string, Series>> pairs;
  pairs.reserve(out_names.size());
  for (std::size_t i = 0; i < out_names.size(); ++i) pairs.emplace_back(out_names[i], std::move(series[i]));
  DataFrame out = frame_from_named_columns(std::move(pairs));
  if (out_names.empty()) out.index = RowIndex::range(0);
  return out;
}

}  // namespace vorka::frame
