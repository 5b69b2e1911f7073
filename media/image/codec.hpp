// media/image/codec.hpp: decoding encoded image files in memory and encoding images.
// Failures are thrown as ValueError with the nested texts "image decode error: ..." and
// "image encode error: ...".
#pragma once

#include "media/image/types.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vorka::media {

// The ceiling on a decoded image's pixel buffer; a decoder's own work gets what remains.
inline constexpr std::size_t decode_limit = std::size_t{512} << 20;

Image decode_image(std::string_view file);
// format: the name as given (compared lower-cased).
std::string encode_image(const Image& im, std::string_view format);

// Lowers the ceiling for the fuzzers (0 restores it); never called by the library itself.
void set_decode_limit_for_tests(std::size_t bytes);

}  // namespace vorka::media
