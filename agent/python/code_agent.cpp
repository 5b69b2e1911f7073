// agent/python/code_agent.cpp: CodeAgent and the platform object it publishes through.
//
// Threads: the constructor and the start of run() hold the lock on the calling thread; the run
// is an Asio coroutine on the bridge's io threads without it. The platform's three methods are
// called on a blocking-pool thread (the gate of the Python tools), which takes the lock for the
// call and the conversion of its result. Cancelling the future drops the run where it waits; a
// platform call already running finishes on its pool thread and its result is dropped.
#include "agent/agents/code_agent/mod.hpp"
#include "core/awaitable.hpp"
#include "agent/python/classes.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/exception_text.hpp"
#include "core/py/threads.hpp"

namespace vorka::agent::python {
namespace {

namespace asio = boost::asio;
using Outcome = AgentResult<json::JsonValue>;

// A Python object with create_branch, create_commit and create_pull_request, each returning a
// tuple of two str. A raised exception becomes its "{type}: {text}".
class PythonPlatform final : public PlatformAdapter {
 public:
  explicit PythonPlatform(py::Ref object) : object_(std::make_shared<const py::RefCarrier>(std::move(object))) {}

  asio::awaitable<AgentResult<PlatformReply>> create_branch(std::string branch, std::string base) const override {
    // Each argument maker is a named value: g++ 12 may destroy a temporary inside a co_await
    // expression twice.
    auto args = [branch = std::move(branch), base = std::move(base)] {
      return py::Ref::check(PyTuple_Pack(2, py::str(branch).get(), py::str(base).get()));
    };
    auto out = co_await call("create_branch", std::move(args));
    co_return out;
  }

  asio::awaitable<AgentResult<PlatformReply>> create_commit(std::string branch, std::string message,
                                                           std::vector<FileChange> files) const override {
    auto shared = std::make_shared<const std::vector<FileChange>>(std::move(files));
    auto args = [branch = std::move(branch), message = std::move(message), shared] {
      py::Ref list = py::Ref::check(PyList_New(0));
      for (const auto& f : *shared) {
        py::Ref path = py::str(f.path), content = py::str(f.content);
        py::Ref pair = py::Ref::check(PyTuple_Pack(2, path.get(), content.get()));
        if (PyList_Append(list.get(), pair.get()) < 0) throw py::PythonError{};
      }
      return py::Ref::check(PyTuple_Pack(3, py::str(branch).get(), py::str(message).get(), list.get()));
    };
    auto out = co_await call("create_commit", std::move(args));
    co_return out;
  }

  asio::awaitable<AgentResult<PlatformReply>> create_pull_request(PullRequestDraft d) const override {
    auto args = [d = std::move(d)] {
      return py::Ref::check(PyTuple_Pack(4, py::str(d.title).get(), py::str(d.body).get(), py::str(d.head).get(),
                                         py::str(d.base).get()));
    };
    auto out = co_await call("create_pull_request", std::move(args));
    co_return out;
  }

 private:
  // The pool job returns the two texts as a JSON array (the pool's one result type).
  template <class MakeArgs>
  asio::awaitable<AgentResult<PlatformReply>> call(const char* method, MakeArgs make_args) const {
    std::function<Outcome()> job = [object = object_, method, make_args = std::move(make_args)]() -> Outcome {
      Outcome out = AgentError::text(AgentErrorKind::other, "the interpreter is exiting");
      py::with_gil_unless_exiting([&] {
        try {
          py::Ref args = make_args();
          py::Ref fn = py::Ref::check(PyObject_GetAttrString(object->get(), method));
          py::Ref result = py::Ref::check(PyObject_CallObject(fn.get(), args.get()));
          if (!PyTuple_Check(result.get()) || PyTuple_Size(result.get()) != 2 ||
              !py::is_str(PyTuple_GetItem(result.get(), 0)) || !py::is_str(PyTuple_GetItem(result.get(), 1))) {
            out = AgentError::text(AgentErrorKind::other,
                                   vorka::fill("TypeError: {}() must return a tuple of two str, not '{}'", method,
                                        py::type_name(result.get())));
            return;
          }
          out = json::JsonValue(json::JsonArray{json::JsonValue(py::utf8(PyTuple_GetItem(result.get(), 0))),
                                                json::JsonValue(py::utf8(PyTuple_GetItem(result.get(), 1)))});
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          py::set_current_exception();
          out = AgentError::text(AgentErrorKind::other, py::take_exception_text());
        }
      });
      return out;
    };
    Outcome done = co_await on_pool(std::move(job));
    if (auto* e = std::get_if<AgentError>(&done)) co_return std::move(*e);
    const auto& pair = std::get<json::JsonValue>(done).as_array();
    co_return PlatformReply{pair[0].as_string(), pair[1].as_string()};
  }

  std::shared_ptr<const py::RefCarrier> object_;  // read under the lock; the last owner's release is deferred
};

PyObject* code_agent_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(provider, model=None, platform=None)", "", "CodeAgent"};
    auto a = sig.parse_tuple(args, kwargs);
    auto [model, provider] = model_and_provider(a);
    CodeAgentBuilder b;
    if (PyObject* p = a.get("platform"); p && p != Py_None)
      b.platform = std::make_shared<PythonPlatform>(py::Ref::borrow(p));
    // The internal reviewer keeps the default model whatever `model` says.
    b.reviewer = make_review_agent(provider, ReviewType::code, std::nullopt);
    b.provider = std::move(provider);
    b.model = std::move(model);
    auto made = b.build();
    if (auto* e = std::get_if<AgentError>(&made)) throw Error(ErrorKind::runtime, e->display());
    return py::make_instance<PyCodeAgent>(type, std::get<std::shared_ptr<const CodeAgent>>(std::move(made)));
  });
}

const py::Signature run_sig{
    "run($self, input)",
    "Implement a change plan and publish it through the platform. Returns the pull request's text (the second str that "
    "create_pull_request returned).\n\n"
    "Args:\n"
    "    input: the change plan as a text.",
    "CodeAgent"};
PyObject* code_agent_run(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = run_sig.parse(args, n, kw);
    auto input = a.extract<std::string>("input");
    std::shared_ptr<const TaskAgent> agent;
    {
      py::unwrap_checked<PyCodeAgent>(self);
      agent = py::borrow<PyCodeAgent>(self)->agent;
    }
    return bridge::spawn_awaitable(text_task(std::move(agent), std::move(input)));
  });
}

PyObject* code_agent_repr(PyObject* self) {
  return py::entry([&] {
    py::unwrap_checked<PyCodeAgent>(self);
    return py::str("<CodeAgent>");
  });
}

const py::ClassSpec<PyCodeAgent> code_agent_spec{{
    .name = "CodeAgent",
    .doc = "CodeAgent(provider, model=None, platform=None)\n--\n\n"
        "An agent that implements a spec and publishes it as a pull request.\n\n"
        "Args:\n"
        "    provider: a ClaudeProvider, OpenAIProvider or GeminiProvider.\n"
        "    model: the model name, or None for the provider's default.\n"
        "    platform: the object whose create_pull_request publishes the change, or None.",
    .new_ = code_agent_new,
    .methods = {{"run", code_agent_run, &run_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(code_agent_repr)}},
}};

}  // namespace
}  // namespace vorka::agent::python
