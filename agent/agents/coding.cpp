// agent/agents/coding.cpp: the coding agent's defaults, builder and tool loop.
#include "agent/agents/coding.hpp"
#include "core/awaitable.hpp"

#include <filesystem>
#include <system_error>

#include "core/json/writer.hpp"

namespace vorka::agent {

namespace asio = boost::asio;

// Runs a tool-calling conversation with a model until it answers without asking for a tool. The
// builder lays the caller's choices over the defaults and yields a shared, constant agent; each
// run keeps its own conversation, turn count and executor in the coroutine frame, so runs share
// only the configuration. A turn sends the whole conversation, records the reply, then handles its
// tool calls in order, and their outcomes become input to the next turn. Progress goes out as
// events, and an error returned by the handler ends the run with that error.
const char* const coding_system_prompt =
    "You are an expert coding assistant with access to tools for reading, writing, and editing files, searching "
    "codebases, and executing shell commands.\n\nWhen helping with coding tasks:\n1. First understand the codebase "
    "structure by exploring relevant files\n2. Plan your approach before making changes\n3. Make precise, minimal "
    "changes to accomplish the task\n4. Verify your changes work as expected\n\nAlways explain what you're doing and "
    "why.";

asio::awaitable<std::optional<AgentError>> NullStreamHandler::on_event(StreamEvent) { co_return std::nullopt; }

asio::awaitable<AgentResult<ApprovalDecision>> ApproveAll::request_approval(ApprovalRequest) const {
  co_return ApprovalDecision{};
}

// One stateless instance serves every caller; the function-local static is initialised once even
// when threads race to the first call.
ApprovalHandlerRef approve_all() {
  static const ApprovalHandlerRef shared = std::make_shared<ApproveAll>();
  return shared;
}

SecurityPolicy default_security_policy() {
  SecurityPolicy p;
  // The error_code overload reports failure instead of throwing, for instance when the current
  // directory has been deleted; the policy then falls back to ".".
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  p.working_directory = ec ? std::string(".") : cwd.string();
  return p;
}

CodingAgentConfig coding_agent_defaults() {
  CodingAgentConfig c;
  c.system_prompt = coding_system_prompt;
  c.model = default_agent_model;
  c.fast_model = default_summary_model;
  c.temperature = 0.0f;
  c.max_tokens = 8192;
  c.security = default_security_policy();
  return c;
}

AgentResult<std::shared_ptr<const CodingAgent>> CodingAgentBuilder::build() const {
  if (!provider) return AgentError::text(AgentErrorKind::configuration, "LLM provider is required");
  CodingAgentConfig c = coding_agent_defaults();
  c.provider = provider;
  // Must come before the overrides below: the default names are cleared first, so a model the
  // caller chose survives on any provider. The builder has no field for fast_model, so it stays
  // empty here.
  if (std::string_view(provider->provider_name()) != "anthropic") {
    c.model.clear();
    c.fast_model.clear();
  }
  if (model) c.model = *model;
  if (system_prompt) c.system_prompt = *system_prompt;
  if (max_turns) c.max_turns = *max_turns;
  // Replaces the whole policy, not single fields: a caller's policy with an empty
  // working_directory loses the directory found by the defaults.
  if (security) c.security = *security;
  c.registry = registry ? registry : std::make_shared<ToolRegistry>();
  c.approval_handler = approval_handler ? approval_handler : approve_all();
  // run_with_handler calls shared_from_this, which throws std::bad_weak_ptr unless a shared_ptr
  // owns the agent, so it has to be created this way and not on the stack.
  return std::shared_ptr<const CodingAgent>(std::make_shared<CodingAgent>(std::move(c)));
}

asio::awaitable<AgentResult<std::string>> CodingAgent::run(std::string task) const {
  // Lives in this coroutine's frame, which is suspended until the inner run ends, so the reference
  // passed on stays valid.
  NullStreamHandler none;
  auto out = co_await run_with_handler(std::move(task), none);
  co_return out;
}

namespace {

StreamEvent event(StreamEventKind kind, std::string text = {}) {
  StreamEvent e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// Going through the JSON writer escapes quotes and newlines in the error text. A refused bash call
// gives an object with "error" set to "Execution denied by user" and "tool" set to "bash".
std::string error_object(const std::string& text, const std::string& tool) {
  return json::write_json(json::JsonValue{json::JsonObject{{"error", json::JsonValue(text)}, {"tool", json::JsonValue(tool)}}});
}

}  // namespace

// The loop. Every `co_await` of a delivery is a named value first: g++ 12 may destroy a
// temporary inside a co_await expression twice.
asio::awaitable<AgentResult<std::string>> CodingAgent::run_with_handler(std::string task,
                                                                        StreamHandler& handler) const {
  auto self = shared_from_this();  // the run keeps the agent, its provider and registry alive
  const CodingAgentConfig& cfg = self->config_;
  ContextManager context(cfg.context_window);
  context.set_system_prompt(cfg.system_prompt);
  context.set_summarizer(cfg.provider, cfg.fast_model);
  co_await context.add_message_async(Message::user(std::move(task)));

  // The lambda is a named local because its coroutine reads the captured handler through the
  // closure object, which must outlive every suspension.
  auto deliver = [&handler](StreamEvent e) -> asio::awaitable<std::optional<AgentError>> {
    auto failed = co_await handler.on_event(std::move(e));
    co_return failed;
  };
// A macro because a co_return inside a helper would end only the helper, not the run. The do/while
// form makes it one statement, so it can follow an if without braces.
#define VORKA_DELIVER(ev)                                   \
  do {                                                      \
    auto failed_ = co_await deliver(ev);                    \
    if (failed_) co_return std::move(*failed_);             \
  } while (0)

  VORKA_DELIVER(event(StreamEventKind::run_started));
  ToolExecutor executor{cfg.security.tool_timeout, cfg.registry, 1};
  std::uint32_t turns = 0;
  for (;;) {
    // Tested before the request, so a limit of 20 allows 20 requests and also runs the tool calls
    // of the 20th reply; the next pass ends in the error. A limit of 0 fails right after
    // run_started.
    if (turns >= cfg.max_turns) co_return AgentError::count(AgentErrorKind::max_turns_reached, cfg.max_turns);
    // The only place cancellation is polled: a cancel during a turn lets the remaining tool calls
    // of that reply finish first, and a final answer in that turn is still returned.
    if (handler.is_cancelled()) co_return AgentError::text(AgentErrorKind::other, "Execution cancelled");
    ++turns;

    // Built afresh each turn as a copy, since the request is moved into the provider while the
    // context keeps the conversation. The extra slot is for the system prompt, which the context
    // holds apart from its messages.
    std::vector<Message> messages;
    messages.reserve(context.message_count() + 1);
    if (context.system_prompt()) messages.push_back(Message::system(*context.system_prompt()));
    for (const auto& m : context.messages()) messages.push_back(m);
    CompletionRequest request(std::move(messages), cfg.model);
    // Asked for on every turn, so a change in the registry shows in the next request; with no
    // definitions, request.tools is left untouched.
    if (auto defs = cfg.registry->tool_definitions(); !defs.empty()) request.tools = std::move(defs);
    request.temperature = cfg.temperature;
    request.max_tokens = cfg.max_tokens;

    VORKA_DELIVER(event(StreamEventKind::llm_request, cfg.model));
    auto answered = co_await cfg.provider->complete(std::move(request));
    if (auto* e = std::get_if<AgentError>(&answered)) co_return std::move(*e);
    CompletionResponse reply = std::get<CompletionResponse>(std::move(answered));

    // Recorded with its tool calls before any of them runs, so the tool messages added later
    // follow the call ids they answer. Content and calls are copied because both are still needed
    // below.
    Message said = Message::assistant(reply.content);
    if (reply.tool_calls) said.tool_calls = reply.tool_calls;
    co_await context.add_message_async(std::move(said));
    if (!reply.content.empty()) VORKA_DELIVER(event(StreamEventKind::assistant_text, reply.content));

    if (!reply.tool_calls || reply.tool_calls->empty()) {
      // The order is run_completed, then final_response. One round of tools followed by a text
      // reply reports 2 turns. If the handler fails on either event, the run returns that error
      // and not the text.
      StreamEvent done = event(StreamEventKind::run_completed);
      done.number = turns;
      VORKA_DELIVER(std::move(done));
      VORKA_DELIVER(event(StreamEventKind::final_response, reply.content));
      co_return std::move(reply.content);
    }

    // Unless the run itself ends, each call leaves exactly one tool message with its id, be it a
    // result, a tool error, bad arguments or a refusal.
    for (auto& call : *reply.tool_calls) {
      StreamEvent requested = event(StreamEventKind::tool_call_requested, call.name);
      requested.value = call.arguments;
      VORKA_DELIVER(std::move(requested));

      // Arguments that are not JSON: the tool never runs; the model is told and may try again.
      if (call.arguments_error) {
        // Handled ahead of the approval gate, so nobody is asked to approve a call that cannot
        // run.
        std::string text =
            AgentError::text(AgentErrorKind::invalid_arguments, "not valid JSON: " + *call.arguments_error).display();
        StreamEvent failed = event(StreamEventKind::tool_failed, call.name);
        failed.detail = text;
        VORKA_DELIVER(std::move(failed));
        co_await context.add_message_async(ContextManager::tool_result(call.id, error_object(text, call.name)));
        continue;
      }

      if (cfg.security.approval_required_tools.contains(call.name)) {
        ApprovalRequest ask{call.name, "Execute tool '" + call.name + "'",
                            {"This tool may modify files or execute commands."}, call.arguments};
        StreamEvent asked = event(StreamEventKind::approval_requested, call.name);
        // Copied now because ask is moved into the approval handler below.
        asked.detail = ask.description;
        VORKA_DELIVER(std::move(asked));
        auto decided = co_await cfg.approval_handler->request_approval(std::move(ask));
        // A failing approval handler ends the run, whereas a refusal is only reported to the model
        // and the loop goes on to the next call.
        if (auto* e = std::get_if<AgentError>(&decided)) co_return std::move(*e);
        bool approved = std::get<ApprovalDecision>(decided).approves();
        // Carries no tool name; since calls are handled one at a time, it belongs to the
        // approval_requested event just before it.
        StreamEvent told = event(StreamEventKind::approval_decided);
        told.approved = approved;
        VORKA_DELIVER(std::move(told));
        if (!approved) {
          co_await context.add_message_async(
              ContextManager::tool_result(call.id, error_object("Execution denied by user", call.name)));
          continue;
        }
      }

      VORKA_DELIVER(event(StreamEventKind::tool_executing, call.name));
      auto started = std::chrono::steady_clock::now();
      auto outcome = co_await executor.execute(call.name, call.arguments);
      auto elapsed = std::chrono::steady_clock::now() - started;
      // Covers the whole execute call, retry included, and drops fractions: 1999 microseconds
      // count as 1 ms. The test keeps a negative count from turning into a huge unsigned number.
      std::uint64_t ms = elapsed.count() > 0
                             ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                             : 0;
      if (auto* result = std::get_if<json::JsonValue>(&outcome)) {
        std::string text = json::write_json(*result);
        StreamEvent completed = event(StreamEventKind::tool_completed, call.name);
        completed.value = *result;
        completed.number = ms;
        VORKA_DELIVER(std::move(completed));
        co_await context.add_message_async(ContextManager::tool_result(call.id, std::move(text)));
      } else {
        // A tool's error does not end the run, unlike a provider's: the model gets it as the tool
        // message and can react in the next turn.
        std::string text = std::get<AgentError>(outcome).display();
        StreamEvent failed = event(StreamEventKind::tool_failed, call.name);
        failed.detail = text;
        VORKA_DELIVER(std::move(failed));
        co_await context.add_message_async(ContextManager::tool_result(call.id, error_object(text, call.name)));
      }
    }
  }
#undef VORKA_DELIVER
}

}  // namespace vorka::agent
