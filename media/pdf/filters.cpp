// media/pdf/filters.cpp: ASCIIHex, ASCII85 and Flate (zlib, streaming inflate in 64 KiB steps).
#include "media/pdf/filters.hpp"

#include <zlib.h>

#include <limits>

#include "media/pdf/errors.hpp"
#include "media/pdf/scan.hpp"
#include "core/text/percent.hpp"

namespace vorka::media::pdf {


// Pairs digits through `high`, which holds the first digit of a byte or -1 between bytes, so white
// space may fall inside a pair.
void decode_ascii_hex(std::string_view in, std::string& out, Budget& budget) {
  int high = -1;
  for (char c : in) {
    if (c == '>') break;
    if (pdf_space(c)) continue;
    int v = hex_digit_value(c);
    // A foreign character ends the data as '>' does, and a digit still waiting in `high` is
    // written below: "4A7x" gives 4A 70.
    if (v < 0) break;
    if (high < 0) {
      high = v;
    } else {
      budget.charge(1);
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  if (high >= 0) {  // an odd final digit stands for digit and 0
    budget.charge(1);
    out += static_cast<char>(high * 16);
  }
}

void decode_ascii85(std::string_view in, std::string& out, Budget& budget) {
  // 64 bits wide because five digits reach 85^5 - 1 = 4437053124, more than 32 bits hold; the
  // range checks below depend on it.
  std::uint64_t group = 0;
  int count = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (pdf_space(c)) continue;
    if (c == '~') break;  // "~>" ends the data
    if (c == 'z' && count == 0) {
      budget.charge(4);
      out.append(4, '\0');
      continue;
    }
    // A 'z' inside a group also lands here, being above 'u'; the digits gathered so far are then
    // finished as a partial group.
    if (c < '!' || c > 'u') break;
    group = group * 85 + static_cast<std::uint64_t>(c - '!');
    if (++count == 5) {
      if (group > std::numeric_limits<std::uint32_t>::max()) return;
      budget.charge(4);
      for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((group >> s) & 0xFF);
      group = 0;
      count = 0;
    }
  }
  // "5s" (digits 20, 82) padded with three 84s is 1094984874, whose top byte is 65, 'A'. A lone
  // digit cannot fill a byte and is dropped.
  if (count > 1) {  // a partial group: pad with 'u', keep count - 1 bytes
    for (int k = count; k < 5; ++k) group = group * 85 + 84;
    if (group > std::numeric_limits<std::uint32_t>::max()) return;
    budget.charge(static_cast<std::uint64_t>(count - 1));
    for (int k = 0, s = 24; k < count - 1; ++k, s -= 8) out += static_cast<char>((group >> s) & 0xFF);
  }
}

void decode_flate(std::string_view in, std::string& out, Budget& budget) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) fail(Errc::parse, "cannot start inflate");
  // Frees zlib's state on each way out, including when charge() throws.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  constexpr std::size_t step = 64 << 10;
  std::size_t offset = 0;
  char chunk[step];
  for (;;) {
    // zlib counts input in 32-bit units: feed at most 1 GiB at a time.
    if (z.avail_in == 0 && offset < in.size()) {
      std::size_t n = std::min<std::size_t>(in.size() - offset, std::size_t{1} << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + offset));
      z.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = static_cast<uInt>(step);
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = step - z.avail_out;
    if (produced) {
      // Charged before the append, so `out` never grows past the budget; at most one chunk is
      // inflated beyond it.
      budget.charge(produced);
      out.append(chunk, produced);
    }
    if (rc == Z_STREAM_END) return;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return;  // damaged data: keep what came out
    // Z_BUF_ERROR only means no progress was possible; with input left, the loop feeds more.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && offset >= in.size()) return;  // input ran out
    if (produced == 0 && z.avail_in == 0 && offset >= in.size()) return;
  }
}

}  // namespace vorka::media::pdf
