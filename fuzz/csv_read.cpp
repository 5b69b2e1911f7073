// fuzz/csv_read.cpp: libFuzzer target for the CSV reader (records over lines, cell inference).
//
// Input: byte 0 picks the delimiter, byte 1 the header flag, the rest is the file's text.
// Properties: the reader returns a frame whose columns all hold the row count, or fails with
// its IoError (invalid UTF-8, a quote open at the end) or MemoryError (the memory guard);
// nothing else.
#include <cstdint>
#include <new>
#include <string_view>

#include "frame/csv.hpp"

using namespace vorka;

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
  } catch (const frame::FrameError& e) {
    if (e.code() != frame::FrameErrc::io_error) __builtin_trap();
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
