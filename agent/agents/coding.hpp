// agent/agents/coding.hpp: the tool-calling coding agent: configuration, approval, events, run.
//
//   CodingAgentBuilder b;
//   b.provider = provider;                       // required
//   b.registry = registry;                       // optional: shared with Python's ToolRegistry
//   AgentResult<std::shared_ptr<const CodingAgent>> made = b.build();
//   AgentResult<std::string> out = co_await agent->run("fix the tests");
//
// A run holds its own ContextManager; every turn sends the system prompt, the conversation and
// the registry's current tool definitions, then runs the reply's tool calls one after another
// (approval gate, ToolExecutor with one retry) and feeds each outcome back as a tool message.
// The first reply without tool calls ends the run with its text. Events go to a StreamHandler,
// which is asked at the start of every turn whether to stop. The agent is immutable once built
// and shared: runs may proceed at once on any threads, each with its own state. Dropping a
// run's awaitable abandons it at its current suspension point.
// The security policy's lists are carried for callers; nothing here reads files or runs
// commands, so they are not enforced: a tool does whatever its callable does.
#pragma once

#include "core/awaitable.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/context.hpp"
#include "agent/llm/types.hpp"
#include "agent/tools/tool.hpp"

namespace vorka::agent {

// ---- events ----

enum class StreamEventKind : std::uint8_t {
  run_started,
  llm_request,
  assistant_text,
  tool_call_requested,
  tool_executing,
  tool_completed,
  tool_failed,
  approval_requested,
  approval_decided,
  run_completed,
  final_response,
};

struct StreamEvent {
  StreamEventKind kind = StreamEventKind::run_started;
  std::string text;            // model, reply text, tool name, final text
  std::string detail;          // error text (tool_failed), description (approval_requested)
  json::JsonValue value;       // arguments (tool_call_requested), result (tool_completed)
  std::uint64_t number = 0;    // duration in ms (tool_completed), turns (run_completed)
  bool approved = false;       // approval_decided
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual boost::asio::awaitable<std::optional<AgentError>> on_event(StreamEvent event) = 0;
  virtual bool is_cancelled() const = 0;
};

class NullStreamHandler final : public StreamHandler {
 public:
  boost::asio::awaitable<std::optional<AgentError>> on_event(StreamEvent) override;
  bool is_cancelled() const override { return false; }
};

// ---- approval ----

struct ApprovalRequest {
  std::string tool_name;
  std::string description;
  std::vector<std::string> warnings;
  json::JsonValue arguments;
};

// approve and approve_always approve; the other three refuse.
enum class ApprovalDecisionKind : std::uint8_t { approve, deny, modify, approve_always, abort };

struct ApprovalDecision {
  ApprovalDecisionKind kind = ApprovalDecisionKind::approve;
  std::optional<std::string> reason;  // deny
  json::JsonValue modified;           // modify
  bool approves() const noexcept {
    return kind == ApprovalDecisionKind::approve || kind == ApprovalDecisionKind::approve_always;
  }
};

class ApprovalHandler {
 public:
  virtual ~ApprovalHandler() = default;
  virtual boost::asio::awaitable<AgentResult<ApprovalDecision>> request_approval(ApprovalRequest request) const = 0;
};

using ApprovalHandlerRef = std::shared_ptr<const ApprovalHandler>;

class ApproveAll final : public ApprovalHandler {
 public:
  boost::asio::awaitable<AgentResult<ApprovalDecision>> request_approval(ApprovalRequest) const override;
};

ApprovalHandlerRef approve_all();

// ---- configuration ----

struct SecurityPolicy {
  std::vector<std::string> blocked_paths{"/etc", "/var", "/usr", "/bin", "/sbin", "/root", "/System"};
  std::set<std::string> approval_required_tools{"write_file", "bash", "git_commit"};
  std::vector<std::string> blocked_commands{"rm -rf /", "rm -rf /*", ":(){ :|:& };:", "dd if=/dev/zero", "mkfs",
                                            "chmod 777 /"};
  std::string working_directory;
  std::chrono::milliseconds tool_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds command_timeout{std::chrono::seconds(30)};
};

SecurityPolicy default_security_policy();

extern const char* const coding_system_prompt;
inline constexpr const char* default_agent_model = "claude-sonnet-4-20250514";

struct CodingAgentConfig {
  std::string system_prompt;
  std::string model;
  std::string fast_model;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::uint32_t max_turns = 20;
  std::uint32_t context_window = 128000;
  SecurityPolicy security;
  LlmProviderRef provider;
  ToolRegistryRef registry;
  ApprovalHandlerRef approval_handler;
};

CodingAgentConfig coding_agent_defaults();

// The agents that turn a task text into a result text.
class TaskAgent {
 public:
  virtual ~TaskAgent() = default;
  virtual boost::asio::awaitable<AgentResult<std::string>> run(std::string task) const = 0;
  // The handler must outlive the run.
  virtual boost::asio::awaitable<AgentResult<std::string>> run_with_handler(std::string task,
                                                                            StreamHandler& handler) const = 0;
};

using TaskAgentRef = std::shared_ptr<const TaskAgent>;

class CodingAgent final : public TaskAgent, public std::enable_shared_from_this<CodingAgent> {
 public:
  explicit CodingAgent(CodingAgentConfig config) : config_(std::move(config)) {}
  const CodingAgentConfig& config() const noexcept { return config_; }
  boost::asio::awaitable<AgentResult<std::string>> run(std::string task) const override;
  boost::asio::awaitable<AgentResult<std::string>> run_with_handler(std::string task,
                                                                    StreamHandler& handler) const override;

 private:
  CodingAgentConfig config_;
};

// The caller's choices over coding_agent_defaults(). On a provider other than "anthropic" an
// unset model and the summary model are the empty model (the provider's default): the Claude
// names would be refused by every other vendor.
struct CodingAgentBuilder {
  LlmProviderRef provider;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::optional<std::uint32_t> max_turns;
  ToolRegistryRef registry;
  ApprovalHandlerRef approval_handler;   // native callers only
  std::optional<SecurityPolicy> security;  // native callers only

  AgentResult<std::shared_ptr<const CodingAgent>> build() const;
};

}  // namespace vorka::agent
