// queue/python/group.cpp: Chain, Group, Chord and GroupResult.
#include "core/awaitable.hpp"

#include "core/bridge/spawn.hpp"
#include "core/py/cls.hpp"
#include "queue/python/classes.hpp"
#include "queue/python/convert.hpp"

#include <cxxabi.h>

namespace vorka::queue::python {

namespace asio = boost::asio;
using bridge::Deliver;

namespace {

// The signatures of a sequence argument, in order. A str is refused although it is a
// sequence; an item of another class ends the copy ("'int' object cannot be converted to
// 'TaskSignature'"); the caller prefixes TypeErrors with the argument's name.
std::vector<SharedSignature> signatures_of(PyObject* seq) {
  // Without this test an empty str would pass as an empty list of signatures, since iterating it
  // yields no item to refuse.
  if (py::is_str(seq)) throw Error(ErrorKind::type, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(seq)) py::conversion_error(seq, "Sequence");
  std::vector<SharedSignature> out;
  Py_ssize_t n = PySequence_Size(seq);
  // A failing __len__ must leave no exception pending, or the iteration below would run with it
  // set and take it for its own at the end.
  if (n < 0)
    PyErr_Clear();  // the length only sizes the copy
  else
    out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 1 << 16)));
  py::Ref it = py::Ref::check(PyObject_GetIter(seq));
  for (;;) {
    py::Ref item = py::Ref::steal(PyIter_Next(it.get()));
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (!item) {
      if (PyErr_Occurred()) throw py::PythonError{};
      break;
    }
    // Copies the shared pointer, not the record, so the signature lives on after the Python item
    // is released.
    out.push_back(py::unwrap_checked<SignatureValue>(item.get()).sig);
  }
  return out;
}

std::vector<SharedSignature> signatures_arg(const py::Args& a, const char* name) {
  try {
    return signatures_of(a.get(name));
  } catch (abi::__forced_unwind&) {
    // glibc unwinds a cancelled or exiting thread with this exception and aborts the process if a
    // handler swallows it, so this clause must stay ahead of the catch-all.
    throw;
  } catch (...) {
    // Must be called inside the handler, where the exception is still current. It has to leave by
    // throwing, as the function has no value to return here.
    py::Args::rethrow_for(name);
  }
}

// The records a submission works on: its own copies, taken at the call.
std::vector<SignatureRecord> copies(const std::vector<SharedSignature>& sigs) {
  std::vector<SignatureRecord> out;
  out.reserve(sigs.size());
  // Each push copies the full record with its arguments, so a submission can move from its copies
  // while the shared const records stay intact for other workflows.
  for (const auto& s : sigs) out.push_back(*s);
  return out;
}

// Takes its records by value because the coroutine frame must own them: the Python method that
// started it may have returned, and the Chain may be gone, before it finishes.
asio::awaitable<Deliver> chain_body(std::vector<SignatureRecord> tasks) {
  co_await publish_chain(std::move(tasks));
  // The callable makes the None; the coroutine itself creates no Python object.
  co_return [] { return py::none(); };
}
asio::awaitable<Deliver> group_body(std::vector<SignatureRecord> tasks) {
  co_await publish_group(std::move(tasks));
  co_return [] { return py::none(); };
}
asio::awaitable<Deliver> chord_body(std::vector<SignatureRecord> header, SignatureRecord callback) {
  co_await publish_chord(std::move(header), std::move(callback));
  co_return [] { return py::none(); };
}

// --- Chain and Group ---------------------------------------------------------------------

const py::Signature chain_new_sig{"__new__(tasks)", "", "Chain"};
// The signatures are converted before the instance is made, so a bad item leaves no half-built
// Chain. An empty sequence is accepted and gives a Chain of length 0.
PyObject* chain_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = chain_new_sig.parse_tuple(args, kwargs);
    return py::make_instance<ChainValue>(type, ChainValue{signatures_arg(a, "tasks")});
  });
}
// Python reaches this through the type's length slot, which already ensures that self is a Chain;
// hence the plain unwrap and no py::entry.
Py_ssize_t chain_len(PyObject* self) {
  return static_cast<Py_ssize_t>(py::unwrap<ChainValue>(self).tasks.size());
}
const py::Signature chain_apply_sig{"apply_async($self)", "Execute the chain", "Chain"};
PyObject* chain_apply(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    // Parsed only to refuse unexpected arguments; the result is not needed.
    chain_apply_sig.parse(args, n, kw);
    // Copies are taken on each call, so the same Chain can be submitted again.
    return bridge::spawn_awaitable(chain_body(copies(py::unwrap_checked<ChainValue>(self).tasks)));
  });
}
// With a length slot and no nb_bool slot listed, an empty Chain counts as false in a Python truth
// test.
const py::ClassSpec<ChainValue> chain_spec{{
    .name = "Chain",
    .doc = "Chain(tasks)\n--\n\n"
        "Python wrapper for Chain workflow\n\n"
        "Args:\n"
        "    tasks: the TaskSignatures run one after another.",
    .new_ = chain_new,
    .methods = {{"apply_async", chain_apply, &chain_apply_sig}},
    .slots = {{Py_sq_length, reinterpret_cast<void*>(chain_len)}},
}};

const py::Signature group_new_sig{"__new__(tasks)", "", "Group"};
// Keeps the signatures in the order given, duplicates included: passing one signature twice stores
// two pointers to one record.
PyObject* group_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = group_new_sig.parse_tuple(args, kwargs);
    return py::make_instance<GroupValue>(type, GroupValue{signatures_arg(a, "tasks")});
  });
}
Py_ssize_t group_len(PyObject* self) {
  return static_cast<Py_ssize_t>(py::unwrap<GroupValue>(self).tasks.size());
}
const py::Signature group_apply_sig{"apply_async($self)", "Execute the group", "Group"};
PyObject* group_apply(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    group_apply_sig.parse(args, n, kw);
    // Two pointers to one record become two separate copies here, so each entry of the submission
    // can be moved from independently.
    return bridge::spawn_awaitable(group_body(copies(py::unwrap_checked<GroupValue>(self).tasks)));
  });
}
const py::ClassSpec<GroupValue> group_spec{{
    .name = "Group",
    .doc = "Group(tasks)\n--\n\n"
        "Python wrapper for Group workflow\n\n"
        "Args:\n"
        "    tasks: the TaskSignatures run side by side.",
    .new_ = group_new,
    .methods = {{"apply_async", group_apply, &group_apply_sig}},
    .slots = {{Py_sq_length, reinterpret_cast<void*>(group_len)}},
}};

// --- Chord -------------------------------------------------------------------------------

const py::Signature chord_new_sig{"__new__(header, callback)", "", "Chord"};
PyObject* chord_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = chord_new_sig.parse_tuple(args, kwargs);
    // The header is converted before the callback, so when both are wrong the error names the
    // header.
    auto header = signatures_arg(a, "header");
    SharedSignature callback;
    try {
      // Handled like a sequence argument: the error gets the argument's name, and a forced unwind
      // passes through untouched.
      callback = py::unwrap_checked<SignatureValue>(a.get("callback")).sig;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("callback");
    }
    return py::make_instance<ChordValue>(type, ChordValue{std::move(header), std::move(callback)});
  });
}
const py::Signature chord_apply_sig{"apply_async($self)", "Execute the chord", "Chord"};
PyObject* chord_apply(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    chord_apply_sig.parse(args, n, kw);
    const ChordValue& c = py::unwrap_checked<ChordValue>(self);
    // The callback is dereferenced without a null test. That relies on every signature holding a
    // record, which Task.s ensures by creating it with make_shared.
    return bridge::spawn_awaitable(chord_body(copies(c.header), *c.callback));
  });
}
// No length slot is listed, unlike Chain and Group, so an empty header does not make a Chord
// false.
const py::ClassSpec<ChordValue> chord_spec{{
    .name = "Chord",
    .doc = "Chord(header, callback)\n--\n\n"
        "Python wrapper for Chord workflow\n\n"
        "Args:\n"
        "    header: the TaskSignatures run side by side.\n"
        "    callback: the TaskSignature run with their results.",
    .new_ = chord_new,
    .methods = {{"apply_async", chord_apply, &chord_apply_sig}},
}};

// --- GroupResult -------------------------------------------------------------------------

PyObject* group_result_ids(PyObject* self, void*) {
  // Makes a new list on each access, so a caller who changes it leaves the handle's ids alone.
  return py::entry([&] {
    const auto& ids = py::unwrap_checked<GroupResultValue>(self).ids;
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    for (std::size_t i = 0; i < ids.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::str(ids[i].to_string()).release());  // steals
    return list;
  });
}

asio::awaitable<Deliver> group_get_body(std::vector<Uuid> ids, std::optional<Span> timeout) {
  // Held by shared pointer so that copying the callable copies a pointer, not all the results.
  auto values = std::make_shared<std::vector<json::JsonValue>>(co_await group_get(std::move(ids), timeout));
  co_return [values] {
    // All values are converted before the list is made: a conversion can throw, and this way no
    // list with unfilled slots exists while it might.
    std::vector<py::Ref> items;
    items.reserve(values->size());
    for (const auto& v : *values) items.push_back(json_value_to_py(v));
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release());  // steals
    return list;
  };
}

const py::Signature group_get_sig{"get($self, timeout=None)",
                                  "Get results for all tasks (waits for all to complete)\n\n"
                                  "Args:\n"
                                  "    timeout: seconds to wait, or None to wait until all complete.\n\n"
                                  "Returns:\n"
                                  "    An awaitable of the list of results, in the group's order.",
                                  "GroupResult"};
PyObject* group_result_get(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = group_get_sig.parse(args, n, kw);
    std::vector<Uuid> ids = py::unwrap_checked<GroupResultValue>(self).ids;
    std::optional<Span> timeout;
    // None or no argument leaves the timeout unset, while 0.0 gives a span of zero, which is a
    // different request. A negative or NaN value raises ValueError at the call, before there is an
    // awaitable.
    if (PyObject* t = a.get("timeout"); t && t != Py_None) timeout = span_from_secs(a.extract<double>("timeout"));
    return bridge::spawn_awaitable(group_get_body(std::move(ids), timeout));
  });
}

const py::ClassSpec<GroupResultValue> group_result_spec{{
    .name = "GroupResult",
    .doc = "Result handle for a Group workflow",
    .methods = {{"get", group_result_get, &group_get_sig}},
    .getset = {{"task_ids", group_result_ids, nullptr, "Get list of task IDs"}},
}};

}  // namespace

PyTypeObject* chain_type() { return py::type_object<ChainValue>(); }
PyTypeObject* group_type() { return py::type_object<GroupValue>(); }
PyTypeObject* group_result_type() { return py::type_object<GroupResultValue>(); }
PyTypeObject* chord_type() { return py::type_object<ChordValue>(); }

}  // namespace vorka::queue::python
