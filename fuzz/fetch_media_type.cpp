// fuzz/fetch_media_type.cpp: libFuzzer target for the media-type check and the multipart
// encoder of the HTTP client.
//
// Input: three texts separated by '\n': a media type, a field name and a file name.
// Properties: no crash or hang; an accepted media type holds no control character; in the
// encoded body the part headers hold no bare CR or LF of the caller's texts, so the body has
// exactly one delimiter per field and the closing one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/body_encoding.hpp"
#include "fetch/field_syntax.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (std::size_t start = 0; parts.size() < 3;) {
    auto nl = in.find('\n', start);
    parts.emplace_back(in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  parts.resize(3);
  bool ok = vorka::fetch::is_media_type(parts[0]);
  if (ok && !vorka::fetch::valid_header_value(parts[0])) __builtin_trap();
  vorka::fetch::MultipartField field{parts[1], vorka::fetch::SharedBytes::own("data"), parts[2], std::nullopt};
  if (ok) field.content_type = parts[0];
  std::string boundary = "b0undary-0123456789abcdef";
  std::string body = vorka::fetch::encode_multipart({field, field}, boundary).flatten();
  std::size_t count = 0;
  for (std::size_t pos = body.find("\r\n--" + boundary); pos != std::string::npos; pos = body.find("\r\n--" + boundary, pos + 1))
    ++count;
  if (body.rfind("--" + boundary + "\r\n", 0) != 0 || count != 2) __builtin_trap();  // the first has no CR LF before it
  return 0;
}
