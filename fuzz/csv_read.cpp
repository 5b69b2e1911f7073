// fuzz/csv_read.cpp: libFuzzer target for the CSV reader (records over lines, cell inference).
//
// Input: byte 0 picks the delimiter, byte 1 the header flag, the rest is the file's text.
// Properties: the reader returns a frame whose columns all hold the row count, or fails with
// its IoError (invalid UTF-8, a quote open at the end) or MemoryError (the memory guard);
// nothing else. Every cell it returns, whatever storage its column took, equals the cell of a
// plain reading from the top: records split line by line, each field's cell by its own text;
// and so does every cell of the same fields built with their texts kept in an arena.
#include <bit>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/unicode.hpp"
#include "frame/column.hpp"
#include "frame/csv.hpp"

using namespace vorka;
using frame::FrameValue;
using frame::ValueKind;

namespace {

bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i]) != lower[i]) return false;
  return true;
}

FrameValue field_cell(std::string_view t) {
  if (t.empty()) return {};
  frame::ColumnBuilder number;
  if (frame::push_number(number, t)) return number.finish()->cell(0);
  if (iequals(t, "true") || iequals(t, "yes")) return FrameValue::boolean(true);
  if (iequals(t, "false") || iequals(t, "no")) return FrameValue::boolean(false);
  return FrameValue::text(t);
}

// The rows of a reading from the top (the header's record not among them), each as long as the
// first record.
std::vector<std::vector<FrameValue>> plain_reading(std::string_view text, char32_t delimiter, bool header) {
  frame::RecordSplitter s(delimiter);
  std::vector<std::vector<FrameValue>> rows;
  std::size_t width = 0, pos = 0;
  bool first = true;
  std::uint64_t line_no = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
    if (nl != std::string_view::npos && stop > pos && text[stop - 1] == '\r') --stop;
    const std::string_view line = text.substr(pos, stop - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    // The header's line is its record even when blank; other blank lines are no rows.
    if (!s.open() && !(first && header) && trim_white_space(line).empty()) continue;
    if (!s.feed(line, true, line_no)) continue;
    if (first) width = s.count();
    if (!first || !header) {
      std::vector<FrameValue> row(width);
      for (std::size_t i = 0; i < width && i < s.count(); ++i) row[i] = field_cell(s.fields()[i]);
      rows.push_back(std::move(row));
    }
    first = false;
    s.reset();
  }
  return rows;
}

bool same_cell(const FrameValue& a, const FrameValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::null: return true;
    case ValueKind::boolean: return a.as_bool() == b.as_bool();
    case ValueKind::integer: return a.as_int() == b.as_int();
    case ValueKind::floating:
      return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
    case ValueKind::text: return a.as_text() == b.as_text();
  }
  return false;
}

// Column c's cells again through builders that keep texts in an arena, an entry a row (what a
// column of mostly distinct texts gets), in two pieces joined as the reader joins its runs, then
// gathered backwards: every cell as the plain reading has it.
void check_arena(const std::vector<std::vector<FrameValue>>& rows, std::size_t c) {
  const std::size_t n = rows.size(), half = n / 2;
  frame::ColumnBuilder first, second;
  first.prefer_arena(0);
  second.prefer_arena(0);
  for (std::size_t r = 0; r < n; ++r) (r < half ? first : second).push(rows[r][c]);
  const frame::ColumnRef a = first.finish(), b = second.finish();
  const frame::Column* parts[] = {a.get(), b.get()};
  const frame::ColumnRef all = frame::concat_columns(parts);
  std::vector<std::uint64_t> back(n);
  for (std::size_t r = 0; r < n; ++r) back[r] = n - 1 - r;
  const frame::ColumnRef taken = all->take(back);
  for (std::size_t r = 0; r < n; ++r)
    if (!same_cell(all->cell(r), rows[r][c]) || !same_cell(taken->cell(r), rows[n - 1 - r][c])) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr char32_t delimiters[] = {',', ';', '\t', ' ', '"', '|', U'\u00e9', U'\u3000'};
  char32_t delimiter = delimiters[data[0] % std::size(delimiters)];
  bool header = data[1] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  try {
    frame::DataFrame f = frame::parse_csv_text(text, delimiter, header);
    if (f.columns.size() != f.names.size()) __builtin_trap();
    for (const auto& c : f.columns)
      if (c.size() != f.nrows()) __builtin_trap();
    const auto rows = plain_reading(text, delimiter, header);
    if (rows.size() != f.nrows()) __builtin_trap();
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < f.ncols(); ++c)
        if (!same_cell(f.columns[c][r], rows[r][c])) __builtin_trap();
    for (std::size_t c = 0; c < f.ncols(); ++c) check_arena(rows, c);
  } catch (const frame::FrameError& e) {
    if (e.code() != frame::FrameErrc::io_error) __builtin_trap();
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
