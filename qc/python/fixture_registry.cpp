// qc/python/fixture_registry.cpp: FixtureMeta and FixtureRegistry. The registry's lock guards
// only copies and appends; Python objects are built after it is released.
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "core/text/number_text.hpp"
#include "qc/fixtures.hpp"
#include "qc/model.hpp"
#include "qc/python/enums.hpp"
#include "qc/python/records.hpp"

namespace vorka::qc {

namespace {

// Keeps fixture descriptions for Python in a map guarded by a mutex, and answers questions about
// names, scopes and dependency order. Register stores a FixtureRec under its name, and get_meta
// hands back a copy wrapped as a FixtureMeta, so later registrations don't alter it. The methods
// convert their arguments before they take the lock. Resolving and cycle detection run the shared
// graph walks under the lock, reading dependencies straight from the map, and raise their errors
// after releasing it.
struct FixtureRec {
  std::string name;
  FixtureScope scope = FixtureScope::function;
  bool autouse = false;
  std::vector<std::string> dependencies;
  bool has_teardown = false;
};

// Each key equals the name inside its record; fr_register keeps it so, and fr_names relies on keys
// where fr_autouse reads the record's name. Touch map only while holding lock.
struct FixtureState {
  std::mutex lock;
  std::unordered_map<std::string, FixtureRec> map;
};

struct PyFixtureMeta {
  FixtureRec rec;
};
struct PyFixtureRegistry {
  // Shared so that a method can hold the state by itself once its borrow of the Python object has
  // ended. Every new registry starts with its own empty state.
  std::shared_ptr<FixtureState> state = std::make_shared<FixtureState>();
};

// Accepts only real bools: 1, 0 and None are refused instead of being judged by truthiness. The
// error names the argument.
bool bool_arg(const py::Args& args, const char* name) {
  PyObject* o = args.get(name);
  if (!PyBool_Check(o)) {
    // The conversion error is raised and caught on the spot so that rethrow_for, called while it
    // is being handled, can add the argument's name.
    try {
      py::conversion_error(o, "PyBool");
    } catch (abi::__forced_unwind&) {
      // glibc unwinds a thread that is cancelled or calls pthread_exit with this exception. It
      // must travel on unchanged, because a handler that swallows it ends the process.
      throw;
    } catch (...) {
      py::Args::rethrow_for(name);
    }
  }
  // True and False are singletons, so comparing the pointer is enough after the type check.
  return o == Py_True;
}

// ---- FixtureMeta ----

template <class F>
PyObject* fm_get(PyObject* s, F&& f) {
  // The temporary borrow lasts until f has returned. f must therefore return a finished Python
  // object and not keep a reference to the record.
  return py::entry([&] { return f(py::borrow<PyFixtureMeta>(s)->rec); });
}
PyObject* fm_name(PyObject* s, void*) { return fm_get(s, [](const FixtureRec& r) { return py::str(r.name); }); }
PyObject* fm_scope(PyObject* s, void*) {
  // The C++ enumerator and the Python member share one number. fr_register stores the scope by the
  // opposite cast, so a scope comes back as the member that was passed in.
  return fm_get(s, [](const FixtureRec& r) { return enum_new_member(EnumId::fixture_scope, static_cast<std::uint8_t>(r.scope)); });
}
PyObject* fm_autouse(PyObject* s, void*) { return fm_get(s, [](const FixtureRec& r) { return py::boolean(r.autouse); }); }
PyObject* fm_deps(PyObject* s, void*) {
  return fm_get(s, [](const FixtureRec& r) { return string_vec_to_pylist(r.dependencies); });
}
PyObject* fm_teardown(PyObject* s, void*) {
  return fm_get(s, [](const FixtureRec& r) { return py::boolean(r.has_teardown); });
}
// Gives text such as "FixtureMeta(name='db', scope=module, autouse=false, dependencies=[],
// has_teardown=true)", with the booleans in lower case.
PyObject* fm_repr(PyObject* s) {
  return py::entry([&] {
    const FixtureRec& r = py::borrow<PyFixtureMeta>(s)->rec;
    // Indexed by the scope's number, so the order must stay that of the FixtureScope members in
    // the enum table: 2 gives "module".
    static constexpr const char* scopes[] = {"function", "class", "module", "session"};
    std::string deps = "[";
    for (std::size_t i = 0; i < r.dependencies.size(); ++i) {
      if (i) deps += ", ";
      deps += quoted_text(r.dependencies[i]);
    }
    deps += "]";
    return py::str("FixtureMeta(name='" + r.name + "', scope=" + scopes[static_cast<int>(r.scope)] +
                   ", autouse=" + (r.autouse ? "true" : "false") + ", dependencies=" + deps +
                   ", has_teardown=" + (r.has_teardown ? "true" : "false") + ")");
  });
}

const py::ClassSpec<PyFixtureMeta> fm_spec{{
    .name = "FixtureMeta",
    .doc = "Python wrapper for FixtureMeta\n\n"
        "A registered fixture's description, from FixtureRegistry.get_meta; not constructed directly.",
    .getset = {{"name", fm_name, nullptr, "The fixture's name."}, {"scope", fm_scope, nullptr, "The FixtureScope."}, {"autouse", fm_autouse, nullptr,
                                                                                                                      "Whether the fixture is used without being asked "
                                                                                                                      "for."}, {"dependencies", fm_deps, nullptr,
                                                                                                                                "A new list of the names of the fixtures it needs."},
               {"has_teardown", fm_teardown, nullptr, "Whether the fixture has a teardown."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&fm_repr)}},
}};

// ---- FixtureRegistry ----

const py::Signature register_sig{"register($self, name, scope, autouse, dependencies, has_teardown)",
                                 "Register a fixture from Python\n\n"
                                 "A fixture of the same name is replaced.\n\n"
                                 "Args:\n"
                                 "    name: the fixture's name.\n"
                                 "    scope: a FixtureScope.\n"
                                 "    autouse: whether it is used without being asked for.\n"
                                 "    dependencies: the names of the fixtures it needs.\n"
                                 "    has_teardown: whether it has a teardown.",
                                 "FixtureRegistry"};
const py::Signature get_meta_sig{"get_meta($self, name)",
                                 "Get fixture metadata by name\n\n"
                                 "Args:\n"
                                 "    name: the fixture's name.\n\n"
                                 "Returns:\n"
                                 "    Its FixtureMeta, or None when no fixture has that name.",
                                 "FixtureRegistry"};
const py::Signature names_sig{"get_all_names($self)", "Get all fixture names", "FixtureRegistry"};
const py::Signature autouse_sig{"get_autouse_fixtures($self, scope)",
                                "Get autouse fixtures for a scope\n\n"
                                "Args:\n"
                                "    scope: a FixtureScope.\n\n"
                                "Returns:\n"
                                "    A list of the names of the autouse fixtures of that scope.",
                                "FixtureRegistry"};
const py::Signature resolve_sig{"resolve_order($self, fixture_names)",
                                "Resolve fixture dependency order\n\n"
                                "Args:\n"
                                "    fixture_names: the names of the fixtures asked for.\n\n"
                                "Returns:\n"
                                "    A list of names with every fixture after the ones it needs.\n\n"
                                "Raises:\n"
                                "    ValueError: the dependencies form a cycle.",
                                "FixtureRegistry"};
const py::Signature detect_sig{"detect_circular_deps($self)",
                               "Detect circular dependencies\n\n"
                               "Raises:\n"
                               "    ValueError: \"Circular fixture dependency detected: a -> b -> a\".",
                               "FixtureRegistry"};
const py::Signature has_sig{"has_fixture($self, name)",
                            "Check if fixture exists\n\n"
                            "Args:\n"
                            "    name: the fixture's name.\n\n"
                            "Returns:\n"
                            "    True when a fixture of that name is registered.",
                            "FixtureRegistry"};

// Returns a copy of the shared pointer, which keeps the mutex and the map alive for the caller
// after the borrow ends.
std::shared_ptr<FixtureState> state_of(PyObject* s) { return py::borrow<PyFixtureRegistry>(s)->state; }

// Builds the whole record before locking. Converting arguments can raise, and in that case the
// registry is left as it was.
PyObject* fr_register(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = register_sig.parse(a, n, kw);
    FixtureRec r;
    r.name = args.extract<std::string>("name");
    r.scope = static_cast<FixtureScope>(enum_arg(EnumId::fixture_scope, args, "scope"));
    r.autouse = bool_arg(args, "autouse");
    r.dependencies = args.extract<std::vector<std::string>>("dependencies");
    r.has_teardown = bool_arg(args, "has_teardown");
    auto st = state_of(s);
    // The name is needed twice, as key and inside the record, so it is copied before r is moved
    // from.
    std::string key = r.name;
    std::lock_guard g(st->lock);
    // Replaces an existing record as a whole; nothing of the old one, such as its dependencies, is
    // merged in.
    st->map.insert_or_assign(std::move(key), std::move(r));
    return py::none();
  });
}
PyObject* fr_get_meta(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = get_meta_sig.parse(a, n, kw);
    auto name = args.extract<std::string>("name");
    // Carries the record out of the locked block; it stays empty when the name is unknown, which
    // becomes None below.
    std::optional<FixtureRec> copy;
    {
      // Declared before the guard, so the guard is destroyed first and unlocks a mutex that still
      // exists. The other methods keep the same order.
      auto st = state_of(s);
      std::lock_guard g(st->lock);
      if (auto it = st->map.find(name); it != st->map.end()) copy = it->second;
    }
    return copy ? py::new_object<PyFixtureMeta>(PyFixtureMeta{std::move(*copy)}) : py::none();
  });
}
// Names come in the order of the unordered map, which is unspecified and can change as fixtures
// are added. Callers that need a stable order must sort.
PyObject* fr_names(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    names_sig.parse(a, n, kw);
    std::vector<std::string> names;
    {
      auto st = state_of(s);
      std::lock_guard g(st->lock);
      for (const auto& [k, v] : st->map) names.push_back(k);
    }
    return string_vec_to_pylist(names);
  });
}
PyObject* fr_autouse(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = autouse_sig.parse(a, n, kw);
    auto scope = static_cast<FixtureScope>(enum_arg(EnumId::fixture_scope, args, "scope"));
    std::vector<std::string> names;
    {
      auto st = state_of(s);
      std::lock_guard g(st->lock);
      // The scope must match exactly: asking for function scope doesn't return autouse fixtures of
      // session scope. The order is again that of the map.
      for (const auto& [k, v] : st->map)
        if (v.autouse && v.scope == scope) names.push_back(v.name);
    }
    return string_vec_to_pylist(names);
  });
}
// Visits the requested names in the order given and returns the output gathered by the walk.
PyObject* fr_resolve(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = resolve_sig.parse(a, n, kw);
    auto requested = args.extract<std::vector<std::string>>("fixture_names");
    // One walk serves all requested names, so its state and output carry over from one call to the
    // next.
    OrderWalk walk;
    std::optional<std::string> failure;
    {
      auto st = state_of(s);
      std::lock_guard g(st->lock);
      // Returns a pointer into the map instead of a copy, so it may be used only while the lock is
      // held. A null pointer means that the name isn't registered, which differs from a registered
      // fixture with an empty list.
      DependencyLookup lookup = [&](const std::string& name) -> const std::vector<std::string>* {
        auto it = st->map.find(name);
        return it == st->map.end() ? nullptr : &it->second.dependencies;
      };
      for (const auto& name : requested) {
        failure = visit_fixture_order(lookup, name, walk);
        // The first failure ends the loop, and the partial output is dropped because the error is
        // thrown below.
        if (failure) break;
      }
    }
    // Thrown outside the block, when the lock has been released.
    if (failure) throw Error(ErrorKind::value, *failure);
    return string_vec_to_pylist(walk.output);
  });
}
// Tries every registered fixture as a starting point, since a cycle may not be reachable from a
// given one. It stops at the first cycle found; with several, which one is reported depends on the
// map's order.
PyObject* fr_detect(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    detect_sig.parse(a, n, kw);
    std::optional<std::vector<std::string>> cycle;
    {
      auto st = state_of(s);
      std::lock_guard g(st->lock);
      DependencyLookup lookup = [&](const std::string& name) -> const std::vector<std::string>* {
        auto it = st->map.find(name);
        return it == st->map.end() ? nullptr : &it->second.dependencies;
      };
      // Shared by all starting points, so a fixture already visited from an earlier start is
      // skipped below.
      CycleWalk walk;
      for (const auto& [name, rec] : st->map) {
        if (walk.visited.contains(name)) continue;
        cycle = detect_fixture_cycle(lookup, name, walk);
        if (cycle) break;
      }
    }
    if (cycle) {
      std::string text;
      // Joins the path with arrows placed before every name but the first: the names x, y, x
      // become "x -> y -> x".
      for (std::size_t i = 0; i < cycle->size(); ++i) {
        if (i) text += " -> ";
        text += (*cycle)[i];
      }
      throw Error(ErrorKind::value, "Circular fixture dependency detected: " + text);
    }
    return py::none();
  });
}
PyObject* fr_has(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = has_sig.parse(a, n, kw);
    auto name = args.extract<std::string>("name");
    auto st = state_of(s);
    std::lock_guard g(st->lock);
    return py::boolean(st->map.contains(name));
  });
}
// Backs len(registry). Python also uses the length for truth tests when a class defines no bool
// slot, so an empty registry counts as false.
Py_ssize_t fr_len(PyObject* s) {
  auto& st = *py::unwrap<PyFixtureRegistry>(s).state;
  std::lock_guard g(st.lock);
  return static_cast<Py_ssize_t>(st.map.size());
}

const py::ClassSpec<PyFixtureRegistry> fr_spec{{
    .name = "FixtureRegistry",
    .doc = "FixtureRegistry()\n--\n\nPython FixtureRegistry wrapper",
    .new_ = py::default_new<PyFixtureRegistry>,
    .methods = {{"register", fr_register, &register_sig},
                {"get_meta", fr_get_meta, &get_meta_sig},
                {"get_all_names", fr_names, &names_sig},
                {"get_autouse_fixtures", fr_autouse, &autouse_sig},
                {"resolve_order", fr_resolve, &resolve_sig},
                {"detect_circular_deps", fr_detect, &detect_sig},
                {"has_fixture", fr_has, &has_sig}},
    .slots = {{Py_sq_length, reinterpret_cast<void*>(&fr_len)}},
}};

}  // namespace

// FixtureMeta is added too, although Python code can't construct it, so that callers can name it,
// for example in isinstance checks.
void add_fixture_classes(PyObject* m) {
  py::module_add(m, "FixtureMeta", py::type_object<PyFixtureMeta>());
  py::module_add(m, "FixtureRegistry", py::type_object<PyFixtureRegistry>());
}

}  // namespace vorka::qc
