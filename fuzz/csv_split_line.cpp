// fuzz/csv_split_line.cpp: libFuzzer target for CSV line splitting and the cell text.
//
// Input: byte 0 picks the delimiter, the rest is one line (cut at the first invalid UTF-8 byte
// and at the first line feed).
// Properties: at least one field, each valid UTF-8 and trimmed; the fields written back as
// Str cells and split again give the same fields.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text/unicode.hpp"
#include "frame/csv.hpp"

using namespace vorka;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr char32_t delimiters[] = {',', ';', '\t', ' ', '"', '|', U'\u00e9', U'\u3000'};
  char32_t delimiter = delimiters[data[0] % std::size(delimiters)];
  std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && !valid_utf8(line)) line.remove_suffix(1);
  auto fields = frame::csv_split_line(line, delimiter);
  if (fields.empty()) __builtin_trap();
  for (const auto& f : fields)
    if (!valid_utf8(f) || trim_white_space(f).size() != f.size()) __builtin_trap();
  if (delimiter == '"') return 0;  // a quote never separates: one field, nothing to rebuild
  std::string delim;
  append_utf8(delim, delimiter);
  std::string rebuilt;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) rebuilt += delim;
    frame::csv_cell_text(frame::FrameValue::text(fields[i]), delim, rebuilt);
  }
  if (frame::csv_split_line(rebuilt, delimiter) != fields) __builtin_trap();
  return 0;
}
