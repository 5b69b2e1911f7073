// media/pdf/filters.hpp: the stream filters the reader undoes before it scans for strings.
//
// Each decoder appends to `out` and charges every byte it appends to `budget`, a count shared by
// the whole document; when the budget runs out it throws "parse error: ..." (a stream that
// inflates a thousandfold must not take the process's memory). Damaged data ends the decoding
// quietly: what was decoded so far is the stream's content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorka::media::pdf {

struct DecodeBudget {
  std::uint64_t left;
  std::uint64_t total;  // for the message
  void charge(std::uint64_t n);
};

void decode_ascii_hex(std::string_view in, std::string& out, DecodeBudget& budget);
void decode_ascii85(std::string_view in, std::string& out, DecodeBudget& budget);
void decode_flate(std::string_view in, std::string& out, DecodeBudget& budget);

}  // namespace vorka::media::pdf
