// log/python/module.cpp: Logger, BoundLogger and init_log_module (vorka._log, vorka.log, _log).
#include "log/logger.hpp"

#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "core/text/number_text.hpp"

#include <cstring>
#include <cxxabi.h>
#include <memory>

namespace vorka {
namespace log {
namespace {

// Gives Python a Logger and a BoundLogger on top of LoggerCore. Binding yields an object that
// shares the logger's core, and so its level and sinks, but keeps context pairs of its own. A
// level call takes its text through message_of, tests the level and goes through emit to the
// sinks. The methods for the levels are stamped out by a template and macros, and the numeric
// value of Level ties each function to its signature.
struct PyLogger {
  std::shared_ptr<LoggerCore> core = std::make_shared<LoggerCore>();
};

// Shares ownership of the core, so a bound logger goes on working after the Logger it came from is
// gone.
struct PyBoundLogger {
  std::shared_ptr<LoggerCore> core;
  Context context;
};

const char* const invalid_level = "Invalid log level: '{}'. Use: TRACE, DEBUG, INFO, WARNING, ERROR, CRITICAL";

// The error quotes the refused text as it was given, in place of the {} in invalid_level.
Level level_or_raise(std::string_view text) {
  if (auto level = parse_level(text)) return *level;
  throw Error(ErrorKind::value, fill(invalid_level, text));
}

// print() output written before a record on fd 1 keeps its place.
void flush_python_stdout() {
  static py::Name flush{"flush"};
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  // sys.stdout can be missing or None in a process without a console; then there is nothing to
  // flush.
  if (!out || out == Py_None) return;
  // For a vectorcall method the first argument is the object itself, so a count of 1 calls flush()
  // with no arguments.
  PyObject* argv[] = {out};
  PyObject* r = PyObject_VectorcallMethod(flush.get(), argv, 1, nullptr);
  // A flush that raises loses its exception and the record still goes out. Left set, the exception
  // would clash with the None that the level call returns.
  if (r) Py_DECREF(r);
  else PyErr_Clear();
}

// One empty context shared by the calls on a plain Logger, because emit takes the context by
// reference.
const Context no_context;

// A method table entry has no place for a level, so each level gets its own pair of plain
// functions.
template <Level L>
struct LevelMethod {
  static PyObject* logger(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
  static PyObject* bound(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
};

// One use defines two signatures, such as info_sig and bound_info_sig, and #name puts the level's
// name into the Python signature and the doc text as well.
#define VORKA_LEVEL_SIGS(name)                                                \
  const py::Signature name##_sig{#name "($self, message)",                                     \
                                 "Write a record at the " #name " level when the level lets it through.\n\n" \
                                 "Args:\n    message: the record's text.",                            \
                                 "Logger"};                                                       \
  const py::Signature bound_##name##_sig{#name "($self, message)",                             \
                                         "Write a record at the " #name " level with the bound context.\n\n" \
                                         "Args:\n    message: the record's text.",                    \
                                         "BoundLogger"};
VORKA_LEVEL_SIGS(trace)
VORKA_LEVEL_SIGS(debug)
VORKA_LEVEL_SIGS(info)
VORKA_LEVEL_SIGS(warning)
VORKA_LEVEL_SIGS(error)
VORKA_LEVEL_SIGS(critical)
#undef VORKA_LEVEL_SIGS

constexpr const py::Signature* logger_sigs[] = {&trace_sig, &debug_sig, &info_sig, &warning_sig, &error_sig, &critical_sig};
// Both tables are indexed by the numeric value of Level, so their rows must follow the order of
// its enumerators. A row out of place would give a method the signature and doc of another level.
constexpr const py::Signature* bound_sigs[] = {&bound_trace_sig,   &bound_debug_sig, &bound_info_sig,
                                               &bound_warning_sig, &bound_error_sig, &bound_critical_sig};

// The message of a level call: one positional str is the common case, read without the parser.
std::string_view message_of(const py::Signature& sig, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  PyObject* msg;
  // PyVectorcall_NARGS strips the flag bit that a vectorcall count may carry. A call such as
  // info(message="x") has keyword names in kw and so goes through the parser.
  if (PyVectorcall_NARGS(n) == 1 && !kw) msg = args[0];
  else msg = sig.parse(args, n, kw).get("message");
  // The view does not own its text. The caller's arguments keep the str alive until the level call
  // returns, which is as long as the view is used.
  if (py::is_str(msg)) return py::utf8(msg);
  try {
    py::conversion_error(msg, "PyString");
  } catch (abi::__forced_unwind&) {
    // The exception with which glibc unwinds an exiting thread must leave this function; ending it
    // in the clause below would abort the process.
    throw;
  } catch (...) {
    py::Args::rethrow_for("message");
  }
}

// The flush is a Python call and is made only when a stdout sink has been added. The console sink
// a logger starts with writes to stderr and does not need it.
void emit(const LoggerCore& core, Level level, std::string_view message, const Context& context) {
  if (core.has_stdout_sink()) flush_python_stdout();
  core.emit(level, message, context);
}

// The message is checked before the level, so an argument that is not a str raises even at a level
// that is filtered out.
template <Level L>
PyObject* LevelMethod<L>::logger(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto message = message_of(*logger_sigs[static_cast<int>(L)], args, n, kw);
    const auto& core = *py::unwrap<PyLogger>(self).core;
    if (core.enabled(L)) emit(core, L, message, no_context);
    return py::none();
  });
}

template <Level L>
PyObject* LevelMethod<L>::bound(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto message = message_of(*bound_sigs[static_cast<int>(L)], args, n, kw);
    const auto& b = py::unwrap<PyBoundLogger>(self);
    // The context can go out by reference: the caller keeps self alive during the call, and
    // bound_bind adds its pairs to a copy instead of changing this one.
    if (b.core->enabled(L)) emit(*b.core, L, message, b.context);
    return py::none();
  });
}

// The keyword arguments as texts; a value whose str() raises is left out.
void add_context(Context& context, const py::Args& a) {
  PyObject* kwargs = a.varkw().get();
  // Without keyword arguments there is no dict, and bind() then gives a bound logger with the
  // context unchanged.
  if (!kwargs) return;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // PyDict_Next follows insertion order, so new pairs enter the context in the order they were
  // written in the call. The key and value it yields are borrowed.
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    py::Ref text = py::Ref::steal(PyObject_Str(value));
    if (!text) {
      // The failed str() leaves an exception pending, which has to go before the next Python call;
      // the other pairs are still bound.
      PyErr_Clear();
      continue;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    // A str with a lone surrogate has no UTF-8 form, so such a value is left out in the same way.
    if (!data) {
      PyErr_Clear();
      continue;
    }
    // Both are copied, because text is released at the end of each round while the context lives
    // on in the BoundLogger.
    std::string k(py::utf8(key)), v(data, static_cast<std::size_t>(size));
    bool replaced = false;
    // Keeps the keys in the context unique. A replaced value stays in its place: a=1, b=2 followed
    // by bind(a=3) gives a=3, b=2. v is copied here because the loop goes on after a match.
    for (auto& [ck, cv] : context)
      if (ck == k) {
        cv = v;
        replaced = true;
      }
    if (!replaced) context.emplace_back(std::move(k), std::move(v));
  }
}

const py::Signature bind_sig{"bind($self, **kwargs)",
                             "Bind context key-value pairs, returning a BoundLogger.\n\n"
                             "Args:\n"
                             "    kwargs: the context pairs added to every record of the BoundLogger.\n\n"
                             "Returns:\n"
                             "    A new BoundLogger.",
                             "Logger"};
PyObject* logger_bind(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = bind_sig.parse(args, n, kw);
    // Copies the shared pointer, not the core, so a later set_level or add on the Logger also
    // affects loggers bound earlier.
    PyBoundLogger bound{py::unwrap<PyLogger>(self).core, {}};
    add_context(bound.context, a);
    return py::new_object<PyBoundLogger>(std::move(bound));
  });
}

const py::Signature bound_bind_sig{"bind($self, **kwargs)",
                                   "Chain another bind() on top of existing context.\n\n"
                                   "Args:\n"
                                   "    kwargs: further context pairs (a key given again replaces the earlier "
                                   "value).\n\n"
                                   "Returns:\n"
                                   "    A new BoundLogger.",
                                   "BoundLogger"};
PyObject* bound_bind(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = bound_bind_sig.parse(args, n, kw);
    // Copies the core pointer and the context, so the logger that bind is called on keeps its own
    // pairs: after b = log.bind(a=1), b.bind(a=2) leaves b at a=1.
    PyBoundLogger bound = py::unwrap<PyBoundLogger>(self);
    add_context(bound.context, a);
    return py::new_object<PyBoundLogger>(std::move(bound));
  });
}

const py::Signature set_level_sig{"set_level($self, level)", "Set the global minimum log level.", "Logger"};
PyObject* logger_set_level(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = set_level_sig.parse(args, n, kw);
    auto text = a.extract<std::string_view>("level");
    // The name is resolved before the core is changed, so an unknown level raises and leaves the
    // old one in force.
    py::unwrap<PyLogger>(self).core->set_level(level_or_raise(text));
    return py::none();
  });
}

[[noreturn]] void raise_os_error(int err, const std::string& path) {
  // Called with an error number, a text and a path, OSError picks the matching subclass, so ENOENT
  // becomes FileNotFoundError, and it sets filename. The N format takes over the reference to the
  // path, hence release().
  py::Ref e = py::Ref::check(PyObject_CallFunction(PyExc_OSError, "isN", err, std::strerror(err),
                                                   py::str(path).release()));
  // Takes a reference of its own, so e may let go of its one when the throw below unwinds.
  PyErr_SetObject(PyExc_OSError, e.get());
  throw py::PythonError{};
}

const py::Signature add_sig{
    "add($self, sink, level=\"DEBUG\", rotation=None, retention=None, colorize=None)",
    "Add a sink to the logger.\n\nArgs:\n    sink: File path (str), \"stderr\", or \"syslog://host:port\"\n"
    "    level: Minimum log level for this sink\n    rotation: Rotation policy (\"10 MB\", \"daily\", \"hourly\")\n"
    "    retention: Number of rotated files to keep\n    colorize: Enable ANSI colors (console only)",
    "Logger"};
// All arguments are read and the sink is made before the core is touched, so an add that fails
// leaves the sink list as it was.
PyObject* logger_add(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = add_sig.parse(args, n, kw);
    auto sink = a.extract<std::string>("sink");
    // get gives null for an argument that was left out, so the default from add_sig is repeated
    // here.
    auto level_text = a.get("level") ? a.extract<std::string>("level") : std::string("DEBUG");
    auto rotation_text = a.extract_optional<std::string>("rotation");
    auto retention = a.extract_optional<std::uint64_t>("retention");
    auto colorize = a.extract_optional<bool>("colorize");
    Level level = level_or_raise(level_text);
    std::unique_ptr<Sink> made;
    if (sink == "stdout" || sink == "stderr") {
      // Colours are on unless colorize is given as False. The last argument tells the sink whether
      // it writes to stderr or stdout.
      made = std::make_unique<ConsoleSink>(level, colorize.value_or(true), sink == "stderr");
    } else if (sink.starts_with("syslog://")) {
      try {
        made = std::make_unique<SyslogSink>(level, parse_syslog(std::string_view(sink).substr(9)));
      } catch (const SyslogOpenError& e) {
        throw Error(ErrorKind::os, e.message);
      }
    } else {
      std::optional<Rotation> rotation;
      if (rotation_text) {
        auto r = parse_rotation(*rotation_text);
        // parse_rotation reports a bad policy through its result, so the fault has to be tested
        // before the rotation is used.
        if (r.fault != RotationFault::none) throw Error(ErrorKind::value, r.fault_text);
        rotation = r.rotation;
      }
      try {
        made = std::make_unique<FileSink>(level, sink, rotation, retention);
      } catch (const FileOpenError& e) {
        // Passes the error number on, so Python code can tell a missing directory from a refused
        // permission.
        raise_os_error(e.err, e.path);
      }
    }
    py::unwrap<PyLogger>(self).core->add(std::move(made));
    return py::none();
  });
}

const py::Signature logger_new_sig{"Logger(level=None)", "", "Logger"};
// The level is applied to the core before the Python object exists, so a bad name raises with no
// instance made. Without a level the core stays at its initial debug.
PyObject* logger_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = logger_new_sig.parse_tuple(args, kwargs);
    auto level = a.extract_optional<std::string_view>("level");
    PyLogger logger;
    if (level) logger.core->set_level(level_or_raise(*level));
    return py::make_instance<PyLogger>(type, std::move(logger));
  });
}

PyObject* logger_repr(PyObject* self) {
  // The count includes the console sink from the LoggerCore constructor, so a new Logger prints as
  // Logger(sinks=1).
  return py::entry([&] { return py::str(fill("Logger(sinks={})", py::unwrap<PyLogger>(self).core->sink_count())); });
}

PyObject* bound_repr(PyObject* self) {
  return py::entry([&] {
    std::string out = "BoundLogger(context=[";
    bool first = true;
    // Only the keys are shown: after bind(user="x", id=1) the repr is BoundLogger(context=["user",
    // "id"]).
    for (const auto& [k, v] : py::unwrap<PyBoundLogger>(self).context) {
      if (!first) out += ", ";
      first = false;
      out += quoted_text(k);  // with its double quotes
    }
    out += "])";
    return py::str(out);
  });
}

// Makes one method table row. Function and signature are both chosen by L, which keeps them in
// step; kind selects the logger or the bound variant.
#define VORKA_LEVEL_DEFS(name, L, sigs, kind) {#name, LevelMethod<Level::L>::kind, sigs[static_cast<int>(Level::L)]}

const py::ClassSpec<PyLogger> logger_spec{{
    .name = "Logger",
    .doc = "Logger(level=None)\n--\n\nPython wrapper for the Logger.\n\n"
           "Args:\n"
           "    level: the minimum level written (\"TRACE\", \"DEBUG\", \"INFO\", ...), or None to keep the current one.",
    .new_ = logger_new,
    .methods = {{"add", logger_add, &add_sig},
                {"bind", logger_bind, &bind_sig},
                {"set_level", logger_set_level, &set_level_sig},
                VORKA_LEVEL_DEFS(trace, trace, logger_sigs, logger),
                VORKA_LEVEL_DEFS(debug, debug, logger_sigs, logger),
                VORKA_LEVEL_DEFS(info, info, logger_sigs, logger),
                VORKA_LEVEL_DEFS(warning, warning, logger_sigs, logger),
                VORKA_LEVEL_DEFS(error, error, logger_sigs, logger),
                VORKA_LEVEL_DEFS(critical, critical, logger_sigs, logger)},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(logger_repr)}},
}};

// There is no .new_ here; in this file, instances come from bind on a Logger or on another
// BoundLogger.
const py::ClassSpec<PyBoundLogger> bound_spec{{
    .name = "BoundLogger",
    .doc = "Python wrapper for a bound logger (with context).",
    .methods = {VORKA_LEVEL_DEFS(trace, trace, bound_sigs, bound),
                VORKA_LEVEL_DEFS(debug, debug, bound_sigs, bound),
                VORKA_LEVEL_DEFS(info, info, bound_sigs, bound),
                VORKA_LEVEL_DEFS(warning, warning, bound_sigs, bound),
                VORKA_LEVEL_DEFS(error, error, bound_sigs, bound),
                VORKA_LEVEL_DEFS(critical, critical, bound_sigs, bound),
                {"bind", bound_bind, &bound_bind_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(bound_repr)}},
}};
#undef VORKA_LEVEL_DEFS

}  // namespace
}  // namespace log

int init_log_module(PyObject* module) {
  return py::entry_status([&] {
    py::module_add(module, "Logger", py::type_object<log::PyLogger>());
    py::module_add(module, "BoundLogger", py::type_object<log::PyBoundLogger>());
    // A ready-made instance for the module. Each run of this function makes a new one with its own
    // core, so modules initialised separately do not share level or sinks through it.
    py::module_add(module, "logger", py::new_object<log::PyLogger>());
    py::module_add(module, "__doc__", py::str("Structured logging; each record is written on the calling thread before the call returns"));
  });
}

}  // namespace vorka
