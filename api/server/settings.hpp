// api/server/settings.hpp: what one server run is given: ServerSettings, WebSocketSettings,
// and HandlerStage, the hook through which the binding runs user code.
//
// Plain C++, no Asio and no Python. The route table and the middleware chain are shared
// read-only by every connection; the stage is called from the io threads.
#pragma once

#include "core/limits.hpp"
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "api/route_table.hpp"

namespace vorka::api {

class MiddlewareHandler;  // api/handlers.hpp
class WsPythonClaim;      // api/server/ws_link.hpp

struct WebSocketSettings {
  std::uint64_t max_message_size = 64u << 20;  // larger text or binary messages close with 1009
  std::uint64_t idle_timeout_secs = 300;       // 0: never closed for idleness
  std::uint64_t ping_interval_secs = 30;       // 0: no pings
  bool ping_enabled = true;
};

using MiddlewareChain = std::vector<std::shared_ptr<const MiddlewareHandler>>;

// One request that reached its route handler: the handler and the after-steps run elsewhere
// (the binding's thread that holds the interpreter lock), which calls complete() exactly once,
// from any thread. A job dropped without complete() answers with a 500 itself.
class StageJob {
 public:
  virtual ~StageJob() = default;
  virtual void complete(HandlerResponse response) = 0;

  const HttpRoute* route = nullptr;  // owned by the route table, which outlives the job
  HandlerCall call;
  RequestValues values;
};

// Runs the parts of a request and of a WebSocket session that are user code.
class HandlerStage {
 public:
  virtual ~HandlerStage() = default;
  // The route handler, then the after-steps of the middleware chain, last registered first.
  // Called on io threads; must not block.
  virtual void submit(std::unique_ptr<StageJob> job) = 0;
  // Hands a new session's Python side to the route's handler (released wherever the claim is
  // dropped). Called on io threads.
  virtual void start_websocket(std::shared_ptr<const WebSocketHandler> handler, WsPythonClaim claim) = 0;
  // The server stopped taking requests: end the user code still in flight and return when it
  // has (a handler call that is running is waited for). Called once, on the serving thread.
  virtual void shutdown() = 0;
};

struct ServerSettings {
  std::string listen_address;  // "host:port"; host an IP literal, IPv6 in brackets
  WebSocketSettings websocket_settings;
  std::uint64_t max_body_size = 10u << 20;
  std::shared_ptr<const RouteTable> route_table;
  std::shared_ptr<const MiddlewareChain> middleware_chain;  // null when there is none
  // Absent: handlers and middleware are awaited through their own interfaces.
  std::shared_ptr<HandlerStage> stage;
  // A connection that sends nothing for this long while the server waits for its bytes is
  // closed; handlers and writes are never timed.
  std::chrono::milliseconds connection_idle_timeout{5000};
  // At most this many connections are served at once; further ones wait in the kernel's listen
  // backlog until one ends. Each has at most one request in flight, so this also bounds the
  // runner's queue of requests.
  std::size_t max_connections = limits::server_connections;
};

}  // namespace vorka::api
