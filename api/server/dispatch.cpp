// api/server/dispatch.cpp: a request whose head and body have been read, from extraction to
// the handler response: extraction, route match, parameter binding, the route handler and the
// middleware steps.
//
// Runs on the connection's worker thread without the interpreter lock. With a HandlerStage the
// handler and the after-steps go to it as one job and the coroutine waits for its answer;
// without one they are awaited one by one through their own interfaces.
#include "api/server/detail.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include "core/awaitable.hpp"

#include <optional>
#include <cxxabi.h>

#include "api/bind.hpp"
#include "api/handlers.hpp"
#include "api/request.hpp"
#include "core/reserved_post.hpp"

namespace vorka::api::server {
namespace {

// A bare 500, for when not even an error's text can be had: makes no allocation.
HandlerResponse bare_error() noexcept {
  HandlerResponse bare;
  bare.status = 500;
  return bare;
}

// The waiting coroutine is resumed, never dropped: dropping its handler (awaitable_thread) posts
// the coroutine's destruction, an allocation that fails near a memory limit, and it happens in a
// destructor (the runner unwinding a std::bad_alloc, or a failed start unwinding here), where a
// throw ends the process. So everything the answer needs is allocated before the handler is
// taken, the answer goes through a post whose memory is taken with the job, and a job dropped
// unanswered answers with an error.
template <class Handler>
class AsioJob final : public StageJob {
 public:
  AsioJob(asio::any_io_executor executor, std::shared_ptr<Workers> workers, std::shared_ptr<AnswersOwed> owed)
      : answer_(std::make_unique<Answer>()), executor_(std::move(executor)), workers_(std::move(workers)) {
    answer_->owed = OwedAnswer(std::move(owed));
  }

  void take(Handler&& handler) noexcept { answer_->handler.emplace(std::move(handler)); }

  // Resumes the waiting coroutine on its own context.
  void complete(HandlerResponse response) override {
    answer_->response = std::move(response);
    send(false);
  }

  ~AsioJob() override {
    if (answer_ && answer_->handler) send(true);
  }

 private:
  struct Answer {
    std::optional<Handler> handler;
    HandlerResponse response;
    // Settled when the posted answer goes: after the resumed coroutine has handed the response
    // to its writer (or with the context, unrun).
    OwedAnswer owed;
  };

  void send(bool dropped) noexcept {
    post_.post(executor_, [answer = std::move(answer_), dropped]() mutable {
      if (dropped) answer->response = dropped_answer();
      std::move (*answer->handler)(std::move(answer->response));
    });
  }

  // Built on the connection's thread, where memory may have come back since.
  static HandlerResponse dropped_answer() noexcept {
    try {
      return error_response(
          ApiError(ApiErrorKind::internal, "Python handler execution failed: the request was dropped unanswered"));
    } catch (...) {
      return bare_error();
    }
  }

  std::unique_ptr<Answer> answer_;    // null once sent
  asio::any_io_executor executor_;    // the connection's context
  std::shared_ptr<Workers> workers_;  // keeps the connection's context alive for the answer
  ReservedPost post_;                 // taken with the job: the answer's post cannot fail
};

struct StageInitiation {
  HandlerStage* stage;
  std::shared_ptr<Workers> workers;
  std::shared_ptr<AnswersOwed> owed;
  const HttpRoute* route;
  HandlerCall* call;
  RequestValues* values;

  // Runs on the coroutine's thread, inside its suspension: nothing may escape with the handler
  // not taken.
  template <class Handler>
  void operator()(Handler&& handler) {
    using Job = AsioJob<std::decay_t<Handler>>;
    std::unique_ptr<Job> job;
    try {
      job = std::make_unique<Job>(asio::get_associated_executor(handler), std::move(workers), std::move(owed));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // No room for the job: the coroutine is resumed here, at once.
      return std::forward<Handler>(handler)(bare_error());
    }
    job->take(std::forward<Handler>(handler));
    job->route = route;
    job->call = std::move(*call);
    job->values = std::move(*values);
    try {
      stage->submit(std::move(job));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // The job was dropped unqueued: its destructor answered.
    }
  }
};

template <class Token>
auto async_run_stage(StageInitiation initiation, Token token) {
  return asio::async_initiate<Token, void(HandlerResponse)>(std::move(initiation), token);
}

HandlerResponse answer(ApiError error) { return error_response(error); }

// The route handler and the middleware through their own interfaces.
asio::awaitable<HandlerResponse> run_generic(const RunContext& run, const HttpRoute& route, HandlerCall call,
                                             RequestValues values) {
  const MiddlewareChain* chain = run.settings.middleware_chain.get();
  if (chain) {
    for (const auto& m : *chain) {
      StepOutcome step = co_await m->before(call.request);
      if (step) co_return answer(std::move(*step));
    }
  }
  HandlerResponse response;
  if (!route.handler) {
    response = answer(ApiError(ApiErrorKind::internal, "Python handler execution failed: no handler"));
  } else {
    RequestRecord after_record;
    after_record.path = call.request.path;
    after_record.method = call.request.method;
    HandlerOutcome outcome = co_await route.handler->call(std::move(call), std::move(values));
    if (auto* r = std::get_if<HandlerResponse>(&outcome)) response = std::move(*r);
    else response = answer(std::move(std::get<ApiError>(outcome)));
    if (chain) {
      for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
        StepOutcome step = co_await (*it)->after(after_record, response);
        if (step) {
          response = answer(std::move(*step));
          break;
        }
      }
    }
  }
  co_return response;
}

}  // namespace

asio::awaitable<HandlerResponse> dispatch_request(std::shared_ptr<const RunContext> run, const Request& request,
                                                  std::string_view path, HttpMethod method) {
  std::vector<RawHeader> headers;
  headers.reserve(16);
  for (const auto& field : request) {
    auto name = field.name_string();
    auto value = field.value();
    headers.push_back({std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size())});
  }
  const std::string_view target(request.target().data(), request.target().size());
  auto extracted = extract_request(headers, path, target, method, request.body());
  if (auto* error = std::get_if<ApiError>(&extracted)) co_return answer(std::move(*error));
  RequestRecord record = std::move(std::get<RequestRecord>(extracted));

  auto match = run->settings.route_table->match(record.method, record.path);
  if (!match) {
    co_return answer(ApiError(ApiErrorKind::route_not_found, fill("{} {}", method_name(record.method), record.path)));
  }
  record.path_params = std::move(match->params);
  // Captures are matched as sent and handed on decoded, as query values are.
  for (auto& [name, value] : record.path_params) {
    if (value.find('%') == std::string::npos) continue;
    std::string scratch;
    std::string_view decoded = decode_path_component(value, scratch);
    if (decoded.data() == scratch.data()) value = std::move(scratch);
  }
  auto bound = bind_parameters(*match->route, record);
  if (auto* failures = std::get_if<FailureList>(&bound)) co_return answer(ApiError(std::move(*failures)));
  RequestValues values = std::move(std::get<RequestValues>(bound));
  HandlerCall call{std::move(record), nullptr};

  HandlerResponse response;
  if (HandlerStage* stage = run->settings.stage.get()) {
    StageInitiation initiation{stage, run->workers.lock(), run->owed, match->route, &call, &values};
    response = co_await async_run_stage(std::move(initiation), asio::use_awaitable);
  } else {
    response = co_await run_generic(*run, *match->route, std::move(call), std::move(values));
  }
  // An interim (1xx) or otherwise unusable status would leave the client waiting for another
  // response, pairing every later one with the wrong request.
  if (response.status < 200 || response.status > 599) {
    co_return answer(ApiError(ApiErrorKind::internal, fill("Invalid status code: {}", response.status)));
  }
  co_return response;
}

}  // namespace vorka::api::server
