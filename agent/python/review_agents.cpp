// agent/python/review_agents.cpp: ReviewAgent, ReferenceSpecContextAgent and CRRCycle.
//
// Threads: constructors, the start of review()/run() and repr hold the lock on the calling
// thread; the native work runs on the bridge's io threads without it, and its result (the
// verdict dict, the JSON text, the outcome dict) is built on the loop's thread through the
// bridge's delivery. Cancelling the future drops the work where it waits, the provider call in
// flight included.
#include "agent/agents/crr.hpp"
#include "core/awaitable.hpp"
#include "agent/agents/reference_spec_context.hpp"
#include "agent/agents/review.hpp"
#include "agent/python/classes.hpp"
#include "core/bridge/spawn.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"

#include <cxxabi.h>

namespace vorka::agent::python {

namespace asio = boost::asio;

// Wraps three native agents as Python classes whose methods return awaitables. Each constructor
// checks its arguments, builds or collects shared native agents and stores them in the instance. A
// call to review() or run() then copies what it needs out of the instance and spawns a coroutine
// that owns those copies. When the native work ends, the coroutine throws its error or returns a
// closure that builds the Python result. The cycle class is put together from agents made earlier:
// a reviewer from this group, and a creator and a reviser resolved by the first function, which
// tries three agent types in turn.
TaskAgentRef extract_task_agent(PyObject* obj) {
  if (py::is_instance<PyAgent>(obj)) return py::borrow<PyAgent>(obj)->agent;
  if (py::is_instance<PyChangeSpecAgent>(obj)) return py::borrow<PyChangeSpecAgent>(obj)->agent;
  if (py::is_instance<PyCodeAgent>(obj)) return py::borrow<PyCodeAgent>(obj)->agent;
  throw Error(ErrorKind::type, "Expected Agent, ChangeSpecAgent, or CodeAgent");
}

namespace {

// An optional str argument where None means "not given"; the type is checked at once.
std::optional<std::string> optional_text(const py::Args& a, const char* name) {
  return a.extract_optional<std::string>(name);
}

// ---- ReviewAgent ----

PyObject* review_agent_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(provider, review_type=\"spec\", model=None)", "", "ReviewAgent"};
    auto a = sig.parse_tuple(args, kwargs);
    // Read as text first and matched below, so a non-string fails in the extraction and an unknown
    // word fails with the ValueError.
    std::string review_type = a.extract_or<std::string>("review_type", "spec");
    auto model = optional_text(a, "model");
    // Runs before the review_type test, so if both arguments are wrong, the provider's error is
    // the one raised.
    auto provider = extract_provider(a.get("provider"));
    if (review_type != "spec" && review_type != "code")
      throw Error(ErrorKind::value, fill("review_type must be 'spec' or 'code', got '{}'", review_type));
    // Only "spec" and "code" get this far, which is why the else branch can stand for code. The
    // comparison above is exact: "Spec" is refused.
    auto kind = review_type == "spec" ? ReviewType::spec : ReviewType::code;
    return py::make_instance<PyReviewAgent>(type, PyReviewAgent{make_review_agent(std::move(provider), kind, model)});
  });
}

// Builds a dict with the same three keys for each kind of verdict. Issues keep their order, and a
// verdict without any gives an empty list, not None.
py::Ref verdict_to_py(const ReviewVerdict& v) {
  py::Ref d = py::Ref::check(PyDict_New());
  py::py_set_item_str(d.get(), "verdict", py::str(verdict_text(v.kind)).get());
  py::Ref issues = py::Ref::check(PyList_New(0));
  for (const auto& issue : v.issues) {
    py::Ref i = py::Ref::check(PyDict_New());
    py::py_set_item_str(i.get(), "severity", py::str(severity_text(issue.severity)).get());
    py::py_set_item_str(i.get(), "description", py::str(issue.description).get());
    py::py_set_item_str(i.get(), "suggestion", py::str(issue.suggestion).get());
    // The key is set even without a location, as None, so callers can read it without a test.
    py::py_set_item_str(i.get(), "location", (issue.location ? py::str(*issue.location) : py::none()).get());
    if (PyList_Append(issues.get(), i.get()) < 0) throw py::PythonError{};
  }
  py::py_set_item_str(d.get(), "issues", issues.get());
  // A reason is passed on for a rejection alone; for the other kinds the key holds None, whatever
  // v.reason contains.
  py::py_set_item_str(d.get(), "reason",
                      (v.kind == ReviewVerdict::Kind::rejected ? py::str(v.reason) : py::none()).get());
  return d;
}

// Owns the agent and the artifact by value, since the Python call that created the task returns
// before the work is done. It handles C++ data only; verdict_to_py runs later, inside the closure.
asio::awaitable<bridge::Deliver> review_task(std::shared_ptr<const ReviewAgent> agent, std::string artifact) {
  auto out = co_await agent->review(std::move(artifact));
  // Ends the task's ownership once the agent has no more work to do here, on the error path too.
  agent.reset();
  if (auto* e = std::get_if<AgentError>(&out)) throw Error(ErrorKind::runtime, e->display());
  // Moved out of the variant into shared ownership, because the closure is called after this
  // frame's locals are gone.
  auto verdict = std::make_shared<ReviewVerdict>(std::get<ReviewVerdict>(std::move(out)));
  co_return [verdict] { return verdict_to_py(*verdict); };
}

const py::Signature review_sig{
    "review($self, artifact)",
    "Review an artifact. Returns a dict with keys:\n"
    "  verdict: \"approved\" | \"needs_revision\" | \"rejected\"\n"
    "  issues: list of issue dicts (severity, description, suggestion, location)\n"
    "  reason: str | None",
    "ReviewAgent"};
// Extracts the artifact as a C++ string, so nothing in the task depends on the Python argument.
// Type errors are raised by the call itself; an AgentError reaches whoever awaits the result.
PyObject* review_agent_review(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = review_sig.parse(args, n, kw);
    auto artifact = a.extract<std::string>("artifact");
    std::shared_ptr<const ReviewAgent> agent;
    {
      // The inner scope ends the borrow before spawning, and the copied pointer lets several
      // reviews of one agent be pending at once.
      py::unwrap_checked<PyReviewAgent>(self);
      agent = py::borrow<PyReviewAgent>(self)->agent;
    }
    return bridge::spawn_awaitable(review_task(std::move(agent), std::move(artifact)));
  });
}

PyObject* review_agent_repr(PyObject* self) {
  return py::entry([&] {
    py::unwrap_checked<PyReviewAgent>(self);
    return py::str("<ReviewAgent>");
  });
}

// Refers to review_sig by address, so that signature has to keep static lifetime.
const py::ClassSpec<PyReviewAgent> review_agent_spec{{
    .name = "ReviewAgent",
    .doc = "ReviewAgent(provider, review_type=\"spec\", model=None)\n--\n\n"
        "An agent that reviews an artifact.\n\n"
        "Args:\n"
        "    provider: a ClaudeProvider, OpenAIProvider or GeminiProvider.\n"
        "    review_type: \"spec\" or \"code\".\n"
        "    model: the model name, or None for the provider's default.\n\n"
        "Raises:\n"
        "    ValueError: another review_type.",
    .new_ = review_agent_new,
    .methods = {{"review", review_agent_review, &review_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(review_agent_repr)}},
}};

// ---- ReferenceSpecContextAgent ----

PyObject* reference_agent_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(provider, model=None)", "", "ReferenceSpecContextAgent"};
    auto a = sig.parse_tuple(args, kwargs);
    auto model = optional_text(a, "model");
    ReferenceSpecContextBuilder b;
    // The provider is stored first because the reviewer below is made from b.provider; it is
    // copied there, not moved, as the builder still needs it.
    b.provider = extract_provider(a.get("provider"));
    b.model = std::move(model);
    // The Python signature has no argument for the store, so each agent made here gets an
    // EmptySpecStore.
    b.spec_store = std::make_shared<EmptySpecStore>();
    b.reviewer = make_review_agent(b.provider, ReviewType::spec, std::nullopt);  // never the model argument
    auto made = b.build();
    // A failed build raises from the constructor, so an instance always holds an agent that was
    // built.
    if (auto* e = std::get_if<AgentError>(&made)) throw Error(ErrorKind::runtime, e->display());
    return py::make_instance<PyReferenceSpecContextAgent>(
        type, PyReferenceSpecContextAgent{std::get<std::shared_ptr<const ReferenceSpecContextAgent>>(std::move(made))});
  });
}

// Follows the same course as review_task: await, release the agent, throw an error or hand over a
// closure. The native result is already text, so delivery only turns it into a str.
asio::awaitable<bridge::Deliver> reference_task(std::shared_ptr<const ReferenceSpecContextAgent> agent,
                                                std::string input) {
  auto out = co_await agent->run(std::move(input));
  agent.reset();
  if (auto* e = std::get_if<AgentError>(&out)) throw Error(ErrorKind::runtime, e->display());
  auto text = std::make_shared<std::string>(std::get<std::string>(std::move(out)));
  co_return [text] { return py::str(*text); };
}

const py::Signature reference_run_sig{
    "run($self, input)",
    "Run the reference spec context agent. Returns a str holding the reference context as JSON, indented by two "
    "spaces: an object with \"specs\" (each with its relevance and key requirements) and \"contradictions\".\n\n"
    "Args:\n"
    "    input: the text to find reference specs for.",
    "ReferenceSpecContextAgent"};
// Parsing and the copy of the agent pointer happen before the spawn, on the calling thread; the
// coroutine receives ownership of both values.
PyObject* reference_agent_run(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = reference_run_sig.parse(args, n, kw);
    auto input = a.extract<std::string>("input");
    std::shared_ptr<const ReferenceSpecContextAgent> agent;
    {
      py::unwrap_checked<PyReferenceSpecContextAgent>(self);
      agent = py::borrow<PyReferenceSpecContextAgent>(self)->agent;
    }
    return bridge::spawn_awaitable(reference_task(std::move(agent), std::move(input)));
  });
}

PyObject* reference_agent_repr(PyObject* self) {
  return py::entry([&] {
    py::unwrap_checked<PyReferenceSpecContextAgent>(self);
    return py::str("<ReferenceSpecContextAgent>");
  });
}

const py::ClassSpec<PyReferenceSpecContextAgent> reference_agent_spec{{
    .name = "ReferenceSpecContextAgent",
    .doc = "ReferenceSpecContextAgent(provider, model=None)\n--\n\n"
        "An agent that gathers the reference specs relevant to an input.\n\n"
        "Args:\n"
        "    provider: a ClaudeProvider, OpenAIProvider or GeminiProvider.\n"
        "    model: the model name, or None for the provider's default.",
    .new_ = reference_agent_new,
    .methods = {{"run", reference_agent_run, &reference_run_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(reference_agent_repr)}},
}};

// ---- CRRCycle ----

PyObject* crr_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Checks the reviewer first, then max_revisions, then creator and reviser. With several wrong
  // arguments, the first in that order decides the error, not their order in the signature.
  return py::entry([&] {
    static const py::Signature sig{"__new__(creator, reviewer, reviser, max_revisions=3)", "", "CRRCycle"};
    auto a = sig.parse_tuple(args, kwargs);
    PyObject* reviewer_obj = a.get("reviewer");
    try {
      // Only the check happens here, so that the error names the argument; the agent itself is
      // fetched further down, once the others have been converted.
      py::unwrap_checked<PyReviewAgent>(reviewer_obj);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("reviewer");
    }
    auto max_revisions = a.extract_or<std::uint32_t>("max_revisions", 3);
    PyCRRCycle cycle;
    // Creator and reviser may each be any of the three types that extract_task_agent accepts, and
    // the same Python object may serve as both.
    cycle.creator = extract_task_agent(a.get("creator"));
    cycle.reviser = extract_task_agent(a.get("reviser"));
    // Shares the native reviewer instead of keeping the Python object, so the cycle goes on
    // working after the script drops its ReviewAgent.
    cycle.reviewer = py::borrow<PyReviewAgent>(reviewer_obj)->agent;
    cycle.max_revisions = max_revisions;
    return py::make_instance<PyCRRCycle>(type, std::move(cycle));
  });
}

// Takes the whole cycle by value and moves it into the run, so no separate release of the agents
// is needed afterwards.
asio::awaitable<bridge::Deliver> crr_task(CrrCycle cycle, std::string input) {
  auto out = co_await crr_cycle_run(std::move(cycle), std::move(input));
  if (auto* e = std::get_if<AgentError>(&out)) throw Error(ErrorKind::runtime, e->display());
  auto outcome = std::make_shared<CrrOutcome>(std::get<CrrOutcome>(std::move(out)));
  co_return [outcome] {
    py::Ref d = py::Ref::check(PyDict_New());
    // A constant, not read from the outcome: the dict is true only as long as crr_cycle_run
    // reports every other ending as an AgentError, which is thrown above.
    py::py_set_item_str(d.get(), "verdict", py::str("approved").get());
    py::py_set_item_str(d.get(), "artifact", py::str(outcome->artifact).get());
    py::py_set_item_str(d.get(), "revision_count", py::unsigned_integer(outcome->revision_count).get());
    return d;
  };
}

const py::Signature crr_run_sig{"run($self, input)",
                                "Run the CRR cycle. Returns a dict with:\n"
                                "  verdict: \"approved\"\n"
                                "  artifact: str\n"
                                "  revision_count: int\n\n"
                                "Args:\n"
                                "    input: the text the creator starts from.",
                                "CRRCycle"};
// Builds a new native cycle for each call from the stored parts. The Python object is only read,
// so it can be run again, and each run gets a max_revisions of its own.
PyObject* crr_run(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = crr_run_sig.parse(args, n, kw);
    auto input = a.extract<std::string>("input");
    CrrCycleBuilder b;
    {
      py::unwrap_checked<PyCRRCycle>(self);
      auto c = py::borrow<PyCRRCycle>(self);
      // Filled by position: creator, reviewer, reviser, limit. Creator and reviser come from the
      // same conversion, so swapping them might well compile without complaint.
      b = CrrCycleBuilder{c->creator, c->reviewer, c->reviser, c->max_revisions};
    }
    auto cycle = crr_cycle_build(std::move(b));  // all three are always there
    // Raised by the call itself, before anything has been spawned; errors during the run arrive
    // through the awaitable instead.
    if (auto* e = std::get_if<AgentError>(&cycle)) throw Error(ErrorKind::runtime, e->display());
    return bridge::spawn_awaitable(crr_task(std::get<CrrCycle>(std::move(cycle)), std::move(input)));
  });
}

PyObject* crr_repr(PyObject* self) {
  return py::entry([&] {
    py::unwrap_checked<PyCRRCycle>(self);
    // With the default limit this reads <CRRCycle max_revisions=3>. The borrow is a temporary that
    // lasts until the text has been formatted.
    return py::str(fill("<CRRCycle max_revisions={}>", py::borrow<PyCRRCycle>(self)->max_revisions));
  });
}

const py::ClassSpec<PyCRRCycle> crr_spec{{
    .name = "CRRCycle",
    .doc = "CRRCycle(creator, reviewer, reviser, max_revisions=3)\n--\n\n"
        "The create-review-revise cycle.\n\n"
        "Args:\n"
        "    creator: the provider that creates the artifact.\n"
        "    reviewer: the provider that reviews it.\n"
        "    reviser: the provider that revises it.\n"
        "    max_revisions: the most revisions before the cycle ends.",
    .new_ = crr_new,
    .methods = {{"run", crr_run, &crr_run_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(crr_repr)}},
}};

}  // namespace
}  // namespace vorka::agent::python
