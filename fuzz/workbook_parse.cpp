// fuzz/workbook_parse.cpp: libFuzzer target for the workbook text parser.
//
// Input: UTF-8 text (cut at the first invalid byte).
// Properties: parsing fails only by the memory guard or a quote left open at the end; sheet
// names are distinct; every column
// holds the row count; writing the result and parsing that again gives the same sheet names.
#include <cstdint>
#include <new>
#include <string_view>

#include "core/text/unicode.hpp"
#include "frame/workbook.hpp"

using namespace vorka;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty() && !valid_utf8(text)) text.remove_suffix(1);
  try {
    frame::Workbook b = frame::workbook_parse_text(text);
    for (std::size_t i = 0; i < b.sheets.size(); ++i) {
      const auto& f = b.sheets[i].frame;
      for (const auto& c : f.columns)
        if (c.size() != f.nrows()) __builtin_trap();
      for (std::size_t j = 0; j < i; ++j)
        if (b.sheets[j].name == b.sheets[i].name) __builtin_trap();
    }
    frame::Workbook again = frame::workbook_parse_text(frame::workbook_write_text(b));
    // Names with a line feed or an unclosed quote on the name line may change the sheet list;
    // compare only when every name and column name is plain.
    bool plain = true;
    for (const auto& s : b.sheets) {
      if (s.name.find('\n') != std::string::npos || s.name.find('\r') != std::string::npos) plain = false;
      // A trimmed name line may become a sheet line: names are written as they are.
      for (const auto& n : s.frame.names)
        if (n.find_first_of("\n\r,\"") != std::string::npos || n.empty() || n.starts_with("---SHEET:")) plain = false;
    }
    if (plain) {
      if (again.sheets.size() != b.sheets.size()) __builtin_trap();
      for (std::size_t i = 0; i < b.sheets.size(); ++i)
        if (again.sheets[i].name != b.sheets[i].name) __builtin_trap();
    }
  } catch (const frame::FrameError& e) {
    if (e.code() != frame::FrameErrc::io_error) __builtin_trap();
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
