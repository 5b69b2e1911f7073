// qc/python/hooks.cpp: HookRegistry. Hooks are kept per type under a lock of the registry's own;
// run_hooks snapshots a list and hands back a coroutine that the caller's loop awaits.
#include <array>
#include <memory>
#include <mutex>

#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "qc/python/enums.hpp"

namespace vorka::qc {

namespace {

// Keeps six lists of Python callables per registry and runs one list through a coroutine written
// in Python. The methods reach the lists through a shared state, indexed by the HookType number
// and guarded by its mutex. run_hooks copies one list, compiles this source and calls the function
// it defines, which only creates the coroutine; the hooks run once the caller awaits it.
// Registering or clearing after that copy therefore does not change a run already handed out.
constexpr const char* run_hooks_source = R"PY(
import inspect

async def _run_hooks(hooks, instance, is_teardown, asyncio):
    if not hooks:
        return None
    errors = []
    for idx, hook in enumerate(hooks):
        try:
            result = hook() if instance is None else hook(instance)
            # A plain function may hand back a coroutine (a wrapper, a partial): it is the hook's work.
            if inspect.isawaitable(result):
                await result
        except Exception as e:
            errors.append(f"hook[{idx}] failed: {e}")
            if not is_teardown:
                raise
    if errors:
        return "; ".join(errors)
    return None
)PY";

struct HookState {
  // Guards lists. It is not recursive, so code that holds it must not run Python code that could
  // call the registry again on the same thread.
  std::mutex lock;
  // A slot stays empty until the first registration for its type and is empty again after a clear;
  // readers treat that like a list of no hooks. The index must be below 6.
  std::array<std::optional<std::vector<py::Ref>>, 6> lists;  // by HookType number
};

struct PyHookRegistry {
  std::shared_ptr<HookState> state = std::make_shared<HookState>();

  // Reports each held callable to the garbage collector, so a cycle such as a hook that closes
  // over its own registry can be found. Py_VISIT returns early on a nonzero result, and the guard
  // still unlocks then.
  int traverse(visitproc visit, void* arg) {
    std::lock_guard g(state->lock);
    for (auto& l : state->lists)
      if (l)
        for (auto& r : *l) Py_VISIT(r.get());
    return 0;
  }
  void clear() {
    // Declared outside the locked block so that the references are dropped after unlocking.
    // Dropping the last one can run a finaliser, which would deadlock if it called hook_count
    // under the lock.
    std::array<std::optional<std::vector<py::Ref>>, 6> dropped;
    {
      std::lock_guard g(state->lock);
      dropped.swap(state->lists);
    }
  }
};

const py::Signature register_sig{"register_hook($self, hook_type, hook_fn)",
                                 "Register a hook function\n\n"
                                 "Args:\n"
                                 "    hook_type: a HookType.\n"
                                 "    hook_fn: a callable, called with the suite instance (or with nothing when "
                                 "run_hooks gets None); it\n"
                                 "        may return an awaitable.",
                                 "HookRegistry"};
const py::Signature clear_hooks_sig{"clear_hooks($self, hook_type)",
                                    "Clear all hooks of a specific type\n\n"
                                    "Args:\n"
                                    "    hook_type: a HookType.",
                                    "HookRegistry"};
const py::Signature clear_all_sig{"clear_all($self)", "Clear all hooks", "HookRegistry"};
const py::Signature hook_count_sig{"hook_count($self, hook_type)",
                                   "Get the number of registered hooks for a specific type\n\n"
                                   "Args:\n"
                                   "    hook_type: a HookType.\n\n"
                                   "Returns:\n"
                                   "    An int.",
                                   "HookRegistry"};
const py::Signature run_hooks_sig{"run_hooks($self, hook_type, suite_instance)",
                                  "Run hooks of a specific type (async method)\n\n"
                                  "Args:\n"
                                  "    hook_type: a HookType.\n"
                                  "    suite_instance: the object each hook is called with, or None to call them "
                                  "without arguments.\n\n"
                                  "Returns:\n"
                                  "    A coroutine that runs the hooks in the order registered, awaiting what they "
                                  "return.",
                                  "HookRegistry"};

// Returns a copy of the shared pointer, so the borrow of the Python object ends here and is not
// held while a caller locks or drops hooks. The copy also keeps the mutex alive until the caller
// is done.
std::shared_ptr<HookState> state_of(PyObject* s) { return py::borrow<PyHookRegistry>(s)->state; }

PyObject* hr_register(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = register_sig.parse(a, n, kw);
    auto t = enum_arg(EnumId::hook_type, args, "hook_type");
    py::Ref fn = py::Ref::borrow(args.get("hook_fn"));
    auto st = state_of(s);
    std::lock_guard g(st->lock);
    auto& list = st->lists[t];
    if (!list) list.emplace();
    // Order of registration is order of running. Duplicates are kept: a callable registered twice
    // counts as two and runs twice.
    list->push_back(std::move(fn));
    return py::none();
  });
}
PyObject* hr_clear_hooks(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = clear_hooks_sig.parse(a, n, kw);
    auto t = enum_arg(EnumId::hook_type, args, "hook_type");
    std::optional<std::vector<py::Ref>> dropped;  // released after unlocking: a finaliser may call back in
    auto st = state_of(s);
    {
      std::lock_guard g(st->lock);
      dropped.swap(st->lists[t]);
    }
    return py::none();
  });
}
PyObject* hr_clear_all(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    clear_all_sig.parse(a, n, kw);
    std::array<std::optional<std::vector<py::Ref>>, 6> dropped;
    auto st = state_of(s);
    {
      std::lock_guard g(st->lock);
      // Swaps all six lists under one lock, so no other method sees some types cleared and others
      // not.
      dropped.swap(st->lists);
    }
    return py::none();
  });
}
// Takes the lock itself, so it must not be called by code that already holds it.
std::size_t count_of(HookState& st, std::uint8_t t) {
  std::lock_guard g(st.lock);
  return st.lists[t] ? st.lists[t]->size() : 0;
}
PyObject* hr_hook_count(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = hook_count_sig.parse(a, n, kw);
    auto t = enum_arg(EnumId::hook_type, args, "hook_type");
    return py::unsigned_integer(count_of(*state_of(s), t));
  });
}
PyObject* hr_run_hooks(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = run_hooks_sig.parse(a, n, kw);
    auto t = enum_arg(EnumId::hook_type, args, "hook_type");
    PyObject* instance = args.get("suite_instance");
    std::vector<py::Ref> hooks;
    {
      auto st = state_of(s);
      std::lock_guard g(st->lock);
      // The copy takes its own reference to each hook, so clearing the registry while the
      // coroutine is pending does not free what it will call. With no list the vector stays empty
      // and the coroutine returns None.
      if (st->lists[t]) hooks = *st->lists[t];
    }
    py::Ref globals = py::Ref::check(PyDict_New());
    // As exec() does: the code's frames (and the warnings they raise) look builtins up here.
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) throw py::PythonError{};
    py::Ref code = py::Ref::check(Py_CompileString(run_hooks_source, "<string>", Py_file_input));
    py::Ref done = py::Ref::check(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    // This lookup gives a borrowed reference and sets no Python error for a missing name, hence
    // the error raised below and the reference taken after it.
    PyObject* fn = PyDict_GetItemString(globals.get(), "_run_hooks");
    if (!fn) throw Error(ErrorKind::runtime, "Failed to get _run_hooks function");
    py::Ref run = py::Ref::borrow(fn);
    py::Ref asyncio = py::Ref::check(PyImport_ImportModule("asyncio"));
    // The new list has null slots, which must all be filled before Python code sees it.
    // PyList_SetItem takes over the reference it is given, so each hook is released into it.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(hooks.size())));
    for (std::size_t i = 0; i < hooks.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), hooks[i].release());
    // Teardown types are the odd numbers: teardown_class, teardown_module, teardown_method.
    py::Ref is_teardown = py::boolean(t % 2 == 1);
    // In a setup run the first exception is raised again and later hooks are not called. A
    // teardown run goes on and returns the joined messages: if hooks 0 and 2 of three raise x and
    // y, the result is "hook[0] failed: x; hook[2] failed: y".
    return run.call(list.get(), instance, is_teardown.get(), asyncio.get());
  });
}
PyObject* hr_repr(PyObject* s) {
  return py::entry([&] {
    auto st = state_of(s);
    // Locks once per type, so with other threads registering, the six numbers may come from
    // different moments.
    auto c = [&](std::uint8_t t) { return std::to_string(count_of(*st, t)); };
    // The text puts the method hooks before the module hooks, so the indexes run 0, 1, 4, 5, 2, 3
    // rather than upwards.
    return py::str("HookRegistry(setup_class=" + c(0) + ", teardown_class=" + c(1) + ", setup_method=" + c(4) +
                   ", teardown_method=" + c(5) + ", setup_module=" + c(2) + ", teardown_module=" + c(3) + ")");
  });
}

const py::ClassSpec<PyHookRegistry> hooks_spec{{
    .name = "HookRegistry",
    .doc = "HookRegistry()\n--\n\nPython HookRegistry class",
    .new_ = py::default_new<PyHookRegistry>,
    .methods = {{"register_hook", hr_register, &register_sig},
                {"clear_hooks", hr_clear_hooks, &clear_hooks_sig},
                {"clear_all", hr_clear_all, &clear_all_sig},
                {"hook_count", hr_hook_count, &hook_count_sig},
                {"run_hooks", hr_run_hooks, &run_hooks_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&hr_repr)}},
}};

}  // namespace

// The class sits in an unnamed namespace and cannot be named from another file, so the module
// set-up gets its type object through this function.
PyTypeObject* hook_registry_type() { return py::type_object<PyHookRegistry>(); }

}  // namespace vorka::qc
