// agent/python/restructure.cpp: RestructureInput and RestructureAgent.
//
// Threads: the classes' methods and the start of run() hold the lock on the calling thread; the
// run is an Asio coroutine on the bridge's io threads without it, and its dict is built by the
// bridge's delivery on the caller's loop thread. Cancelling the future drops the run where it
// waits (the provider exchange is abandoned).
#include "agent/python/classes.hpp"
#include "core/awaitable.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "core/text/unicode.hpp"

#include <cxxabi.h>

namespace vorka::agent::python {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A sequence of (question, answer) tuples, taken by iteration; TypeError for a str, a
// non-sequence or a wrong item, ValueError for a tuple of another length.
Pairs to_clarifications(PyObject* o) {
  py::Ref seq = py::sequence_fast(o);
  // A null result with an exception set is turned into a C++ exception by Ref::check, so the loop
  // below starts with a valid iterator.
  py::Ref it = py::Ref::check(PyObject_GetIter(seq.get()));
  Pairs out;
  while (PyObject* raw = PyIter_Next(it.get())) {
    // PyIter_Next hands over a new reference. Owning it at once means that the throws below, as
    // well as the normal end of the pass, release the item.
    py::Ref item = py::Ref::steal(raw);
    // Subclasses of tuple, such as a namedtuple, pass this check; a two-element list does not.
    if (!PyTuple_Check(item.get())) py::conversion_error(item.get(), "PyTuple");
    Py_ssize_t n = PyTuple_Size(item.get());
    if (n != 2) throw Error(ErrorKind::value, fill("expected tuple of length {}, but got tuple of length {}", 2, n));
    // PyTuple_GetItem returns borrowed references, valid here because item keeps the tuple alive
    // until both strings have been copied out.
    auto q = py::extract<std::string>(PyTuple_GetItem(item.get(), 0));
    auto a = py::extract<std::string>(PyTuple_GetItem(item.get(), 1));
    out.emplace_back(std::move(q), std::move(a));
  }
  // PyIter_Next returns null both at the end and on an error. Without this test an iterator that
  // failed halfway would yield a shortened list as if it were complete.
  if (PyErr_Occurred()) throw py::PythonError{};
  return out;
}

// Fills a local value first and creates the Python object last, so an argument that fails to
// convert never leaves a half-filled instance. Clarifications that are omitted or None stay an
// empty vector, which the getter then shows as [].
PyObject* input_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(intent, project_id, clarifications=None)", "", "RestructureInput"};
    auto a = sig.parse_tuple(args, kwargs);
    PyRestructureInput v;
    v.intent = a.extract<std::string>("intent");
    v.project_id = a.extract<std::string>("project_id");
    if (PyObject* c = a.get("clarifications"); c && c != Py_None) {
      try {
        v.clarifications = to_clarifications(c);
      } catch (abi::__forced_unwind&) {
        // Thread cancellation in glibc unwinds with this exception and aborts the process if a
        // handler keeps it, so each general handler in these bindings is preceded by this rethrow.
        throw;
      } catch (...) {
        py::Args::rethrow_for("clarifications");
      }
    }
    return py::make_instance<PyRestructureInput>(type, std::move(v));
  });
}

PyObject* get_intent(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyRestructureInput>(self)->intent); });
}
PyObject* get_project_id(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyRestructureInput>(self)->project_id); });
}
PyObject* get_clarifications(PyObject* self, void*) {
  return py::entry([&] {
    // Copies the pairs, so the borrow ends with this statement. The Python allocations below can
    // trigger garbage collection and with it other Python code, which then finds the object free.
    // Callers get a new list each time; appending to it does not change the input object.
    Pairs pairs = py::borrow<PyRestructureInput>(self)->clarifications;
    py::Ref list = py::Ref::check(PyList_New(0));
    for (const auto& [q, a] : pairs) {
      py::Ref qs = py::str(q), as = py::str(a);
      // PyTuple_Pack and PyList_Append take references of their own, so qs, as and t can let go of
      // theirs at the end of each pass.
      py::Ref t = py::Ref::check(PyTuple_Pack(2, qs.get(), as.get()));
      if (PyList_Append(list.get(), t.get()) < 0) throw py::PythonError{};
    }
    return list;
  });
}

// CPython calls a setter with a null value for "del obj.attr". The setters answer with this before
// they enter entry_status, so the Python error is set directly and -1 reports it.
int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

// Shared by both text attributes; the member pointer chooses the field and name labels a
// conversion error. The new text is extracted in full before the mutable borrow is taken, so a
// wrong type leaves the old value in place and the borrow covers just the move.
int set_text(PyObject* self, PyObject* value, std::string PyRestructureInput::*field, const char* name) {
  if (!value) return refuse_delete();
  return py::entry_status([&] {
    std::string text;
    try {
      text = py::extract<std::string>(value);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for(name);
    }
    (*py::borrow_mut<PyRestructureInput>(self)).*field = std::move(text);
  });
}
int set_intent(PyObject* self, PyObject* value, void*) {
  return set_text(self, value, &PyRestructureInput::intent, "intent");
}
int set_project_id(PyObject* self, PyObject* value, void*) {
  return set_text(self, value, &PyRestructureInput::project_id, "project_id");
}

// Converts the whole sequence before touching the object: if the third pair is malformed, the
// earlier clarifications remain as they were. Iterating may also run Python code, which must not
// meet a mutable borrow.
int set_clarifications(PyObject* self, PyObject* value, void*) {
  if (!value) return refuse_delete();
  return py::entry_status([&] {
    Pairs pairs;
    try {
      // None is no sequence: refused like any other non-sequence.
      pairs = to_clarifications(value);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("value");
    }
    py::borrow_mut<PyRestructureInput>(self)->clarifications = std::move(pairs);
  });
}

void append_code_point_escape(std::string& out, char32_t c) {
  static constexpr char digits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  // A do-while, so that the value 0 still gives one digit.
  do {
    buf[n++] = digits[c & 0xF];
    c >>= 4;
  } while (c);
  out += "\\u{";
  while (n) out += buf[--n];
  out += '}';
}

// The text as a quoted literal: \t \r \n \0 \" \\ escaped, other non-printable and combining
// characters as \u{hex}, everything else as it is.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    // next_char moves pos past the character it returns, which is what ends this loop.
    char32_t c = next_char(text, pos);
    switch (c) {
      // Inside the switch, continue goes on with the while loop and so skips the general output
      // below; only default reaches it.
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      default: break;
    }
    if (!is_printable(c) || is_grapheme_extend(c))
      append_code_point_escape(out, c);
    else
      append_utf8(out, c);
  }
  out += '"';
  return out;
}

PyObject* input_repr(PyObject* self) {
  return py::entry([&] {
    py::unwrap_checked<PyRestructureInput>(self);
    auto v = py::borrow<PyRestructureInput>(self);
    std::string_view intent = v->intent;
    std::size_t cut = 0, chars = 0;
    // Counts characters, not bytes, so the cut never splits a multi-byte sequence: forty two-byte
    // letters give cut = 80. A shorter intent is shown whole, and nothing marks a shortened one.
    // The view points into the borrowed object, so v must outlive it.
    while (cut < intent.size() && chars < 40) {
      next_char(intent, cut);
      ++chars;
    }
    return py::str(fill("<RestructureInput intent={} project_id={}>", quoted(intent.substr(0, cut)), v->project_id));
  });
}

// ---- RestructureAgent ----

PyObject* agent_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(provider, model=None)", "", "RestructureAgent"};
    auto a = sig.parse_tuple(args, kwargs);
    // The provider and the model are worked out together by a helper, and both are moved into the
    // builder.
    auto [model, provider] = model_and_provider(a);
    RestructureAgentBuilder b;
    b.provider = std::move(provider);
    b.model = std::move(model);
    auto made = b.build();
    // build() reports failure as a value; throwing it here makes the Python constructor fail,
    // instead of a later run().
    if (auto* e = std::get_if<AgentError>(&made)) throw Error(ErrorKind::runtime, e->display());
    return py::make_instance<PyRestructureAgent>(type, std::get<std::shared_ptr<const RestructureAgent>>(std::move(made)));
  });
}

// Starts from an empty list and appends, so no unfilled slot exists if a string fails to convert.
// The temporary from py::str lives until PyList_Append has taken its own reference.
py::Ref str_list(const std::vector<std::string>& items) {
  py::Ref list = py::Ref::check(PyList_New(0));
  for (const auto& s : items)
    if (PyList_Append(list.get(), py::str(s).get()) < 0) throw py::PythonError{};
  return list;
}

// Takes the value by const reference, so callers can pass a temporary, which lives until the call
// is over.
void set(PyObject* d, const char* key, const py::Ref& v) { py::py_set_item_str(d, key, v.get()); }

py::Ref question_dict(const Question& q) {
  py::Ref d = py::Ref::check(PyDict_New());
  set(d.get(), "id", py::str(q.id));
  set(d.get(), "question", py::str(q.question));
  set(d.get(), "why", py::str(q.why));
  set(d.get(), "suggestions", str_list(q.suggestions));
  return d;
}

// The keys form the shape that Python callers read. Empty vectors become empty lists, so each key
// is present for every issue.
py::Ref issue_dict(const StructuredIssue& i) {
  py::Ref d = py::Ref::check(PyDict_New());
  set(d.get(), "title", py::str(i.title));
  set(d.get(), "description", py::str(i.description));
  set(d.get(), "issue_type", py::str(i.issue_type));
  set(d.get(), "priority", py::str(i.priority));
  set(d.get(), "labels", str_list(i.labels));
  set(d.get(), "acceptance_criteria", str_list(i.acceptance_criteria));
  set(d.get(), "depends_on", str_list(i.depends_on));
  set(d.get(), "scope", py::str(i.scope));
  return d;
}

// All four keys besides each other's content are fixed: the branch not taken leaves its list
// empty. Two questions, for instance, give type "need_clarification", a questions list of two,
// issues [] and summary None, so callers can index without testing for a key.
py::Ref output_dict(const RestructureOutput& out) {
  py::Ref d = py::Ref::check(PyDict_New());
  py::Ref questions = py::Ref::check(PyList_New(0)), issues = py::Ref::check(PyList_New(0));
  py::Ref summary = py::none();
  if (auto* c = std::get_if<NeedClarification>(&out)) {
    set(d.get(), "type", py::str("need_clarification"));
    for (const auto& q : c->questions)
      if (PyList_Append(questions.get(), question_dict(q).get()) < 0) throw py::PythonError{};
  } else {
    // Relies on the variant having just these two alternatives; with a third one, std::get would
    // throw std::bad_variant_access.
    const auto& c2 = std::get<CreateIssues>(out);
    set(d.get(), "type", py::str("create_issues"));
    for (const auto& i : c2.issues)
      if (PyList_Append(issues.get(), issue_dict(i).get()) < 0) throw py::PythonError{};
    summary = py::str(c2.summary);
  }
  set(d.get(), "questions", questions);
  set(d.get(), "issues", issues);
  set(d.get(), "summary", summary);
  return d;
}

// Both parameters are taken by value because they must live in the coroutine frame: the call that
// started the run has returned long before the provider answers. No Python object may be touched
// here; the returned closure does that later.
boost::asio::awaitable<bridge::Deliver> restructure_task(std::shared_ptr<const RestructureAgent> agent,
                                                         RestructureInput input) {
  auto out = co_await agent->run(std::move(input));
  // Gives up the task's share of the agent as soon as the run is over, rather than when the frame
  // is destroyed.
  agent.reset();
  if (auto* e = std::get_if<AgentError>(&out)) throw Error(ErrorKind::runtime, e->display());
  // The closure outlives this coroutine, so it owns the result through a shared_ptr; copying the
  // closure then copies a pointer, not the questions or issues.
  auto record = std::make_shared<RestructureOutput>(std::get<RestructureOutput>(std::move(out)));
  co_return [record] { return output_dict(*record); };
}

// Stands at namespace scope because agent_run parses with it and agent_spec keeps its address.
const py::Signature run_sig{"run($self, input)",
                            "Run the restructure agent. Returns a dict with keys:\n"
                            "  type: \"need_clarification\" | \"create_issues\"\n"
                            "  questions: list of question dicts (when type == \"need_clarification\")\n"
                            "  issues: list of issue dicts (when type == \"create_issues\")\n"
                            "  summary: str | None\n\n"
                            "Args:\n"
                            "    input: a RestructureInput.",
                            "RestructureAgent"};
// Runs in two halves: everything that needs Python objects happens here, and the coroutine gets
// plain C++ copies. Wrong arguments raise straight from the call, while a failure of the agent
// surfaces through the awaitable.
PyObject* agent_run(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = run_sig.parse(args, n, kw);
    PyObject* obj = a.get("input");
    RestructureInput input;
    try {
      py::unwrap_checked<PyRestructureInput>(obj);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("input");
    }
    {
      auto v = py::borrow<PyRestructureInput>(obj);
      // Copies the three fields under the borrow. The script may change or drop its
      // RestructureInput while the run is pending, without effect on that run.
      input = RestructureInput{v->intent, v->project_id, v->clarifications};
    }
    std::shared_ptr<const RestructureAgent> agent;
    {
      // Checks self before borrowing, and the braces end the borrow before the task is spawned.
      // The copied shared_ptr keeps the native agent alive even if the Python object is collected
      // first.
      py::unwrap_checked<PyRestructureAgent>(self);
      agent = py::borrow<PyRestructureAgent>(self)->agent;
    }
    return bridge::spawn_awaitable(restructure_task(std::move(agent), std::move(input)));
  });
}

PyObject* agent_repr(PyObject* self) {
  return py::entry([&] {
    py::unwrap_checked<PyRestructureAgent>(self);
    return py::str("<RestructureAgent>");
  });
}

const py::ClassSpec<PyRestructureAgent> agent_spec{{
    .name = "RestructureAgent",
    .doc = "RestructureAgent(provider, model=None)\n--\n\n"
        "An agent that turns an intent into questions or issues.\n\n"
        "Args:\n"
        "    provider: a ClaudeProvider, OpenAIProvider or GeminiProvider.\n"
        "    model: the model name, or None for the provider's default.",
    .new_ = agent_new,
    .methods = {{"run", agent_run, &run_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(agent_repr)}},
}};

// Unlike the request class, these attributes have setters, so an input can be adjusted and reused
// between runs.
const py::ClassSpec<PyRestructureInput> input_spec{{
    .name = "RestructureInput",
    .doc = "RestructureInput(intent, project_id, clarifications=None)\n--\n\n"
        "The input of RestructureAgent.run.\n\n"
        "Args:\n"
        "    intent: what the user wants done.\n"
        "    project_id: the project's id.\n"
        "    clarifications: answers to earlier questions, or None.",
    .new_ = input_new,
    .getset = {{"intent", get_intent, set_intent, "What the user wants done."},
               {"project_id", get_project_id, set_project_id, "The project's id."},
               {"clarifications", get_clarifications, set_clarifications, "Answers to earlier questions, or None."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(input_repr)}},
}};

}  // namespace
}  // namespace vorka::agent::python
