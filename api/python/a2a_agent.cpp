// api/python/a2a_agent.cpp: the A2aAgent class, the Python reply function of its handler, and
// the A2A classes' place in _api.
#include <boost/asio/this_coro.hpp>
#include <cxxabi.h>
#include "core/awaitable.hpp"

#include "api/python/a2a.hpp"
#include "core/py/exception_text.hpp"
#include "api/python/hooks.hpp"
#include "core/bridge/spawn.hpp"
#include "core/pool_return.hpp"
#include "core/process_runtime.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "core/py/threads.hpp"

namespace vorka::api {
namespace {

namespace asio = boost::asio;

// Runs job on the blocking pool (a handler that sleeps or blocks holds one of its threads, never
// an io thread) and resumes the awaiting coroutine on its own executor, through a way back taken
// before the job is queued (core/pool_return.hpp). Arguments of co_await expressions are named
// values here: g++ 12 may destroy a temporary in one twice.
asio::awaitable<a2a::Reply> on_handler_pool(std::function<a2a::Reply()> job) {
  // The wrapper turns an exception thrown by job into a Reply that holds error text, so the
  // awaiting coroutine gets a value to record instead of a throw. It owns job, and with it
  // whatever job captured.
  std::function<a2a::Reply()> guarded = [job = std::move(job)] {
    try {
      return job();
    } catch (abi::__forced_unwind&) {
      // This clause has to come before catch (...): a forced unwind that is caught and not
      // rethrown makes the C++ runtime or glibc end the whole process.
      throw;  // the interpreter ended this thread inside Python after exit
    } catch (...) {  // nothing may leave a pool thread: the task fails instead
      return a2a::Reply(std::string("Python handler error: the call could not be made"));
    }
  };
  auto submit = [](std::function<void()> queued) { blocking_pool().post(std::move(queued)); };
  auto wait = on_blocking_pool<a2a::Reply>(std::move(guarded), submit, PoolWait::to_the_end);
  a2a::Reply reply = co_await std::move(wait);
  co_return reply;
}

// The handler's call, on a pool thread: the reply, or the text that fails the task.
a2a::Reply call_python_handler(PyObject* handler, a2a::MessageRecord message) {
  // reply starts out as the failure text for an exiting interpreter. If the block below is not
  // run, this is what the task gets; otherwise each path through the block overwrites it or leaves
  // by the forced unwind.
  a2a::Reply reply = std::string("Python handler error: the interpreter is exiting");
  py::with_gil_unless_exiting([&] {
    try {
      // argument keeps the new A2aMessage alive during the call, since
      // PyObject_CallFunctionObjArgs only borrows what it is given. The nullptr in that call ends
      // its variable argument list, so the handler gets exactly one positional argument.
      py::Ref argument = message_into_py(std::move(message));
      PyObject* raw = PyObject_CallFunctionObjArgs(handler, argument.get(), nullptr);
      if (!raw) {
        // A null result means that the handler raised. The pending exception is turned into text
        // here, so it fails this one task and is not left set on the pool thread.
        reply = "Python handler error: " + py::take_exception_text();
        return;
      }
      // The call returns a new reference, so it is stolen rather than borrowed. result is released
      // at the end of the try block, while the lock is still held.
      py::Ref result = py::Ref::steal(raw);
      if (py::is_instance<PyA2aMessage>(result.get())) {
        // The record is copied out because the handler may have kept the message object, and reply
        // is read after the lock is gone. The role is taken as it stands: a handler that returns
        // A2aMessage.user("x") gives a reply with the user role, while a plain str below gets the
        // agent role.
        reply = py::borrow<PyA2aMessage>(result.get())->record;
        return;
      }
      if (py::is_str(result.get())) {
        Py_ssize_t size = 0;
        if (const char* text = PyUnicode_AsUTF8AndSize(result.get(), &size)) {
          // The buffer belongs to the str object, so the text is copied while result still holds
          // it. The explicit size keeps embedded NUL characters: "a\0b" arrives as three bytes,
          // not one.
          reply = a2a::text_message(a2a::MessageRole::agent, std::string(text, static_cast<std::size_t>(size)));
          return;
        }
        PyErr_Clear();  // lone surrogates: not a usable text
      }
      // Reached by a result that is neither type, and by a str that has no UTF-8 form. An async
      // def handler also ends here: calling it only returns a coroutine object, which nothing in
      // this function awaits.
      reply = std::string("Handler must return Message or str");
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A C++ exception from the steps above is first made the current Python exception and then
      // read back as text, so it is reported in the same form as one that the handler raised.
      py::set_current_exception();
      reply = "Python handler error: " + py::take_exception_text();
    }
  });
  return reply;
}

// Both parameters are taken by value so that they live in the coroutine frame across the
// suspension. The job holds its own share of the carrier, which keeps the handler alive until the
// call ends even if the agent object is dropped meanwhile.
asio::awaitable<a2a::Reply> python_reply(std::shared_ptr<const py::RefCarrier> handler, a2a::MessageRecord message) {
  // mutable lets the message be moved out of the closure, so the job is good for one call only.
  std::function<a2a::Reply()> job = [handler, message = std::move(message)]() mutable {
    return call_python_handler(handler->get(), std::move(message));
  };
  a2a::Reply reply = co_await on_handler_pool(std::move(job));
  co_return reply;
}

// The reference stays valid after the temporary borrow ends, because the state belongs to the
// shared_ptr inside self. Use it only while self is alive.
const a2a::A2aAgentState& state_of(PyObject* self) { return *py::borrow<PyA2aAgent>(self)->state; }

PyObject* agent_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(card, handler)", "", "A2aAgent"};
    auto a = sig.parse_tuple(args, kwargs);
    a.extract<PyAgentCard*>("card");  // TypeError naming card
    auto state = std::make_shared<a2a::A2aAgentState>();
    // The card is copied, so later changes to the AgentCard passed in, such as another add_skill,
    // do not reach the agent.
    state->card = py::borrow<PyAgentCard>(a.get("card"))->card;
    // One carrier is shared by the handler closure and the jobs it starts. They pass the
    // shared_ptr around and not a bare PyObject*, because they run on threads that do not hold the
    // lock when they copy it.
    auto handler = std::make_shared<const py::RefCarrier>(py::Ref::borrow(a.get("handler")));
    state->handler = std::make_shared<const a2a::FnTaskHandler>(
        [handler](a2a::MessageRecord m) { return python_reply(handler, std::move(m)); });
    return py::make_instance<PyA2aAgent>(type, PyA2aAgent{std::move(state)});
  });
}

// Each read wraps a fresh copy of the card. Setting agent.card.description therefore changes only
// that temporary object, and the next read shows the agent's own card again.
PyObject* agent_card(PyObject* self, void*) {
  return py::entry([&] { return py::new_object<PyAgentCard>(PyAgentCard{state_of(self).card}); });
}

// A coroutine on an io thread holds no interpreter lock and cannot build Python objects. It
// returns this closure instead, which carries the native record and makes the A2aTask when it is
// called. The closure is not mutable, so it copies the record on each call and can be called
// again.
bridge::Deliver deliver_task(a2a::TaskRecord task) {
  return [task = std::move(task)] { return task_into_py(task); };
}

// The string alternative is an error text and is thrown as a runtime error. It is tested first
// because std::get on the other alternative would throw std::bad_variant_access and lose the text.
bridge::Deliver deliver_outcome(std::variant<a2a::TaskRecord, std::string> outcome) {
  if (auto* error = std::get_if<std::string>(&outcome)) throw Error(ErrorKind::runtime, *error);
  return deliver_task(std::move(std::get<a2a::TaskRecord>(outcome)));
}

// The coroutine owns all its arguments, since agent_send has returned by the time it runs. Its
// share of the state lets a send finish after the Python agent is gone.
asio::awaitable<bridge::Deliver> send_work(std::shared_ptr<a2a::A2aAgentState> state, a2a::MessageRecord message,
                                           std::optional<std::string> task_id, std::optional<std::string> session_id) {
  a2a::TaskRecord task = co_await a2a::a2a_send(std::move(state), std::move(message), std::move(task_id),
                                                std::move(session_id));
  bridge::Deliver deliver = deliver_task(std::move(task));
  co_return deliver;
}

// Nothing is awaited here: the lookup runs straight through once the coroutine is started. It is a
// coroutine so that an error thrown by deliver_outcome comes out of the awaitable and not out of
// the get_task call itself.
asio::awaitable<bridge::Deliver> get_work(std::shared_ptr<a2a::A2aAgentState> state, std::string task_id,
                                          std::optional<std::uint64_t> history_length) {
  co_return deliver_outcome(a2a::a2a_get_task(*state, task_id, history_length));
}

asio::awaitable<bridge::Deliver> cancel_work(std::shared_ptr<a2a::A2aAgentState> state, std::string task_id) {
  co_return deliver_outcome(a2a::a2a_cancel_task(*state, task_id));
}

// No parameter has a default, so callers write None for an id they do not have, as in
// agent.send(message, None, None).
const py::Signature send_sig{"send($self, message, task_id, session_id)",
                             "Send a task (tasks/send)\n\n"
                             "Args:\n"
                             "    message: an A2aMessage.\n"
                             "    task_id: the task's id, or None for a new one.\n"
                             "    session_id: the session's id, or None.\n\n"
                             "Returns:\n"
                             "    An awaitable of the task.",
                             "A2aAgent"};
PyObject* agent_send(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = send_sig.parse(args, n, kw);
    // Called only for its type check; the value is dropped. It has to precede the borrow below,
    // which relies on the argument being an A2aMessage.
    a.extract<PyA2aMessage*>("message");
    // The record is copied while the lock is held, so the coroutine never touches the Python
    // message and the caller may drop it at once.
    a2a::MessageRecord message = py::borrow<PyA2aMessage>(a.get("message"))->record;
    auto task_id = a.extract<std::optional<std::string>>("task_id");
    auto session_id = a.extract<std::optional<std::string>>("session_id");
    // Bad arguments raise from send directly, before anything is spawned. Failures inside
    // send_work happen later and belong to the awaitable.
    return bridge::spawn_awaitable(send_work(py::borrow<PyA2aAgent>(self)->state, std::move(message),
                                             std::move(task_id), std::move(session_id)));
  });
}

const py::Signature get_task_sig{"get_task($self, task_id, history_length)",
                                 "Get a task by ID\n\n"
                                 "Args:\n"
                                 "    task_id: the task's id.\n"
                                 "    history_length: the most history messages returned, or None for all.\n\n"
                                 "Returns:\n"
                                 "    An awaitable of the task.",
                                 "A2aAgent"};
PyObject* agent_get_task(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = get_task_sig.parse(args, n, kw);
    auto task_id = a.extract<std::string>("task_id");
    auto history_length = a.extract<std::optional<std::uint64_t>>("history_length");
    return bridge::spawn_awaitable(get_work(py::borrow<PyA2aAgent>(self)->state, std::move(task_id), history_length));
  });
}

const py::Signature cancel_task_sig{"cancel_task($self, task_id)",
                                    "Cancel a task\n\n"
                                    "Args:\n"
                                    "    task_id: the task's id.\n\n"
                                    "Returns:\n"
                                    "    An awaitable of the task.",
                                    "A2aAgent"};
PyObject* agent_cancel_task(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto task_id = cancel_task_sig.parse(args, n, kw).extract<std::string>("task_id");
    return bridge::spawn_awaitable(cancel_work(py::borrow<PyA2aAgent>(self)->state, std::move(task_id)));
  });
}

PyObject* agent_repr(PyObject* self) {
  return py::entry([&] { return py::str("A2aAgent(name=" + state_of(self).card.name + ")"); });
}

// The first line of the doc, up to the "--" line, is the form from which CPython takes the class's
// text signature, so it has to match the parameters that agent_new parses. The null setter makes
// card read-only.
const py::ClassSpec<PyA2aAgent> agent_spec{{
    .name = "A2aAgent",
    .doc = "A2aAgent(card, handler)\n--\n\n"
           "A2A agent with task handling\n\n"
           "# Example\n"
           "```python\n"
           "card = AgentCard(\"echo\", \"http://localhost:8000\")\n"
           "card.add_skill(\"echo\", \"Echo\", \"Repeats the message\")\n\n"
           "def handler(message):\n"
           "    return \"You said: \" + message.text\n\n"
           "agent = A2aAgent(card, handler)\n"
           "task = await agent.send(A2aMessage.user(\"hello\"), None, None)\n"
           "print(task.state)  # completed\n"
           "```",
    .new_ = agent_new,
    .methods =
        {
            {"send", agent_send, &send_sig},
            {"get_task", agent_get_task, &get_task_sig},
            {"cancel_task", agent_cancel_task, &cancel_task_sig},
        },
    .getset = {{"card", agent_card, nullptr, "Get the agent card"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(agent_repr)}},
}};

}  // namespace

void add_a2a_classes(PyObject* module) {
  py::module_add(module, "A2aMessage", a2a_message_type());
  py::module_add(module, "A2aTask", a2a_task_type());
  py::module_add(module, "AgentCard", agent_card_type());
  py::module_add(module, "A2aAgent", py::type_object<PyA2aAgent>());
}

// Defined outside the unnamed namespace because mount_a2a in app.cpp uses it to check its agent
// argument.
PyTypeObject* a2a_agent_type() { return py::type_object<PyA2aAgent>(); }

}  // namespace vorka::api
