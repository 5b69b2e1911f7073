// api/multipart.hpp: a multipart/form-data reader over a view of the whole body.
//
//   MultipartReader reader(body, boundary);
//   while (auto part = reader.next_part()) {      // headers of the next part
//     std::string_view content = reader.content(*part);   // a view into body, no copy
//   }
//
// Framing: parts are delimited by "--" + boundary at the start of the body or after CRLF; a
// delimiter is followed by optional spaces or tabs and CRLF, or by "--" for the last one. The
// preamble and the epilogue are ignored. Each part has a header block ended by an empty line;
// its content runs up to the CRLF before the next delimiter.
// Failures throw MultipartError with one of the fixed texts (api/errors.hpp): body ends inside
// content ("field {} received with incomplete data"), inside a header block ("failed to read
// field complete headers"); a header line that does not parse or more than
// max_part_headers of them ("failed to read headers"); a bad header name ("failed to decode
// field's raw header name: {}") or value ("failed to decode field's raw header value"); no
// delimiter, or none closing the stream ("incomplete multipart stream").
// Cost: delimiters are found with a linear-time search (glibc memmem), so a hostile boundary
// or body cannot make the scan quadratic. Nothing is copied but header texts.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorka::api {

// Header lines per part; more is refused as an unreadable header block.
inline constexpr std::size_t max_part_headers = 32;

class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A parsed media type: type/subtype in lower case and its parameters (names in lower case,
// values unquoted).
struct MediaType {
  std::string essence;
  std::vector<std::pair<std::string, std::string>> params;
  std::string render() const;  // "type/subtype; name=value ..."
  const std::string* param(std::string_view name) const;
};
// nullopt when text is not "type/subtype" (tokens) followed by well-formed parameters.
std::optional<MediaType> parse_media_type(std::string_view text);

struct MultipartPart {
  std::optional<std::string> name;      // Content-Disposition's name parameter
  std::optional<std::string> filename;  // its filename parameter, present even when empty
  std::optional<MediaType> content_type;
};

class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary);

  // The next part's headers, or nullopt after the closing delimiter.
  std::optional<MultipartPart> next_part();
  // The content of the part next_part() returned last; call once per part.
  std::string_view content(const MultipartPart& part);

 private:
  void after_delimiter(std::size_t at);  // at: just past a delimiter

  std::string_view body_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::size_t pos_ = 0;    // where the next header block (or the content) starts
  bool done_ = false;
  bool started_ = false;
};

}  // namespace vorka::api
