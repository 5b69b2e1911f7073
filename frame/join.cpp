// frame/join.cpp: the right table keyed once, the left probed row by row, output gathered by
// column from the list of (left, right) row pairs, counted before they are made.
#include "frame/join.hpp"

#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"
#include "frame/keys.hpp"

#include <unordered_set>

namespace vorka::frame {

namespace {

constexpr std::uint64_t none = KeyTable::npos;

bool every_row_in_order(const std::vector<std::uint64_t>& rows, std::uint64_t n) {
  if (rows.size() != n) return false;
  for (std::uint64_t i = 0; i < n; ++i)
    if (rows[i] != i) return false;
  return true;
}

// A column of the result: the source column itself when the rows are all of its rows in order
// (a left join on unique keys; columns never change, so sharing is safe), else the cells gathered.
Series take_rows(const std::shared_ptr<const Cells>& src, const std::vector<std::uint64_t>& rows, bool in_order) {
  if (in_order && src->size() == rows.size()) {
    Series s;
    s.values = src;
    s.index = RowIndex::range(rows.size());
    return s;
  }
  interrupt_point(rows.size());
  Cells out;
  out.reserve(rows.size());
  for (std::uint64_t r : rows) out.push_back(r == none ? FrameValue::null() : (*src)[r]);
  return Series(std::move(out));
}

}  // namespace

DataFrame frame_join(const DataFrame& left, const DataFrame& right, const std::vector<std::string>& on,
                     std::string_view how) {
  const bool keep_left = how == "left" || how == "outer";
  const bool keep_right = how == "right" || how == "outer";
  if (!keep_left && !keep_right && how != "inner")
    throw Error(ErrorKind::value, "how must be one of: 'inner', 'left', 'right', 'outer'");
  std::vector<const Cells*> lkeys, rkeys;
  const ColumnIndex left_columns(left), right_columns(right);
  for (const auto& name : on) {
    lkeys.push_back(left_columns[name].values.get());
    rkeys.push_back(right_columns[name].values.get());
  }

  // Output names, checked for coincidences before any row is paired.
  std::vector<std::string> out_names(left.names);
  std::vector<const Series*> out_cols;
  for (const auto& c : left.columns) out_cols.push_back(&c);
  const std::size_t nleft = out_names.size();
  const NameSet key_names(on.begin(), on.end());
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
  std::vector<std::uint64_t> right_group, left_group;
  std::uint64_t groups;
  if (auto typed = match_typed_keys(rkeys, m, lkeys, n)) {
    right_group = std::move(typed->build_group);
    left_group = std::move(typed->probe_group);
    groups = typed->groups;
  } else {
    KeyTable table(rkeys);
    right_group = table.insert_all(m);
    groups = table.groups();
    left_group = m == 0 ? std::vector<std::uint64_t>(n, none) : table.find_all(lkeys, n);
  }
  // The right rows of group g, ascending: by_group[start[g]] to by_group[start[g + 1] - 1].
  std::vector<std::uint64_t> start(groups + 1, 0), by_group(m);
  for (std::uint64_t g : right_group) ++start[g + 1];
  for (std::uint64_t g = 0; g < groups; ++g) start[g + 1] += start[g];
  {
    std::vector<std::uint64_t> at(start.begin(), start.end() - 1);
    for (std::uint64_t r = 0; r < m; ++r) by_group[at[right_group[r]]++] = r;
  }
  // Every row of a matched group is matched: count the pairs before any is made.
  std::vector<unsigned char> matched(keep_right ? groups : 0, 0);
  std::uint64_t pairs_out = 0;
  for (std::uint64_t l = 0; l < n; ++l) {
    const std::uint64_t g = left_group[l];
    if (g != none) {
      pairs_out += start[g + 1] - start[g];
      if (keep_right) matched[g] = 1;
    } else if (keep_left) {
      ++pairs_out;
    }
  }
  if (keep_right)
    for (std::uint64_t r = 0; r < m; ++r) pairs_out += !matched[right_group[r]];
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(pairs_out, out_names.empty() ? 1 : out_names.size(), &cells)) throw std::bad_alloc();
  check_cell_budget(cells);

  std::vector<std::uint64_t> lrows(pairs_out), rrows(pairs_out);
  std::uint64_t k = 0;
  for (std::uint64_t l = 0; l < n; ++l) {
    interrupt_point();
    const std::uint64_t g = left_group[l];
    if (g != none) {
      for (std::uint64_t i = start[g]; i < start[g + 1]; ++i, ++k) {
        lrows[k] = l;
        rrows[k] = by_group[i];
      }
    } else if (keep_left) {
      lrows[k] = l;
      rrows[k++] = none;
    }
  }
  if (keep_right)
    for (std::uint64_t r = 0; r < m; ++r)
      if (!matched[right_group[r]]) {
        lrows[k] = none;
        rrows[k++] = r;
      }

  // Columns gathered side by side: each column is one thread's, so the texts it copies are
  // counted by that thread alone.
  const bool left_in_order = every_row_in_order(lrows, n), right_in_order = every_row_in_order(rrows, m);
  std::vector<Series> gathered(out_names.size());
  parallel_for(out_names.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      gathered[i] = i < nleft ? take_rows(out_cols[i]->values, lrows, left_in_order)
                              : take_rows(out_cols[i]->values, rrows, right_in_order);
  });
  std::vector<std::pair<std::string, Series>> pairs;
  pairs.reserve(out_names.size());
  for (std::size_t i = 0; i < out_names.size(); ++i) pairs.emplace_back(out_names[i], std::move(gathered[i]));
  DataFrame out = frame_from_named_columns(std::move(pairs));
  if (out_names.empty()) out.index = RowIndex::range(0);
  return out;
}

}  // namespace vorka::frame
