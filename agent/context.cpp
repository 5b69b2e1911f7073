// agent/context.cpp: the token-budgeted conversation.
#include "agent/context.hpp"
#include "core/awaitable.hpp"

#include <cmath>

#include "core/json/writer.hpp"

namespace vorka::agent {

// Holds a conversation with a running token estimate and shrinks it as it nears the budget. Adding
// a message raises the estimate; above 80 percent of max_tokens_, the plain path drops the oldest
// messages toward 60 percent, while the async path first tries to replace them with a model's
// summary. estimated_ stands for the system prompt plus the stored messages, so a change to either
// has to adjust it.
ContextManager::ContextManager(std::uint32_t max_tokens) : max_tokens_(max_tokens) {}

void ContextManager::set_system_prompt(std::string text) {
  // The old prompt is taken off first so that replacements do not add up: going from 100 tokens to
  // 40 lowers the estimate by 60. Nothing is trimmed here; the next added message makes that
  // check.
  if (system_prompt_) estimated_ -= tokenizer_.count_tokens(*system_prompt_);
  estimated_ += tokenizer_.count_tokens(text);
  system_prompt_ = std::move(text);
}

void ContextManager::set_summarizer(LlmProviderRef provider, std::string model) {
  summarizer_ = std::move(provider);
  summary_model_ = std::move(model);
}

std::uint32_t ContextManager::available_tokens() const noexcept {
  // Both subtractions are guarded because unsigned values would wrap around to a huge allowance; a
  // conversation over budget gives 0.
  std::uint32_t left = max_tokens_ > estimated_ ? max_tokens_ - estimated_ : 0;
  return left > reserved_tokens ? left - reserved_tokens : 0;
}

// append and truncate both use this count, so a dropped message gives back what it added. The flat
// 4 means that even an empty message has a cost.
std::uint32_t ContextManager::message_tokens(const Message& m) const {
  std::uint32_t n = tokenizer_.count_tokens(m.content);
  if (m.tool_calls)
    for (const auto& c : *m.tool_calls) {
      n += tokenizer_.count_tokens(c.name);
      n += tokenizer_.count_tokens(json::write_json(c.arguments));
    }
  return n + 4;
}

std::uint32_t ContextManager::mark(double share) const {
  double t = share * static_cast<double>(max_tokens_);
  // Written as a negation so that NaN also gives 0. The upper bound matters because converting a
  // double that does not fit the integer is undefined. With a budget of 1000, a share of 0.8 gives
  // 800.
  if (!(t > 0)) return 0;
  if (t >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(t);
}

Message ContextManager::tool_result(std::string tool_call_id, std::string content) {
  Message m = Message::make(MessageRole::tool, std::move(content));
  m.tool_call_id = std::move(tool_call_id);
  return m;
}

bool ContextManager::append(Message message) {
  // Counted before the move, which may leave the message empty. The test below is strict: with a
  // mark of 800, an estimate of 800 passes and 801 asks for trimming.
  estimated_ += message_tokens(message);
  messages_.push_back(std::move(message));
  return estimated_ > mark(0.8);
}

void ContextManager::add_message(Message message) {
  if (append(std::move(message))) truncate();
}

// Gives the index of the first message to keep. It is at least 1 when present, so a summary always
// covers something.
std::optional<std::size_t> ContextManager::summary_start() const {
  if (messages_.size() <= keep_recent) return std::nullopt;
  std::size_t from = messages_.size() - keep_recent;
  // A tool result must travel with the assistant message whose call it answers: the vendors
  // refuse a result whose call went into the summary.
  while (from > 0 && messages_[from].role == MessageRole::tool) --from;
  if (from == 0) return std::nullopt;
  return from;
}

CompletionRequest ContextManager::summary_request(std::size_t keep_from) const {
  // Indexed by the numeric value of the role, so the order has to follow MessageRole.
  static constexpr const char* names[] = {"System", "User", "Assistant", "Tool"};
  std::string lines;
  for (std::size_t i = 0; i < keep_from; ++i) {
    if (i) lines += '\n';
    lines += '[';
    lines += names[static_cast<int>(messages_[i].role)];
    lines += "]: ";
    // Only the content is included; an assistant message that holds nothing but tool calls shows
    // as a bare label.
    lines += messages_[i].content;
  }
  std::string prompt =
      "Summarize this conversation concisely, preserving:\n- Key decisions made\n- Important variables/values "
      "mentioned\n- Goals and current state\n- Tool call results (outcomes only, not full output)\n\nConversation:\n" +
      lines + "\n\nProvide a concise summary:";
  CompletionRequest r({Message::user(std::move(prompt))}, summary_model_);
  r.max_tokens = 1024;
  return r;
}

void ContextManager::apply_summary(std::size_t keep_from, const std::string& text) {
  std::deque<Message> kept;
  // The summary becomes the oldest message, so a later round folds it into the next summary.
  kept.push_back(Message::system("[Context Summary]: " + text));
  for (std::size_t i = keep_from; i < messages_.size(); ++i) kept.push_back(std::move(messages_[i]));
  messages_ = std::move(kept);
  // Counted afresh, since the summary brings tokens of its own.
  estimated_ = system_prompt_ ? tokenizer_.count_tokens(*system_prompt_) : 0;
  for (const auto& m : messages_) estimated_ += message_tokens(m);
}

boost::asio::awaitable<void> ContextManager::add_message_async(Message message) {
  if (!append(std::move(message))) co_return;
  if (summarizer_) {
    auto from = summary_start();
    if (!from) co_return;
    // The local copy keeps the provider alive during the wait, even if set_summarizer replaces the
    // member.
    LlmProviderRef provider = summarizer_;
    // The index was taken before this suspension, so the messages must not be changed by another
    // call until it resumes.
    auto out = co_await provider->complete(summary_request(*from));
    if (auto* r = std::get_if<CompletionResponse>(&out)) {
      apply_summary(*from, r->content);
      co_return;
    }
    // A failed summary is dropped without a trace; dropping old messages cannot fail.
  }
  truncate();
}

void ContextManager::truncate() {
  const std::uint32_t target = mark(0.6);
  std::size_t front = 0;
  while (estimated_ > target && messages_.size() - front > keep_recent) {
    std::size_t end = front + 1;
    const Message& first = messages_[front];
    // Tool results that directly follow and answer this message's calls are dropped with it, as
    // they would otherwise remain without their call. Such a group goes as a whole, so fewer than
    // keep_recent messages can be left.
    if (first.role == MessageRole::assistant && first.tool_calls && !first.tool_calls->empty()) {
      while (end < messages_.size()) {
        const Message& m = messages_[end];
        if (m.role != MessageRole::tool || !m.tool_call_id) break;
        bool answers = false;
        for (const auto& c : *first.tool_calls)
          if (c.id == *m.tool_call_id) {
            answers = true;
            break;
          }
        if (!answers) break;
        ++end;
      }
    }
    std::uint32_t weight = 0;
    for (std::size_t i = front; i < end; ++i) weight += message_tokens(messages_[i]);
    estimated_ = estimated_ > weight ? estimated_ - weight : 0;
    front = end;
  }
  // The loop above only moves an index, which keeps its references into the deque valid; messages
  // are removed here.
  for (; front; --front) messages_.pop_front();
}

}  // namespace vorka::agent
