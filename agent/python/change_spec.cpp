// agent/python/change_spec.cpp: ChangeSpecAgent.
//
// Threads: the constructor and the start of run() hold the lock on the calling thread; the run
// is an Asio coroutine on the bridge's io threads without it, and its text reaches Python through
// the bridge's delivery on the caller's loop thread. Cancelling the future drops the run where
// it waits (the provider exchange is abandoned).
#include "agent/python/classes.hpp"
#include "core/awaitable.hpp"
#include "core/bridge/spawn.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"

namespace vorka::agent::python {

// The model argument (converted before the provider, so its TypeError wins) and the provider.
std::pair<std::optional<std::string>, LlmProviderRef> model_and_provider(const py::Args& a) {
  auto model = a.extract_optional<std::string>("model");
  return {std::move(model), extract_provider(a.get("provider"))};
}

boost::asio::awaitable<bridge::Deliver> text_task(std::shared_ptr<const TaskAgent> agent, std::string input) {
  auto out = co_await agent->run(std::move(input));
  agent.reset();
  if (auto* e = std::get_if<AgentError>(&out)) throw Error(ErrorKind::runtime, e->display());
  auto text = std::make_shared<std::string>(std::get<std::string>(std::move(out)));
  co_return [text] { return py::str(*text); };
}

namespace {

PyObject* change_spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(provider, model=None)", "", "ChangeSpecAgent"};
    auto a = sig.parse_tuple(args, kwargs);
    auto [model, provider] = model_and_provider(a);
    ChangeSpecAgentBuilder b;
    b.provider = std::move(provider);
    b.model = std::move(model);
    auto made = b.build();
    if (auto* e = std::get_if<AgentError>(&made)) throw Error(ErrorKind::runtime, e->display());
    return py::make_instance<PyChangeSpecAgent>(type, std::get<std::shared_ptr<const ChangeSpecAgent>>(std::move(made)));
  });
}

const py::Signature run_sig{"run($self, input)",
                            "Generate a change plan from issues + context. Returns the plan's text.\n\n"
                            "Args:\n"
                            "    input: the issues and context as a text.",
                            "ChangeSpecAgent"};
PyObject* change_spec_run(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = run_sig.parse(args, n, kw);
    auto input = a.extract<std::string>("input");
    std::shared_ptr<const TaskAgent> agent;
    {
      py::unwrap_checked<PyChangeSpecAgent>(self);
      agent = py::borrow<PyChangeSpecAgent>(self)->agent;
    }
    return bridge::spawn_awaitable(text_task(std::move(agent), std::move(input)));
  });
}

PyObject* change_spec_repr(PyObject* self) {
  return py::entry([&] {
    py::unwrap_checked<PyChangeSpecAgent>(self);
    return py::str("<ChangeSpecAgent>");
  });
}

const py::ClassSpec<PyChangeSpecAgent> change_spec_spec{{
    .name = "ChangeSpecAgent",
    .doc = "ChangeSpecAgent(provider, model=None)\n--\n\n"
        "An agent that writes a change spec from issues and context.\n\n"
        "Args:\n"
        "    provider: a ClaudeProvider, OpenAIProvider or GeminiProvider.\n"
        "    model: the model name, or None for the provider's default.",
    .new_ = change_spec_new,
    .methods = {{"run", change_spec_run, &run_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(change_spec_repr)}},
}};

}  // namespace
}  // namespace vorka::agent::python
