// fetch/body_encoding.hpp: media types and multipart/form-data bodies.
//
//   is_media_type("image/png; q=1")   // true; "not a type" is false
//   std::string body = encode_multipart(fields, boundary);
//
// Media types: type "/" subtype, both tokens, then any number of "; name=value" parameters
// (value a token or a quoted string). Multipart (RFC 7578): each part opens with
// Content-Disposition: form-data; name="..."[; filename="..."] and, when given, its own
// Content-Type; in names and file names '"', CR and LF are written %22, %0D and %0A so a
// caller's text can never end the header or start a new part.
// Threads: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::fetch {

struct MultipartField {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

bool is_media_type(std::string_view text);

// Four random 64-bit numbers as 16 lower-case hex digits each, joined by "-".
std::string new_boundary();
std::string encode_multipart(const std::vector<MultipartField>& fields, std::string_view boundary);

}  // namespace vorka::fetch
