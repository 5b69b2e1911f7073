// api/a2a/agent.hpp: task handlers and the agent's operations send, get and cancel.
//
//   TaskRecord done = co_await a2a_send(state, message, std::nullopt, std::nullopt);
//
// A send stores the task as Working (with the message), then a detached run on the same
// executor starts the handler, applies the events it reports over a channel of 64 until a final
// one (or the handler's end), and stores the outcome: both steps are single updates of the store
// (api/a2a/tasks.hpp). The send awaits that run; cancelling the send (a time-out) ends only the
// await: the run goes on and stores the handler's outcome when the handler ends.
// Threads: coroutines on the caller's executor; a ReplyFn decides where its own work runs.
#pragma once

#include "core/awaitable.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api/a2a/records.hpp"
#include "api/a2a/tasks.hpp"

namespace vorka::api::a2a {

namespace asio = boost::asio;

// A reply message, or the error text that fails the task.
using Reply = std::variant<MessageRecord, std::string>;
using ReplyFn = std::function<asio::awaitable<Reply>(MessageRecord)>;

struct StatusEvent {
  std::string task_id;
  TaskStatus status;
  bool final = false;
};
struct ArtifactEvent {
  std::string task_id;
  Artifact artifact;
};
using TaskEvent = std::variant<StatusEvent, ArtifactEvent>;

inline constexpr std::size_t event_channel_capacity = 64;

// The sending end of one send's event channel. A send waits while the channel is full; an event
// sent after the receiver has gone is dropped. Closing needs no memory: it cannot fail.
class EventSender {
 public:
  struct Channel;
  explicit EventSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  asio::awaitable<void> send(TaskEvent event) const;
  void close() const noexcept;  // the handler is done: the receiver sees the end

 private:
  std::shared_ptr<Channel> channel_;
};

class A2aTaskHandler {
 public:
  virtual ~A2aTaskHandler() = default;
  // Reports Working, then Completed or Failed; resolves to the error text, if any.
  virtual asio::awaitable<std::optional<std::string>> handle(std::string task_id, MessageRecord message,
                                                              EventSender events) const = 0;
};

class FnTaskHandler final : public A2aTaskHandler {
 public:
  explicit FnTaskHandler(ReplyFn reply) : reply_(std::move(reply)) {}
  asio::awaitable<std::optional<std::string>> handle(std::string task_id, MessageRecord message,
                                                      EventSender events) const override;

 private:
  ReplyFn reply_;
};

struct A2aAgentState {
  AgentCardRecord card;
  TaskStore tasks;
  std::shared_ptr<const A2aTaskHandler> handler;
};

asio::awaitable<TaskRecord> a2a_send(std::shared_ptr<A2aAgentState> state, MessageRecord message,
                                     std::optional<std::string> task_id, std::optional<std::string> session_id);
// The task (its history cut to the last history_length entries), or "Task not found: {}".
std::variant<TaskRecord, std::string> a2a_get_task(const A2aAgentState& state, const std::string& task_id,
                                                   std::optional<std::uint64_t> history_length);
std::variant<TaskRecord, std::string> a2a_cancel_task(A2aAgentState& state, const std::string& task_id);

}  // namespace vorka::api::a2a
