// frame/reshape.cpp: stack, unstack and wide-to-long.
#include "frame/reshape.hpp"

#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"
#include "frame/keys.hpp"

namespace vorka::frame {

namespace {

// The rows of n rows repeated `times` times.
std::uint64_t repeated_rows(std::uint64_t times, std::uint64_t n) {
  std::uint64_t c = 0;
  if (__builtin_mul_overflow(times, n, &c)) throw std::bad_alloc();
  return c;
}

// What a take of n positions makes of a column: the positions and the rows taken.
std::uint64_t take_bytes(const Column& column, std::uint64_t n) {
  return price_sum(price_times(n, sizeof(std::uint64_t)), taken_bytes(column, n));
}

// What first_rows makes of a column: nothing when it has n rows.
std::uint64_t first_rows_bytes(const Column& column, std::uint64_t n) {
  return column.size() == n ? 0 : take_bytes(column, n);
}

// The first n rows of a column, Null past its end: the column itself when it has n rows.
ColumnRef first_rows(const ColumnRef& column, std::uint64_t n) {
  if (column->size() == n) return column;
  std::vector<std::uint64_t> positions(n);
  for (std::uint64_t p = 0; p < n; ++p) positions[p] = p < column->size() ? p : Column::npos;
  return column->take(positions);
}

// A text column that holds each of names for `run` rows, one after another: codes into a
// dictionary of the names, no text per row.
ColumnRef name_runs(const std::vector<std::string>& names, std::uint64_t run) {
  TextDictBuilder dict;
  std::vector<std::uint32_t> code;
  for (const auto& name : names) code.push_back(dict.code(name));
  HugeVector<std::uint32_t> codes(names.size() * run);
  for (std::size_t s = 0; s < names.size(); ++s)
    std::fill_n(codes.begin() + static_cast<std::ptrdiff_t>(s * run), run, code[s]);
  return Column::of_texts(dict.finish(), std::move(codes));
}

}  // namespace

DataFrame frame_stack(const DataFrame& frame, const std::vector<std::string>& columns) {
  const NameSet stacked_names(columns.begin(), columns.end());
  std::vector<std::string> ids;
  for (const auto& name : frame.names)
    if (!stacked_names.contains(name)) ids.push_back(name);
  const ColumnIndex by_name(frame);
  for (const auto& c : columns) by_name[c];  // ColumnNotFound before anything is built
  const std::uint64_t n = frame.nrows();
  const std::uint64_t rows = repeated_rows(columns.size(), n);
  std::uint64_t ragged = 0;
  for (const auto& c : columns) ragged = price_sum(ragged, first_rows_bytes(*by_name[c].column, n));
  for (const auto& id : ids) ragged = price_sum(ragged, first_rows_bytes(*by_name[id].column, n));
  check_result_bytes(ragged);
  std::vector<ColumnRef> stacked, id_columns;
  for (const auto& c : columns) stacked.push_back(first_rows(by_name[c].column, n));
  for (const auto& id : ids) id_columns.push_back(first_rows(by_name[id].column, n));
  // The result: each id column once per stacked column, "variable"'s codes, the stacked columns.
  std::vector<const Column*> value_parts;
  for (const auto& s : stacked) value_parts.push_back(s.get());
  std::uint64_t bytes = price_sum(price_times(rows, sizeof(std::uint32_t)), concat_bytes(value_parts));
  for (const auto& id : id_columns) {
    const std::vector<const Column*> repeated(columns.size(), id.get());
    bytes = price_sum(bytes, concat_bytes(repeated));
  }
  check_result_bytes(bytes);
  // One task per result column, each moving whole columns: an id column repeated once per
  // stacked column, "variable" a run of one name per stacked column, "value" the stacked
  // columns one after another (typed when they share a type). "value" goes first: types mixed
  // there make it cells, the slowest column to build.
  std::vector<ColumnRef> out(ids.size() + 2);
  parallel_for(out.size(), columns_per_task(rows), [&](std::size_t begin, std::size_t end) {
    for (std::size_t task = begin; task < end; ++task) {
      const std::size_t c = out.size() - 1 - task;
      interrupt_point(rows);
      std::vector<const Column*> parts;
      if (c < ids.size()) {
        parts.assign(columns.size(), id_columns[c].get());
      } else if (c == ids.size()) {
        out[c] = name_runs(columns, n);
        continue;
      } else {
        parts = value_parts;
      }
      out[c] = concat_columns(parts);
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
  const Series& is = frame_column_by_name(frame, index);
  const Series& vs = frame_column_by_name(frame, variable);
  const Series& xs = frame_column_by_name(frame, value);
  const std::uint64_t n = frame.nrows();
  for (const Series* s : {&is, &vs, &xs})
    if (s->size() < n) throw FrameError::index_out_of_bounds(s->size(), s->size());
  const Cells& icol = is.cells();
  const Cells& vcol = vs.cells();
  KeyTable rows({&icol}), cols({&vcol});
  std::vector<std::uint64_t> row_of(n), col_of(n);
  for (std::uint64_t p = 0; p < n; ++p) {
    interrupt_point(2);
    row_of[p] = rows.insert(p);
    col_of[p] = cols.insert(p);
  }
  const std::uint64_t nr = rows.groups(), nc = cols.groups();
  // The grid of value rows, and the result: the index column's rows and nc value columns.
  const std::uint64_t grid_bytes = price_times(repeated_rows(nr, nc), sizeof(std::uint64_t));
  check_result_bytes(price_sum(price_sum(grid_bytes, price_times(nr, sizeof(std::uint64_t))),
                               price_sum(taken_bytes(*is.column, nr), price_times(nc, taken_bytes(*xs.column, nr)))));
  // Each result column gathers the value rows that land in it (typed, as the value column is).
  std::vector<std::vector<std::uint64_t>> grid(nc, std::vector<std::uint64_t>(nr, Column::npos));
  for (std::uint64_t p = 0; p < n; ++p) {
    std::uint64_t& at = grid[col_of[p]][row_of[p]];
    // A second row for one cell of the grid would hide the first: refused, not overwritten.
    if (at != Column::npos)
      throw FrameError::invalid_operation(vorka::fill("duplicate entries for index {} and variable {}, cannot reshape",
                                                      frame_value_text(icol[p]), frame_value_text(vcol[p])));
    at = p;
  }
  std::vector<std::uint64_t> first(nr);
  for (std::uint64_t r = 0; r < nr; ++r) first[r] = rows.first_row(r);
  std::vector<std::pair<std::string, Series>> pairs;
  pairs.emplace_back(std::string(index), Series(is.column->take(first)));
  std::vector<FrameValue> keys;
  keys.reserve(nc);
  for (std::uint64_t c = 0; c < nc; ++c) keys.push_back(vcol[cols.first_row(c)]);
  std::vector<std::string> names = key_column_names(keys, index);
  for (std::uint64_t c = 0; c < nc; ++c) pairs.emplace_back(std::move(names[c]), Series(xs.column->take(grid[c])));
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
  const Series& is = frame_column_by_name(frame, i);
  const std::uint64_t n = frame.nrows();
  const std::uint64_t rows = repeated_rows(suffixes.size(), n);
  // Each stub's column per suffix, or none where the frame lacks it.
  const ColumnIndex by_name(frame);
  std::vector<std::vector<ColumnRef>> found(stubs.size());
  std::uint64_t made = first_rows_bytes(*is.column, n);  // the columns made before the result
  for (std::size_t k = 0; k < stubs.size(); ++k) {
    const Column* like = nullptr;  // a stub's missing suffix is Null rows of the type of its others
    for (const auto& s : suffixes) {
      const std::string want = stubs[k] + std::string(sep) + s;
      found[k].push_back(by_name.contains(want) ? by_name[want].column : nullptr);
      if (const Column* c = found[k].back().get()) {
        made = price_sum(made, first_rows_bytes(*c, n));
        if (!like) like = c;
      }
    }
    for (const ColumnRef& c : found[k])
      if (!c) made = price_sum(made, like ? take_bytes(*like, n) : price_times(n, sizeof(FrameValue)));
  }
  check_result_bytes(made);
  const ColumnRef icol = first_rows(is.column, n);
  std::vector<std::vector<ColumnRef>> sources(stubs.size());
  for (std::size_t k = 0; k < stubs.size(); ++k) {
    ColumnRef like;
    for (const ColumnRef& c : found[k]) {
      sources[k].push_back(c ? first_rows(c, n) : nullptr);
      if (!like) like = sources[k].back();
    }
    for (auto& source : sources[k])
      if (!source)
        source = like ? like->take(std::vector<std::uint64_t>(n, Column::npos)) : Column::of_cells(Cells(n));
  }
  // The result: the id column once per suffix, the suffixes' codes, each stub's columns joined.
  const std::vector<const Column*> repeated(suffixes.size(), icol.get());
  std::vector<std::vector<const Column*>> parts(stubs.size());
  std::uint64_t bytes = price_sum(concat_bytes(repeated), price_times(rows, sizeof(std::uint32_t)));
  for (std::size_t k = 0; k < stubs.size(); ++k) {
    for (const auto& source : sources[k]) parts[k].push_back(source.get());
    bytes = price_sum(bytes, concat_bytes(parts[k]));
  }
  check_result_bytes(bytes);
  std::vector<std::pair<std::string, Series>> pairs;
  pairs.emplace_back(std::string(i), Series(concat_columns(repeated)));
  pairs.emplace_back(std::string(j), Series(name_runs(suffixes, n)));
  for (std::size_t k = 0; k < stubs.size(); ++k) pairs.emplace_back(stubs[k], Series(concat_columns(parts[k])));
  return frame_from_named_columns(std::move(pairs));
}

}  // namespace vorka::frame
