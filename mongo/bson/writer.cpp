// mongo/bson/writer.cpp: framing of documents and the variable-length payloads.
#include "mongo/bson/writer.hpp"

#include "core/error.hpp"

#include <charconv>
#include <limits>

namespace vorka::mongo {

namespace {
constexpr std::size_t max_frame = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

std::int32_t framed_length(std::size_t n) {
  if (n > max_frame) throw Error(ErrorKind::value, "BSON document too large");
  return static_cast<std::int32_t>(n);
}
}  // namespace

void BsonWriter::close(std::size_t at) {
  buf_.push_back('\0');
  // The closing zero is pushed first so that the length counts it. The frame is taken to run to
  // the end of the buffer, so inner documents must be closed before outer ones.
  std::int32_t n = framed_length(buf_.size() - at);
  std::memcpy(buf_.data() + at, &n, 4);
}

std::string BsonWriter::finish() && {
  // The top-level frame starts at 0, where the constructor reserved its length.
  close(0);
  return std::move(buf_);
}

void BsonWriter::string(std::string_view k, std::string_view v) {
  key(BsonType::string, k);
  // The length counts the NUL, so "Ada" is stored with 4.
  put_i32(buf_, framed_length(v.size() + 1));
  buf_.append(v);
  buf_.push_back('\0');
}

void BsonWriter::binary(std::string_view k, std::uint8_t subtype, std::string_view data) {
  key(BsonType::binary, k);
  put_i32(buf_, framed_length(data.size()));
  buf_.push_back(static_cast<char>(subtype));
  buf_.append(data);
}

std::string_view index_key(std::size_t i, char (&buf)[24]) {
  // A 64-bit index has at most 20 digits, so it fits. The view points into buf and changes with
  // the next call on the same buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  return {buf, static_cast<std::size_t>(end - buf)};
}

}  // namespace vorka::mongo
