// api/server/http_connection.hpp: the connection layer every HTTP server of the library shares:
// one HTTP/1.x connection read request by request with the reader's limits and framing rules
// (api/server/http_reader.hpp), the idle time-out, pipelining, the bounded linger after a
// refusal, the close of a connection whose client left (end of stream or reset) while its answer
// was made (the answer is dropped), and the stop of a whole server's connections. What a
// request means is the server's: an Exchange says, per request, what to answer.
//
//   auto set = std::make_shared<ConnectionSet>();
//   asio::co_spawn(executor, serve_http_connection(std::move(socket), limits, exchange, set), detached);
//   set->stop(std::chrono::seconds(5));   // any thread: idle connections close now, busy ones
//                                         // after their exchange, all of them by the deadline
//
// Threads: one coroutine per connection on its socket's executor; nothing here blocks or takes
// the interpreter lock. An Exchange is shared by the connections of one server, on any thread.
#pragma once

#include <utility>  // before asio: g++ 12 misses std::exchange otherwise

#include "core/awaitable.hpp"
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/response.hpp"
#include "api/server/http_reader.hpp"

namespace vorka::api::server {

using tcp = asio::ip::tcp;

struct ConnectionLimits {
  // A connection that sends nothing for this long while the server waits for its bytes closes.
  std::chrono::milliseconds idle_timeout{5000};
  // Bodies past this are refused (declared length) or stopped (chunked) before they are held.
  std::uint64_t max_body = 10u << 20;
};

// What the connection does with a request whose head passed the framing checks.
struct HeadStep {
  enum class Kind : std::uint8_t {
    answer,     // send `response` now; a body not yet read closes the connection after it
    read_body,  // read the body (refusals from too_large / body_failed), then respond()
    skip_body,  // respond() ignores the body: it is read and dropped, or, when it cannot be
                // (too large, malformed), the answer goes out anyway and the connection closes
    take_over,  // the Exchange takes the socket (a protocol upgrade)
  };
  Kind kind = Kind::read_body;
  HttpResponse response;  // Kind::answer only
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual HeadStep on_head(const Request& request, std::string_view path) const = 0;
  // A declared length over the limit, refused before any of it is read.
  virtual HttpResponse too_large(std::uint64_t length, std::uint64_t max) const = 0;
  // The body could not be read (a chunked body past the limit among them: failure.body_limit).
  virtual HttpResponse body_failed(const ReadFailure& failure) const = 0;
  // The answer to a request whose body is read (or skipped). It must carry its own framing
  // (content-length) and, for HEAD, no body.
  virtual asio::awaitable<HttpResponse> respond(const Request& request, std::string_view path) const = 0;
  // Kind::take_over: `early` holds bytes the client sent after the head that are already read.
  virtual asio::awaitable<void> take_over(tcp::socket socket, std::string early, Request request,
                                          std::string path) const;
};

struct ConnState;

// The live connections of one server. Holding one is optional: a server that stops by tearing
// down its contexts needs none.
class ConnectionSet {
 public:
  // Idle connections close at once; busy ones finish their current exchange (answered with
  // "connection: close") and close; whatever is still open after `limit` is closed. Any thread.
  void stop(std::chrono::milliseconds limit);
  bool stopping() const;
  std::size_t size() const;

 private:
  friend struct ConnGuard;
  friend asio::awaitable<void> serve_http_connection(tcp::socket, ConnectionLimits, std::shared_ptr<const Exchange>,
                                                     std::shared_ptr<ConnectionSet>);
  using Entry = std::list<std::weak_ptr<ConnState>>::iterator;
  // false: the set is stopping and the connection must not be served.
  bool add(const std::shared_ptr<ConnState>& state, Entry& entry);
  void remove(Entry entry);

  mutable std::mutex m_;
  std::list<std::weak_ptr<ConnState>> live_;
  bool stopping_ = false;
  std::chrono::milliseconds limit_{0};
};

// Serves one accepted connection until the client or a refusal ends it; `set` may be null.
asio::awaitable<void> serve_http_connection(tcp::socket socket, ConnectionLimits limits,
                                            std::shared_ptr<const Exchange> exchange,
                                            std::shared_ptr<ConnectionSet> set);

// HTTP/1.1 status line, the response's fields, our Date and the connection field, the body.
void append_response(std::string& out, const HttpResponse& r, bool keep_alive, unsigned version);

// The client closed or reset its end of the connection (no waiting; unread bytes do not hide it).
bool peer_gone(tcp::socket& socket);

// An accept that failed for a moment (a peer gone before accept, out of descriptors or memory):
// the accept loop waits briefly and goes on, since accepting again at once would spin.
bool transient_accept_error(const boost::system::error_code& ec);

// "Sun, 06 Nov 1994 08:49:37 GMT", remade at most once a second per thread.
std::string_view http_date();

}  // namespace vorka::api::server
