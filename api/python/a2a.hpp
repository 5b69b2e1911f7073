// api/python/a2a.hpp: the A2A classes of _api (A2aMessage, A2aTask, AgentCard, A2aAgent).
//
// Threads and the interpreter lock: constructors, getters, to_dict/to_json run on the calling
// thread with the lock. send, get_task and cancel_task are Asio coroutines on the bridge's io
// threads (bridge::spawn_awaitable) that hold no lock; the Python handler of a send runs on a
// blocking-pool thread, which takes the lock for the call, so a slow handler holds up no io
// thread and no other awaitable. Store locks are never held across Python.
#pragma once

#include <memory>

#include "api/a2a/agent.hpp"
#include "api/a2a/records.hpp"
#include "core/py/ref.hpp"

namespace vorka::api {

struct PyA2aMessage {
  a2a::MessageRecord record;
};
struct PyA2aTask {
  a2a::TaskRecord record;
};
struct PyAgentCard {
  a2a::AgentCardRecord card;
};
struct PyA2aAgent {
  std::shared_ptr<a2a::A2aAgentState> state;
};

PyTypeObject* a2a_message_type();
PyTypeObject* a2a_task_type();
PyTypeObject* agent_card_type();

py::Ref message_into_py(a2a::MessageRecord record);
py::Ref task_into_py(a2a::TaskRecord record);

}  // namespace vorka::api
