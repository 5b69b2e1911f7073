// api/server/detail.hpp: the server's Asio and Beast side, shared by its .cpp files only.
//
// Threads of one run: the serving thread runs the accept loop and the signal wait (its own
// io_context); each worker thread runs one io_context of Workers, and every connection, request
// and WebSocket session lives on the one context it was accepted onto. None of them takes the
// interpreter lock: user code runs in the HandlerStage, which answers through StageJob::complete
// (a post back to the connection's context).
// Lifetime: Workers are shared by the run and by every StageJob in flight, so a context stays
// alive as long as something may still post to it; wakers of WebSocket sessions go through a
// ContextRef that is cut before the contexts are destroyed.
#pragma once

#include <utility>  // before asio/awaitable.hpp: g++ 12 misses std::exchange otherwise

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/response.hpp"
#include "api/server/settings.hpp"

namespace vorka::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Request head bytes buffered at most: 8 KiB plus 100 pages of 4 KiB.
inline constexpr std::uint32_t header_limit = 8192 + 100 * 4096;
// A WebSocket message is never buffered past this, whatever ws_max_message_size says.
inline constexpr std::uint64_t websocket_frame_layer_limit = 64u << 20;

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

// A context that wakers on other threads may post to until it is cut.
struct ContextRef {
  std::mutex m;
  asio::io_context* context;  // null once cut
  explicit ContextRef(asio::io_context* c) : context(c) {}
};

class Workers {
 public:
  explicit Workers(unsigned count);
  ~Workers();  // cuts every ContextRef, then destroys the contexts (and every frame left on them)
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void start();
  void stop_and_join();  // handlers still queued stay queued; nothing runs any more
  asio::io_context& next();  // round robin, for a new connection
  std::shared_ptr<ContextRef> ref_of(const asio::any_io_executor& executor) const;

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::shared_ptr<ContextRef>> refs_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// What the connections of one run share, read-only.
struct RunContext {
  ServerSettings settings;
  std::weak_ptr<Workers> workers;
};

// Runs the context until it stops; an exception thrown by a completion handler ends only the
// operation it came from, never the thread.
void run_guarded(asio::io_context& context);

// Posts f to the context unless it was cut; any thread.
void post_to(ContextRef& ref, std::function<void()> f);

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const RunContext> run);

// The path of a request target without query or fragment ("/" when empty), the scheme ("http"
// unless an absolute target names another).
std::string_view target_path(std::string_view target);
std::string_view target_scheme(std::string_view target);

// Everything after the head has been read: extraction, route, binding, handler, middleware.
asio::awaitable<HandlerResponse> dispatch_request(std::shared_ptr<const RunContext> run, const Request& request,
                                                  std::string_view path, HttpMethod method);

// WebSocket upgrade: the test, the checks (an error response when the handshake is refused),
// and the session that takes the socket over after the 101.
bool is_websocket_upgrade(const Request& request);
std::optional<HttpResponse> refuse_websocket_upgrade(const Request& request, std::string_view path,
                                                     const RouteTable& table);
// `early`: bytes the client sent after its handshake that the HTTP reader already took.
asio::awaitable<void> websocket_session(tcp::socket socket, std::string early, Request request, std::string path,
                                        std::shared_ptr<const RunContext> run);

// "Sun, 06 Nov 1994 08:49:37 GMT", remade at most once a second per thread.
std::string_view http_date();

}  // namespace vorka::api::server
