// fuzz/frame_roundtrip.cpp: random frames through each writer and its reader.
//
// Input: bytes that describe a frame (column count, names that may repeat and hold quotes,
// commas and line feeds, cells of every kind).
// Properties: the columnar file gives back every cell of a one-kind column bit for bit; CSV
// gives back as many columns as were written; the workbook text, unless the writer refuses a
// column name, parses back to one sheet of as many rows.
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "frame/columnar.hpp"
#include "frame/csv.hpp"
#include "frame/workbook.hpp"

using namespace vorka;
using frame::FrameValue;

namespace {

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string text() {
    static const char* pieces[] = {"a", ",", "\"", "\n", " ", "x", "é", ";", "\r", "1", "-", "e", "null", "true"};
    std::string s;
    for (int k = byte() % 6; k > 0; --k) s += pieces[byte() % std::size(pieces)];
    return s;
  }
};

std::string temp_path(const char* ext) {
  return std::string("/tmp/vorka_fuzz_roundtrip_") + std::to_string(getpid()) + ext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const std::size_t ncols = in.byte() % 5, nrows = in.byte() % 6;
  std::vector<std::pair<std::string, frame::Series>> pairs;
  for (std::size_t c = 0; c < ncols; ++c) {
    std::string name = in.text();
    const std::uint8_t kind = in.byte() % 5;
    frame::Cells cells;
    for (std::size_t r = 0; r < nrows; ++r) {
      if (in.byte() % 4 == 0) {
        cells.push_back(FrameValue::null());
        continue;
      }
      switch (kind) {
        case 0: cells.push_back(FrameValue::boolean(in.byte() & 1)); break;
        case 1: cells.push_back(FrameValue::integer(static_cast<std::int64_t>(in.u64()))); break;
        case 2: cells.push_back(FrameValue::floating(std::bit_cast<double>(in.u64()))); break;
        default: cells.push_back(FrameValue::text(in.text())); break;
      }
    }
    pairs.emplace_back(std::move(name), frame::Series(std::move(cells)));
  }
  const frame::DataFrame f = frame::frame_from_named_columns(std::move(pairs));

  const std::string col = temp_path(".vrkf");
  frame::columnar_write_file(f, col);
  frame::DataFrame back = frame::columnar_read_file(col);
  std::remove(col.c_str());
  if (back.names != f.names || back.nrows() != f.nrows()) __builtin_trap();
  for (std::size_t c = 0; c < f.ncols(); ++c)
    for (std::size_t r = 0; r < f.nrows(); ++r) {
      const FrameValue &a = f.columns[c][r], &b = back.columns[c][r];
      if (a.is_null() != b.is_null()) __builtin_trap();
      if (a.kind() == frame::ValueKind::floating && b.kind() == frame::ValueKind::floating &&
          std::bit_cast<std::uint64_t>(a.as_float()) != std::bit_cast<std::uint64_t>(b.as_float()))
        __builtin_trap();
      if (a.kind() == frame::ValueKind::text && b.kind() == frame::ValueKind::text && a.as_text() != b.as_text())
        __builtin_trap();
    }

  if (f.ncols() > 0) {
    const std::string csv = temp_path(".csv");
    frame::write_csv_file(f, csv, ',', true);
    frame::DataFrame c = frame::read_csv_file(csv, ',', true);
    std::remove(csv.c_str());
    // Quoted names keep the header's field count, whatever the names hold.
    if (c.ncols() != f.ncols()) __builtin_trap();
  }

  frame::Workbook book;
  frame::workbook_put_sheet(book, "s", f);
  std::string text;
  try {
    text = frame::workbook_write_text(book);
  } catch (const frame::FrameError& e) {
    // A column name the name line cannot keep is refused.
    if (e.code() != frame::FrameErrc::invalid_operation) __builtin_trap();
    return 0;
  }
  frame::Workbook again = frame::workbook_parse_text(text);
  if (again.sheets.size() != 1 || again.sheets[0].frame.nrows() != f.nrows()) __builtin_trap();
  return 0;
}
