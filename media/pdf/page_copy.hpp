// media/pdf/page_copy.hpp: merge and split, which copy each page's objects into a new file.
//
// A page is one of the reader's list (the page tree's, so page numbers are the reader's); it is written
// again with every object it refers to, directly or not (contents, resources with their fonts
// and images, annotations), renumbered, streams byte for byte with their filters. What it
// inherits from its page tree (Resources, MediaBox, CropBox, Rotate) is written into it. A
// reference to another page, a page tree node or the catalog becomes null: a copied page takes
// no other page along. Objects a page shares with other pages of the same input are written once.
// A page that cannot be carried whole (an object missing, in an object stream or not parsing,
// no MediaBox) fails the call: "parse error: page N cannot be carried over: ...", after "the file
// is truncated: " in a file cut short; never a changed page. The reader refuses encrypted files.
// Limits: the file written is held to max(8 x input, 256 MiB) ("parse error: output exceeds ...").
// Errors: media/pdf/errors.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::media::pdf {

std::string merge_documents(const std::vector<std::string_view>& inputs);
std::string split_document(std::string_view data, const std::vector<std::uint64_t>& pages);

}  // namespace vorka::media::pdf
