// agent/python/agent.cpp: Builder, Agent and the provider argument.
//
// Threads: the builder's methods, build() and the start of run() hold the lock on the calling
// thread. A run is an Asio coroutine on the bridge's io threads without the lock; its tools
// hop to the blocking pool and its text reaches Python through the bridge's delivery on the
// caller's loop thread. Cancelling the future drops the run at its current suspension point:
// the provider exchange is abandoned, nothing is set on the future and the run's conversation
// is discarded; a tool callback already running finishes on its pool thread and its result is
// dropped.
#include "agent/python/classes.hpp"
#include "core/awaitable.hpp"
#include "core/bridge/spawn.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"

#include <cxxabi.h>

namespace vorka::agent::python {

// Exposes a builder and the agent it makes as Python classes. The with_* methods convert their
// argument to a native value and store it in the wrapped CodingAgentBuilder; build() needs a
// provider set first and wraps the resulting shared CodingAgent in a new Agent object. Running
// that agent copies its shared pointer into a coroutine, which hands back a closure that makes the
// Python string later, under the interpreter lock. Native AgentError values turn into runtime
// errors at both stages.
LlmProviderRef extract_provider(PyObject* obj) {
  // The wrappers are one template with different Vendor numbers, hence unrelated types that need a
  // test each, though all yield the same kind of handle.
  if (py::is_instance<PyClaudeProvider>(obj)) return py::borrow<PyClaudeProvider>(obj)->provider;
  if (py::is_instance<PyOpenAIProvider>(obj)) return py::borrow<PyOpenAIProvider>(obj)->provider;
  if (py::is_instance<PyGeminiProvider>(obj)) return py::borrow<PyGeminiProvider>(obj)->provider;
  // None ends up here too, so a provider cannot be unset through with_provider.
  throw Error(ErrorKind::type, "Expected ClaudeProvider, OpenAIProvider, or GeminiProvider");
}

namespace {

namespace asio = boost::asio;

// ---- Builder ----

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__()", "", "Builder"};
    // The result is dropped: the signature lists no parameters, so the call is made only to check
    // the arguments.
    sig.parse_tuple(args, kwargs);
    return py::make_instance<PyBuilder>(type);
  });
}

// Shared body of the with_* methods. The type of self is checked before it is borrowed, and the
// mutable borrow lasts while f runs. Callers convert their argument beforehand, so a failed
// conversion leaves the builder unchanged. The returned None is an owned reference, which callers
// must take over with Ref::steal.
template <class F>
PyObject* change(PyObject* self, F&& f) {
  py::unwrap_checked<PyBuilder>(self);
  auto b = py::borrow_mut<PyBuilder>(self);
  f(b->builder);
  return py::none().release();
}

// The same object parses the call and describes the method in builder_spec. A parameter renamed in
// this text must also be renamed in the string given to a.get or a.extract.
const py::Signature with_provider_sig{
    "with_provider($self, provider)", "Set the LLM provider (ClaudeProvider, OpenAIProvider, or GeminiProvider).",
    "Builder"};
PyObject* with_provider(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = with_provider_sig.parse(args, n, kw);
    auto provider = extract_provider(a.get("provider"));
    return py::Ref::steal(change(self, [&](CodingAgentBuilder& b) { b.provider = std::move(provider); }));
  });
}

const py::Signature with_model_sig{"with_model($self, model)",
                                   "Set the model name.\n\n"
                                   "Args:\n"
                                   "    model: the model name sent to the provider.",
                                   "Builder"};
PyObject* with_model(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = with_model_sig.parse(args, n, kw);
    auto model = a.extract<std::string>("model");
    // The closure captures model by reference and moves from it, which is sound because change
    // calls it once, before returning.
    return py::Ref::steal(change(self, [&](CodingAgentBuilder& b) { b.model = std::move(model); }));
  });
}

const py::Signature with_prompt_sig{"with_system_prompt($self, prompt)",
                                    "Set a custom system prompt.\n\n"
                                    "Args:\n"
                                    "    prompt: the system prompt text.",
                                    "Builder"};
PyObject* with_system_prompt(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = with_prompt_sig.parse(args, n, kw);
    auto prompt = a.extract<std::string>("prompt");
    return py::Ref::steal(change(self, [&](CodingAgentBuilder& b) { b.system_prompt = std::move(prompt); }));
  });
}

const py::Signature with_turns_sig{"with_max_turns($self, max_turns)",
                                   "Set the maximum number of agent turns.\n\n"
                                   "Args:\n"
                                   "    max_turns: the most model exchanges one run makes.",
                                   "Builder"};
PyObject* with_max_turns(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = with_turns_sig.parse(args, n, kw);
    // The target type sets the range, 0 to 4294967295; 0 is stored as given.
    auto turns = a.extract<std::uint32_t>("max_turns");
    return py::Ref::steal(change(self, [&](CodingAgentBuilder& b) { b.max_turns = turns; }));
  });
}

const py::Signature with_registry_sig{"with_registry($self, registry)",
                                      "Set a custom tool registry.\n\n"
                                      "Args:\n"
                                      "    registry: the ToolRegistry whose tools the agent may call.",
                                      "Builder"};
PyObject* with_registry(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = with_registry_sig.parse(args, n, kw);
    PyObject* obj = a.get("registry");
    try {
      py::unwrap_checked<PyToolRegistry>(obj);
    } catch (abi::__forced_unwind&) {
      // glibc unwinds a thread that is cancelled or calls pthread_exit with this exception, and a
      // catch (...) that does not rethrow it aborts the process. This handler must therefore stay
      // ahead of the general one.
      throw;
    } catch (...) {
      // Has to be called inside the handler, while the type error is still the current exception,
      // to report it against the registry argument.
      py::Args::rethrow_for("registry");
    }
    // The borrow of the registry object ends with this statement, before the builder is borrowed.
    ToolRegistryRef registry = py::borrow<PyToolRegistry>(obj)->registry;
    return py::Ref::steal(change(self, [&](CodingAgentBuilder& b) { b.registry = std::move(registry); }));
  });
}

const py::Signature build_sig{"build($self)", "Build the agent. Raises RuntimeError if provider is not set.", "Builder"};
PyObject* builder_build(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    build_sig.parse(args, n, kw);
    py::unwrap_checked<PyBuilder>(self);
    auto b = py::borrow<PyBuilder>(self);
    // Tested ahead of the native build so that the message can name the Python methods; other
    // refusals arrive as an AgentError and keep their own text.
    if (!b->builder.provider) throw Error(ErrorKind::runtime, "Provider is required. Call with_provider() before build().");
    auto made = b->builder.build();
    if (auto* e = std::get_if<AgentError>(&made)) throw Error(ErrorKind::runtime, e->display());
    return py::new_object<PyAgent>(PyAgent{std::get<std::shared_ptr<const CodingAgent>>(std::move(made))});
  });
}

PyObject* builder_repr(PyObject* self) {
  return py::entry([&] {
    py::unwrap_checked<PyBuilder>(self);
    auto b = py::borrow<PyBuilder>(self);
    // With a provider and model "m" this gives <Builder provider=set model=m>. A model set to an
    // empty string prints as empty, not as default, because the optional is then engaged.
    return py::str(vorka::fill("<Builder provider={} model={}>", b->builder.provider ? "set" : "unset",
                               b->builder.model ? *b->builder.model : std::string("default")));
  });
}

// CPython takes the doc's opening, up to the "--" line, as the text signature and leaves it out of
// __doc__, so that layout must be kept.
const py::ClassSpec<PyBuilder> builder_spec{{
    .name = "Builder",
    .doc = "Builder()\n--\n\n"
        "Builds an Agent: set a provider (required), then optionally a model, system prompt, turn limit and tool\n"
        "registry, then call build(). Each with_* method changes this builder and returns None.",
    .new_ = builder_new,
    .methods = {{"with_provider", with_provider, &with_provider_sig},
                {"with_model", with_model, &with_model_sig},
                {"with_system_prompt", with_system_prompt, &with_prompt_sig},
                {"with_max_turns", with_max_turns, &with_turns_sig},
                {"with_registry", with_registry, &with_registry_sig},
                {"build", builder_build, &build_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(builder_repr)}},
}};

// ---- Agent ----

asio::awaitable<bridge::Deliver> run_task(std::shared_ptr<const CodingAgent> agent, std::string input) {
  // Both parameters are taken by value, so the coroutine frame owns them after agent_run has
  // returned.
  auto out = co_await agent->run(std::move(input));
  // Gives up this run's share as soon as the answer is in, rather than holding it until the result
  // is delivered.
  agent.reset();
  if (auto* e = std::get_if<AgentError>(&out)) throw Error(ErrorKind::runtime, e->display());
  // Held by shared_ptr so that copying the closure does not copy the text.
  auto text = std::make_shared<std::string>(std::get<std::string>(std::move(out)));
  // Making a str needs the interpreter lock, which the coroutine does not hold, so that step is
  // left to the closure.
  co_return [text] { return py::str(*text); };
}

const py::Signature run_sig{
    "run($self, input)",
    "Run the agent with the given input and return the final response.\n\n"
    "Cancelling the awaited future drops the run where it waits: the model exchange is abandoned and the "
    "conversation discarded. A tool callback that is already running cannot be stopped: it finishes on its "
    "worker thread and its result is dropped. A tool that exceeds its time limit is called once more, even "
    "though its first call may still be running.",
    "Agent"};
PyObject* agent_run(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = run_sig.parse(args, n, kw);
    // Copied into a native string now, while the lock is held; the run must not touch Python
    // objects.
    auto input = a.extract<std::string>("input");
    std::shared_ptr<const CodingAgent> agent;
    {
      py::unwrap_checked<PyAgent>(self);
      // Only the shared pointer is kept and the borrow ends here, so the Agent object is not
      // borrowed during the run and several runs can overlap on one agent.
      agent = py::borrow<PyAgent>(self)->agent;
    }
    return bridge::spawn_awaitable(run_task(std::move(agent), std::move(input)));
  });
}

PyObject* agent_repr(PyObject* self) {
  return py::entry([&] {
    py::unwrap_checked<PyAgent>(self);
    return py::str("<Agent>");
  });
}

// There is no .new_ entry, which leaves builder_build as the place where an Agent is made.
// agent_run does not test the pointer for null, so another way of making one must set it.
const py::ClassSpec<PyAgent> agent_spec{{
    .name = "Agent",
    .doc = "A tool-calling agent, made by Builder.build(); calling the class raises TypeError.",
    .methods = {{"run", agent_run, &run_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(agent_repr)}},
}};

}  // namespace
}  // namespace vorka::agent::python
