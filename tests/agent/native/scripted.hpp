// tests/agent/native/scripted.hpp: a provider that answers from a script and keeps every
// request, and a coroutine driver, for the native tests of the review, change-spec, restructure
// and code agents.
#pragma once

#include "core/awaitable.hpp"
#include <boost/asio/io_context.hpp>

#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "agent/llm/types.hpp"
#include "core/json/reader.hpp"

namespace vorka::agent::testing {

namespace asio = boost::asio;

// Runs a coroutine to its end on a private io_context in the calling thread. T must be
// default-constructible, because the completion handler is given a T even when the coroutine
// threw.
template <class T>
T drive(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr fault;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    fault = e;
    if (!e) out = std::move(v);
  });
  io.run();
  // Must come before the dereference: after a failure `out` is empty.
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

class ScriptedProvider final : public LlmProvider {
 public:
  explicit ScriptedProvider(const char* name = "anthropic") : name_(name) {}
  const char* provider_name() const noexcept override { return name_; }
  std::vector<std::string> supported_models() const override { return {}; }
  asio::awaitable<AgentResult<CompletionResponse>> complete(CompletionRequest request) const override {
    // Held to the end of the body, which has no co_await, so the lock is never kept across a
    // suspension.
    std::lock_guard lock(m_);
    // Recorded before the script is looked at, so a call past its end is counted too.
    requests.push_back(std::move(request));
    if (script.empty()) co_return AgentError::text(AgentErrorKind::api, "script ended");
    auto next = std::move(script.front());
    script.pop_front();
    co_return next;
  }
  asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> stream(CompletionRequest) const override {
    co_return AgentError::text(AgentErrorKind::streaming, "no");
  }

  // A reply whose text is `t`.
  void text(std::string t) const {
    CompletionResponse r;
    r.content = std::move(t);
    script.push_back(std::move(r));
  }
  // A reply with one tool call.
  void call(std::string name, std::string json_args, std::string t = {}) const {
    CompletionResponse r;
    r.content = std::move(t);
    r.tool_calls.emplace();
    // The id is the same for every scripted call, and the arguments must be valid JSON text.
    r.tool_calls->push_back(ToolCall{"call_0", std::move(name), json::parse_json(json_args)});
    script.push_back(std::move(r));
  }
  void error(AgentError e) const { script.push_back(std::move(e)); }

  // Mutable because complete() is const and consumes it. The helpers above push without taking the
  // lock, so fill the script before the run starts.
  mutable std::deque<AgentResult<CompletionResponse>> script;
  mutable std::vector<CompletionRequest> requests;

 private:
  const char* name_;
  mutable std::mutex m_;
};

}  // namespace vorka::agent::testing
