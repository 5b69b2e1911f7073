// qc/python/discovery.cpp: FileInfo, the test and benchmark registries, DiscoveryStats,
// DiscoveryConfig, discover_files and filter_files_by_pattern.
#include <memory>
#include <mutex>

#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "core/text/number_text.hpp"
#include "qc/discovery.hpp"
#include "qc/python/enums.hpp"
#include "qc/python/records.hpp"

namespace vorka::qc {

namespace {

// Python-visible holder of one discovered file. It owns its FileRecord by value, so a FileInfo
// stays valid after the registry or list it came from is cleared or destroyed.
struct PyFileInfo {
  FileRecord rec;
};

// Takes the record by value and moves it twice, into the holder and then into the new Python
// object, so a caller that passes an rvalue pays for no string copies.
py::Ref file_info_object(FileRecord r) { return py::new_object<PyFileInfo>(PyFileInfo{std::move(r)}); }

// Turns records into a Python list of the same length and order, and an empty vector gives an
// empty list. Every function here that returns files ends in this one, so callers get newly made
// FileInfo objects each time and never the ones they passed in.
py::Ref file_list(std::vector<FileRecord> records) {
  // PyList_New(n) leaves n empty slots, so the loop below has to fill each index from 0 to n-1
  // before the list reaches Python code.
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(records.size())));
  // PyList_SetItem takes over the reference it is given, hence release(): a Ref that kept its
  // ownership would drop the same reference a second time.
  for (std::size_t i = 0; i < records.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), file_info_object(std::move(records[i])).release());
  return list;
}

// The path goes through lossy_utf8 before it becomes a Python str, while module_name below is
// passed on as it is stored.
PyObject* fi_path(PyObject* s, void*) {
  return py::entry([&] { return py::str(lossy_utf8(py::borrow<PyFileInfo>(s)->rec.path)); });
}
PyObject* fi_module(PyObject* s, void*) {
  return py::entry([&] { return py::str(py::borrow<PyFileInfo>(s)->rec.module_name); });
}
PyObject* fi_type(PyObject* s, void*) {
  return py::entry([&] {
    // The enum member is looked up by its numeric value, so the values of FileType in C++ and
    // those behind EnumId::file_type have to stay in step.
    return enum_new_member(EnumId::file_type, static_cast<std::uint8_t>(py::borrow<PyFileInfo>(s)->rec.file_type));
  });
}
// Builds text such as FileInfo(path='a/test_x.py', module_name='a.test_x',
// file_type=FileType.TEST). The choice is two-way: whatever is not FileType::test prints as
// FileType.BENCHMARK, so a third kind would need its own case here.
PyObject* fi_repr(PyObject* s) {
  return py::entry([&] {
    const FileRecord& r = py::borrow<PyFileInfo>(s)->rec;
    return py::str("FileInfo(path='" + lossy_utf8(r.path) + "', module_name='" + r.module_name + "', file_type=" +
                   (r.file_type == FileType::test ? "FileType.TEST" : "FileType.BENCHMARK") + ")");
  });
}

// No .new_ is given, unlike the registries and DiscoveryConfig, so instances come from
// file_info_object and not from a call in Python.
const py::ClassSpec<PyFileInfo> fi_spec{{
    .name = "FileInfo",
    .doc = "Python FileInfo wrapper\n\n"
        "A discovered file: its path, module name and type. Returned by discover_files; calling the class raises "
        "TypeError.",
    .getset = {{"path", fi_path, nullptr, "The file's path."}, {"module_name", fi_module, nullptr,
                                                                "The module name derived from the path."}, {"file_type", fi_type, nullptr,
                                                                                                            "The FileType (Test or Benchmark)."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&fi_repr)}},
}};

// ---- registries ----

struct FileState {
  // Guards files. Each registry method takes it before touching the vector and holds it only for
  // that one operation.
  std::mutex lock;
  std::vector<FileRecord> files;
};

// Kind is part of the type, so tests and benchmarks get two separate C++ types, and through them
// two Python classes, from one body of code.
template <FileType Kind>
struct PyFileRegistry {
  // Held through a shared_ptr so that a method can take its own reference to the state and let go
  // of the borrowed Python object before it waits for the lock. The default initializer gives each
  // new registry its own empty state.
  std::shared_ptr<FileState> state = std::make_shared<FileState>();
};
using PyTestRegistry = PyFileRegistry<FileType::test>;
using PyBenchRegistry = PyFileRegistry<FileType::benchmark>;

// Methods, signatures and class description for both registries. Kind decides only the class name
// and which files reg accepts; everything else is the same for the two.
template <FileType Kind>
struct RegistryMethods {
  using T = PyFileRegistry<Kind>;
  // Used for the signatures, the Python class name and the repr, so the three can't drift apart.
  static constexpr const char* cls = Kind == FileType::test ? "TestRegistry" : "BenchmarkRegistry";
  static inline const py::Signature register_sig{"register($self, file)",
                                                 "Add a discovered file when it is of this registry's kind "
                                                 "(TestRegistry: tests, BenchmarkRegistry: benchmarks);\n"
                                                 "another kind is left out.\n\n"
                                                 "Args:\n"
                                                 "    file: a FileInfo; a copy is kept.", cls};
  static inline const py::Signature get_all_sig{"get_all($self)",
                                                "The registered files.\n\n"
                                                "Returns:\n"
                                                "    A new list of FileInfo, in the order registered.", cls};
  static inline const py::Signature filter_sig{"filter_by_pattern($self, pattern)",
                                               "Keep only the files whose path matches a pattern.\n\n"
                                               "Args:\n"
                                               "    pattern: a file-name pattern as discovery uses (\"test_*.py\").", cls};
  static inline const py::Signature count_sig{"count($self)",
                                              "The number of registered files.\n\n"
                                              "Returns:\n"
                                              "    An int.", cls};
  static inline const py::Signature clear_sig{"clear($self)",
                                              "Remove every registered file.", cls};

  // Returns a copy of the shared_ptr. The borrow is a temporary that ends with this statement, so
  // no caller holds it while it waits for the mutex.
  static std::shared_ptr<FileState> state(PyObject* s) { return py::borrow<T>(s)->state; }

  // Stores a copy of the file if its kind matches; another kind gives None as well, with no error.
  // Duplicates aren't looked for: registering the same test file twice makes count() return 2.
  static PyObject* reg(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
      auto args = register_sig.parse(a, n, kw);
      // The record is copied before the lock is taken, which keeps the string allocations for it
      // outside the critical section and leaves the caller's FileInfo unchanged.
      FileRecord copy = args.extract<PyFileInfo*>("file")->rec;
      if (copy.file_type == Kind) {
        auto st = state(s);
        // The guard is declared after st and is therefore destroyed first. In the opposite order
        // the last reference to the state could go while its mutex was still locked.
        std::lock_guard g(st->lock);
        st->files.push_back(std::move(copy));
      }
      return py::none();
    });
  }
  // Works on a snapshot: files registered or removed after the copy don't show in the returned
  // list, and changes to that list don't reach the registry.
  static PyObject* get_all(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
      get_all_sig.parse(a, n, kw);
      std::vector<FileRecord> copies;
      {
        auto st = state(s);
        std::lock_guard g(st->lock);
        // Only the C++ vector is copied under the lock. Creating Python objects can run other
        // Python code, which could call back into this registry and block for good on the
        // non-recursive mutex, so file_list waits until this scope has closed.
        copies = st->files;
      }
      return file_list(std::move(copies));
    });
  }
  // Narrows the registry in place and returns None. Dropped files are gone, so successive calls
  // combine: after filtering by one pattern and then another, only files that match both remain,
  // still in the order registered.
  static PyObject* filter(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
      auto args = filter_sig.parse(a, n, kw);
      auto pattern = args.extract<std::string>("pattern");
      {
        auto st = state(s);
        std::lock_guard g(st->lock);
        std::erase_if(st->files, [&](const FileRecord& r) { return !match_file_pattern(r.path, pattern); });
      }
      return py::none();
    });
  }
  // Shared by count and repr. It takes the lock itself, so calling it from code that already holds
  // the lock would deadlock.
  static std::size_t size(PyObject* s) {
    auto st = state(s);
    std::lock_guard g(st->lock);
    return st->files.size();
  }
  static PyObject* count(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
      count_sig.parse(a, n, kw);
      return py::unsigned_integer(size(s));
    });
  }
  // Empties the vector but keeps the same FileState, so the registry can be filled again
  // afterwards.
  static PyObject* clear(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
      clear_sig.parse(a, n, kw);
      auto st = state(s);
      std::lock_guard g(st->lock);
      st->files.clear();
      return py::none();
    });
  }
  // Shows the class name and the current size, for example TestRegistry(count=2), and not the
  // files themselves.
  static PyObject* repr(PyObject* s) {
    return py::entry([&] { return py::str(std::string(cls) + "(count=" + std::to_string(size(s)) + ")"); });
  }
  // Describes the class to the binding layer. The doc text comes from the caller because its first
  // line, the call signature that CPython splits off at the "--" marker, has to name the concrete
  // class.
  static py::ClassInfo info(const char* doc) {
    return {
        .name = cls,
        .doc = doc,
        .new_ = py::default_new<T>,
        .methods = {{"register", reg, &register_sig},
                    {"get_all", get_all, &get_all_sig},
                    {"filter_by_pattern", filter, &filter_sig},
                    {"count", count, &count_sig},
                    {"clear", clear, &clear_sig}},
        .slots = {{Py_tp_repr, reinterpret_cast<void*>(&repr)}},
    };
  }
};

const py::ClassSpec<PyTestRegistry> test_registry_spec{
    RegistryMethods<FileType::test>::info("TestRegistry()\n--\n\nPython TestRegistry wrapper")};
const py::ClassSpec<PyBenchRegistry> bench_registry_spec{
    RegistryMethods<FileType::benchmark>::info("BenchmarkRegistry()\n--\n\nPython BenchmarkRegistry wrapper")};

// ---- DiscoveryStats ----

struct PyDiscoveryStats {
  // All three start at zero. They are read-only from Python, since the getters below have no
  // setters beside them.
  std::uint64_t files_found = 0, filtered_count = 0, discovery_time_ms = 0;
};
// One getter for all the counters: the member pointer is a template argument, so each field gets
// its own plain function that fits the C getter slot without closure data.
template <std::uint64_t PyDiscoveryStats::*F>
PyObject* stats_field(PyObject* s, void*) {
  // The operator->() call is spelled out because ->* isn't forwarded by a class that overloads
  // only ->; it yields the raw pointer that ->* needs.
  return py::entry([&] { return py::unsigned_integer(py::borrow<PyDiscoveryStats>(s).operator->()->*F); });
}
// The time carries its unit inside the text, as in DiscoveryStats(files_found=3, filtered_count=1,
// discovery_time_ms=12ms), so the result isn't a valid Python expression.
PyObject* stats_repr(PyObject* s) {
  return py::entry([&] {
    auto v = py::borrow<PyDiscoveryStats>(s);
    return py::str("DiscoveryStats(files_found=" + std::to_string(v->files_found) + ", filtered_count=" +
                   std::to_string(v->filtered_count) + ", discovery_time_ms=" + std::to_string(v->discovery_time_ms) +
                   "ms)");
  });
}
const py::ClassSpec<PyDiscoveryStats> stats_spec{{
    .name = "DiscoveryStats",
    .doc = "Python DiscoveryStats wrapper\n\n"
        "Counts of a discovery run; not constructed directly.",
    .getset = {{"files_found", stats_field<&PyDiscoveryStats::files_found>, nullptr, "The number of files found."},
               {"filtered_count", stats_field<&PyDiscoveryStats::filtered_count>, nullptr,
                "The number of files left out by the filters."},
               {"discovery_time_ms", stats_field<&PyDiscoveryStats::discovery_time_ms>, nullptr,
                "How long discovery took, in milliseconds."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&stats_repr)}},
}};

// ---- DiscoveryConfig ----

struct PyDiscoveryConfig {
  // Set once in config_new and only read afterwards: the class offers getters but no setters, so a
  // different setting needs a new object.
  DiscoveryConfig config;
};

// Starts from a default DiscoveryConfig and overwrites only what the caller supplied, so the
// built-in root, patterns and exclusions are defined in one place, the C++ struct.
PyObject* config_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  return py::entry([&] {
    static const py::Signature sig{"DiscoveryConfig(root_path=..., patterns=None, exclusions=None, max_depth=10)", "",
                                   "DiscoveryConfig"};
    auto args = sig.parse_tuple(a, kw);
    DiscoveryConfig c;
    if (args.has("root_path")) c.root_path = args.extract<std::string>("root_path");
    // An absent value keeps the built-in patterns, but an empty list is a value: patterns=[]
    // replaces them with no patterns at all. Exclusions follow the same rule.
    if (auto p = args.extract_optional<std::vector<std::string>>("patterns")) c.patterns = std::move(*p);
    if (auto x = args.extract_optional<std::vector<std::string>>("exclusions")) c.exclusions = std::move(*x);
    c.max_depth = args.extract_or<std::uint64_t>("max_depth", 10);
    // Set from the machine and not from an argument; neither the getters nor the repr show it.
    c.worker_count = available_processors();
    return py::make_instance<PyDiscoveryConfig>(type, PyDiscoveryConfig{std::move(c)});
  });
}
// Common body of the getters and the repr. The reference handed to f is valid only during the
// call, so f has to build a complete Python object from it and must not keep it.
template <class F>
PyObject* config_get(PyObject* s, F&& f) {
  return py::entry([&] { return f(py::borrow<PyDiscoveryConfig>(s)->config); });
}
PyObject* config_root(PyObject* s, void*) {
  return config_get(s, [](const DiscoveryConfig& c) { return py::str(c.root_path); });
}
// Builds a new list on each access, so appending to config.patterns in Python changes that list
// and leaves the config as it was.
PyObject* config_patterns(PyObject* s, void*) {
  return config_get(s, [](const DiscoveryConfig& c) { return string_vec_to_pylist(c.patterns); });
}
PyObject* config_exclusions(PyObject* s, void*) {
  return config_get(s, [](const DiscoveryConfig& c) { return string_vec_to_pylist(c.exclusions); });
}
PyObject* config_depth(PyObject* s, void*) {
  return config_get(s, [](const DiscoveryConfig& c) { return py::unsigned_integer(c.max_depth); });
}
// Shows the root, patterns and depth; exclusions are left out, so two configs that differ only
// there print the same.
PyObject* config_repr(PyObject* s) {
  return config_get(s, [](const DiscoveryConfig& c) {
    std::string patterns = "[";
    for (std::size_t i = 0; i < c.patterns.size(); ++i) {
      // The separator goes before every element but the first, so no patterns give [] and two give
      // one comma between them.
      if (i) patterns += ", ";
      patterns += quoted_text(c.patterns[i]);
    }
    patterns += "]";
    return py::str("DiscoveryConfig(root_path='" + c.root_path + "', patterns=" + patterns +
                   ", max_depth=" + std::to_string(c.max_depth) + ")");
  });
}

const py::ClassSpec<PyDiscoveryConfig> config_spec{{
    .name = "DiscoveryConfig",
    .doc = "DiscoveryConfig(root_path=..., patterns=None, exclusions=None, max_depth=10)\n--\n\n"
        "Python DiscoveryConfig wrapper\n\n"
        "Args:\n"
        "    root_path: the directory to walk (the default when not given).\n"
        "    patterns: file-name patterns to collect, or None for the built-in ones.\n"
        "    exclusions: directory names not to enter, or None for the built-in ones.\n"
        "    max_depth: how many directory levels below root_path to walk.",
    .new_ = config_new,
    .getset = {{"root_path", config_root, nullptr, "The directory walked."}, {"patterns", config_patterns, nullptr,
                                                                              "A new list of the file-name patterns collected."}, {"exclusions", config_exclusions, nullptr,
                                                                                                                                   "A new list of the directory names not entered."},
               {"max_depth", config_depth, nullptr, "How many directory levels are walked."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&config_repr)}},
}};

// ---- functions ----

const py::Signature discover_sig{"discover_files(config)",
                                 "Walk files and discover test/benchmark files\n\n"
                                 "Args:\n"
                                 "    config: a DiscoveryConfig.\n\n"
                                 "Returns:\n"
                                 "    A list of FileInfo, one per matching file.\n\n"
                                 "Raises:\n"
                                 "    ValueError: a matched file name is not UTF-8.\n"
                                 "    RuntimeError: the walk ran out of descriptors or memory (\"Walk error: ...\")."};
// Runs the walk without the GIL so that other Python threads can go on meanwhile. The work
// therefore has three steps: copy the input, walk, then turn the outcome into objects or an
// exception with the GIL held again.
PyObject* discover_files_fn(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = discover_sig.parse(a, n, kw);
    // A full copy, made while the GIL is still held, so the walk reads plain C++ data and depends
    // on no Python object.
    DiscoveryConfig config = args.extract<PyDiscoveryConfig*>("config")->config;
    DiscoveryOutcome outcome;
    {
      // Its scope must end before the code below, which creates Python objects and raises errors;
      // both need the GIL.
      py::NoGil unlocked;  // the walk touches no Python object
      outcome = discover(config);
    }
    // A failed walk is reported ahead of a refused name. In either case the exception replaces the
    // whole result, and files already found aren't returned.
    if (outcome.failed) throw Error(ErrorKind::runtime, "Walk error: " + outcome.error);
    if (!outcome.refused.empty()) throw Error(ErrorKind::value, outcome.refused);
    return file_list(std::move(outcome.files));
  });
}

const py::Signature filter_files_sig{"filter_files_by_pattern(files, pattern)",
                                     "Filter files by pattern\n\n"
                                     "Args:\n"
                                     "    files: a list of FileInfo.\n"
                                     "    pattern: a file-name pattern (\"test_*.py\").\n\n"
                                     "Returns:\n"
                                     "    A new list of the files whose path matches."};
// Leaves the given list and its FileInfo objects alone: the records are copied, filtered and
// wrapped again. The result keeps the input order and any duplicates, and its elements are new
// objects even for files that match.
PyObject* filter_files_fn(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = filter_files_sig.parse(a, n, kw);
    std::vector<FileRecord> copies;
    // The pointers refer to objects owned by the Python list, so each record is copied out at once
    // and none of the pointers outlives the loop.
    for (PyFileInfo* fi : args.extract<std::vector<PyFileInfo*>>("files")) copies.push_back(fi->rec);
    auto pattern = args.extract<std::string>("pattern");
    // Uses the same match_file_pattern test as the registries' filter_by_pattern, so a pattern
    // selects the same files through either route.
    std::erase_if(copies, [&](const FileRecord& r) { return !match_file_pattern(r.path, pattern); });
    return file_list(std::move(copies));
  });
}

// Both definitions sit at namespace scope, so they outlast the call to add_discovery_names that
// refers to them.
const py::FunctionDef discover_def{"discover_files", discover_files_fn, &discover_sig};
const py::FunctionDef filter_files_def{"filter_files_by_pattern", filter_files_fn, &filter_files_sig};

}  // namespace

// Publishes the classes and functions on the module m. FileInfo and DiscoveryStats are added
// although their specs give no constructor, so that Python code can still name them, for instance
// in isinstance checks.
void add_discovery_names(PyObject* m) {
  py::module_add(m, "FileInfo", py::type_object<PyFileInfo>());
  py::module_add(m, "DiscoveryConfig", py::type_object<PyDiscoveryConfig>());
  py::module_add(m, "TestRegistry", py::type_object<PyTestRegistry>());
  py::module_add(m, "BenchmarkRegistry", py::type_object<PyBenchRegistry>());
  py::module_add(m, "DiscoveryStats", py::type_object<PyDiscoveryStats>());
  py::module_add(m, "discover_files", py::function(m, discover_def));
  py::module_add(m, "filter_files_by_pattern", py::function(m, filter_files_def));
}

}  // namespace vorka::qc
