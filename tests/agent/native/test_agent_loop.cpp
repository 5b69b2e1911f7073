// The coding agent's loop, the tool executor and the context manager, driven natively: a scripted
// provider, recording and cancelling handlers, a denying approval handler and limits in ms.
#include <gtest/gtest.h>

#include "core/awaitable.hpp"
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <deque>
#include <thread>

#include "agent/agents/coding.hpp"
#include "agent/context.hpp"
#include "agent/tokenizer.hpp"
#include "agent/tools/tool.hpp"
#include "core/json/writer.hpp"

namespace vorka::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json::JsonValue;
using json::JsonObject;
using json::JsonArray;

// Runs a coroutine on a private io_context until no work is left. An exception is rethrown inside
// the completion handler and so leaves through io.run(), before the empty optional could be read.
template <class T>
T drive(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

// Hands out the scripted replies in order and keeps every request for the tests to inspect. Past
// the end of the script it answers with plain text, which ends an agent run normally, so a test
// may leave out the closing reply.
class ScriptedProvider final : public LlmProvider {
 public:
  explicit ScriptedProvider(const char* name = "anthropic") : name_(name) {}
  const char* provider_name() const noexcept override { return name_; }
  std::vector<std::string> supported_models() const override { return {}; }
  asio::awaitable<AgentResult<CompletionResponse>> complete(CompletionRequest request) const override {
    std::lock_guard lock(m_);
    requests.push_back(std::move(request));
    if (script.empty()) co_return text("(script ended)");
    auto next = std::move(script.front());
    script.pop_front();
    co_return next;
  }
  asio::awaitable<AgentResult<std::unique_ptr<ChunkStream>>> stream(CompletionRequest) const override {
    co_return AgentError::text(AgentErrorKind::streaming, "no");
  }

  static AgentResult<CompletionResponse> text(std::string t) {
    CompletionResponse r;
    r.content = std::move(t);
    return r;
  }
  // The list is set even when `calls` is empty, which gives a reply with a present but empty call
  // list. Ids are id0, id1 and so on, and start again at id0 in each reply.
  static AgentResult<CompletionResponse> calls(std::vector<std::pair<std::string, JsonValue>> calls,
                                               std::string t = {}) {
    CompletionResponse r;
    r.content = std::move(t);
    r.tool_calls.emplace();
    int i = 0;
    for (auto& [name, args] : calls) r.tool_calls->push_back({"id" + std::to_string(i++), name, args});
    return r;
  }

  mutable std::deque<AgentResult<CompletionResponse>> script;
  mutable std::vector<CompletionRequest> requests;

 private:
  const char* name_;
  mutable std::mutex m_;
};

// A native tool: waits `delay`, then answers from `answer` (attempt number in, outcome out).
class FakeTool final : public AgentTool {
 public:
  FakeTool(std::string name, std::function<AgentResult<JsonValue>(int)> answer, std::chrono::milliseconds delay = 0ms)
      : name_(std::move(name)), answer_(std::move(answer)), delay_(delay) {}
  const std::string& name() const noexcept override { return name_; }
  const std::string& description() const noexcept override { return name_; }
  std::vector<ToolParameter> parameters() const override { return params; }
  asio::awaitable<AgentResult<JsonValue>> execute(JsonValue) const override {
    // Counted before the delay, so an attempt that is later dropped by a timeout still shows in
    // `attempts`.
    int n = ++attempts;
    if (delay_.count()) {
      // The timer runs on the executor of the calling coroutine, so waiting does not block the
      // thread and a timeout can overtake it.
      asio::steady_timer t(co_await asio::this_coro::executor, delay_);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return answer_(n);
  }
  std::vector<ToolParameter> params;
  mutable std::atomic<int> attempts{0};

 private:
  std::string name_;
  std::function<AgentResult<JsonValue>(int)> answer_;
  std::chrono::milliseconds delay_;
};

// Keeps every event in order. It can also play a broken sink, through fail_on, or a user who
// cancels, through cancel_after_turns.
class RecordingHandler : public StreamHandler {
 public:
  asio::awaitable<std::optional<AgentError>> on_event(StreamEvent e) override {
    events.push_back(std::move(e));
    // The event is stored first, so the one that failed is the last in `events`.
    if (fail_on && events.back().kind == *fail_on) co_return AgentError::text(AgentErrorKind::streaming, "sink broke");
    co_return std::nullopt;
  }
  bool is_cancelled() const override {
    ++asked;
    // With a limit of 2 the first two questions get false and the third gets true. Without a limit
    // the run is never cancelled.
    return cancel_after_turns && asked > *cancel_after_turns;
  }
  std::vector<StreamEventKind> kinds() const {
    std::vector<StreamEventKind> out;
    for (auto& e : events) out.push_back(e.kind);
    return out;
  }
  std::vector<StreamEvent> events;
  std::optional<StreamEventKind> fail_on;
  std::optional<int> cancel_after_turns;
  mutable int asked = 0;
};

// Gives the same decision to every request and records what it was asked. Without a kind it
// returns an error, which stands for a handler that failed rather than one that said no.
class Deciding final : public ApprovalHandler {
 public:
  explicit Deciding(std::optional<ApprovalDecisionKind> kind) : kind_(kind) {}
  asio::awaitable<AgentResult<ApprovalDecision>> request_approval(ApprovalRequest r) const override {
    seen.push_back(std::move(r));
    if (!kind_) co_return AgentError::text(AgentErrorKind::approval_denied, "handler down");
    co_return ApprovalDecision{*kind_, std::nullopt, {}};
  }
  mutable std::vector<ApprovalRequest> seen;

 private:
  std::optional<ApprovalDecisionKind> kind_;
};

// One agent setup per test. Tests change `builder` and `handler` first; the agent itself is built
// only in run(), so changes made before that take effect.
struct Rig {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  ToolRegistryRef registry = std::make_shared<ToolRegistry>();
  RecordingHandler handler;
  CodingAgentBuilder builder;

  Rig() {
    builder.provider = provider;
    builder.registry = registry;
  }
  std::shared_ptr<FakeTool> tool(std::string name, std::function<AgentResult<JsonValue>(int)> f,
                                 std::chrono::milliseconds delay = 0ms) {
    auto t = std::make_shared<FakeTool>(std::move(name), std::move(f), delay);
    // register_tool returns an error when it refuses a tool, so an empty result means success.
    EXPECT_FALSE(registry->register_tool(t));
    return t;
  }
  AgentResult<std::string> run(std::string task = "task") {
    // std::get throws if the build failed, so a bad configuration stops the test here.
    auto agent = std::get<std::shared_ptr<const CodingAgent>>(builder.build());
    return drive(agent->run_with_handler(std::move(task), handler));
  }
  std::string last_tool_result() const {
    // Looks in the last request sent to the model, so the tool's answer is visible only if another
    // model call followed it. At least one request must have been made.
    const auto& msgs = provider->requests.back().messages;
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
      if (it->role == MessageRole::tool) return it->content;
    return "(none)";
  }
};

// The "ok: " prefix keeps a successful reply apart from an error whose text happens to be the
// same.
std::string error_text(const AgentResult<std::string>& r) {
  return r.index() == 1 ? std::get<AgentError>(r).display() : "ok: " + std::get<std::string>(r);
}

using K = StreamEventKind;

TEST(AgentLoop, TextReplyEvents) {
  Rig rig;
  rig.provider->script.push_back(ScriptedProvider::text("answer"));
  EXPECT_EQ(error_text(rig.run()), "ok: answer");
  // A turn without tool calls: the text is reported, then the run's completion, and the final
  // response comes last.
  EXPECT_EQ(rig.handler.kinds(),
            (std::vector<K>{K::run_started, K::llm_request, K::assistant_text, K::run_completed, K::final_response}));
  EXPECT_EQ(rig.handler.events[1].text, "claude-sonnet-4-20250514");
  // run_completed carries the number of turns used, here one.
  EXPECT_EQ(rig.handler.events[3].number, 1u);
  const auto& req = rig.provider->requests.at(0);
  EXPECT_EQ(req.model, "claude-sonnet-4-20250514");
  EXPECT_EQ(req.temperature, 0.0f);
  EXPECT_EQ(req.max_tokens, 8192u);
  // With an empty registry the field is left unset rather than sent as an empty list.
  EXPECT_FALSE(req.tools.has_value());
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[0].role, MessageRole::system);
  // Pins the length of the default system prompt in bytes, so any edit that changes its size shows
  // up here.
  EXPECT_EQ(req.messages[0].content.size(), 434u);
}

// A present but empty call list counts as no calls, so the run ends instead of asking the model
// again. Empty text gives no assistant_text event.
TEST(AgentLoop, EmptyTextAndEmptyCallListEndTheRun) {
  Rig rig;
  auto r = ScriptedProvider::calls({});
  rig.provider->script.push_back(std::move(r));
  EXPECT_EQ(error_text(rig.run()), "ok: ");
  EXPECT_EQ(rig.handler.kinds(), (std::vector<K>{K::run_started, K::llm_request, K::run_completed, K::final_response}));
}

TEST(AgentLoop, ApprovedToolEvents) {
  Rig rig;
  rig.tool("bash", [](int) { return JsonValue("ran"); });
  rig.provider->script.push_back(ScriptedProvider::calls({{"bash", JsonObject{{"cmd", "ls"}}}}));
  rig.provider->script.push_back(ScriptedProvider::text("done"));
  EXPECT_EQ(error_text(rig.run()), "ok: done");
  // "bash" needs approval, and no handler was set here, so the builder's default one approves it.
  // The approval pair comes between the request and the execution, and the second model call
  // closes the run.
  EXPECT_EQ(rig.handler.kinds(),
            (std::vector<K>{K::run_started, K::llm_request, K::tool_call_requested, K::approval_requested,
                            K::approval_decided, K::tool_executing, K::tool_completed, K::llm_request,
                            K::assistant_text, K::run_completed, K::final_response}));
  EXPECT_EQ(rig.handler.events[3].detail, "Execute tool 'bash'");
  EXPECT_TRUE(rig.handler.events[4].approved);
  EXPECT_EQ(rig.handler.events[9].number, 2u);
  // The model sees the result as JSON text, hence the quotes around a plain string.
  EXPECT_EQ(rig.last_tool_result(), "\"ran\"");
}

// `kind` is the handler's answer, or nothing for a handler that fails. `attempts` is how often the
// tool really ran, which is 0 for anything but an approval.
struct DecisionCase {
  std::optional<ApprovalDecisionKind> kind;
  std::string outcome;       // the run's result text or error
  std::string tool_result;   // what the model saw
  int attempts;
};

class Approval : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Approval, GateOutcomes) {
  const auto& c = GetParam();
  Rig rig;
  auto handler = std::make_shared<Deciding>(c.kind);
  rig.builder.approval_handler = handler;
  auto tool = rig.tool("write_file", [](int) { return JsonValue("written"); });
  rig.provider->script.push_back(ScriptedProvider::calls({{"write_file", JsonObject{{"path", "a"}}}}));
  rig.provider->script.push_back(ScriptedProvider::text("done"));
  EXPECT_EQ(error_text(rig.run()), c.outcome);
  EXPECT_EQ(tool->attempts.load(), c.attempts);
  ASSERT_EQ(handler->seen.size(), 1u);
  EXPECT_EQ(handler->seen[0].warnings, std::vector<std::string>{"This tool may modify files or execute commands."});
  EXPECT_EQ(json::write_json(handler->seen[0].arguments), "{\"path\":\"a\"}");
  // An empty expectation marks the case where the run ends before a second request, so there is no
  // tool message to read.
  if (!c.tool_result.empty()) {
    EXPECT_EQ(rig.last_tool_result(), c.tool_result);
  }
}

// modify and abort act like deny: the tool is not run, the model gets the denial as the tool's
// result, and the run goes on to "done". Only a handler that returns an error ends the run, and
// then its text is part of the outcome.
INSTANTIATE_TEST_SUITE_P(
    Decisions, Approval,
    ::testing::Values(
        DecisionCase{ApprovalDecisionKind::approve, "ok: done", "\"written\"", 1},
        DecisionCase{ApprovalDecisionKind::approve_always, "ok: done", "\"written\"", 1},
        DecisionCase{ApprovalDecisionKind::deny, "ok: done",
                     "{\"error\":\"Execution denied by user\",\"tool\":\"write_file\"}", 0},
        DecisionCase{ApprovalDecisionKind::modify, "ok: done",
                     "{\"error\":\"Execution denied by user\",\"tool\":\"write_file\"}", 0},
        DecisionCase{ApprovalDecisionKind::abort, "ok: done",
                     "{\"error\":\"Execution denied by user\",\"tool\":\"write_file\"}", 0},
        DecisionCase{std::nullopt, "Approval denied by user: handler down", "", 0}));

// Tool names are matched exactly: neither "Bash" nor "bash " with its trailing space is the gated
// "bash". The handler denies everything, so being asked would also have changed the results.
TEST(AgentLoop, GateIsExactAndPolicyDriven) {
  Rig rig;
  auto handler = std::make_shared<Deciding>(ApprovalDecisionKind::deny);
  rig.builder.approval_handler = handler;
  rig.tool("Bash", [](int) { return JsonValue(1); });
  rig.tool("bash ", [](int) { return JsonValue(2); });
  rig.provider->script.push_back(ScriptedProvider::calls({{"Bash", JsonObject{}}, {"bash ", JsonObject{}}}));
  EXPECT_EQ(error_text(rig.run()), "ok: (script ended)");
  EXPECT_TRUE(handler->seen.empty());

  Rig empty;
  SecurityPolicy none = default_security_policy();
  // With the list emptied even "bash" runs without a question, so the gate depends on the policy
  // alone.
  none.approval_required_tools.clear();
  empty.builder.security = none;
  empty.builder.approval_handler = handler;
  empty.tool("bash", [](int) { return JsonValue(3); });
  empty.provider->script.push_back(ScriptedProvider::calls({{"bash", JsonObject{}}}));
  EXPECT_EQ(error_text(empty.run()), "ok: (script ended)");
  // Both rigs share this handler, so the check covers the first run as well.
  EXPECT_TRUE(handler->seen.empty());
  EXPECT_EQ(empty.last_tool_result(), "3");
}

TEST(AgentLoop, DeniedCallHasNoExecutingEvent) {
  Rig rig;
  rig.builder.approval_handler = std::make_shared<Deciding>(ApprovalDecisionKind::deny);
  rig.tool("git_commit", [](int) { return JsonValue(1); });
  rig.provider->script.push_back(ScriptedProvider::calls({{"git_commit", JsonObject{}}}));
  rig.provider->script.push_back(ScriptedProvider::text(""));
  rig.run();
  auto k = rig.handler.kinds();
  EXPECT_EQ(std::count(k.begin(), k.end(), K::tool_executing), 0);
  // Event 4 is approval_decided, after run_started, llm_request, tool_call_requested and
  // approval_requested.
  EXPECT_EQ(rig.handler.events[4].approved, false);
}

// The retry happens inside one execution: two attempts, but a single executing event and a single
// failed event. The model sees the error of the second attempt, not the first.
TEST(AgentLoop, FailingToolRetriedOnceWithOneFailedEvent) {
  Rig rig;
  auto tool = rig.tool("flaky", [](int n) -> AgentResult<JsonValue> {
    return AgentError::text(AgentErrorKind::tool_execution, "attempt " + std::to_string(n));
  });
  rig.provider->script.push_back(ScriptedProvider::calls({{"flaky", JsonObject{}}}));
  rig.provider->script.push_back(ScriptedProvider::text("ok"));
  EXPECT_EQ(error_text(rig.run()), "ok: ok");
  EXPECT_EQ(tool->attempts.load(), 2);
  auto k = rig.handler.kinds();
  EXPECT_EQ(std::count(k.begin(), k.end(), K::tool_executing), 1);
  EXPECT_EQ(std::count(k.begin(), k.end(), K::tool_failed), 1);
  EXPECT_EQ(rig.last_tool_result(), "{\"error\":\"Tool execution failed: attempt 2\",\"tool\":\"flaky\"}");
}

// The first failure is hidden from the model once the retry succeeds.
TEST(AgentLoop, FailThenSucceedGivesTheSecondResult) {
  Rig rig;
  rig.tool("once", [](int n) -> AgentResult<JsonValue> {
    if (n == 1) return AgentError::text(AgentErrorKind::tool_execution, "first");
    return JsonValue("second");
  });
  rig.provider->script.push_back(ScriptedProvider::calls({{"once", JsonObject{}}}));
  rig.run();
  EXPECT_EQ(rig.last_tool_result(), "\"second\"");
}

TEST(AgentLoop, TimeoutOnBothAttempts) {
  Rig rig;
  SecurityPolicy fast = default_security_policy();
  // Applies to each attempt by itself: two attempts take about 60 ms, while waiting for even one
  // of them to finish would take 2 s.
  fast.tool_timeout = 30ms;
  rig.builder.security = fast;
  auto tool = rig.tool("slow", [](int) { return JsonValue("late"); }, 2s);
  rig.provider->script.push_back(ScriptedProvider::calls({{"slow", JsonObject{}}}));
  auto started = std::chrono::steady_clock::now();
  rig.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);  // the slow attempts were dropped
  EXPECT_EQ(tool->attempts.load(), 2);
  // The message gives whole seconds, so a limit of 30 ms reads as 0s.
  EXPECT_EQ(rig.last_tool_result(), "{\"error\":\"Timeout after 0s\",\"tool\":\"slow\"}");
}

TEST(AgentLoop, UnknownToolAndNoRegistryTools) {
  Rig rig;
  // The arguments are an array, which argument validation would refuse, yet the reported error is
  // the missing tool.
  rig.provider->script.push_back(ScriptedProvider::calls({{"ghost", JsonValue(JsonArray{1, 2})}}));
  rig.run();
  EXPECT_FALSE(rig.provider->requests[0].tools.has_value());
  EXPECT_EQ(rig.last_tool_result(), "{\"error\":\"Tool not found: ghost\",\"tool\":\"ghost\"}");
  auto k = rig.handler.kinds();
  // Events 2 to 4: an unknown tool is still announced as executing and then fails, with no
  // approval events in between.
  EXPECT_EQ(std::vector<K>(k.begin() + 2, k.begin() + 5), (std::vector<K>{K::tool_call_requested, K::tool_executing, K::tool_failed}));
}

// The limit counts model calls. With 0 the provider is never called, though run_started is still
// sent. The 30 scripted replies outlast the largest limit, so the runs end by the limit and not by
// the script.
TEST(AgentLoop, TurnLimits) {
  for (std::uint32_t limit : {0u, 1u, 20u}) {
    Rig rig;
    rig.builder.max_turns = limit;
    rig.tool("loop", [](int) { return JsonValue(nullptr); });
    for (int i = 0; i < 30; ++i) rig.provider->script.push_back(ScriptedProvider::calls({{"loop", JsonObject{}}}));
    EXPECT_EQ(error_text(rig.run()), "Maximum turns reached: " + std::to_string(limit));
    EXPECT_EQ(rig.provider->requests.size(), limit);
    EXPECT_EQ(rig.handler.kinds().front(), K::run_started);
  }
}

// The handler is asked once before each model call: the first two answers let a call through, the
// third stops the run. That leaves exactly two requests out of the five replies scripted.
TEST(AgentLoop, CancelledHandlerStopsBeforeTheNextCall) {
  Rig rig;
  rig.handler.cancel_after_turns = 2;
  rig.tool("t", [](int) { return JsonValue(1); });
  for (int i = 0; i < 5; ++i) rig.provider->script.push_back(ScriptedProvider::calls({{"t", JsonObject{}}}));
  EXPECT_EQ(error_text(rig.run()), "Execution cancelled");
  EXPECT_EQ(rig.provider->requests.size(), 2u);
}

// An error from the handler ends the run at whichever event it occurs, and no event follows it. At
// tool_executing it is not turned into a tool error for the model, and at final_response it
// replaces the answer that was ready.
TEST(AgentLoop, FailingSinkEndsTheRun) {
  for (K kind : {K::run_started, K::llm_request, K::tool_executing, K::final_response}) {
    Rig rig;
    rig.handler.fail_on = kind;
    rig.tool("t", [](int) { return JsonValue(1); });
    rig.provider->script.push_back(ScriptedProvider::calls({{"t", JsonObject{}}}));
    rig.provider->script.push_back(ScriptedProvider::text("x"));
    EXPECT_EQ(error_text(rig.run()), "Streaming error: sink broke");
    EXPECT_EQ(rig.handler.events.back().kind, kind);
  }
}

// The loop does not repeat the call: a second one would have found the script empty and given "ok:
// (script ended)".
TEST(AgentLoop, ProviderErrorEndsTheRun) {
  Rig rig;
  rig.provider->script.push_back(AgentError::text(AgentErrorKind::api, "HTTP 500: down"));
  EXPECT_EQ(error_text(rig.run()), "API error: HTTP 500: down");
}

// ---- builder ----

TEST(Builder, DefaultsAndModels) {
  // A missing provider is reported through the returned result, not by an exception.
  CodingAgentBuilder none;
  auto failed = none.build();
  ASSERT_EQ(failed.index(), 1u);
  EXPECT_EQ(std::get<AgentError>(failed).display(), "Configuration error: LLM provider is required");

  // Only "anthropic" has default models. A model that was set is kept as it is, even an empty
  // string, so unset and empty differ. The fast model follows the vendor and ignores the chosen
  // model: "gpt-4o-mini" still leaves it empty.
  struct Case {
    const char* vendor;
    std::optional<std::string> model;
    std::string want_model, want_fast;
  } cases[] = {
      {"anthropic", std::nullopt, "claude-sonnet-4-20250514", "claude-3-haiku-20240307"},
      {"openai", std::nullopt, "", ""},
      {"google", std::nullopt, "", ""},
      {"openai", std::string("gpt-4o-mini"), "gpt-4o-mini", ""},
      {"anthropic", std::string(""), "", "claude-3-haiku-20240307"},
  };
  for (const auto& c : cases) {
    CodingAgentBuilder b;
    b.provider = std::make_shared<ScriptedProvider>(c.vendor);
    b.model = c.model;
    auto agent = std::get<std::shared_ptr<const CodingAgent>>(b.build());
    EXPECT_EQ(agent->config().model, c.want_model) << c.vendor;
    EXPECT_EQ(agent->config().fast_model, c.want_fast) << c.vendor;
    EXPECT_EQ(agent->config().max_turns, 20u);
    EXPECT_EQ(agent->config().context_window, 128000u);
    // Neither was set on the builder, so build() has to supply both.
    EXPECT_TRUE(agent->config().registry && agent->config().approval_handler);
  }
  CodingAgentBuilder b;
  b.provider = std::make_shared<ScriptedProvider>();
  auto a1 = std::get<std::shared_ptr<const CodingAgent>>(b.build());
  auto a2 = std::get<std::shared_ptr<const CodingAgent>>(b.build());
  // A builder can be used again, and each build without a registry makes a new one, so the two
  // agents do not share tools.
  EXPECT_NE(a1->config().registry, a2->config().registry);
}

// ---- tools and registry ----

TEST(Tools, ValidateArguments) {
  FakeTool t("t", [](int) { return JsonValue(); });
  // `a` and `c` are required, `b` is optional.
  t.params = {{"a", "", "string", true}, {"b", "", "string", false}, {"c", "", "string", true}};
  // Only the presence of required names is checked, in declaration order: a null value counts as
  // present, so {"a": null} is faulted for `c`. Unknown names such as "zz" pass.
  struct Case {
    JsonValue args;
    std::string error;
  } cases[] = {
      {JsonValue(JsonArray{}), "Invalid arguments: Arguments must be an object"},
      {JsonValue("x"), "Invalid arguments: Arguments must be an object"},
      {JsonValue(), "Invalid arguments: Arguments must be an object"},
      {JsonObject{{"b", 1}}, "Invalid arguments: Missing required parameter: a"},
      {JsonObject{{"a", nullptr}}, "Invalid arguments: Missing required parameter: c"},
      {JsonObject{{"a", nullptr}, {"c", 1}, {"zz", 2}}, ""},
  };
  for (const auto& c : cases) {
    auto e = t.validate_arguments(c.args);
    EXPECT_EQ(e ? e->display() : "", c.error);
  }
  FakeTool bare("b", [](int) { return JsonValue(); });
  EXPECT_FALSE(bare.validate_arguments(JsonObject{}));
}

// Eight threads register the same 200 names, 1600 registrations in all. Without a race 200 succeed
// and 1400 are refused as duplicates. Whatever the interleaving, each name must be found right
// after its registration and end up in the registry once.
TEST(Tools, RegistryUnderConcurrentUse) {
  auto registry = std::make_shared<ToolRegistry>();
  std::vector<std::thread> threads;
  std::atomic<int> duplicates{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto name = "tool" + std::to_string(i);
        if (registry->register_tool(std::make_shared<FakeTool>(name, [](int) { return JsonValue(); }))) ++duplicates;
        EXPECT_TRUE(registry->get(name));
        // One thread also lists all the definitions now and then, so reading the whole registry
        // overlaps with the insertions.
        if (t == 0 && i % 2 == 0) registry->tool_definitions();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(registry->count(), 200u);
  // The presence test and the insertion take the lock apart, so two racing registrations of a
  // name may both pass; the later one then replaces the earlier.
  EXPECT_LE(duplicates.load(), 7 * 200);
  EXPECT_EQ(registry->tool_names().size(), 200u);
  // The name appears in a doubled message because display() puts its own "Tool not found: " in
  // front of the payload.
  EXPECT_EQ(registry->unregister("nope")->display(), "Tool not found: Tool 'nope' not found");
}

// The executor has to keep its own reference to the tool: the registry is cleared while the tool
// is still waiting, and the call must still return its result.
TEST(Tools, UnregisteredDuringExecutionStillFinishes) {
  auto registry = std::make_shared<ToolRegistry>();
  registry->register_tool(std::make_shared<FakeTool>("t", [](int) { return JsonValue("done"); }, 50ms));
  ToolExecutor ex{1s, registry, 1};
  asio::io_context io;
  std::optional<AgentResult<JsonValue>> out;
  asio::co_spawn(io, ex.execute("t", JsonObject{}), [&](std::exception_ptr, AgentResult<JsonValue> r) { out = std::move(r); });
  // Runs at most one handler, which starts the coroutine. The tool's delay of 50 ms keeps it
  // unfinished when the registry is cleared.
  io.run_one_for(10ms);  // the lookup has happened
  registry->clear();
  io.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(json::write_json(std::get<JsonValue>(*out)), "\"done\"");
}

// ---- tokens and context ----

TEST(Tokens, CountAndTruncate) {
  // Four bytes count as one token. Counts round down but are never less than 1, so "" and "abc"
  // both give 1.
  ApproxTokenizer t(4);
  EXPECT_EQ(t.count_tokens(""), 1u);
  EXPECT_EQ(t.count_tokens("abc"), 1u);
  EXPECT_EQ(t.count_tokens("abcdefgh"), 2u);
  EXPECT_EQ(t.count_tokens(std::string(400, 'x')), 100u);
  std::string ten3;
  for (int i = 0; i < 10; ++i) ten3 += "\xe2\x82\xac";  // ten 3-byte characters
  // Bytes are counted, not characters: 30 / 4 rounds down to 7.
  EXPECT_EQ(t.count_tokens(ten3), 7u);
  EXPECT_EQ(t.truncate_to_tokens("hello", 0), "");
  EXPECT_EQ(t.truncate_to_tokens("hello", 2), "hello");
  // The limit is tokens times bytes per token: one token allows 4 bytes, so "hello world" is cut
  // to "hell".
  EXPECT_EQ(t.truncate_to_tokens("hello world", 1), "hell");
  EXPECT_EQ(t.truncate_to_tokens(ten3, 1), "\xe2\x82\xac");       // 4 bytes: back to the character start
  EXPECT_EQ(t.truncate_to_tokens("\xf0\x9f\x98\x80zz", 0), "");
  // Three tokens of one byte each allow 3 bytes, less than the single four-byte character, so
  // nothing is left rather than a broken sequence.
  EXPECT_EQ(ApproxTokenizer(1).truncate_to_tokens("\xf0\x9f\x98\x80", 3), "");
}

// Makes an assistant message with empty text and one call per id, every call to "t" with empty
// arguments. It costs 5 tokens plus 2 for each call, so 7 with one id and 9 with two.
Message assistant_calls(std::vector<std::string> ids) {
  Message m = Message::assistant("");
  m.tool_calls.emplace();
  for (auto& id : ids) m.tool_calls->push_back({id, "t", JsonObject{}});
  return m;
}

// Trimming starts above the high mark and removes a call together with its results, so no result
// is left without the call that it answers. The first four messages cost 24 and two user messages
// bring that to 62; the third makes 81, above 80, and the group of 9 + 5 + 5 goes. Four user
// messages at 19 leave 76.
TEST(Context, TruncationDropsCallGroups) {
  ContextManager cm(100);  // high 80, low 60
  cm.add_message(assistant_calls({"a", "b"}));            // 5 + 1 + 1 + 1 + 1 = 9
  cm.add_message(ContextManager::tool_result("a", ""));   // 5
  cm.add_message(ContextManager::tool_result("b", ""));   // 5
  cm.add_message(ContextManager::tool_result("zz", ""));  // 5: answers none of the calls
  for (int i = 0; i < 4; ++i) cm.add_message(Message::user(std::string(60, 'x')));  // 19 each
  EXPECT_EQ(cm.message_count(), 4u);  // the group of three went first, then the stray result
  EXPECT_EQ(cm.estimated_tokens(), 76u);
  // Not the 24 tokens missing to 100: the count is already above the low mark of 60, and the
  // result is 0.
  EXPECT_EQ(cm.available_tokens(), 0u);
}

// Each message costs 4 + 400 / 4 = 104, far over a budget of 10, yet the last four are never
// dropped. The estimate can therefore stay above the limit.
TEST(Context, FewMessagesStayOverBudget) {
  ContextManager cm(10);
  for (int i = 0; i < 4; ++i) cm.add_message(Message::user(std::string(400, 'x')));
  EXPECT_EQ(cm.message_count(), 4u);
  EXPECT_EQ(cm.estimated_tokens(), 416u);
}

// A context manager whose summaries come from a scripted provider, with a system prompt of one
// token. The summarizer needs the async way of adding messages, which add() drives to its end.
struct SummaryRig {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  ContextManager cm{100};
  SummaryRig() {
    cm.set_system_prompt("sys!");  // 1
    cm.set_summarizer(provider, "fast");
  }
  // The inner coroutine returns a dummy int because drive() has to store a result. The closure
  // refers to `m` and to this object, and both live until drive() returns, when the coroutine is
  // finished.
  void add(Message m) { drive([&]() -> asio::awaitable<int> { co_await cm.add_message_async(std::move(m)); co_return 0; }()); }
};

TEST(Context, SummaryKeepsFourAndRecounts) {
  SummaryRig r;
  r.provider->script.push_back(ScriptedProvider::text("S"));
  // Each message is filled with its own letter, so the summary request shows which ones it covers.
  // One token for the prompt plus 6 * 14 gives 85, above the high mark of 80.
  for (int i = 0; i < 6; ++i) r.add(Message::user(std::string(40, 'a' + i)));  // 14 each: 85 at the sixth
  ASSERT_EQ(r.provider->requests.size(), 1u);
  // The two oldest messages are replaced by one summary, and the last four stay as they were.
  EXPECT_EQ(r.cm.message_count(), 5u);
  const auto& req = r.provider->requests[0];
  EXPECT_EQ(req.model, "fast");
  EXPECT_EQ(req.max_tokens, 1024u);
  EXPECT_FALSE(req.temperature);
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_NE(req.messages[0].content.find("Conversation:\n[User]: aaaa"), std::string::npos);
  EXPECT_NE(req.messages[0].content.find("\n\nProvide a concise summary:"), std::string::npos);
  EXPECT_EQ(r.cm.messages()[0].role, MessageRole::system);
  EXPECT_EQ(r.cm.messages()[0].content, "[Context Summary]: S");
  // Starts at 1 for the system prompt, which is not among messages(). The estimate must match a
  // full recount after the summary has replaced messages.
  std::uint32_t sum = 1;
  for (const auto& m : r.cm.messages()) sum += r.cm.message_tokens(m);
  EXPECT_EQ(r.cm.estimated_tokens(), sum);
}

// The last message takes the total from 57 to 86 and triggers a summary. Keeping just four
// messages would start with the result of `x` and cut it off from its call, so the kept part
// reaches back one more, to the assistant message. Only the first user message is summarized.
TEST(Context, SummaryWindowStartsAtTheOwningAssistant) {
  SummaryRig r;
  r.provider->script.push_back(ScriptedProvider::text("S"));
  r.add(Message::user(std::string(40, 'u')));                // 14
  r.add(assistant_calls({"x"}));                             // 7
  r.add(ContextManager::tool_result("x", std::string(40, 'r')));  // 14
  r.add(assistant_calls({"y"}));                             // 7
  r.add(ContextManager::tool_result("y", std::string(40, 'r')));  // 14
  r.add(Message::assistant(std::string(100, 'z')));          // 29: crosses 80 with [tool, asst, tool, asst] last
  ASSERT_EQ(r.provider->requests.size(), 1u);
  ASSERT_EQ(r.cm.message_count(), 6u);  // the summary, then assistant x and its result onwards
  EXPECT_EQ(r.cm.messages()[1].role, MessageRole::assistant);
  EXPECT_EQ(r.cm.messages()[2].tool_call_id, "x");
}

// When the summary call fails, the manager must end up exactly where one without a summarizer
// does. `plain` gets the same messages through the synchronous path as the reference.
TEST(Context, FailingSummaryFallsBackToDropping) {
  SummaryRig r;
  // More errors than messages added, so a summary attempt never reaches the end of the script,
  // where the provider's text reply would be taken as a real summary.
  for (int i = 0; i < 10; ++i) r.provider->script.push_back(AgentError::text(AgentErrorKind::http, "down"));
  ContextManager plain(100);
  plain.set_system_prompt("sys!");
  for (int i = 0; i < 8; ++i) {
    r.add(Message::user(std::string(40, 'a' + i)));
    plain.add_message(Message::user(std::string(40, 'a' + i)));
  }
  EXPECT_EQ(r.cm.message_count(), plain.message_count());
  EXPECT_EQ(r.cm.estimated_tokens(), plain.estimated_tokens());
  EXPECT_EQ(r.cm.messages().front().content, plain.messages().front().content);
}

}  // namespace
}  // namespace vorka::agent
