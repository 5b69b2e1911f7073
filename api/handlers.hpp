// api/handlers.hpp: the handler interfaces the server calls: RouteHandler and MiddlewareHandler.
//
// Include only where the server's coroutines are (Boost.Asio's awaitable): route tables hold
// the handlers by forward declaration.
// Threads: handler objects are shared (reference-counted) by the route table, the middleware
// chain and every request in flight, on all worker threads: every operation may run
// concurrently, and the awaitables it returns may move between worker threads.
// References: `before` and `after` take their arguments by reference; the caller keeps them
// alive until the awaitable has finished (dispatch awaits each step at once).
#pragma once

#include "core/awaitable.hpp"

#include <optional>
#include <variant>

#include "api/errors.hpp"
#include "api/records.hpp"

namespace vorka::api {

// A handler response, or the error to answer instead.
using HandlerOutcome = std::variant<HandlerResponse, ApiError>;
// Success (nullopt), or the error to answer instead.
using StepOutcome = std::optional<ApiError>;

class RouteHandler {
 public:
  virtual ~RouteHandler() = default;
  // Both arguments are moved into the awaitable; each call is independent.
  virtual boost::asio::awaitable<HandlerOutcome> call(HandlerCall call, RequestValues values) const = 0;
};

// Completes at once with success and does nothing else: the before-step of middleware that has
// none of its own.
boost::asio::awaitable<StepOutcome> default_before_hook();

class MiddlewareHandler {
 public:
  virtual ~MiddlewareHandler() = default;
  // Runs before the route handler, in registration order. Defaults to default_before_hook().
  virtual boost::asio::awaitable<StepOutcome> before(const RequestRecord& request) const;
  // Runs after it, in reverse registration order; may change the response (its headers above all).
  virtual boost::asio::awaitable<StepOutcome> after(const RequestRecord& request, HandlerResponse& response) const = 0;
};

}  // namespace vorka::api
