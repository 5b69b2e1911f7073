// api/server/http_reader.hpp: reading one HTTP/1.x request from a connection's buffer: the
// parser steps, the bounds on what is buffered, and the framing checks made once the head is
// read. No I/O: the connection reads into the buffer and calls these (so can a test harness).
//
// Bounds: the read buffer never grows past read_buffer_limit; the head stops at header_limit
// (431); a field Beast cannot hold (64 KiB) is 431 in the head and 400 in a trailer; a chunk-size
// line (with its extensions) or a trailer section past chunk_line_limit is 400. Every refusal
// closes the connection.
#pragma once

#include <utility>  // before asio: g++ 12 misses std::exchange otherwise

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>


namespace vorka::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Request head bytes buffered at most: 8 KiB plus 100 pages of 4 KiB.
inline constexpr std::uint32_t header_limit = 8192 + 100 * 4096;

// A request body in a string that grows as bytes arrive: at most 64 KiB are reserved up front,
// whatever Content-Length claims, and the parser's own limit stops it at max_body_size.
struct GrowingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64u << 10)));
      ec = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Request = http::request<GrowingBody>;
using RequestParser = http::request_parser<GrowingBody>;

// The path of a request target without query or fragment ("/" when empty), the scheme ("http"
// unless an absolute target names another).
std::string_view target_path(std::string_view target);
std::string_view target_scheme(std::string_view target);


// What the buffer holds unparsed at most while a chunk-size line or the trailer section waits
// for its end.
inline constexpr std::size_t chunk_line_limit = 8192;
// The read buffer: a whole head plus one read.
inline constexpr std::size_t read_buffer_limit = header_limit + (64u << 10);

// A request's reading failed: the answer's status and, for a body failure, its text (empty:
// answered without a body).
struct ReadFailure {
  unsigned status = 400;
  std::string text;
  bool body_limit = false;  // a chunked body grew past the maximum
};

// One request's parser with the connection's limits; remade for each request.
class RequestReader {
 public:
  explicit RequestReader(std::uint64_t max_body);
  RequestReader(const RequestReader&) = delete;  // the parser keeps a reference to on_chunk_
  RequestReader& operator=(const RequestReader&) = delete;

  RequestParser& parser() { return parser_; }

  // Parses what the buffer holds. need_more: read more into the buffer (read_room() bytes at
  // most; 0 means the buffer is full, which parse() has already reported). Any other error is
  // final for the connection; failure() then says how to answer.
  boost::system::error_code parse(beast::flat_buffer& buffer);
  // The client ended its stream (EOF): the parser's verdict.
  boost::system::error_code parse_eof();
  static std::size_t read_room(const beast::flat_buffer& buffer);

  // After the head: the framing refusal (Transfer-Encoding, and a Host missing, repeated or
  // outside RFC 9110's grammar), if any. Also decides
  // whether the request must end the connection (an HTTP/1.0 request with Transfer-Encoding).
  std::optional<ReadFailure> check_head();
  bool must_close() const { return must_close_; }

  // The failure behind the last error parse() returned, for the answer (its status when the head
  // failed, its status and text when the body did).
  const ReadFailure& failure() const { return failure_; }

  std::uint64_t declared_body() const { return declared_; }

 private:
  RequestParser parser_;
  std::function<void(std::uint64_t, boost::beast::string_view, boost::system::error_code&)> on_chunk_;
  std::uint64_t max_body_;
  std::uint64_t declared_ = 0;  // chunk sizes so far
  bool chunk_over_ = false;
  bool must_close_ = false;
  ReadFailure failure_;
};

}  // namespace vorka::api::server
