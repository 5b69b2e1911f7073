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

#include "core/awaitable.hpp"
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
#include "api/server/answers_owed.hpp"
#include "api/server/http_connection.hpp"
#include "api/server/http_reader.hpp"
#include "api/server/settings.hpp"

namespace vorka::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A WebSocket message is never buffered past this, whatever ws_max_message_size says.
inline constexpr std::uint64_t websocket_frame_layer_limit = 64u << 20;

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

  void start();  // each thread has taken its thread-local storage; throws when one cannot start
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
  std::shared_ptr<AnswersOwed> owed = std::make_shared<AnswersOwed>();  // what a stop for user code waits for
};

// Runs the context until it stops; an exception thrown by a completion handler ends only the
// operation it came from, never the thread.
void run_guarded(asio::io_context& context);

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const RunContext> run);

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

}  // namespace vorka::api::server
