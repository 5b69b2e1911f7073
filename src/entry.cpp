// src/entry.cpp: PyInit_vorka, the submodule and alias tables, and the standalone modules.
//
// Importing vorka builds 24 submodules in a fixed order, fills each with its component's
// population function, adds it to the package (attribute and __all__) and registers it in
// sys.modules as "vorka.<name>"; ten alias modules follow, filled the same way but not
// registered. Type objects are made once per process, so an alias shares its classes with the
// underscore module. The package is built once per process and in one interpreter only.
#include "src/populate.hpp"
#include "core/json/utf8.hpp"
#include "core/py/module.hpp"
#include "core/py/threads.hpp"
#include "core/redact.hpp"

#include <array>
#include <atomic>
#include <string_view>

namespace vorka {
namespace {

struct SubmoduleRow {
  const char* name;
  Populate populate;  // null: the module stays empty (or its component has not landed)
};

// Rows in creation order; that order is also the package's __all__ and sys.modules order.
const std::array<SubmoduleRow, 24> submodules{{
    {"_zardin", init_zardin_module},
    {"_qem", init_qem_module},
    {"_fetch", init_fetch_module},
    {"_farsk", init_farsk_module},
    {"_lumbra", init_lumbra_module},
    {"_tqdm", init_tqdm_module},
    {"_hive", init_hive_module},
    {"_log", init_log_module},
    {"_typer", init_typer_module},
    {"_agent", init_agent_module},
    {"_array", init_array_module},
    {"_frame", init_frame_module},
    {"_sci", nullptr},
    {"_learn", nullptr},
    {"_plot", init_plot_module},
    {"_media", init_media_module},
    {"_text", init_text_module},
    {"_crypto", nullptr},
    {"_cmd", init_cmd_module},
    {"_util", init_util_module},
    {"_pg", init_pg_module},
    {"_schema", init_schema_module},
    {"_runtime", init_runtime_module},
    {"_api", init_api_module},
}};

// Aliases are not entered in sys.modules.
const std::array<SubmoduleRow, 10> aliases{{
    {"http", init_fetch_module},        // as _fetch
    {"log", init_log_module},           // as _log
    {"api", init_api_module},           // as _api
    {"mosku", init_pg_module},          // as _pg
    {"agent", add_agent_classes},       // _agent's classes without its docstring
    {"crypto", nullptr},                // stays empty
    {"runtime", init_runtime_module},   // as _runtime
    {"schema", init_schema_module},     // as _schema
    {"zardin", init_zardin_module},     // as _zardin
    {"lumbra", init_lumbra_module},     // as _lumbra
}};

// Standalone modules importable under their bare names; "_garlo" is _runtime's content.
struct StandaloneRow {
  const char* name;
  Populate populate;
  PyModuleDef* def;
  PyObject* cached;  // one module per process, like the package
};

void populate(PyObject* module, Populate fn) {
  if (fn && fn(module) < 0) throw py::PythonError{};
}

void init_vorka_module(PyObject* package) {
  py::Ref sys = py::Ref::check(PyImport_ImportModule("sys"));
  py::Ref modules = sys.attr("modules");
  for (const auto& row : submodules) {
    py::Ref module = py::new_module(row.name);
    populate(module.get(), row.populate);
    py::module_add_submodule(package, module.get());
    std::string key = std::string("vorka.") + row.name;
    py::py_set_item_str(modules.get(), key.c_str(), module.get());
  }
  for (const auto& row : aliases) {
    py::Ref module = py::new_module(row.name);
    populate(module.get(), row.populate);
    py::module_add_submodule(package, module.get());
  }
}

// The first interpreter that imports any of the library's modules owns it for the process.
std::atomic<std::int64_t> owner_interpreter{-1};

void check_interpreter() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) throw py::PythonError{};
  std::int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id)
    throw Error(ErrorKind::import, "vorka does not support sub-interpreters: it is already loaded in another interpreter");
}

// Runs a module entry once per process: the cached module on later calls.
template <class Body>
PyObject* module_entry(PyModuleDef* def, PyObject*& cached, const Body& body) {
  return py::entry([&]() -> py::Ref {
    check_interpreter();
    if (cached) return py::Ref::borrow(cached);
    // Registered at import, so it runs after the atexit functions a program registers later.
    py::install_exit_hook();
    // Set up here rather than on first use, where a failure would end the process.
    py::prepare_deferred_releases();
    json::choose_utf8_kernel();
    compile_redaction_patterns();
    py::Ref module = py::Ref::check(PyModule_Create2(def, 3));
    body(module.get());
    cached = py::Ref(module).leak();  // kept for the process
    return module;
  });
}

PyModuleDef package_def = {PyModuleDef_HEAD_INIT, "vorka", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
PyObject* package_cache = nullptr;

#define VORKA_STANDALONE_DEF(n) PyModuleDef{PyModuleDef_HEAD_INIT, n, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr}
std::array<PyModuleDef, 11> standalone_defs{
    VORKA_STANDALONE_DEF("_agent"), VORKA_STANDALONE_DEF("_fetch"),  VORKA_STANDALONE_DEF("_hive"),
    VORKA_STANDALONE_DEF("_qem"),   VORKA_STANDALONE_DEF("_log"),    VORKA_STANDALONE_DEF("_zardin"),
    VORKA_STANDALONE_DEF("_farsk"), VORKA_STANDALONE_DEF("_lumbra"), VORKA_STANDALONE_DEF("_garlo"),
    VORKA_STANDALONE_DEF("_tqdm"),  VORKA_STANDALONE_DEF("_typer"),
};
#undef VORKA_STANDALONE_DEF

// Same population functions as the package's submodules of these names.
std::array<StandaloneRow, 11> standalone{{
    {"_agent", init_agent_module, &standalone_defs[0], nullptr},
    {"_fetch", init_fetch_module, &standalone_defs[1], nullptr},
    {"_hive", init_hive_module, &standalone_defs[2], nullptr},
    {"_qem", init_qem_module, &standalone_defs[3], nullptr},
    {"_log", init_log_module, &standalone_defs[4], nullptr},
    {"_zardin", init_zardin_module, &standalone_defs[5], nullptr},
    {"_farsk", init_farsk_module, &standalone_defs[6], nullptr},
    {"_lumbra", init_lumbra_module, &standalone_defs[7], nullptr},
    {"_garlo", init_runtime_module, &standalone_defs[8], nullptr},  // as _runtime
    {"_tqdm", init_tqdm_module, &standalone_defs[9], nullptr},
    {"_typer", init_typer_module, &standalone_defs[10], nullptr},
}};

}  // namespace
}  // namespace vorka

extern "C" {

PyMODINIT_FUNC PyInit_vorka(void) {
  return vorka::module_entry(&vorka::package_def, vorka::package_cache, &vorka::init_vorka_module);
}

// The shims (_agent.abi3.so ...) call this so that every standalone module lives in this one
// library and shares its state and type objects with the package.
Py_EXPORTED_SYMBOL PyObject* vorka_init_standalone(const char* name) {
  for (auto& row : vorka::standalone) {
    if (std::string_view(row.name) != name) continue;
    return vorka::module_entry(row.def, row.cached, [&](PyObject* m) { vorka::populate(m, row.populate); });
  }
  PyErr_Format(PyExc_ImportError, "vorka has no standalone module %s", name);
  return nullptr;
}

PyMODINIT_FUNC PyInit__agent(void) { return vorka_init_standalone("_agent"); }
PyMODINIT_FUNC PyInit__fetch(void) { return vorka_init_standalone("_fetch"); }
PyMODINIT_FUNC PyInit__hive(void) { return vorka_init_standalone("_hive"); }
PyMODINIT_FUNC PyInit__qem(void) { return vorka_init_standalone("_qem"); }
PyMODINIT_FUNC PyInit__log(void) { return vorka_init_standalone("_log"); }
PyMODINIT_FUNC PyInit__zardin(void) { return vorka_init_standalone("_zardin"); }
PyMODINIT_FUNC PyInit__farsk(void) { return vorka_init_standalone("_farsk"); }
PyMODINIT_FUNC PyInit__lumbra(void) { return vorka_init_standalone("_lumbra"); }
PyMODINIT_FUNC PyInit__garlo(void) { return vorka_init_standalone("_garlo"); }
PyMODINIT_FUNC PyInit__tqdm(void) { return vorka_init_standalone("_tqdm"); }
PyMODINIT_FUNC PyInit__typer(void) { return vorka_init_standalone("_typer"); }

}  // extern "C"
