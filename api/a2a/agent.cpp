// api/a2a/agent.cpp: FnTaskHandler and the agent operations.
#include "api/a2a/agent.hpp"

#include <boost/asio/redirect_error.hpp>
#include "core/awaitable.hpp"
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cxxabi.h>

#include "core/redact.hpp"

#include <deque>

namespace vorka::api::a2a {

// The events of one send, from its handler to the send, both on the send's executor (one io
// thread). A hand-over allocates nothing: a waiting side sleeps on a timer that never expires and
// is woken by its cancel, which only queues the wait it holds already. Asio's channel allocated
// inside its hand-overs (each completion a post, each buffered event a deque's block) and a
// failure there left it half-updated (a receive's operation freed twice), and the end marker was
// an event of its own whose send could fail, leaving the send waiting for ever.
struct EventSender::Channel {
  explicit Channel(const asio::any_io_executor& ex)
      : receiver_wait(ex, asio::steady_timer::time_point::max()), sender_wait(ex, asio::steady_timer::time_point::max()) {}
  std::deque<TaskEvent> events;  // at most event_channel_capacity
  bool ended = false;            // the handler is done
  bool gone = false;             // the send is done: later events are dropped
  bool broke_off = false;        // the handler ended by throwing (it could not run)
  std::string why;               // its reason; empty: out of memory
  asio::steady_timer receiver_wait, sender_wait;
};

namespace {

// Wakes the side waiting on t, if any; a side that is not waiting looks before it waits.
void wake(asio::steady_timer& t) noexcept {
  try {
    t.cancel();
  } catch (...) {  // a timer's cancel reports no error on this platform
  }
}

// Until wake(t); a failed start throws here. Arguments of co_await expressions are named values:
// g++ 12 may destroy a temporary in one twice.
asio::awaitable<void> sleep_on(asio::steady_timer& t) {
  boost::system::error_code ec;  // operation_aborted: woken
  auto waiting = t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(waiting);
}

// Tells the handler, however the send ends, that nothing more is read.
struct CloseOnExit {
  std::shared_ptr<EventSender::Channel> channel;
  ~CloseOnExit() {
    channel->gone = true;
    wake(channel->sender_wait);
  }
};

asio::awaitable<void> run_task_handler(std::shared_ptr<const A2aTaskHandler> handler, std::string task_id,
                                       MessageRecord message, std::shared_ptr<EventSender::Channel> channel) {
  EventSender events(channel);
  bool broke_off = false;
  std::string why;
  try {
    co_await handler->handle(std::move(task_id), std::move(message), events);  // its result says nothing new
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    broke_off = true;  // its frame, its first step: the handler could not run
  } catch (const std::exception& e) {
    broke_off = true;
    try {
      why = e.what();
    } catch (const std::bad_alloc&) {  // no room for the text: "out of memory" stands for it
    }
  } catch (...) {
    broke_off = true;
    why = "unknown error";
  }
  // A handler that broke off fails its task (a2a_send), as its own failure would: a task left
  // Working would stay so for good. One that ended early keeps the send's last state.
  channel->broke_off = broke_off;
  channel->why = std::move(why);
  events.close();
}

// The next event; empty at the end (the handler's). Throws when the send is cancelled.
asio::awaitable<std::optional<TaskEvent>> next_event(EventSender::Channel& channel) {
  for (;;) {
    if (!channel.events.empty()) {
      std::optional<TaskEvent> event(std::move(channel.events.front()));
      channel.events.pop_front();
      wake(channel.sender_wait);
      co_return event;
    }
    if (channel.ended) co_return std::nullopt;
    co_await sleep_on(channel.receiver_wait);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)  // woken by the send's cancellation
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

asio::awaitable<void> EventSender::send(TaskEvent event) const {
  Channel& channel = *channel_;
  while (!channel.gone && channel.events.size() >= event_channel_capacity) co_await sleep_on(channel.sender_wait);
  if (channel.gone) co_return;  // the send has ended: the event is dropped
  channel.events.push_back(std::move(event));
  wake(channel.receiver_wait);
}

void EventSender::close() const noexcept {
  channel_->ended = true;
  wake(channel_->receiver_wait);
}

asio::awaitable<std::optional<std::string>> FnTaskHandler::handle(std::string task_id, MessageRecord message,
                                                                   EventSender events) const {
  // Events are built as named values before each co_await: g++ 12 may destroy a braced
  // temporary inside a co_await expression twice.
  TaskEvent working = StatusEvent{task_id, TaskStatus{TaskState::working, std::nullopt, now_utc()}, false};
  co_await events.send(std::move(working));
  // Throws when the reply function could not run (the blocking pool refused its job): the task
  // then fails (run_task_handler).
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

namespace {

// What a send's run leaves for the caller that awaits it, both on the send's strand.
struct SendOutcome {
  explicit SendOutcome(const asio::any_io_executor& ex) : wait(ex, asio::steady_timer::time_point::max()) {}
  std::optional<TaskRecord> task;
  std::exception_ptr error;  // the run broke off (no memory): the caller's await throws it
  bool done = false;
  asio::steady_timer wait;
};

// The send's work from the handler's start to the stored outcome, detached from the caller's
// await: a send cut by a time-out or a cancel still stores its handler's replies and final
// status when the handler ends (a task canceled meanwhile stays Canceled).
asio::awaitable<void> run_send(std::shared_ptr<A2aAgentState> state, std::string id, MessageRecord message,
                               TaskStatus last, std::shared_ptr<SendOutcome> outcome) {
  try {
    auto ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<EventSender::Channel>(ex);
    CloseOnExit closer{channel};
    asio::co_spawn(ex, run_task_handler(state->handler, id, std::move(message), channel), asio::detached);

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
    if (!event && channel->broke_off) {
      std::string why = channel->why.empty() ? std::string("out of memory") : channel->why;
      last = TaskStatus{TaskState::failed,
                        text_message(MessageRole::agent, redact_error_message("Error: Handler could not run: " + why)),
                        now_utc()};
      replies.push_back(*last.message);
    }
    outcome->task = state->tasks.finish_send(id, std::move(replies), std::move(artifacts), std::move(last));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
  wake(outcome->wait);
}

}  // namespace

asio::awaitable<TaskRecord> a2a_send(std::shared_ptr<A2aAgentState> state, MessageRecord message,
                                     std::optional<std::string> task_id, std::optional<std::string> session_id) {
  std::string id = task_id ? std::move(*task_id) : new_uuid_v4_string();
  TaskStatus last = state->tasks.begin_send(id, session_id, message);

  auto ex = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<SendOutcome>(ex);
  asio::co_spawn(ex, run_send(std::move(state), std::move(id), std::move(message), std::move(last), outcome),
                 asio::detached);
  while (!outcome->done) {
    co_await sleep_on(outcome->wait);
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none)  // the caller gave up; the run goes on
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(*outcome->task);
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
