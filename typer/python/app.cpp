// typer/python/app.cpp: the _typer module's App and its decorator.
//
// Threads and locks: everything runs on the caller's thread with the interpreter lock held.
// The records and the callback list each have a mutex held only for native work (appending,
// parsing, copying one reference); the chosen function is called after both are released, so
// it may register commands, run the app or take its repr.
#include "core/py/by_annotation.hpp"
#include "core/py/cls.hpp"
#include "core/py/lazy.hpp"
#include "core/py/module.hpp"
#include "typer/parser.hpp"

#include <cxxabi.h>
#include <functional>
#include <memory>
#include <mutex>

namespace vorka::typer::python {
namespace {

struct Shared {
  std::mutex state_mu;
  TyperAppState state;
  std::mutex callbacks_mu;
  std::vector<py::Ref> callbacks;  // slot = TyperCommand::index; None where nothing was stored
  std::vector<std::vector<py::AnnotationReading>> readings;  // per slot, each parameter's annotation reading
};

struct AppValue {
  std::shared_ptr<Shared> shared;
};

struct DecoratorValue {
  std::function<py::Ref(PyObject* args)> fn;
};

// The parser's type of a value by its reading (core/py/by_annotation.hpp): an Enum's members or a
// Literal's values are its choices, which the parser checks; the binding converts every word.
void set_type(TyperParam& p, const py::AnnotationReading& r) {
  switch (r.kind) {
    case py::ValueKind::integer: p.value_type = TyperValueType::integer; return;
    case py::ValueKind::floating: p.value_type = TyperValueType::floating; return;
    case py::ValueKind::boolean: p.value_type = TyperValueType::boolean; return;
    case py::ValueKind::path: p.value_type = TyperValueType::path; return;
    case py::ValueKind::datetime: p.value_type = TyperValueType::datetime; return;
    case py::ValueKind::enumeration:
    case py::ValueKind::literal:
      p.value_type = TyperValueType::choice;
      for (std::size_t k = 0; k < r.choices.size(); ++k)
        p.choices.push_back({r.choices[k], k < r.names.size() ? r.names[k] : r.choices[k]});
      return;
    default: p.value_type = TyperValueType::text; return;
  }
}

py::Ref register_command(const std::shared_ptr<Shared>& shared, const std::optional<std::string>& name,
                         const std::optional<std::string>& help, PyObject* args) {
  if (PyTuple_Size(args) < 1) throw Error(ErrorKind::index, "tuple index out of range");
  PyObject* func = PyTuple_GetItem(args, 0);  // borrowed from the call's tuple
  py::Ref fname = py::Ref::borrow(func).attr("__name__");
  if (!PyUnicode_Check(fname.get()))
    throw Error(ErrorKind::type, fill("'{}' object cannot be converted to 'PyString'", py::type_name(fname.get())));
  TyperCommand command;
  std::vector<py::AnnotationReading> param_readings;
  command.name = name ? *name : py::extract<std::string>(fname.get());
  command.help = help;
  if (py::Ref ann = py::Ref::steal(PyObject_GetAttrString(func, "__annotations__")); !ann) {
    PyErr_Clear();
  } else if (PyDict_Check(ann.get())) {
    // A copy of the items: reading an annotation's __name__, or evaluating a postponed one, may
    // run code that changes the dict.
    py::Ref items = py::Ref::check(PyDict_Items(ann.get()));
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      PyObject* key = PyTuple_GetItem(pair, 0);
      if (!PyUnicode_Check(key))
        throw Error(ErrorKind::type, fill("'{}' object cannot be converted to 'PyString'", py::type_name(key)));
      std::string pname = py::extract<std::string>(key);
      if (pname == "return") continue;
      TyperParam p;
      p.name = std::move(pname);
      py::AnnotationReading reading = py::read_annotation(func, PyTuple_GetItem(pair, 1));
      if (reading.kind == py::ValueKind::sequence) {
        // Every word is kept, each converted as the element is (text without one).
        p.multiple = true;
        if (reading.element) set_type(p, *reading.element);
      } else {
        set_type(p, reading);
      }
      command.params.push_back(std::move(p));
      param_readings.push_back(std::move(reading));
    }
  }
  std::scoped_lock lock(shared->state_mu, shared->callbacks_mu);
  command.index = shared->state.next_index++;
  shared->state.commands.push_back(std::move(command));
  auto slot = static_cast<std::size_t>(shared->state.commands.back().index);
  while (shared->callbacks.size() <= slot) shared->callbacks.push_back(py::none());
  shared->callbacks[slot] = py::Ref::borrow(func);
  if (shared->readings.size() <= slot) shared->readings.resize(slot + 1);
  shared->readings[slot] = std::move(param_readings);
  return py::Ref::borrow(func);
}

PyObject* decorator_call(PyObject* self, PyObject* args, PyObject*) {
  return py::entry([&] {
    auto fn = py::unwrap<DecoratorValue>(self).fn;  // a copy: the call may drop the decorator
    return fn(args);
  });
}

const py::ClassSpec<DecoratorValue> decorator_spec{{
    .name = "CommandDecorator",
    .doc = "Registers the function it is applied to as a command and returns it unchanged.",
    .slots = {{Py_tp_call, reinterpret_cast<void*>(&decorator_call)}},
}};

const py::Signature command_sig{"command($self, name=None, help=None)",
                                "Register a command via decorator.\n\n"
                                "Usage:\n"
                                "    @app.command()\n"
                                "    def hello(name: str, count: int = 1):\n"
                                "        ...\n\n"
                                "Args:\n"
                                "    name: the command's name, or None for the function's name.\n"
                                "    help: the command's help text, or None for the function's docstring.\n\n"
                                "Returns:\n"
                                "    A decorator that registers the function and returns it unchanged.",
                                "App"};

PyObject* app_command(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = command_sig.parse(a, n, kw);
    auto name = args.extract_or<std::optional<std::string>>("name", std::nullopt);
    auto help = args.extract_or<std::optional<std::string>>("help", std::nullopt);
    std::shared_ptr<Shared> shared = py::unwrap<AppValue>(self).shared;
    return py::new_object<DecoratorValue>(
        DecoratorValue{[shared, name, help](PyObject* call_args) { return register_command(shared, name, help, call_args); }});
  });
}

std::vector<std::string> process_argv() {
  PyObject* argv = PySys_GetObject("argv");  // borrowed
  if (!argv) return {};
  try {
    return py::extract<std::vector<std::string>>(argv);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for("args");
  }
}

// The word as the reading makes it (a multiple parameter's element's reading): an int of any
// size, a float, a bool word, the Enum member, the Literal value, a path, a datetime, a date, a
// UUID, a Decimal ... (core/py/by_annotation.hpp); a word that does not convert is "Invalid
// argument type for 'n': expected an integer, got many".
py::Ref to_py(const TyperParam& param, const std::string& word, const py::AnnotationReading& reading) {
  auto made = py::value_from_text(reading, word);
  if (auto* expected = std::get_if<std::string>(&made))
    throw Error(ErrorKind::runtime, fill("Invalid argument type for '{}': expected {}, got {}", param.name, *expected, word));
  return std::get<py::Ref>(std::move(made));
}

const py::Signature run_sig{"run($self, args=None)",
                            "Run the CLI application.\n\n"
                            "Args:\n"
                            "    args: the command-line words, or None for sys.argv.",
                            "App"};

PyObject* app_run(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = run_sig.parse(a, n, kw);
    auto given = args.extract_or<std::optional<std::vector<std::string>>>("args", std::nullopt);
    std::vector<std::string> argv = given ? std::move(*given) : process_argv();
    std::shared_ptr<Shared> shared = py::unwrap<AppValue>(self).shared;

    TyperCall call;
    std::vector<TyperParam> params;
    {
      std::lock_guard lock(shared->state_mu);
      auto parsed = typer_parse(shared->state, argv);
      if (auto* e = std::get_if<TyperError>(&parsed)) throw Error(ErrorKind::runtime, e->message);
      call = std::move(std::get<TyperCall>(parsed));
      for (const auto& c : shared->state.commands)
        if (c.index == call.index) params = c.params;
    }
    py::Ref fn;
    std::vector<py::AnnotationReading> readings;
    {
      std::lock_guard lock(shared->callbacks_mu);
      if (call.index < shared->callbacks.size()) fn = shared->callbacks[static_cast<std::size_t>(call.index)];
      if (call.index < shared->readings.size()) readings = shared->readings[static_cast<std::size_t>(call.index)];
    }
    if (!fn) return py::none();
    py::Ref kwargs = py::Ref::check(PyDict_New());
    for (std::size_t k = 0; k < params.size() && k < readings.size(); ++k) {
      const auto& p = params[k];
      py::Ref v;
      if (auto list = call.lists.find(p.name); list != call.lists.end()) {
        py::Ref items = py::Ref::check(PyList_New(0));
        for (const auto& word : list->second) {
          py::Ref item = readings[k].element ? to_py(p, word, *readings[k].element) : py::str(word);
          if (PyList_Append(items.get(), item.get()) < 0) throw py::PythonError{};
        }
        v = py::sequence_from(readings[k], items.get());
      } else if (auto it = call.values.find(p.name); it != call.values.end()) {
        v = to_py(p, it->second, readings[k]);
      } else {
        continue;
      }
      if (PyDict_SetItemString(kwargs.get(), p.name.c_str(), v.get()) < 0) throw py::PythonError{};
    }
    py::Ref empty = py::Ref::check(PyTuple_New(0));
    py::Ref ignored = py::Ref::check(PyObject_Call(fn.get(), empty.get(), kwargs.get()));
    return py::none();
  });
}

PyObject* app_repr(PyObject* self) {
  return py::entry([&] {
    const auto& shared = py::unwrap<AppValue>(self).shared;
    std::string text;
    {
      std::lock_guard lock(shared->state_mu);
      text = fill("App(name='{}', commands={})", shared->state.name, shared->state.commands.size());
    }
    return py::str(text);
  });
}

const py::Signature new_sig{"App(name=\"app\", help=None)", "", "App"};

PyObject* app_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = new_sig.parse_tuple(args, kwargs);
    auto shared = std::make_shared<Shared>();
    shared->state.name = a.extract_or<std::string>("name", "app");
    shared->state.help = a.extract_or<std::optional<std::string>>("help", std::nullopt);
    return py::make_instance<AppValue>(type, AppValue{std::move(shared)});
  });
}

const py::ClassSpec<AppValue> app_spec{{
    .name = "App",
    .doc = "App(name=\"app\", help=None)\n--\n\nPython wrapper for the CLI App.\n\n"
           "Args:\n"
           "    name: the program's name in usage texts.\n"
           "    help: the program's help text, or None.",
    .new_ = app_new,
    .methods = {{"command", app_command, &command_sig}, {"run", app_run, &run_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&app_repr)}},
}};

}  // namespace
}  // namespace vorka::typer::python

namespace vorka {

int init_typer_module(PyObject* module) {
  return py::entry_status([&] {
    py::module_add(module, "App", py::type_object<typer::python::AppValue>());
    py::module_add(module, "__doc__", py::str("CLI framework built on vorka's own small command-line parser"));
  });
}

}  // namespace vorka
