// media/pdf/relayout.hpp: merge and split, which re-set each page's extracted text as one
// paragraph on a fresh A4 page (graphics, fonts, positions and page sizes are not carried over).
//
// Limits: the text to lay out, and the file written, are each capped at max(64 x input, 256 MiB)
// ("parse error: ..."), since many pages may share one large text and each page costs its objects
// in the file. Errors: media/pdf/errors.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::media::pdf {

std::string merge_documents(const std::vector<std::string_view>& inputs);
std::string split_document(std::string_view data, const std::vector<std::uint64_t>& pages);

}  // namespace vorka::media::pdf
