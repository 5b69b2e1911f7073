// api/route_table.hpp: an application's HTTP and WebSocket routes and their matching.
//
// One PathRouter per HTTP method that has routes, one for WebSocket routes; the routers map a
// pattern to a route id ("route_{}" / "ws_route_{}", numbered from 0 by two independent
// counters), the maps hold the routes under their ids. Routes are never removed.
// Threads: no lock of its own. While an application owns the table every access happens under
// the application's state lock; once served it is shared read-only (match is const).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/errors.hpp"
#include "api/records.hpp"
#include "api/router.hpp"
#include "schema/descriptor.hpp"

namespace vorka::api {

class RouteHandler;  // api/handlers.hpp

// What a WebSocket route keeps to call for each session; the binding's subclass holds the
// Python callable.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
};

enum class ParamLocation : std::uint8_t { path, query, header, body };

// One declared parameter of a route.
struct ParamSpec {
  std::string name;
  std::optional<ApiValue> default_;  // used when the parameter is absent
  schema::TypeDescriptor type;
  bool required = true;
  ParamLocation location = ParamLocation::path;
};

struct RouteValidator {
  std::vector<ParamSpec> path_params, query_params, header_params;
  std::optional<schema::TypeDescriptor> body;
};

// Kept with a route and handed back; nothing in the server reads it.
struct RouteMetadata {
  std::string name = "handler";
  std::vector<std::string> tags;
  std::optional<std::string> summary, description, operation_id;
  std::uint16_t status_code = 200;
  bool deprecated = false;
};

struct HttpRoute {
  std::shared_ptr<const RouteValidator> validator;  // never null; shared with include_router's copies
  RouteMetadata metadata;
  std::shared_ptr<const RouteHandler> handler;
};

struct WebSocketRoute {
  std::string pattern;  // as stored in the router
  RouteMetadata metadata;
  std::shared_ptr<const WebSocketHandler> handler;
};

class RouteTable {
 public:
  // Adds an HTTP route under the next id. A refused pattern fails with ApiError internal
  // "Route registration failed: {}" around the router's text; the id is used up all the same
  // and the stored route stays, reachable by no match.
  std::optional<ApiError> insert(HttpMethod method, std::string_view pattern, std::shared_ptr<const RouteHandler> handler,
                                 RouteValidator validator, RouteMetadata metadata);
  // The same with a validator that other routes may share (a route included under a prefix).
  std::optional<ApiError> insert(HttpMethod method, std::string_view pattern, std::shared_ptr<const RouteHandler> handler,
                                 std::shared_ptr<const RouteValidator> validator, RouteMetadata metadata);
  // The same for WebSocket routes: "WebSocket route registration failed: {}".
  std::optional<ApiError> insert_websocket(std::string_view pattern, RouteMetadata metadata,
                                           std::shared_ptr<const WebSocketHandler> handler);

  struct HttpMatch {
    const HttpRoute* route;  // owned by the table
    TextMap params;          // name -> captured text, exactly as it stood in the path
  };
  // The path is matched as given; a method with no routes, or a path registered only under
  // other methods, gives no match.
  std::optional<HttpMatch> match(HttpMethod method, std::string_view path) const;

  bool websocket_route_exists(std::string_view path) const;
  const WebSocketRoute* websocket_match(std::string_view path) const;

  std::uint64_t http_route_counter() const noexcept { return http_route_counter_; }
  std::uint64_t websocket_route_counter() const noexcept { return websocket_route_counter_; }

 private:
  std::array<std::unique_ptr<PathRouter>, 7> method_routers_;  // by HttpMethod; made on first use
  std::unordered_map<std::string, HttpRoute> http_routes_;
  PathRouter websocket_router_;
  std::unordered_map<std::string, WebSocketRoute> websocket_routes_;
  std::uint64_t http_route_counter_ = 0;
  std::uint64_t websocket_route_counter_ = 0;
};

}  // namespace vorka::api
