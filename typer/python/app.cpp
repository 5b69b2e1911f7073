// typer/python/app.cpp: the _typer module's App and its decorator.
//
// Threads and locks: everything runs on the caller's thread with the interpreter lock held.
// The records and the callback list each have a mutex held only for native work (appending,
// parsing, copying one reference); the chosen function is called after both are released, so
// it may register commands, run the app or take its repr.
#include "core/py/annotations.hpp"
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
  std::vector<std::vector<py::Ref>> types;  // per slot, each parameter's type (after unwrapping)
};

// Annotations read as the type a value converts to: Annotated[X, ...], Optional[X] and X | None
// are X; an Enum gives its members (value text, name); values are made here too.
constexpr const char* helper_source = R"(
import datetime, enum, types, typing

DATETIME_FORMATS = ("%Y-%m-%d", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S")

def inner(annotation):
    try:
        for _ in range(100):
            origin = typing.get_origin(annotation)
            if origin is typing.Annotated:
                annotation = typing.get_args(annotation)[0]
            elif origin is typing.Union or origin is types.UnionType:
                kept = [a for a in typing.get_args(annotation) if a is not type(None)]
                if len(kept) != 1:
                    break
                annotation = kept[0]
            else:
                break
    except Exception:
        pass
    return annotation

def kind(annotation):
    if isinstance(annotation, type):
        if issubclass(annotation, enum.Enum):
            return "choice", [str(m.value) for m in annotation], [m.name for m in annotation]
        if issubclass(annotation, datetime.datetime):
            return "datetime", [], []
    return "", [], []

def member(cls, word):
    for m in cls:
        if str(m.value) == word:
            return m
    for m in cls:
        if m.name == word:
            return m

def to_datetime(cls, word):
    for f in DATETIME_FORMATS:
        try:
            return cls.strptime(word, f)
        except ValueError:
            pass
)";

struct Helpers {
  py::Ref inner, kind, member, to_datetime;
};
const Helpers& helpers() {
  static constinit py::Lazy<Helpers> made;
  return made.get([] {
    py::Ref m = py::source_module("<vorka.typer>", helper_source);
    return Helpers{m.attr("inner"), m.attr("kind"), m.attr("member"), m.attr("to_datetime")};
  });
}

struct AppValue {
  std::shared_ptr<Shared> shared;
};

struct DecoratorValue {
  std::function<py::Ref(PyObject* args)> fn;
};

TyperValueType type_of(PyObject* annotation) {
  PyObject* n = PyObject_GetAttrString(annotation, "__name__");
  if (!n) {
    PyErr_Clear();
    return TyperValueType::text;
  }
  py::Ref name = py::Ref::steal(n);
  if (!PyUnicode_Check(name.get())) return TyperValueType::text;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!text) {
    PyErr_Clear();
    return TyperValueType::text;
  }
  std::string_view s(text, static_cast<std::size_t>(size));
  if (s == "int") return TyperValueType::integer;
  if (s == "float") return TyperValueType::floating;
  if (s == "bool") return TyperValueType::boolean;
  if (s == "Path" || s == "pathlib.Path") return TyperValueType::path;
  return TyperValueType::text;
}

py::Ref register_command(const std::shared_ptr<Shared>& shared, const std::optional<std::string>& name,
                         const std::optional<std::string>& help, PyObject* args) {
  if (PyTuple_Size(args) < 1) throw Error(ErrorKind::index, "tuple index out of range");
  PyObject* func = PyTuple_GetItem(args, 0);  // borrowed from the call's tuple
  py::Ref fname = py::Ref::borrow(func).attr("__name__");
  if (!PyUnicode_Check(fname.get()))
    throw Error(ErrorKind::type, fill("'{}' object cannot be converted to 'PyString'", py::type_name(fname.get())));
  TyperCommand command;
  std::vector<py::Ref> param_types;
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
      py::Ref type = helpers().inner.call(py::resolve_annotation(func, PyTuple_GetItem(pair, 1)).get());
      py::Ref described = helpers().kind.call(type.get());
      std::string kind = py::extract<std::string>(PyTuple_GetItem(described.get(), 0));
      if (kind == "choice") {
        p.value_type = TyperValueType::choice;
        auto values = py::extract<std::vector<std::string>>(PyTuple_GetItem(described.get(), 1));
        auto names = py::extract<std::vector<std::string>>(PyTuple_GetItem(described.get(), 2));
        for (std::size_t k = 0; k < values.size() && k < names.size(); ++k)
          p.choices.push_back({std::move(values[k]), std::move(names[k])});
      } else if (kind == "datetime") {
        p.value_type = TyperValueType::datetime;
      } else {
        p.value_type = type_of(type.get());
      }
      command.params.push_back(std::move(p));
      param_types.push_back(std::move(type));
    }
  }
  std::scoped_lock lock(shared->state_mu, shared->callbacks_mu);
  command.index = shared->state.next_index++;
  shared->state.commands.push_back(std::move(command));
  auto slot = static_cast<std::size_t>(shared->state.commands.back().index);
  while (shared->callbacks.size() <= slot) shared->callbacks.push_back(py::none());
  shared->callbacks[slot] = py::Ref::borrow(func);
  if (shared->types.size() <= slot) shared->types.resize(slot + 1);
  shared->types[slot] = std::move(param_types);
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
                                "        ...",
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

// type: the parameter's type after unwrapping (the Enum or datetime class a value is made of).
py::Ref to_py(const TyperParam& param, const std::string& word, PyObject* type) {
  auto converted = typer_convert(param.name, param.value_type, word);
  if (auto* e = std::get_if<TyperError>(&converted)) throw Error(ErrorKind::runtime, e->message);
  const auto& v = std::get<TyperValue>(converted);
  if (param.value_type == TyperValueType::choice) return helpers().member.call(type, py::str(word).get());
  if (param.value_type == TyperValueType::datetime) {
    py::Ref made = helpers().to_datetime.call(type, py::str(word).get());
    if (made.get() == Py_None)
      throw Error(ErrorKind::runtime,
                  fill("Invalid argument type for '{}': expected datetime (YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS or "
                       "YYYY-MM-DD HH:MM:SS), got {}",
                       param.name, word));
    return made;
  }
  if (param.value_type == TyperValueType::path) {
    py::Ref pathlib = py::Ref::check(PyImport_ImportModule("pathlib"));
    return pathlib.attr("Path").call(py::str(word).get());
  }
  struct {
    py::Ref operator()(const std::string& s) const { return py::str(s); }
    py::Ref operator()(std::int64_t i) const { return py::integer(i); }
    py::Ref operator()(double d) const { return py::floating(d); }
    py::Ref operator()(bool b) const { return py::boolean(b); }
  } visit;
  return std::visit(visit, v);
}

const py::Signature run_sig{"run($self, args=None)", "Run the CLI application.", "App"};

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
    std::vector<py::Ref> types;
    {
      std::lock_guard lock(shared->callbacks_mu);
      if (call.index < shared->callbacks.size()) fn = shared->callbacks[static_cast<std::size_t>(call.index)];
      if (call.index < shared->types.size()) types = shared->types[static_cast<std::size_t>(call.index)];
    }
    if (!fn) return py::none();
    py::Ref kwargs = py::Ref::check(PyDict_New());
    for (std::size_t k = 0; k < params.size(); ++k) {
      const auto& p = params[k];
      auto it = call.values.find(p.name);
      if (it == call.values.end()) continue;
      py::Ref v = to_py(p, it->second, k < types.size() ? types[k].get() : Py_None);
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
    .doc = "App(name=\"app\", help=None)\n--\n\nPython wrapper for the CLI App.",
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
