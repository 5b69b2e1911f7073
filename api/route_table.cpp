// api/route_table.cpp: route insertion with ids, and matching.
#include "api/route_table.hpp"

namespace vorka::api {

// Registers and finds routes in two steps: a PathRouter turns a path into an id string, and a hash
// map turns that id into the stored route. Insertion files the route first and then offers the
// pattern to the router, so an id the router hands out has its route in place. Matching asks the
// router, then the map, and returns pointers into the map, which stay good while the table lives
// because routes are not erased and rehashing leaves elements where they are. HTTP and WebSocket
// routes keep separate routers, maps and counters.
std::optional<ApiError> RouteTable::insert(HttpMethod method, std::string_view pattern,
                                           std::shared_ptr<const RouteHandler> handler, RouteValidator validator,
                                           RouteMetadata metadata) {
  return insert(method, pattern, std::move(handler), std::make_shared<const RouteValidator>(std::move(validator)),
                std::move(metadata));
}

std::optional<ApiError> RouteTable::insert(HttpMethod method, std::string_view pattern,
                                           std::shared_ptr<const RouteHandler> handler,
                                           std::shared_ptr<const RouteValidator> validator, RouteMetadata metadata) {
  std::string id = fill("route_{}", http_route_counter_++);
  // The map gets its own copy of the id, because the router takes the string itself below.
  http_routes_.insert_or_assign(id, HttpRoute{std::move(validator), std::move(metadata), std::move(handler)});
  auto& router = method_routers_[static_cast<std::size_t>(method)];
  if (!router) router = std::make_unique<PathRouter>();
  if (auto refusal = router->insert(pattern, std::move(id)))
    return ApiError(ApiErrorKind::internal, text(Errc::route_registration_failed, *refusal));
  return std::nullopt;
}

std::optional<ApiError> RouteTable::insert_websocket(std::string_view pattern, RouteMetadata metadata,
                                                     std::shared_ptr<const WebSocketHandler> handler) {
  std::string id = fill("ws_route_{}", websocket_route_counter_++);
  websocket_routes_.insert_or_assign(id, WebSocketRoute{std::string(pattern), std::move(metadata), std::move(handler)});
  if (auto refusal = websocket_router_.insert(pattern, std::move(id)))
    return ApiError(ApiErrorKind::internal, text(Errc::websocket_route_registration_failed, *refusal));
  return std::nullopt;
}

std::optional<RouteTable::HttpMatch> RouteTable::match(HttpMethod method, std::string_view path) const {
  const auto& router = method_routers_[static_cast<std::size_t>(method)];
  if (!router) return std::nullopt;
  auto m = router->match(path);
  if (!m) return std::nullopt;
  auto it = http_routes_.find(*m->value);
  if (it == http_routes_.end()) return std::nullopt;
  HttpMatch out{&it->second, {}};
  out.params.reserve(m->params.size());
  // Captures are views into path and the trie, so they are copied into strings that can outlive
  // path. When a pattern uses one name twice the rightmost capture wins: /:id/:id on /1/2 gives id
  // = 2.
  for (const auto& [name, value] : m->params) out.params.insert_or_assign(std::string(name), std::string(value));
  return out;
}

bool RouteTable::websocket_route_exists(std::string_view path) const { return websocket_router_.match(path).has_value(); }

const WebSocketRoute* RouteTable::websocket_match(std::string_view path) const {
  auto m = websocket_router_.match(path);
  if (!m) return nullptr;
  auto it = websocket_routes_.find(*m->value);
  return it == websocket_routes_.end() ? nullptr : &it->second;
}

}  // namespace vorka::api
