// media/pdf/filters.hpp: the stream filters the reader undoes before it scans for strings.
//
// Each decoder appends to `out` and charges every byte it appends to `budget`, a count shared by
// the whole document (media/pdf/budget.hpp): a stream that inflates a thousandfold must not take
// the process's memory. Damaged data ends the decoding quietly: what was decoded so far is the
// stream's content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "media/pdf/budget.hpp"

namespace vorka::media::pdf {

void decode_ascii_hex(std::string_view in, std::string& out, Budget& budget);
void decode_ascii85(std::string_view in, std::string& out, Budget& budget);
void decode_flate(std::string_view in, std::string& out, Budget& budget);

}  // namespace vorka::media::pdf
