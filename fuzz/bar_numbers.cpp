// fuzz/bar_numbers.cpp: libFuzzer target for the progress bar's number forms and its line.
//
// Input: 8-byte doubles (any bit pattern: NaN, infinities, subnormals) for the compact duration
// and rate formatters and the human-readable texts; then a description for a bar drawn at a
// width taken from the input.
// Properties: no undefined behaviour; texts stay short; a drawn line never passes its width.
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string_view>

#include "core/text/unicode.hpp"
#include "tqdm/bar.hpp"
#include "util/human.hpp"

using namespace vorka;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  for (int i = 0; i < 4 && at + 8 <= size; ++i, at += 8) {
    double d;
    std::memcpy(&d, data + at, 8);
    if (util::compact_duration(d).size() > 21) __builtin_trap();
    if (util::rate_text(d).size() > 440) __builtin_trap();
    if (std::isfinite(d)) {  // the others raise ValueError, as they should
      (void)util::naturaldelta(d);
      (void)util::naturaltime(d);
    }
    (void)util::intcomma_f64(d);
  }
  if (at + 3 > size) return 0;
  std::size_t columns = (std::size_t{data[at]} << 8 | data[at + 1]) % 10001;
  std::uint64_t length = data[at + 2];
  std::string_view desc(reinterpret_cast<const char*>(data + at + 3), size - at - 3);
  while (!desc.empty() && !valid_utf8(desc)) desc.remove_suffix(1);
  tqdm::Bar bar(length % 3 == 0 ? std::nullopt : std::optional<std::uint64_t>(length));
  (void)bar.set_description(std::string(desc));
  (void)bar.set_postfix(std::string(desc));
  (void)bar.advance(UINT64_MAX - length);
  (void)bar.advance(length);
  std::string line = bar.render(columns);
  std::size_t cols = 0, pos = 0;
  while (pos < line.size()) {
    if (line[pos] == '\x1b') {  // SGR sequences take no columns
      auto m = line.find('m', pos);
      pos = m == std::string::npos ? line.size() : m + 1;
      continue;
    }
    next_char(line, pos);
    ++cols;
  }
  if (cols > columns) __builtin_trap();
  return 0;
}
