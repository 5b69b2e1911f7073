// queue/steps.cpp: submissions, workflow messages and the result handles' bodies.
#include "queue/steps.hpp"
#include "core/awaitable.hpp"

#include <cmath>
#include <cxxabi.h>
#include <limits>

#include "queue/backend.hpp"
#include "queue/slots.hpp"

namespace vorka::queue {

namespace asio = boost::asio;
using namespace std::chrono;

WorkflowTask workflow_task_from_signature(const SignatureRecord& s) {
  WorkflowTask t;
  t.task_name = s.task.name;
  t.args = s.args;
  t.kwargs = s.kwargs;
  t.options.queue = s.task.queue;
  return t;
}

sys_time<milliseconds> eta_from_countdown(sys_time<milliseconds> now, double countdown) {
  double ms = countdown * 1000.0;
  std::int64_t count = 0;
  if (std::isnan(ms))
    count = 0;
  else if (ms >= 9223372036854775807.0)
    count = std::numeric_limits<std::int64_t>::max();
  else if (ms <= -9223372036854775808.0)
    count = std::numeric_limits<std::int64_t>::min();
  else
    count = static_cast<std::int64_t>(ms);  // toward zero
  // The calendar's range: years -262143 to 262142, as milliseconds since 1970.
  constexpr std::int64_t min_ms = -8334601228800000, max_ms = 8210266876799999;
  std::int64_t sum = 0;
  if (count == std::numeric_limits<std::int64_t>::min() ||
      __builtin_add_overflow(now.time_since_epoch().count(), count, &sum) || sum < min_ms || sum > max_ms)
    throw Error(ErrorKind::value, "countdown gives an ETA outside the supported date range");
  return sys_time<milliseconds>(milliseconds(sum));
}

asio::awaitable<void> submit_task(TaskCall call) {
  auto broker = current_broker();
  std::shared_ptr<RedisBackend> backend;
  try {
    backend = current_backend();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    broker.reset();
    throw;
  }
  TaskMessage msg;
  msg.id = new_uuid_v7();
  msg.task_name = std::move(call.name);
  msg.args = std::move(call.args);
  if (!call.kwargs.is_null()) msg.kwargs = std::move(call.kwargs);
  if (call.countdown) {
    msg.eta = eta_from_countdown(time_point_cast<milliseconds>(system_clock::now()), *call.countdown);
  } else if (call.eta) {
    // Text that is no date leaves the message without an ETA.
    if (Rfc3339Parse p = parse_rfc3339(*call.eta); p.ok()) msg.eta = time_point_cast<milliseconds>(p.value.seconds) + milliseconds(p.value.nanos / 1'000'000);
  }
  co_await backend->set_state(msg.id, TaskState::pending);
  throw Error(ErrorKind::runtime, broker_unsupported);
}

namespace {

ChainMessage build_chain(std::vector<SignatureRecord>& tasks) {
  ChainMessage m;
  m.tasks.reserve(tasks.size());
  for (auto& s : tasks) {
    m.tasks.push_back(workflow_task_from_signature(s));
    s = {};
  }
  m.id = new_uuid_v7();
  return m;
}

}  // namespace

asio::awaitable<void> publish_chain(std::vector<SignatureRecord> tasks) {
  auto broker = current_broker();
  ChainMessage m = build_chain(tasks);
  (void)m;
  throw Error(ErrorKind::runtime, broker_unsupported);
  co_return;
}

asio::awaitable<void> publish_group(std::vector<SignatureRecord> tasks) {
  auto broker = current_broker();
  GroupMessage m = build_chain(tasks);
  (void)m;
  throw Error(ErrorKind::runtime, broker_unsupported);
  co_return;
}

asio::awaitable<void> publish_chord(std::vector<SignatureRecord> header, SignatureRecord callback) {
  auto broker = current_broker();
  std::shared_ptr<RedisBackend> backend;
  try {
    backend = current_backend();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    broker.reset();
    throw;
  }
  std::vector<WorkflowTask> header_tasks;
  header_tasks.reserve(header.size());
  for (const auto& s : header) header_tasks.push_back(workflow_task_from_signature(s));
  ChordMessage m;
  m.callback = workflow_task_from_signature(callback);
  m.header.tasks = std::move(header_tasks);
  m.header.id = new_uuid_v7();  // the header's id first, then the chord's
  m.id = new_uuid_v7();
  backend.reset();
  broker.reset();
  throw Error(ErrorKind::runtime, broker_unsupported);
  co_return;
}

asio::awaitable<bool> result_ready(Uuid id) {
  auto backend = current_backend();
  auto state = co_await backend->get_state(id);
  co_return state && is_terminal(*state);
}

asio::awaitable<std::string> result_state(Uuid id) {
  auto backend = current_backend();
  auto state = co_await backend->get_state(id);
  co_return state ? std::string(storage_name(*state)) : std::string("UNKNOWN");
}

asio::awaitable<TaskResult> result_info(Uuid id) {
  auto backend = current_backend();
  auto record = co_await backend->get_result(id);
  if (!record) throw Error(ErrorKind::runtime, "Task result not found");
  co_return std::move(*record);
}

namespace {

// The outcome of a finished task's record, as get() gives it.
json::JsonValue record_outcome(TaskResult&& r) {
  switch (r.state) {
    case TaskState::success: return r.result ? std::move(*r.result) : json::JsonValue();
    case TaskState::failure: throw Error(ErrorKind::runtime, r.error ? *r.error : std::string("Unknown error"));
    default: throw Error(ErrorKind::runtime, fill("Unexpected state: {}", display_name(r.state)));
  }
}

}  // namespace

asio::awaitable<json::JsonValue> result_get(Uuid id, std::optional<Span> timeout) {
  auto backend = current_backend();
  TaskResult r = co_await backend->wait_for_result(id, timeout, result_poll_interval);
  co_return record_outcome(std::move(r));
}

asio::awaitable<std::vector<json::JsonValue>> group_get(std::vector<Uuid> ids, std::optional<Span> timeout) {
  auto backend = current_backend();
  std::vector<json::JsonValue> values;
  values.reserve(ids.size());
  for (const auto& id : ids) {
    TaskResult r = co_await backend->wait_for_result(id, timeout, result_poll_interval);
    values.push_back(record_outcome(std::move(r)));
  }
  co_return values;
}

}  // namespace vorka::queue
