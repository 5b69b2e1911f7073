// frame/table.cpp: the engine's error, the memory guard and the table operations.
#include "frame/table.hpp"

#include "core/file_error.hpp"
#include "core/memory_headroom.hpp"
#include "core/parallel_for.hpp"
#include "frame/reduce.hpp"

#include <algorithm>

#include <cstring>
#include <new>

namespace vorka::frame {

// Builds and reports the engine's errors, guards memory, and makes new series and tables out of
// existing ones. The operations that build rows or fills follow one path: check the input, price
// the result, compare the price with the memory headroom, then build. The helpers that do the
// building rely on those earlier steps and repeat neither the bounds check nor the pricing.
// Results share what they can with their sources: dictionaries, label vectors and untouched
// columns are passed on by pointer. Large work is split by columns or by cells across
// parallel_for, with tasks writing to separate slots.
FrameError::FrameError(FrameErrc code, std::string message, std::string text, std::uint64_t a, std::uint64_t b)
    : Error(ErrorKind::value, std::move(message)), code_(code), text_(std::move(text)), a_(a), b_(b) {}

// The message is formatted while name still holds its text; only then is name moved into the
// error. The other factories that take a text keep the same order, since moving first would leave
// the message without it.
FrameError FrameError::column_not_found(std::string name) {
  auto m = vorka::fill("column not found: {}", name);
  return {FrameErrc::column_not_found, std::move(m), std::move(name), 0, 0};
}
// The two numbers are kept beside the message, so first() and second() give them back without
// parsing; the text stays empty.
FrameError FrameError::index_out_of_bounds(std::uint64_t index, std::uint64_t length) {
  return {FrameErrc::index_out_of_bounds, vorka::fill("index out of bounds: {} (length: {})", index, length), {}, index,
          length};
}
FrameError FrameError::label_not_found(std::string label) {
  auto m = vorka::fill("label not found in index: {}", label);
  return {FrameErrc::label_not_found, std::move(m), std::move(label), 0, 0};
}
FrameError FrameError::shape_mismatch(std::uint64_t expected, std::uint64_t actual) {
  return {FrameErrc::shape_mismatch, vorka::fill("shape mismatch: expected {}, got {}", expected, actual), {}, expected,
          actual};
}
FrameError FrameError::type_mismatch(std::string text) {
  auto m = vorka::fill("type mismatch: {}", text);
  return {FrameErrc::type_mismatch, std::move(m), std::move(text), 0, 0};
}
FrameError FrameError::invalid_operation(std::string text) {
  auto m = vorka::fill("invalid operation: {}", text);
  return {FrameErrc::invalid_operation, std::move(m), std::move(text), 0, 0};
}
FrameError FrameError::io_error(std::string text) {
  auto m = vorka::fill("IO error: {}", text);
  return {FrameErrc::io_error, std::move(m), std::move(text), 0, 0};
}
// The array error's message is stored twice: behind the prefix as this error's message, and bare
// as the text that debug_text prints without quotes.
FrameError FrameError::array_error(const array::NdArrayError& e) {
  return {FrameErrc::array_error, vorka::fill("array error: {}", e.message()), e.message(), 0, 0};
}

// Rebuilds the debug form from the stored code, text and numbers, never from the message. Just the
// bare {} pairs take arguments; the spaced braces are printed, as in IndexOutOfBounds { index: 5,
// length: 3 }.
std::string FrameError::debug_text() const {
  auto quoted = [&](const char* kind) { return vorka::fill("{}(\"{}\")", kind, text_); };
  switch (code_) {
    case FrameErrc::column_not_found: return quoted("ColumnNotFound");
    case FrameErrc::index_out_of_bounds: return vorka::fill("IndexOutOfBounds { index: {}, length: {} }", a_, b_);
    case FrameErrc::label_not_found: return quoted("LabelNotFound");
    case FrameErrc::shape_mismatch: return vorka::fill("ShapeMismatch { expected: {}, actual: {} }", a_, b_);
    case FrameErrc::type_mismatch: return quoted("TypeMismatch");
    case FrameErrc::invalid_operation: return quoted("InvalidOperation");
    case FrameErrc::io_error: return quoted("IoError");
    case FrameErrc::array_error: return vorka::fill("ArrayError({})", text_);
  }
  // Reached by none of the eight enumerators; it gives the function a value after the switch.
  return {};
}

// Only the numeric value of ec reaches the text, so its category plays no part in the description.
FrameError frame_io_error(const std::error_code& ec) {
  return FrameError::io_error(os_error_text(ec.value()));
}
FrameError frame_io_error(std::string text) { return FrameError::io_error(std::move(text)); }

// A result exactly as large as the headroom still passes; one byte more throws.
void check_result_bytes(std::uint64_t bytes) {
  if (bytes > memory_headroom()) throw std::bad_alloc();
}

// The headroom is read once, here. Later charges are counted in used_ against this fixed figure.
MemoryBudget::MemoryBudget() : room_(memory_headroom()) {}

void MemoryBudget::charge(std::uint64_t bytes) {
  if (!try_charge(bytes)) throw std::bad_alloc();
}

// used_ never passes room_, so room_ - used cannot wrap, and comparing bytes with that difference
// avoids the overflow that used + bytes could have. With room 100 and 70 used, a charge of 40
// fails because 40 > 30, and nothing is recorded. When another thread changes used_ in between,
// the exchange fails, reloads used, and the test runs again on the new figure. Relaxed order is
// enough because the counter publishes no other data.
bool MemoryBudget::try_charge(std::uint64_t bytes) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > room_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

// The subtraction stops at zero: crediting 50 when 30 are used leaves 0. Without the clamp the
// unsigned count would wrap to a huge value, and the rule try_charge depends on would be lost.
void MemoryBudget::credit(std::uint64_t bytes) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  while (!used_.compare_exchange_weak(used, used - std::min(used, bytes), std::memory_order_relaxed)) {
  }
}

// The labels are moved into a shared constant vector, so copies of the index share them. range_len
// stays 0 and size() reads the vector instead.
RowIndex RowIndex::int_labels(std::vector<std::int64_t> v) {
  RowIndex r;
  r.kind = Kind::int_labels;
  r.ints = std::make_shared<const std::vector<std::int64_t>>(std::move(v));
  return r;
}
RowIndex RowIndex::text_labels(std::vector<std::string> v) {
  RowIndex r;
  r.kind = Kind::text_labels;
  r.texts = std::make_shared<const std::vector<std::string>>(std::move(v));
  return r;
}

Series::Series(Cells cells, std::optional<std::string> n) : Series(Column::of_cells(std::move(cells)), std::move(n)) {}

// The index must be made from the member column, as c has already been moved from. This works
// because column is declared before index in Series, and members are initialized in declaration
// order.
Series::Series(ColumnRef c, std::optional<std::string> n)
    : name(std::move(n)), column(std::move(c)), index(RowIndex::range(column->size())) {}

DataFrame::~DataFrame() {
  // At 1,000 rows a task takes 131072 / 1000 = 131 columns, so a table of up to 131 columns is
  // released right here. Above 65,536 rows a task is one column, and two columns are enough to go
  // parallel. A moved-from table has no columns and returns here too.
  if (columns_per_task(nrows()) >= columns.size()) return;  // one task: the vector lets go
  // A destructor is noexcept by default, so an exception leaving it would end the program.
  try {
    parallel_for(columns.size(), columns_per_task(nrows()), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) columns[i].column.reset();
    });
  } catch (const std::exception&) {
    // An interrupt point that fired here fires again at the next one; the vector lets go of the
    // columns left.
  }
}

// Joins equally long series into a table with a fresh range index. The lengths compared are cell
// counts, not label counts, and the series keep their own labels, which may differ from the
// table's. No pairs give an empty table of 0 rows.
DataFrame frame_from_named_columns(std::vector<std::pair<std::string, Series>> pairs) {
  DataFrame f;
  if (pairs.empty()) return f;
  std::uint64_t e = pairs.front().second.size();
  // All lengths are checked before anything is moved, with the first series setting the expected
  // one.
  for (const auto& [name, s] : pairs)
    if (s.size() != e) throw FrameError::shape_mismatch(e, s.size());
  f.names.reserve(pairs.size());
  f.columns.reserve(pairs.size());
  for (auto& [name, s] : pairs) {
    // The series takes a copy of the name before the next line moves the name away; swapped, it
    // would be given a moved-from string.
    s.name = name;
    f.names.push_back(std::move(name));
    f.columns.push_back(std::move(s));
  }
  f.index = RowIndex::range(e);
  return f;
}

// Scans the names in order, so the first of several equal names wins. The result refers into frame
// and lasts no longer than its columns do.
const Series& frame_column_by_name(const DataFrame& frame, std::string_view name) {
  for (std::size_t i = 0; i < frame.names.size(); ++i)
    if (frame.names[i] == name) return frame.columns[i];
  throw FrameError::column_not_found(std::string(name));
}

// The keys belong to the hasher object, so the same name hashes differently under two separately
// made hashers; a hash means nothing outside its own table.
std::size_t NameHash::operator()(std::string_view name) const noexcept {
  SipHasher13 h(keys.k0, keys.k1);
  h.write(name.data(), name.size());
  return h.finish();
}

ColumnIndex::ColumnIndex(const DataFrame& frame) : frame_(frame) {
  first_.reserve(frame.names.size());
  // try_emplace leaves an existing entry alone, which is what makes the first column of a repeated
  // name win. The keys are views into frame.names, so changing those names while the index lives
  // would leave them dangling.
  for (std::size_t i = 0; i < frame.names.size(); ++i) first_.try_emplace(frame.names[i], i);
}

const Series& ColumnIndex::operator[](std::string_view name) const {
  auto it = first_.find(name);
  if (it == first_.end()) throw FrameError::column_not_found(std::string(name));
  return frame_.columns[it->second];
}

namespace {

// Declared ahead because series_take_positions calls both helpers before their definitions.
Series take_with(const Series& series, const std::vector<std::uint64_t>& positions,
                 const std::shared_ptr<const std::vector<std::int64_t>>& range_labels);
void check_positions(const Series& series, const std::vector<std::uint64_t>& positions, std::uint64_t bound);

// The first position that is not below limit, or none: the reported one is the first offender.
const std::uint64_t* first_at_or_past(const std::vector<std::uint64_t>& positions, std::uint64_t limit) {
  // A second pass over the positions, run after the bound test has failed, to find which position
  // to report.
  for (const auto& p : positions)
    if (p >= limit) return &p;
  return nullptr;
}

// One past the largest position (0 for none; saturated at the top): each column compares
// against it once.
std::uint64_t position_bound(const std::vector<std::uint64_t>& positions) {
  // max_element gives end() for an empty vector, which must not be dereferenced.
  if (positions.empty()) return 0;
  const std::uint64_t m = *std::max_element(positions.begin(), positions.end());
  // With positions {2, 7, 4} the bound is 8: a column of 8 rows passes, one of 7 does not. Adding
  // 1 to the largest 64-bit value would wrap to 0 and let that position through, hence the
  // saturation.
  return m == ~std::uint64_t{0} ? m : m + 1;
}

}  // namespace

// What take_with makes of a series: its column's rows and its labels (range labels made once by
// the caller when `shared_labels`).
std::uint64_t taken_series_bytes(const Series& series, const std::vector<std::uint64_t>& positions,
                                 bool shared_labels) {
  const std::uint64_t rows = positions.size();
  std::uint64_t labels = 0;
  switch (series.index.kind) {
    case RowIndex::Kind::range:
      // A range index does not survive a take: its labels become stored integers, 8 bytes a row,
      // unless the caller has already priced the one vector that is shared.
      if (!shared_labels) labels = price_times(rows, sizeof(std::int64_t));
      break;
    case RowIndex::Kind::int_labels: labels = price_times(rows, sizeof(std::int64_t)); break;
    case RowIndex::Kind::text_labels: {
      labels = price_times(rows, sizeof(std::string));
      const std::vector<std::string>& texts = *series.index.texts;
      // Labels are copied per position, so a position taken twice is priced twice. Where
      // sizeof(std::string) is 32, a label of 40 characters adds 41 bytes, its terminator
      // included. The bound is tested before texts[p] because this function does not check
      // positions itself.
      for (const std::uint64_t p : positions)  // a label past the string's own room has its own block
        if (p < texts.size() && texts[p].size() >= sizeof(std::string)) labels = price_sum(labels, texts[p].size() + 1);
      break;
    }
  }
  return price_sum(labels, taken_bytes(*series.column, rows));
}

// The order matters: take_with reads labels without a bounds check, so the positions are checked
// first, and the price is passed before anything is allocated. The null pointer makes take_with
// build its own labels for a range index.
Series series_take_positions(const Series& series, const std::vector<std::uint64_t>& positions) {
  const std::uint64_t bound = position_bound(positions);
  check_positions(series, positions, bound);
  check_result_bytes(taken_series_bytes(series, positions, false));
  return take_with(series, positions, nullptr);
}

namespace {

// The first position past the series' labels or cells: IndexOutOfBounds.
void check_positions(const Series& series, const std::vector<std::uint64_t>& positions, std::uint64_t bound) {
  const std::uint64_t nvalues = series.size(), nlabels = series.index.size();
  // Labels are tested before cells, so when both are too short the error carries the label count
  // as its length. The dereference is valid because bound > nlabels means some position is at or
  // past nlabels.
  if (bound > nlabels) throw FrameError::index_out_of_bounds(*first_at_or_past(positions, nlabels), nlabels);
  if (bound > nvalues) throw FrameError::index_out_of_bounds(*first_at_or_past(positions, nvalues), nvalues);
}

// range_labels: the positions as labels, made once for all the columns of one take. The caller
// has checked the positions and priced the result.
Series take_with(const Series& series, const std::vector<std::uint64_t>& positions,
                 const std::shared_ptr<const std::vector<std::int64_t>>& range_labels) {
  Series out;
  out.name = series.name;
  out.column = series.column->take(positions);
  switch (series.index.kind) {
    case RowIndex::Kind::range: {
      if (range_labels) {
        out.index.kind = RowIndex::Kind::int_labels;
        out.index.ints = range_labels;
      } else {
        // In a range index row i is labelled i, so the positions are themselves the labels: taking
        // {3, 0} gives labels 3 and 0.
        out.index = RowIndex::int_labels(std::vector<std::int64_t>(positions.begin(), positions.end()));
      }
      break;
    }
    case RowIndex::Kind::int_labels: {
      std::vector<std::int64_t> labels;
      labels.reserve(positions.size());
      for (std::uint64_t p : positions) labels.push_back((*series.index.ints)[p]);
      out.index = RowIndex::int_labels(std::move(labels));
      break;
    }
    case RowIndex::Kind::text_labels: {
      std::vector<std::string> labels;
      labels.reserve(positions.size());
      for (std::uint64_t p : positions) labels.push_back((*series.index.texts)[p]);
      out.index = RowIndex::text_labels(std::move(labels));
      break;
    }
  }
  return out;
}

}  // namespace

DataFrame frame_take_rows(const DataFrame& frame, const std::vector<std::uint64_t>& positions) {
  std::vector<std::pair<std::string, Series>> pairs;
  // A column without a name, or a name without a column, is left out.
  std::size_t n = std::min(frame.columns.size(), frame.names.size());
  pairs.reserve(n);
  const std::uint64_t bound = position_bound(positions);
  // Bounds first, column by column, so the error names the first offending column; then the
  // columns are gathered in parallel, one column per task (cells of one column share texts,
  // whose counts are then not fought over by several threads).
  for (std::size_t i = 0; i < n; ++i) check_positions(frame.columns[i], positions, bound);
  // Columns with a range index all get the same labels (the positions): made once, shared. The
  // columns are built at once: the guard sees them together.
  const bool shared_labels = n > 1;
  // The shared labels are priced once: three range columns and 1,000 positions count 8,000 bytes
  // of labels, not 24,000. They are priced and made for two or more columns even if none has a
  // range index.
  std::uint64_t bytes = shared_labels ? price_times(positions.size(), sizeof(std::int64_t)) : 0;
  for (std::size_t i = 0; i < n; ++i)
    bytes = price_sum(bytes, taken_series_bytes(frame.columns[i], positions, shared_labels));
  check_result_bytes(bytes);
  std::shared_ptr<const std::vector<std::int64_t>> labels;
  if (shared_labels) labels = std::make_shared<const std::vector<std::int64_t>>(positions.begin(), positions.end());
  // The slots exist before the tasks start, and a task writes just the slots of its own range, so
  // no lock is needed and the column order is kept.
  std::vector<Series> taken(n);
  parallel_for(n, columns_per_task(positions.size()), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) taken[i] = take_with(frame.columns[i], positions, labels);
  });
  for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(frame.names[i], std::move(taken[i]));
  return frame_from_named_columns(std::move(pairs));
}

// Builds the name index once and then looks up each request. A name asked for twice yields two
// entries, both sharing the one column's storage.
std::vector<std::pair<std::string, Series>> select_columns(const DataFrame& frame,
                                                           const std::vector<std::string>& names) {
  const ColumnIndex columns(frame);
  std::vector<std::pair<std::string, Series>> out;
  out.reserve(names.size());
  for (const auto& name : names) out.emplace_back(name, series_clone(columns[name]));
  return out;
}

namespace {

// A text column with `text` at its Nulls: its codes, Nulls as fill_code, under its dictionary, or
// (fill_code null_code) under a copy of it with the text added.
ColumnRef text_filled(const Column& col, std::string_view text, std::uint32_t fill_code) {
  std::shared_ptr<const TextDict> dict = col.dict();
  if (fill_code == Column::null_code) {
    // The added text gets the code dict->size(), which must stay below null_code, or the fill
    // would itself read as a Null.
    if (dict->size() + 1 >= Column::null_code) throw std::bad_alloc();  // codes are 32 bits
    auto more = TextDict::arena(dict->bytes.size() + text.size(), dict->size() + 1);
    place_entries(*dict, *more, 0, 0);
    // The old entries keep their place, so existing codes stay valid, and the new text goes right
    // behind their bytes. For a dictionary of "ab" and "c" (3 bytes) and the fill "xyz", the
    // storage is 6 bytes, the last offset becomes 6 and the fill's code is 2.
    std::memcpy(more->bytes.data() + dict->bytes.size(), text.data(), text.size());
    more->offsets.back() = more->bytes.size();
    more->distinct = dict->distinct;  // the text was in none of its entries
    // Must read the old dictionary's size before the next line puts the longer one in its place.
    fill_code = static_cast<std::uint32_t>(dict->size());
    dict = std::move(more);
  }
  auto codes = unwritten_huge<std::uint32_t>(col.size());
  // Here row i reads entry i and Nulls are known from the validity alone, so the row number serves
  // as the code. Both branches write every element of codes, which nothing has filled before.
  if (col.rows_are_entries()) {
    const Validity& valid = col.validity();
    parallel_for(codes.size(), task_cells, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) codes[i] = valid[i] ? static_cast<std::uint32_t>(i) : fill_code;
    });
  } else {
    const auto from = col.codes();
    parallel_for(codes.size(), task_cells, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) codes[i] = from[i] == Column::null_code ? fill_code : from[i];
    });
  }
  return Column::of_texts(std::move(dict), std::move(codes));
}

}  // namespace

// Chooses the cheapest way that can hold the fill, and prices it without building the result.
// Where the cells way is needed, 1,000 rows cost 16,000 bytes if the column already holds its
// cells, and 32,000 if they must first be made and then copied.
FillPlan plan_fillna(const Series& series, const FrameValue& fill) {
  if (fill.is_null()) return {};
  const Column& col = *series.column;
  const std::uint64_t n = col.size();
  // Cells: the column's own, made once and kept, and their copy.
  const FillPlan as_cells{FillPlan::Way::cells,
                          price_times(n, col.type() == ColumnType::cells && !col.typed_part() ? 16 : 32)};
  switch (col.type()) {
    case ColumnType::integer:
    case ColumnType::floating:
    case ColumnType::boolean: {
      if (!has_missing(col, n)) return {};  // a NaN is missing as a Null is
      // A fill of the column's own kind keeps it typed: the values under the Nulls become the
      // fill and the bitmap goes.
      const bool same = (col.type() == ColumnType::integer && fill.kind() == ValueKind::integer) ||
                        (col.type() == ColumnType::floating && fill.kind() == ValueKind::floating) ||
                        (col.type() == ColumnType::boolean && fill.kind() == ValueKind::boolean);
      // A fill of another kind, such as an integer into a floating column, goes through cells so
      // that it keeps its kind rather than being converted.
      if (!same) return as_cells;
      return {FillPlan::Way::typed, price_times(n, col.type() == ColumnType::boolean ? 1 : 8)};
    }
    case ColumnType::text: {
      // On the storage: no cells made (col.cells() keeps them as long as the column lives), nor
      // codes for a column whose rows are its entries.
      const auto codes = col.rows_are_entries() ? std::span<const std::uint32_t>() : col.codes();
      const auto first = std::find(codes.begin(), codes.end(), Column::null_code);  // most columns: none
      // For a column whose rows are its entries the codes span is empty and first equals its end
      // whatever the Nulls, so the validity has to decide.
      if (col.rows_are_entries() ? col.validity().all() : first == codes.end()) return {};
      const std::uint64_t nulls = col.rows_are_entries()
                                      ? col.validity().nulls()
                                      : static_cast<std::uint64_t>(std::count(first, codes.end(), Column::null_code));
      // The price is exactly one row number and one fill per Null; series_fillna divides it by the
      // same sum to get the count back, so the two must change together.
      if (fill.kind() != ValueKind::text)
        return {FillPlan::Way::aside, price_times(nulls, sizeof(std::uint64_t) + sizeof(FrameValue))};
      // 1,000 rows cost 4,000 bytes of codes. If the fill must be added, a dictionary of 2 entries
      // and 3 bytes with a 3-byte fill adds 3 + 3 + 4 * 8 = 38, for 4,038 in all.
      FillPlan plan{FillPlan::Way::codes, price_times(n, sizeof(std::uint32_t))};
      const TextDict& dict = *col.dict();
      const std::string_view text = fill.as_text();
      // fill_code still being null_code means not found yet, so the scan ends at the first match.
      for (std::size_t e = 0; e < dict.size() && plan.fill_code == Column::null_code; ++e)
        if (dict.text(static_cast<std::uint32_t>(e)) == text) plan.fill_code = static_cast<std::uint32_t>(e);
      // Not there: the dictionary copied with the fill added.
      if (plan.fill_code == Column::null_code)
        plan.bytes = price_sum(plan.bytes, price_sum(price_sum(dict.bytes.size(), text.size()),
                                                     price_times(dict.size() + 2, sizeof(std::uint64_t))));
      return plan;
    }
    case ColumnType::cells: {
      const Cells& cells = col.cells();
      // With nothing missing the series is kept and its cells are not copied.
      if (std::none_of(cells.begin(), cells.end(), is_missing)) return {};
      return as_cells;
    }
  }
  return {};
}

// Carries out a plan without pricing or checking it, so the plan must come from plan_fillna for
// this same series and fill. Starting from a copy keeps the name and labels; just the column is
// replaced, and the source stays as it was.
Series series_fillna(const Series& series, FrameValue fill, const FillPlan& plan) {
  Series out = series;
  const Column& col = *series.column;
  if (plan.way == FillPlan::Way::keep) return out;
  if (plan.way == FillPlan::Way::typed) {
    const Validity& valid = col.validity();
    auto filled = [&](auto span, auto value) {
      HugeVector<std::remove_const_t<typename decltype(span)::element_type>> v(span.size());
      parallel_for(v.size(), task_cells, [&](std::size_t begin, std::size_t end) {
        // span[i] == span[i] is false only for NaN, so floating columns lose their NaNs as well as
        // their Nulls, while for integers and booleans the validity alone decides.
        for (std::size_t i = begin; i < end; ++i) v[i] = valid[i] && span[i] == span[i] ? span[i] : value;  // NaN too
      });
      return v;
    };
    // The typed way is planned only when the fill is of the column's kind, so the accessor chosen
    // by column type matches the fill. The new column is built from values alone, with no
    // validity, since no row is missing any more.
    if (col.type() == ColumnType::integer) out.column = Column::of_ints(filled(col.ints(), fill.as_int()));
    else if (col.type() == ColumnType::floating) out.column = Column::of_floats(filled(col.floats(), fill.as_float()));
    else out.column = Column::of_bools(filled(col.bools(), std::uint8_t{fill.as_bool()}));
    return out;
  }
  if (plan.way == FillPlan::Way::codes) {
    out.column = text_filled(col, fill.as_text(), plan.fill_code);
    return out;
  }
  if (plan.way == FillPlan::Way::aside) {
    HugeVector<std::uint64_t> rows;
    // Recovers the Null count from the price, so the vector does not grow while it is filled.
    rows.reserve(plan.bytes / (sizeof(std::uint64_t) + sizeof(FrameValue)));
    for (std::size_t i = 0; i < col.size(); ++i)
      if (col.is_null(i)) rows.push_back(i);
    Cells fills(rows.size(), fill);
    // The original column is shared, not copied. Row numbers are in ascending order, and fills[k]
    // belongs to rows[k].
    out.column = Column::of_mixed(series.column, std::move(rows), std::move(fills));
    return out;
  }
  // Works on a copy because the column's own cells may be shared with other series.
  Cells cells(col.cells());
  for (auto& v : cells)
    if (is_missing(v)) v = fill;
  out.column = Column::of_cells(std::move(cells));
  return out;
}

// The plan is made before fill is moved, and it holds no reference to it, just a code and a price.
Series series_fillna(const Series& series, FrameValue fill) {
  const FillPlan plan = plan_fillna(series, fill);
  check_result_bytes(plan.bytes);
  return series_fillna(series, std::move(fill), plan);
}

}  // namespace vorka::frame

#include "frame/multi_index.hpp"

namespace vorka::frame {

// order[k] is the old level that goes to place k: names {a, b, c} with order {2, 0, 1} become {c,
// a, b}. Names and levels move together and len is unchanged, as the rows stay where they are.
MultiIndex multi_index_reorder_levels(const MultiIndex& index, const std::vector<std::uint64_t>& order) {
  if (order.size() != index.nlevels())
    throw FrameError::invalid_operation("order must have same length as number of levels");
  // All positions are checked before the copy loop, which indexes names and levels without a
  // check.
  for (std::uint64_t p : order)
    if (p >= index.nlevels()) throw FrameError::index_out_of_bounds(p, index.nlevels());
  MultiIndex out;
  out.len = index.len;
  for (std::uint64_t p : order) {
    out.names.push_back(index.names[p]);
    out.levels.push_back(index.levels[p]);
  }
  return out;
}

}  // namespace vorka::frame
