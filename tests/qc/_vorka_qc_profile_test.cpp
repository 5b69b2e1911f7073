// tests/qc/_vorka_qc_profile_test.cpp: a test-only module that makes the profiling records no
// Python method makes (the harness that measures a run fills them natively), as objects of the
// _farsk classes, so the tests can read them, render them and write their JSON.
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "qc/python/profiling.hpp"
#include "tests/test_module.hpp"

namespace {

using namespace vorka;
using namespace vorka::qc;

// Gives a reference to the record inside the Python wrapper object, not a copy. The object stays
// owned by the caller of the module function, so each maker below copies the record into its own
// result before it returns.
template <class W>
const auto& record_arg(const py::Args& args, std::string_view name) {
  return args.extract<W*>(name)->v;
}

// An argument that was left out (null) and an explicit None both give an empty optional. Anything
// else goes through record_arg, so an object of another class meets the same extraction as a
// required argument and is not turned into an empty value here.
template <class W>
auto optional_record_arg(const py::Args& args, std::string_view name) {
  using T = decltype(W::v);
  PyObject* o = args.get(name);
  // The first arm names std::optional<T> so that nullopt in the other arm can convert to it; it
  // also copies the record out of its wrapper.
  return o && o != Py_None ? std::optional<T>(record_arg<W>(args, name)) : std::nullopt;
}

// The names in this text are the ones the function passes to extract, so a parameter has to be
// renamed in both places. The other signatures here work the same way.
const py::Signature phase_timing_sig{"phase_timing(total_ns, count, min_ns, max_ns)", "A PhaseTiming."};
PyObject* phase_timing(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = phase_timing_sig.parse(a, n, kw);
    // All four fields are std::uint64_t, so two swapped arguments would still compile; the order
    // here has to follow the struct. The numbers are stored as given, and nothing here compares
    // min_ns with max_ns.
    PhaseTiming t{args.extract<std::uint64_t>("total_ns"), args.extract<std::uint64_t>("count"),
                  args.extract<std::uint64_t>("min_ns"), args.extract<std::uint64_t>("max_ns")};
    return py::new_object<PyPhaseTiming>(PyPhaseTiming{t});
  });
}

const py::Signature phase_breakdown_sig{"phase_breakdown(phases, operation_count, total_duration_ns)",
                                        "A PhaseBreakdown from [(name, PhaseTiming)] in that order."};
PyObject* phase_breakdown(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = phase_breakdown_sig.parse(a, n, kw);
    PhaseBreakdown::Phases phases;
    // Pairs are appended in list order, and a name that comes twice is appended twice.
    for (const py::Ref& pair : args.extract<std::vector<py::Ref>>("phases")) {
      auto items = py::extract<std::vector<py::Ref>>(pair.get());
      // The length is checked before items[0] and items[1] are read, since indexing past the end
      // of a vector is undefined. A one-element tuple such as ("parse",) ends here with a value
      // error.
      if (items.size() != 2) throw Error(ErrorKind::value, "a phase is a (name, PhaseTiming) pair");
      // The timing is copied out of its Python object, so the breakdown keeps no tie to the list
      // it came from.
      phases.emplace_back(py::extract<std::string>(items[0].get()), py::extract<PyPhaseTiming*>(items[1].get())->v);
    }
    // The count and the total come from the caller and are not summed from the phases, so a test
    // can pass phases of 30 and 50 ns with a total of 100.
    PhaseBreakdown b(std::move(phases), args.extract<std::uint64_t>("operation_count"),
                     args.extract<std::uint64_t>("total_duration_ns"));
    return py::new_object<PyPhaseBreakdown>(PyPhaseBreakdown{std::move(b)});
  });
}

const py::Signature memory_snapshot_sig{"memory_snapshot(rss_bytes, peak_rss_bytes)", "A MemorySnapshot."};
PyObject* memory_snapshot(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = memory_snapshot_sig.parse(a, n, kw);
    MemorySnapshot s{args.extract<std::uint64_t>("rss_bytes"), args.extract<std::uint64_t>("peak_rss_bytes")};
    return py::new_object<PyMemorySnapshot>(PyMemorySnapshot{s});
  });
}

const py::Signature memory_profile_sig{"memory_profile(before, after, peak, delta_bytes, iterations)",
                                       "A MemoryProfile from three MemorySnapshot objects."};
PyObject* memory_profile(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = memory_profile_sig.parse(a, n, kw);
    // The three snapshots have one type, so only their order tells before, after and peak apart.
    // delta_bytes is signed because memory can shrink: 100 before and 60 after is -40, which the
    // caller must work out and pass.
    MemoryProfile p{record_arg<PyMemorySnapshot>(args, "before"), record_arg<PyMemorySnapshot>(args, "after"),
                    record_arg<PyMemorySnapshot>(args, "peak"), args.extract<std::int64_t>("delta_bytes"),
                    args.extract<std::uint64_t>("iterations")};
    return py::new_object<PyMemoryProfile>(PyMemoryProfile{p});
  });
}

const py::Signature gil_result_sig{
    "gil_contention_result(config, sequential_baseline_ms, concurrent_total_ms, worker_times_ms, overhead_percent, "
    "gil_release_effective, theoretical_speedup, actual_speedup, efficiency_percent)",
    "A GilContentionResult."};
PyObject* gil_contention_result(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = gil_result_sig.parse(a, n, kw);
    // Fields are set by name because many of them are doubles that a positional list could mix up.
    // The derived figures are not recomputed: a baseline of 100 ms and a total of 50 ms give an
    // actual_speedup of 2 only if the caller passes 2.
    GilContentionResult g;
    g.config = record_arg<PyGilTestConfig>(args, "config");
    g.sequential_baseline_ms = args.extract<double>("sequential_baseline_ms");
    g.concurrent_total_ms = args.extract<double>("concurrent_total_ms");
    g.worker_times_ms = args.extract<std::vector<double>>("worker_times_ms");
    g.overhead_percent = args.extract<double>("overhead_percent");
    g.gil_release_effective = args.extract<bool>("gil_release_effective");
    g.theoretical_speedup = args.extract<double>("theoretical_speedup");
    g.actual_speedup = args.extract<double>("actual_speedup");
    g.efficiency_percent = args.extract<double>("efficiency_percent");
    return py::new_object<PyGilContentionResult>(PyGilContentionResult{std::move(g)});
  });
}

const py::Signature profile_result_sig{
    "profile_result(name, started_at, ended_at, duration_ms, phase_breakdown=None, gil_analysis=None, "
    "memory_profile=None, flamegraph=None, success=True, error=None)",
    "A ProfileResult; the analyses are copied from objects of their classes."};
PyObject* profile_result(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = profile_result_sig.parse(a, n, kw);
    ProfileResult r;
    r.name = args.extract<std::string>("name");
    // Both time stamps are stored as plain text; they are not parsed or compared with duration_ms
    // here.
    r.started_at = args.extract<std::string>("started_at");
    r.ended_at = args.extract<std::string>("ended_at");
    r.duration_ms = args.extract<double>("duration_ms");
    // Each analysis is copied into the result, so one Python object can serve several calls.
    r.phase_breakdown = optional_record_arg<PyPhaseBreakdown>(args, "phase_breakdown");
    r.gil_analysis = optional_record_arg<PyGilContentionResult>(args, "gil_analysis");
    r.memory_profile = optional_record_arg<PyMemoryProfile>(args, "memory_profile");
    r.flamegraph = optional_record_arg<PyFlamegraphData>(args, "flamegraph");
    // The default true repeats success=True in the signature text, and the two have to agree.
    r.success = args.extract_or<bool>("success", true);
    r.error = args.extract_optional<std::string>("error");
    return py::new_object<PyProfileResult>(PyProfileResult{std::move(r)});
  });
}

// The module init walks this table, so a new function needs a row here to be visible from Python.
// The rows hold addresses of the signatures, which works because those are namespace-scope objects
// that live as long as the module's code.
const py::FunctionDef defs[] = {
    {"phase_timing", phase_timing, &phase_timing_sig},
    {"phase_breakdown", phase_breakdown, &phase_breakdown_sig},
    {"memory_snapshot", memory_snapshot, &memory_snapshot_sig},
    {"memory_profile", memory_profile, &memory_profile_sig},
    {"gil_contention_result", gil_contention_result, &gil_result_sig},
    {"profile_result", profile_result, &profile_result_sig},
};

// The method table is null because the functions are added one by one from defs after the module
// object exists.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vorka_qc_profile_test", nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                          nullptr};

}  // namespace

VORKA_TEST_MODULE_INIT(_vorka_qc_profile_test) {
  return py::entry([&] {
    py::Ref m = py::Ref::check(PyModule_Create2(&module_def, 3));
    for (const auto& def : defs) py::module_add(m.get(), def.name, py::function(m.get(), def));
    return m;
  });
}
