// cmd/python/app.cpp: the _cmd module's App, its decorator wrapper, the dispatch of run().
//
// Threads and locks: everything runs on the caller's thread with the interpreter lock held.
// Each level has a reader-writer lock that guards only native records; no Python code runs
// while it is held (what a run needs is copied out first). A command's function may therefore
// register commands, call run() on the same app, or wait for another thread that does.
#include "cmd/help.hpp"
#include "cmd/python/derive.hpp"
#include "cmd/resolve.hpp"
#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "core/text/unicode.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cxxabi.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

namespace vorka::cmd::python {
namespace {

struct Command {
  std::vector<CmdParam> params;
  std::vector<py::Ref> defaults;  // the function's default objects, by parameter (null: none)
  std::vector<py::AnnotationReading> readings;  // by parameter: what its text becomes
  std::string name;
  std::optional<std::string> help;
  py::Ref callback;
  bool hidden = false;
};

// One level: the root app or a group. Destroyed with the interpreter lock held (the last
// holder is a Python object's dealloc), so the callbacks' references drop safely.
struct Level {
  mutable std::shared_mutex mu;
  std::string name;
  std::optional<std::string> help;
  std::optional<std::string> version;
  std::vector<Command> commands;
  std::map<std::string, std::shared_ptr<Level>> groups;
  std::map<std::string, std::string> aliases;
};

struct AppValue {
  std::shared_ptr<Level> level;
};

struct ClosureValue {
  std::function<py::Ref(PyObject* args, PyObject* kwargs)> fn;
};

// --- output ------------------------------------------------------------------------------

void write_stdout(const std::string& text) {
  // Earlier print() output sits in sys.stdout's buffer; it must come out first.
  if (py::Ref out = py::Ref::borrow(PySys_GetObject("stdout")); out && out.get() != Py_None) {
    py::Ref r = py::Ref::steal(PyObject_CallMethod(out.get(), "flush", nullptr));
    if (!r) PyErr_Clear();  // a closed or odd sys.stdout does not stop the help
  }
  std::size_t done = 0;
  py::NoGil unlocked;  // a pipe reader may be slow
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      throw Error(ErrorKind::os, fill("[Errno {}] {}", err, std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
}

// --- conversion --------------------------------------------------------------------------

py::Ref to_py(const CmdValue& v) {
  struct {
    py::Ref operator()(const std::string& s) const { return py::str(s); }
    py::Ref operator()(std::int64_t i) const { return py::integer(i); }
    py::Ref operator()(double d) const { return py::floating(d); }
    py::Ref operator()(bool b) const { return py::boolean(b); }
    py::Ref operator()(CmdNone) const { return py::none(); }
  } visit;
  return std::visit(visit, v);
}

LevelView view_of(const Level& level) {
  LevelView v{level.name, level.help, level.version, {}, {}};
  for (const auto& c : level.commands) v.commands.push_back({c.name, c.help, c.hidden});
  for (const auto& [name, g] : level.groups) {
    std::shared_lock lock(g->mu);
    v.groups.push_back({name, g->help, false});
  }
  return v;
}

// --- dispatch ----------------------------------------------------------------------------

// A word from the command line as the parameter's annotation reading makes it (core/py/
// by_annotation.hpp): an int of any size, a float, a bool word, Path(word), the Enum member, the
// Literal value, a datetime, a date, a UUID, a Decimal ...; a word that does not convert is
// "Error: Invalid value for --when: 'garbage', expected a date-time (...)".
py::Ref from_word(const CmdParam& p, const py::AnnotationReading& reading, const std::string& word) {
  auto made = py::value_from_text(reading, word);
  if (auto* expected = std::get_if<std::string>(&made))
    throw Error(ErrorKind::value, cmd_error_text(named({CmdErrorKind::invalid_value, word, *expected, {}, {}}, p)));
  return std::get<py::Ref>(std::move(made));
}

// A default the function gives as text, for a path, Enum or Literal parameter, made as a given
// word is, so the function sees one type whether the parameter was given or not; a default text
// that names no Enum member is refused as a given one would be; one outside a Literal stays.
py::Ref made_default(const CmdParam& p, const py::AnnotationReading& reading, py::Ref v) {
  if (!PyUnicode_Check(v.get())) return v;
  if (reading.kind != py::ValueKind::path && reading.kind != py::ValueKind::enumeration &&
      reading.kind != py::ValueKind::literal)
    return v;
  std::string text(py::utf8(v.get()));
  if (auto made = py::value_from_text(reading, text); std::holds_alternative<py::Ref>(made)) return std::get<py::Ref>(made);
  if (reading.kind == py::ValueKind::literal) return v;
  auto refused = convert_value(text, p.value_type);
  if (auto* e = std::get_if<CmdError>(&refused)) throw Error(ErrorKind::value, cmd_error_text(named(std::move(*e), p)));
  return v;
}

// A value the resolver gave: a word converted by the reading, anything else (a flag's bool, None)
// as it is.
py::Ref from_resolved(const CmdParam& p, const py::AnnotationReading& reading, const CmdValue& v) {
  if (const auto* word = std::get_if<std::string>(&v)) return from_word(p, reading, *word);
  return to_py(v);
}

// A multiple parameter's values as its annotation's container (a list, a tuple ...), each made by
// the element's reading.
py::Ref made_list(const CmdParam& p, const py::AnnotationReading& reading, const std::vector<CmdValue>& values) {
  const py::AnnotationReading& element = reading.element ? *reading.element : reading;
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    py::Ref item = reading.element ? from_resolved(p, element, values[i]) : to_py(values[i]);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return py::sequence_from(reading, list.get());
}

void dispatch(std::shared_ptr<Level> level, const std::vector<std::string>& args) {
  std::size_t start = 0;
  for (;;) {
    std::string output;
    Command chosen;
    bool found = false;
    {
      std::shared_lock lock(level->mu);
      std::span<const std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(start), args.end());
      bool help = false, version = false;
      for (const auto& a : rest) {
        help = help || a == "-h" || a == "--help";
        version = version || a == "--version";
      }
      if (rest.empty() || help) {
        output = level_help_text(view_of(*level), no_color());
      } else if (version) {
        output = level->version ? fill("{} {}\n", level->name, *level->version) : fill("{}\n", level->name);
      } else {
        const std::string& word = rest.front();
        auto alias = level->aliases.find(word);
        const std::string& target = alias == level->aliases.end() ? word : alias->second;
        if (auto g = level->groups.find(target); g != level->groups.end()) {
          std::shared_ptr<Level> next = g->second;
          lock.unlock();
          level = std::move(next);
          ++start;
          continue;
        }
        for (const auto& c : level->commands) {
          if (c.name == target) {
            chosen = c;  // copies the records and takes a reference to the function
            found = true;
            break;
          }
        }
        if (!found) throw Error(ErrorKind::value, cmd_error_text({CmdErrorKind::no_such_command, word, {}, {}}));
      }
    }
    if (!found) {
      write_stdout(output);
      return;
    }
    std::span<const std::string> words(args.begin() + static_cast<std::ptrdiff_t>(start) + 1, args.end());
    auto result = cmd_resolve_args(words, chosen.params);
    if (auto* e = std::get_if<CmdError>(&result)) throw Error(ErrorKind::value, cmd_error_text(*e));
    auto& resolved = std::get<CmdResolved>(result);
    if (resolved.help_requested) {
      write_stdout(command_help_text({chosen.name, chosen.help, chosen.params}, no_color()));
      return;
    }
    py::Ref kwargs = py::Ref::check(PyDict_New());
    for (std::size_t i = 0; i < chosen.params.size(); ++i) {
      const CmdParam& p = chosen.params[i];
      if (auto list = resolved.lists.find(p.name); list != resolved.lists.end()) {
        py::Ref v = made_list(p, chosen.readings[i], list->second);
        if (PyDict_SetItemString(kwargs.get(), p.name.c_str(), v.get()) < 0) throw py::PythonError{};
        continue;
      }
      auto found = resolved.values.find(p.name);
      if (found == resolved.values.end()) continue;
      bool defaulted = std::find(resolved.defaulted.begin(), resolved.defaulted.end(), p.name) != resolved.defaulted.end();
      // A parameter left off gets the function's own default object, whatever its type.
      py::Ref v = defaulted ? chosen.defaults[i] : from_resolved(p, chosen.readings[i], found->second);
      if (!v) continue;
      if (defaulted && !p.multiple) v = made_default(p, chosen.readings[i], std::move(v));
      if (PyDict_SetItemString(kwargs.get(), p.name.c_str(), v.get()) < 0) throw py::PythonError{};
    }
    py::Ref empty = py::Ref::check(PyTuple_New(0));
    py::Ref ignored = py::Ref::check(PyObject_Call(chosen.callback.get(), empty.get(), kwargs.get()));
    return;
  }
}

std::vector<std::string> argv_words() {
  PyObject* argv = PySys_GetObject("argv");  // borrowed
  if (!argv) return {};
  std::vector<std::string> words;
  try {
    words = py::extract<std::vector<std::string>>(argv);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for("args");
  }
  if (!words.empty()) words.erase(words.begin());
  return words;
}

// --- Python classes ----------------------------------------------------------------------

PyObject* closure_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto fn = py::unwrap<ClosureValue>(self).fn;  // a copy: the call may drop the wrapper
    return fn(args, kwargs && PyDict_Size(kwargs) > 0 ? kwargs : nullptr);
  });
}

const py::ClassSpec<ClosureValue> closure_spec{{
    .name = "PyClosureWrapper",
    .doc = "Makes a native closure callable from Python; the closure may be shared between threads.",
    .slots = {{Py_tp_call, reinterpret_cast<void*>(&closure_call)}},
}};

py::Ref register_command(const std::shared_ptr<Level>& level, const std::optional<std::string>& name,
                         const std::optional<std::string>& help, const std::vector<std::string>& aliases,
                         bool hidden, PyObject* args) {
  if (PyTuple_Size(args) < 1) throw Error(ErrorKind::index, "tuple index out of range");
  PyObject* func = PyTuple_GetItem(args, 0);  // borrowed from the call's tuple
  Command c;
  if (name) {
    c.name = *name;
  } else {
    py::Ref n = py::Ref::borrow(func).attr("__name__");
    if (!PyUnicode_Check(n.get()))
      throw Error(ErrorKind::type, fill("'{}' object cannot be converted to 'PyString'", py::type_name(n.get())));
    c.name = py::extract<std::string>(n.get());
  }
  if (help) {
    c.help = help;
  } else if (py::Ref doc = py::Ref::steal(PyObject_GetAttrString(func, "__doc__"))) {
    if (PyUnicode_Check(doc.get())) c.help = std::string(trim_white_space(py::utf8(doc.get())));
  } else {
    PyErr_Clear();
  }
  c.params = derive_params(func, c.defaults, c.readings);
  c.callback = py::Ref::borrow(func);
  c.hidden = hidden;
  {
    std::unique_lock lock(level->mu);
    for (const auto& a : aliases) level->aliases.insert_or_assign(a, c.name);
    level->commands.push_back(std::move(c));
  }
  return py::Ref::borrow(func);
}

const py::Signature command_sig{
    "command($self, name=None, help=None, aliases=None, hidden=False)",
    "Register a command using a decorator\n\n"
    "Args:\n"
    "    name: Override command name (defaults to function name)\n"
    "    help: Override help text (defaults to docstring)\n"
    "    aliases: Alternative names for this command\n"
    "    hidden: Whether to hide from help output\n\n"
    "Returns:\n"
    "    A decorator that registers the function as a command\n\n"
    "Example:\n"
    "    @app.command()\n"
    "    def greet(name: str):\n"
    "        \"\"\"Greet someone.\"\"\"\n"
    "        print(f\"Hello, {name}!\")",
    "App"};

PyObject* app_command(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = command_sig.parse(a, n, kw);
    auto name = args.extract_or<std::optional<std::string>>("name", std::nullopt);
    auto help = args.extract_or<std::optional<std::string>>("help", std::nullopt);
    auto aliases = args.extract_or<std::optional<std::vector<std::string>>>("aliases", std::nullopt);
    bool hidden = args.extract_or<bool>("hidden", false);
    std::shared_ptr<Level> level = py::unwrap<AppValue>(self).level;
    return py::new_object<ClosureValue>(ClosureValue{
        [level, name, help, aliases = aliases.value_or(std::vector<std::string>{}), hidden](PyObject* call_args, PyObject*) {
          return register_command(level, name, help, aliases, hidden, call_args);
        }});
  });
}

const py::Signature group_sig{
    "group($self, name, help=None)",
    "Register a command group (sub-application)\n\n"
    "Args:\n"
    "    name: Group name\n"
    "    help: Help text for the group\n\n"
    "Returns:\n"
    "    A new App instance that acts as a subgroup\n\n"
    "Example:\n"
    "    db = app.group(\"db\", help=\"Database commands\")\n\n"
    "    @db.command()\n"
    "    def migrate():\n"
    "        \"\"\"Run database migrations.\"\"\"\n"
    "        pass",
    "App"};

PyObject* app_group(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = group_sig.parse(a, n, kw);
    auto name = args.extract<std::string>("name");
    auto help = args.extract_or<std::optional<std::string>>("help", std::nullopt);
    auto group = std::make_shared<Level>();
    group->name = name;
    group->help = help;
    const auto& level = py::unwrap<AppValue>(self).level;
    {
      std::unique_lock lock(level->mu);
      level->groups.insert_or_assign(name, group);
    }
    return py::new_object<AppValue>(AppValue{std::move(group)});
  });
}

const py::Signature run_sig{
    "run($self, args=None)",
    "Run the CLI application\n\n"
    "Args:\n"
    "    args: Override arguments (defaults to sys.argv[1:])\n\n"
    "Example:\n"
    "    app.run()  # Uses sys.argv\n"
    "    app.run([\"hello\", \"World\"])  # Override args",
    "App"};

PyObject* app_run(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = run_sig.parse(a, n, kw);
    auto words = args.extract_or<std::optional<std::vector<std::string>>>("args", std::nullopt);
    std::shared_ptr<Level> level = py::unwrap<AppValue>(self).level;
    dispatch(std::move(level), words ? *words : argv_words());
    return py::none();
  });
}

const py::Signature new_sig{"App(name=None, help=None, version=None)", "", "App"};

PyObject* app_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = new_sig.parse_tuple(args, kwargs);
    auto level = std::make_shared<Level>();
    level->name = a.extract_or<std::optional<std::string>>("name", std::nullopt).value_or("app");
    level->help = a.extract_or<std::optional<std::string>>("help", std::nullopt);
    level->version = a.extract_or<std::optional<std::string>>("version", std::nullopt);
    return py::make_instance<AppValue>(type, AppValue{std::move(level)});
  });
}

const py::ClassSpec<AppValue> app_spec{{
    .name = "App",
    .doc = "App(name=None, help=None, version=None)\n--\n\n"
           "Python CLI Application\n\n"
           "Turns plain Python functions into commands with options, flags, groups and coloured help.\n\n"
           "Example:\n"
           "    from vorka._cmd import App\n\n"
           "    app = App(\"myapp\", help=\"My application\")\n\n"
           "    @app.command()\n"
           "    def hello(name: str, greeting: str = \"Hello\"):\n"
           "        \"\"\"Say hello to someone.\"\"\"\n"
           "        print(f\"{greeting}, {name}!\")\n\n"
           "    @app.command()\n"
           "    def add(a: int, b: int):\n"
           "        \"\"\"Add two numbers.\"\"\"\n"
           "        print(a + b)\n\n"
           "    app.run()\n\n"
           "Args:\n"
           "    name: the program's name in usage texts, or None.\n"
           "    help: the program's help text, or None.\n"
           "    version: the text --version prints, or None for no --version.",
    .new_ = app_new,
    .methods = {{"command", app_command, &command_sig}, {"group", app_group, &group_sig}, {"run", app_run, &run_sig}},
}};

}  // namespace
}  // namespace vorka::cmd::python

namespace vorka {

int init_cmd_module(PyObject* module) {
  return py::entry_status([&] { py::module_add(module, "App", py::type_object<cmd::python::AppValue>()); });
}

}  // namespace vorka
