// api/a2a/agent.cpp: FnTaskHandler and the agent operations.
#include "api/a2a/agent.hpp"

#include <boost/asio/redirect_error.hpp>
#include "core/awaitable.hpp"
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <cxxabi.h>

namespace vorka::api::a2a {

// An empty item is the handler's end: the receiver stops there.
struct EventSender::Channel {
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<TaskEvent>)> channel;
  Channel(const asio::any_io_executor& ex, std::size_t capacity) : channel(ex, capacity) {}
};

namespace {

// Closes the channel when the send ends in any way, so a handler still sending is not kept waiting.
struct CloseOnExit {
  std::shared_ptr<EventSender::Channel> channel;
  ~CloseOnExit() { channel->channel.close(); }
};

asio::awaitable<void> run_task_handler(std::shared_ptr<const A2aTaskHandler> handler, std::string task_id,
                                       MessageRecord message, EventSender events) {
  try {
    co_await handler->handle(std::move(task_id), std::move(message), events);  // its result says nothing new
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A handler that breaks off ends like one that finished early: the send keeps its last state.
  }
  co_await events.close();
}

// The next event; empty at the end (channel closed, or the handler's end marker). Throws when
// the send is cancelled.
asio::awaitable<std::optional<TaskEvent>> next_event(EventSender::Channel& channel) {
  // redirect_error, not as_tuple: g++ 12 destroys a structured binding of a co_await result twice.
  boost::system::error_code ec;
  std::optional<TaskEvent> event;
  event = co_await channel.channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::experimental::error::channel_closed) co_return std::nullopt;
  if (ec) throw boost::system::system_error(ec);
  co_return event;
}

}  // namespace

asio::awaitable<void> EventSender::send(TaskEvent event) const {
  boost::system::error_code ec;  // a closed channel: the receiver has gone, the event is dropped
  std::optional<TaskEvent> item(std::move(event));
  co_await channel_->channel.async_send(boost::system::error_code{}, std::move(item),
                                        asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> EventSender::close() const {
  boost::system::error_code ec;
  std::optional<TaskEvent> end;
  co_await channel_->channel.async_send(boost::system::error_code{}, std::move(end),
                                        asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::optional<std::string>> FnTaskHandler::handle(std::string task_id, MessageRecord message,
                                                                   EventSender events) const {
  // Events are built as named values before each co_await: g++ 12 may destroy a braced
  // temporary inside a co_await expression twice.
  TaskEvent working = StatusEvent{task_id, TaskStatus{TaskState::working, std::nullopt, now_utc()}, false};
  co_await events.send(std::move(working));
  Reply reply = co_await reply_(std::move(message));
  std::optional<std::string> error;
  TaskStatus status;
  if (auto* m = std::get_if<MessageRecord>(&reply)) {
    status = TaskStatus{TaskState::completed, std::move(*m), now_utc()};
  } else {
    error = std::move(std::get<std::string>(reply));
    status = TaskStatus{TaskState::failed, text_message(MessageRole::agent, "Error: " + *error), now_utc()};
  }
  TaskEvent done = StatusEvent{std::move(task_id), std::move(status), true};
  co_await events.send(std::move(done));
  co_return error;
}

asio::awaitable<TaskRecord> a2a_send(std::shared_ptr<A2aAgentState> state, MessageRecord message,
                                     std::optional<std::string> task_id, std::optional<std::string> session_id) {
  std::string id = task_id ? std::move(*task_id) : new_uuid_v4_string();
  TaskStatus last = state->tasks.begin_send(id, session_id, message);

  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<EventSender::Channel>(ex, event_channel_capacity);
  CloseOnExit closer{channel};
  EventSender sender(channel);
  asio::co_spawn(ex, run_task_handler(state->handler, id, std::move(message), std::move(sender)), asio::detached);

  std::vector<MessageRecord> replies;
  std::vector<Artifact> artifacts;
  std::optional<TaskEvent> event;
  for (;;) {
    event = co_await next_event(*channel);
    if (!event) break;  // the handler ended without a final event
    if (auto* a = std::get_if<ArtifactEvent>(&*event)) {
      artifacts.push_back(std::move(a->artifact));
      continue;
    }
    auto& s = std::get<StatusEvent>(*event);
    if (s.status.message) replies.push_back(*s.status.message);
    last = std::move(s.status);
    if (s.final) break;
  }
  co_return state->tasks.finish_send(id, std::move(replies), std::move(artifacts), std::move(last));
}

std::variant<TaskRecord, std::string> a2a_get_task(const A2aAgentState& state, const std::string& task_id,
                                                   std::optional<std::uint64_t> history_length) {
  auto task = state.tasks.get(task_id);
  if (!task) return "Task not found: " + task_id;
  if (history_length && *history_length < task->history.size())
    task->history.erase(task->history.begin(),
                        task->history.end() - static_cast<std::ptrdiff_t>(*history_length));
  return std::move(*task);
}

std::variant<TaskRecord, std::string> a2a_cancel_task(A2aAgentState& state, const std::string& task_id) {
  return state.tasks.cancel(task_id);
}

}  // namespace vorka::api::a2a
