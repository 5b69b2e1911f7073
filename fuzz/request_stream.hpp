// fuzz/request_stream.hpp: what the request-path harnesses share: a client's bytes held in
// memory and handed out in reads of a chosen size, and the connection layer's way of reading a
// head or a body from it (api/server/http_connection.cpp).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "api/server/http_reader.hpp"

namespace fuzz_request {

namespace beast = boost::beast;
namespace http = boost::beast::http;

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

// What a client's socket would return to successive reads.
class MemoryStream {
 public:
  MemoryStream(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  // Copies into the buffer's free room like a socket read; 0 at the end of the stream.
  std::size_t read_some(beast::flat_buffer& buffer, std::size_t room) {
    std::size_t n = std::min({room, step_, data_.size()});
    if (n == 0) return 0;
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), data_.data(), n);
    buffer.commit(n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

// Reads until the parser stops asking for more (the head, or the whole message); false when the
// stream ended first.
inline bool fill(vorka::api::server::RequestReader& reader, MemoryStream& stream, beast::flat_buffer& buffer,
                 boost::system::error_code& ec, bool head) {
  using vorka::api::server::RequestReader;
  auto& parser = reader.parser();
  for (;;) {
    ec = reader.parse(buffer);
    require(buffer.size() <= vorka::api::server::read_buffer_limit);
    if (head ? parser.is_header_done() : parser.is_done()) return true;
    if (ec != http::error::need_more) return true;
    std::size_t room = RequestReader::read_room(buffer);
    require(room > 0);
    if (stream.read_some(buffer, room) == 0) return false;
  }
}

}  // namespace fuzz_request
