// api/middleware.cpp: the middleware interface's default before-step.
#include "api/handlers.hpp"
#include "core/awaitable.hpp"

namespace vorka::api {

boost::asio::awaitable<StepOutcome> default_before_hook() { co_return std::nullopt; }

boost::asio::awaitable<StepOutcome> MiddlewareHandler::before(const RequestRecord&) const {
  return default_before_hook();
}

}  // namespace vorka::api
