// agent/context.hpp: the conversation of one run, kept within a token budget.
//
//   ContextManager cm(128000);
//   cm.set_system_prompt("You are ...");
//   cm.add_message(Message::user(text));                 // over 80%: drops the oldest groups
//   co_await cm.add_message_async(std::move(reply));     // with a summarizer: condenses first
//
// Weights come from an ApproxTokenizer (4 bytes a token); a message weighs its content, its
// tool calls' names and compact arguments, plus 4. Above 80% of the budget the older messages
// are condensed into one "[Context Summary]: ..." system message by the summarizer (awaited
// in the caller's coroutine, never blocking a thread) or, without one or when it fails, the
// oldest groups are dropped until the estimate is at most 60%. The 4 most recent messages are
// kept; a kept window that would start on a tool result is widened back to the assistant
// message that asked for it, so no result is ever sent without its call.
// Threads: no locking; one owner at a time.
#pragma once

#include "core/awaitable.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agent/llm/types.hpp"
#include "agent/tokenizer.hpp"

namespace vorka::agent {

inline constexpr const char* default_summary_model = "claude-3-haiku-20240307";

class ContextManager {
 public:
  explicit ContextManager(std::uint32_t max_tokens);

  void set_system_prompt(std::string text);
  void set_summarizer(LlmProviderRef provider, std::string model);

  // Appends and keeps the budget by dropping alone: this form never calls the summarizer.
  void add_message(Message message);
  // Appends and keeps the budget, condensing through the summarizer when one is set.
  boost::asio::awaitable<void> add_message_async(Message message);
  static Message tool_result(std::string tool_call_id, std::string content);

  const std::optional<std::string>& system_prompt() const noexcept { return system_prompt_; }
  // Oldest first; a deque, as dropping takes from the front.
  const std::deque<Message>& messages() const noexcept { return messages_; }
  std::size_t message_count() const noexcept { return messages_.size(); }
  std::uint32_t max_tokens() const noexcept { return max_tokens_; }
  std::uint32_t estimated_tokens() const noexcept { return estimated_; }
  std::uint32_t available_tokens() const noexcept;
  const std::string& summary_model() const noexcept { return summary_model_; }

  std::uint32_t message_tokens(const Message& m) const;

  static constexpr std::size_t keep_recent = 4;
  static constexpr std::uint32_t reserved_tokens = 4096;

 private:
  bool append(Message message);  // true when the estimate is now above the threshold
  // Where the kept window starts, or nullopt when nothing older is left to condense.
  std::optional<std::size_t> summary_start() const;
  CompletionRequest summary_request(std::size_t keep_from) const;
  void apply_summary(std::size_t keep_from, const std::string& text);
  void truncate();
  std::uint32_t mark(double share) const;

  std::deque<Message> messages_;
  std::optional<std::string> system_prompt_;
  std::string summary_model_ = default_summary_model;
  LlmProviderRef summarizer_;
  ApproxTokenizer tokenizer_{4};
  std::uint32_t max_tokens_;
  std::uint32_t estimated_ = 0;
};

}  // namespace vorka::agent
