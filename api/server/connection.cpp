// api/server/connection.cpp: what the API server answers on a connection of the shared layer
// (api/server/http_connection.hpp): WebSocket upgrades, methods it does not know, its refusals
// of bodies, and the dispatch of a request that was read whole.
//
// Runs on the connection's worker context; nothing here blocks or takes the interpreter lock.
#include "api/server/detail.hpp"
#include "core/awaitable.hpp"
#include "api/server/http_connection.hpp"

#include "api/errors.hpp"
#include "core/error.hpp"

namespace vorka::api::server {
namespace {

class ApiExchange final : public Exchange {
 public:
  explicit ApiExchange(std::shared_ptr<const RunContext> run) : run_(std::move(run)) {}

  HeadStep on_head(const Request& request, std::string_view path) const override {
    if (is_websocket_upgrade(request)) {
      if (auto refusal = refuse_websocket_upgrade(request, path, *run_->settings.route_table))
        return {HeadStep::Kind::answer, std::move(*refusal)};
      return {HeadStep::Kind::take_over, {}};
    }
    const std::string_view token(request.method_string().data(), request.method_string().size());
    // Method names are case-sensitive on the wire: "get" is not GET.
    if (auto method = parse_http_method(token); !method || method_name(*method) != token) {
      return {HeadStep::Kind::answer,
              build_http_response(error_response(ApiError(ApiErrorKind::method_not_allowed,
                                                           "Invalid method: " + std::string(token))),
                                  HttpMethod::get)};
    }
    return {HeadStep::Kind::read_body, {}};
  }

  HttpResponse too_large(std::uint64_t length, std::uint64_t max) const override {
    return bad_request_response(fill("Request body too large: {} bytes (max: {})", length, max));
  }

  HttpResponse body_failed(const ReadFailure& failure) const override { return bad_request_response(failure.text); }

  asio::awaitable<HttpResponse> respond(const Request& request, std::string_view path) const override {
    const std::string_view token(request.method_string().data(), request.method_string().size());
    const HttpMethod method = *parse_http_method(token);  // on_head refused the others
    HandlerResponse answer = co_await dispatch_request(run_, request, path, method);
    co_return build_http_response(std::move(answer), method);
  }

  asio::awaitable<void> take_over(tcp::socket socket, std::string early, Request request,
                                  std::string path) const override {
    co_await websocket_session(std::move(socket), std::move(early), std::move(request), std::move(path), run_);
  }

 private:
  std::shared_ptr<const RunContext> run_;
};

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const RunContext> run) {
  ConnectionLimits limits{run->settings.connection_idle_timeout, run->settings.max_body_size};
  auto exchange = std::make_shared<const ApiExchange>(std::move(run));
  co_await serve_http_connection(std::move(socket), limits, std::move(exchange), nullptr);
}

}  // namespace vorka::api::server
