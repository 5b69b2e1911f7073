// frame/join.cpp: the right table keyed once, the left probed row by row, output gathered by
// column from the list of (left, right) row pairs.
#include "frame/join.hpp"

#include "core/interrupt.hpp"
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
  KeyTable table(rkeys);
  // Rows of one key chained in ascending order: head and tail per group, next per row.
  std::vector<std::uint64_t> head, tail, next(m, none);
  const std::vector<std::uint64_t> right_group = table.insert_all(m);
  for (std::uint64_t r = 0; r < m; ++r) {
    const std::uint64_t g = right_group[r];
    if (g == head.size()) {
      head.push_back(r);
      tail.push_back(r);
    } else {
      next[tail[g]] = r;
      tail[g] = r;
    }
  }
  std::vector<unsigned char> matched(m, 0);
  std::vector<std::uint64_t> lrows, rrows;
  const std::uint64_t width = out_names.empty() ? 1 : out_names.size();
  auto add = [&](std::uint64_t l, std::uint64_t r) {
    lrows.push_back(l);
    rrows.push_back(r);
    if ((lrows.size() & 0xFFFF) == 0) check_cell_budget(lrows.size() * width);
  };
  const std::vector<std::uint64_t> left_group = m == 0 ? std::vector<std::uint64_t>(n, none) : table.find_all(lkeys, n);
  for (std::uint64_t l = 0; l < n; ++l) {
    interrupt_point();
    const std::uint64_t g = left_group[l];
    if (g != none) {
      for (std::uint64_t r = head[g]; r != none; r = next[r]) {
        matched[r] = 1;
        add(l, r);
      }
    } else if (keep_left) {
      add(l, none);
    }
  }
  if (keep_right)
    for (std::uint64_t r = 0; r < m; ++r)
      if (!matched[r]) add(none, r);
  check_cell_budget(lrows.size() * width);

  std::vector<std::pair<std::string, Series>> pairs;
  pairs.reserve(out_names.size());
  const bool left_in_order = every_row_in_order(lrows, n), right_in_order = every_row_in_order(rrows, m);
  for (std::size_t i = 0; i < out_names.size(); ++i) {
    const auto& values = out_cols[i]->values;
    pairs.emplace_back(out_names[i], i < nleft ? take_rows(values, lrows, left_in_order)
                                               : take_rows(values, rrows, right_in_order));
  }
  DataFrame out = frame_from_named_columns(std::move(pairs));
  if (out_names.empty()) out.index = RowIndex::range(0);
  return out;
}

}  // namespace vorka::frame
