// fetch/body_encoding.hpp: media types, request bodies and multipart/form-data encoding.
//
//   is_media_type("image/png; q=1")   // true; "not a type" is false
//   RequestBody body = encode_multipart(fields, boundary);   // the fields' data not copied
//
// A request body is a list of pieces sent one after the other: framing texts of its own and
// the callers' data in place (SharedBytes keeps each alive, for example a Python bytes object),
// so a body is never copied whole, and one held by many requests is held once.
//
// Media types: type "/" subtype, both tokens, then any number of "; name=value" parameters
// (value a token or a quoted string), with no control character anywhere (fetch/field_syntax.hpp).
// Multipart (RFC 7578): each part opens with Content-Disposition: form-data; name="..."[;
// filename="..."] and, when given, its own Content-Type; in names and file names '"', '\\' and
// the control characters are written %XX ('"' as %22, CR as %0D, LF as %0A, as browsers do) so a
// caller's text can never end the quoted text, the header or the part.
// Threads: pure functions; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::fetch {

// Bytes kept alive by `owner`; copies share them. The owner is released on whichever thread
// drops the last copy, so it must be fit for that (a Python reference in a py::Ref: released
// through the deferred path when the lock is not held).
struct SharedBytes {
  std::string_view bytes;
  std::shared_ptr<const void> owner;

  static SharedBytes own(std::string text) {
    auto held = std::make_shared<const std::string>(std::move(text));
    return {*held, held};
  }
};

class RequestBody {
 public:
  RequestBody() = default;
  explicit RequestBody(std::string text) { append(SharedBytes::own(std::move(text))); }

  void append(SharedBytes piece) {
    size_ += piece.bytes.size();
    if (!piece.bytes.empty()) pieces_.push_back(std::move(piece));
  }
  std::size_t size() const noexcept { return size_; }
  // Copies up to n bytes from `offset` on into out; the count copied (0 at the end).
  std::size_t read(std::size_t offset, char* out, std::size_t n) const noexcept;
  std::string flatten() const;

 private:
  std::vector<SharedBytes> pieces_;
  std::size_t size_ = 0;
};

struct MultipartField {
  std::string name;
  SharedBytes data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // the part's own further header lines
};

bool is_media_type(std::string_view text);
// The parameters of a media type ("multipart/form-data; boundary=\"a b\"" gives boundary = a b,
// unquoted), in the order written; nullopt where is_media_type is false.
using MediaParams = std::vector<std::pair<std::string, std::string>>;
std::optional<MediaParams> media_type_params(std::string_view text);
// A multipart boundary as RFC 2046 allows it: 1 to 70 characters of its set, not ending in a space.
bool valid_boundary(std::string_view boundary);

// Four random 64-bit numbers as 16 lower-case hex digits each, joined by "-".
std::string new_boundary();
RequestBody encode_multipart(const std::vector<MultipartField>& fields, std::string_view boundary);

}  // namespace vorka::fetch
