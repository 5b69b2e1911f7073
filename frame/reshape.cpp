// frame/reshape.cpp: stack, unstack and wide-to-long.
#include "frame/reshape.hpp"

#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"
#include "frame/keys.hpp"

namespace vorka::frame {

namespace {

std::uint64_t checked_cells(std::uint64_t a, std::uint64_t b) {
  std::uint64_t c = 0;
  if (__builtin_mul_overflow(a, b, &c)) throw std::bad_alloc();
  check_cell_budget(c);
  return c;
}

// The first n rows of src (Null past its end) appended to out, which has room for them.
void append_rows(Cells& out, CellCopies& copies, const Cells& src, std::uint64_t n) {
  const std::uint64_t have = std::min<std::uint64_t>(n, src.size());
  for (std::uint64_t p = 0; p < have; ++p) copies.append(out, src[p]);
  out.resize(out.size() + (n - have));
}

const FrameValue& cell_or_null(const Cells& c, std::uint64_t p) {
  static const FrameValue null;
  return p < c.size() ? c[p] : null;
}

}  // namespace

DataFrame frame_stack(const DataFrame& frame, const std::vector<std::string>& columns) {
  const NameSet stacked_names(columns.begin(), columns.end());
  std::vector<std::string> ids;
  for (const auto& name : frame.names)
    if (!stacked_names.contains(name)) ids.push_back(name);
  const ColumnIndex by_name(frame);
  std::vector<const Cells*> stacked;
  for (const auto& c : columns) stacked.push_back(&by_name[c].cells());
  const std::uint64_t n = frame.nrows();
  const std::uint64_t rows = checked_cells(stacked.size(), n);
  checked_cells(rows, ids.size() + 2);
  std::vector<const Cells*> id_cells;
  for (const auto& id : ids) id_cells.push_back(&by_name[id].cells());
  std::vector<FrameValue> names;
  for (const auto& c : columns) names.push_back(FrameValue::text(c));
  // One task per result column, each a run of block copies: an id column repeats its cells once
  // per stacked column (a text's references counted once for all its copies), "variable" holds
  // a run of one name per stacked column, "value" the stacked columns one after another.
  std::vector<Cells> out(ids.size() + 2);
  parallel_for(out.size(), columns_per_task(rows), [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      Cells& cells = out[c];
      cells.reserve(rows);
      CellCopies copies;
      if (c < ids.size() && id_cells[c]->size() >= n) {
        interrupt_point(rows);
        copies.append_repeated(cells, id_cells[c]->data(), n, stacked.size());
        continue;
      }
      for (std::size_t s = 0; s < stacked.size(); ++s) {
        interrupt_point(n);
        if (c < ids.size())
          append_rows(cells, copies, *id_cells[c], n);
        else if (c == ids.size())
          copies.append(cells, names[s], n);
        else
          append_rows(cells, copies, *stacked[s], n);
      }
    }
  });
  std::vector<std::pair<std::string, Series>> pairs;
  for (std::size_t c = 0; c < ids.size(); ++c) pairs.emplace_back(ids[c], Series(std::move(out[c])));
  pairs.emplace_back("variable", Series(std::move(out[ids.size()])));
  pairs.emplace_back("value", Series(std::move(out[ids.size() + 1])));
  return frame_from_named_columns(std::move(pairs));
}

DataFrame frame_unstack(const DataFrame& frame, std::string_view index, std::string_view variable,
                        std::string_view value) {
  const Cells& icol = frame_column_by_name(frame, index).cells();
  const Cells& vcol = frame_column_by_name(frame, variable).cells();
  const Cells& xcol = frame_column_by_name(frame, value).cells();
  const std::uint64_t n = frame.nrows();
  for (const Cells* c : {&icol, &vcol, &xcol})
    if (c->size() < n) throw FrameError::index_out_of_bounds(c->size(), c->size());
  KeyTable rows({&icol}), cols({&vcol});
  std::vector<std::uint64_t> row_of(n), col_of(n);
  for (std::uint64_t p = 0; p < n; ++p) {
    row_of[p] = rows.insert(p);
    col_of[p] = cols.insert(p);
  }
  const std::uint64_t nr = rows.groups(), nc = cols.groups();
  checked_cells(nr, nc + 1);
  std::vector<Cells> grid(nc, Cells(nr));
  for (std::uint64_t p = 0; p < n; ++p) grid[col_of[p]][row_of[p]] = xcol[p];
  std::vector<std::pair<std::string, Series>> pairs;
  Cells keys;
  keys.reserve(nr);
  for (std::uint64_t r = 0; r < nr; ++r) keys.push_back(icol[rows.first_row(r)]);
  pairs.emplace_back(std::string(index), Series(std::move(keys)));
  for (std::uint64_t c = 0; c < nc; ++c)
    pairs.emplace_back(frame_value_text(vcol[cols.first_row(c)]), Series(std::move(grid[c])));
  return frame_from_named_columns(std::move(pairs));
}

DataFrame frame_wide_to_long(const DataFrame& frame, const std::vector<std::string>& stubs, std::string_view i,
                             std::string_view j, std::string_view sep) {
  if (stubs.empty()) throw FrameError::invalid_operation("stub_names must not be empty");
  for (std::size_t a = 0; a < stubs.size(); ++a)
    for (std::size_t b = 0; b < a; ++b)
      if (stubs[a] == stubs[b]) throw FrameError::invalid_operation("duplicate stub name: " + stubs[a]);
  const std::string& first = stubs.front();
  const std::string prefix = first + std::string(sep);
  std::vector<std::string> suffixes;
  for (const auto& name : frame.names)
    if (name.size() > first.size() && name.starts_with(prefix)) suffixes.push_back(name.substr(prefix.size()));
  if (suffixes.empty()) throw FrameError::invalid_operation("no matching columns found for stub names");
  const Cells& icol = frame_column_by_name(frame, i).cells();
  const std::uint64_t n = frame.nrows();
  const std::uint64_t rows = checked_cells(suffixes.size(), n);
  checked_cells(rows, stubs.size() + 2);
  Cells ic, jc;
  std::vector<Cells> sc(stubs.size());
  ic.reserve(rows);
  jc.reserve(rows);
  for (auto& c : sc) c.reserve(rows);
  const ColumnIndex by_name(frame);
  for (const auto& s : suffixes) {
    const FrameValue suffix = FrameValue::text(s);
    std::vector<const Cells*> sources;
    for (const auto& t : stubs) {
      const std::string want = t + std::string(sep) + s;
      sources.push_back(by_name.contains(want) ? &by_name[want].cells() : nullptr);
    }
    for (std::uint64_t p = 0; p < n; ++p) {
      ic.push_back(cell_or_null(icol, p));
      jc.push_back(suffix);
      for (std::size_t t = 0; t < stubs.size(); ++t)
        sc[t].push_back(sources[t] ? cell_or_null(*sources[t], p) : FrameValue::null());
    }
  }
  std::vector<std::pair<std::string, Series>> pairs;
  pairs.emplace_back(std::string(i), Series(std::move(ic)));
  pairs.emplace_back(std::string(j), Series(std::move(jc)));
  for (std::size_t t = 0; t < stubs.size(); ++t) pairs.emplace_back(stubs[t], Series(std::move(sc[t])));
  return frame_from_named_columns(std::move(pairs));
}

}  // namespace vorka::frame
