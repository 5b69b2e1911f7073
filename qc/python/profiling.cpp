// qc/python/profiling.cpp: ProfileConfig, GilTestConfig, PhaseTiming, PhaseBreakdown,
// MemorySnapshot, MemoryProfile, GilContentionResult and ProfileResult, and the population of
// the profiling names. Every record-valued getter hands out a new object holding a copy.
#include "qc/python/profiling.hpp"

#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "qc/python/records.hpp"

namespace vorka::qc {

namespace {

// A getter reading the wrapped record: get<PyX, [](const X& v) { return ...; }>.
template <class W, auto F>
PyObject* get(PyObject* self, void*) {
  // F is a lambda without captures given as a template argument, so each use of get becomes a
  // plain function that fits a getter slot, and the closure pointer stays unused. The borrow lasts
  // until the return expression is done, so F may read the record by reference.
  return py::entry([&] { return F(py::borrow<W>(self)->v); });
}

// The repr (and str) slot from a record's text.
template <class W, auto F>
PyObject* repr(PyObject* self) {
  // F turns the record into text, and the Python str is made from that text before the borrow
  // ends.
  return py::entry([&] { return py::str(F(py::borrow<W>(self)->v)); });
}

// str() falls back on the repr.
std::vector<PyType_Slot> text_slots(reprfunc f) { return {{Py_tp_repr, reinterpret_cast<void*>(f)}}; }

// Only a missing value becomes None. An empty string that is present stays an empty str, so a test
// against None in Python tells whether the field was set.
py::Ref optional_str(const std::optional<std::string>& s) { return s ? py::str(*s) : py::none(); }

// Builds a list of the exact size and fills each slot in order. An empty vector gives an empty
// list, not None.
py::Ref float_list(const std::vector<double>& v) {
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::floating(v[i]).release());
  return list;
}

// ---- GilTestConfig ----

PyObject* gil_config_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  // Starts from a default GilTestConfig and offers each field's own value as the fallback, so an
  // argument left out keeps the struct's default. The numbers in the signature and in the class
  // doc repeat those defaults as text and must be changed together with the struct.
  return py::entry([&] {
    static const py::Signature sig{
        "GilTestConfig(concurrent_workers=4, duration_secs=10.0, operations_per_worker=100, warmup_iterations=3)", "",
        "GilTestConfig"};
    auto args = sig.parse_tuple(a, kw);
    GilTestConfig c;
    // The type asked for matches the field's width: 64 bits for the worker and operation counts,
    // 32 bits for the warm-up. The values themselves are not judged here, so zero workers are
    // stored as given.
    c.concurrent_workers = args.extract_or<std::uint64_t>("concurrent_workers", c.concurrent_workers);
    c.duration_secs = args.extract_or<double>("duration_secs", c.duration_secs);
    c.operations_per_worker = args.extract_or<std::uint64_t>("operations_per_worker", c.operations_per_worker);
    c.warmup_iterations = args.extract_or<std::uint32_t>("warmup_iterations", c.warmup_iterations);
    return py::make_instance<PyGilTestConfig>(type, PyGilTestConfig{c});
  });
}

// The setter of each attribute is null, so assigning to one raises AttributeError in Python. To
// change a setting, a caller makes a new GilTestConfig.
const py::ClassSpec<PyGilTestConfig> gil_config_spec{{
    .name = "GilTestConfig",
    .doc = "GilTestConfig(concurrent_workers=4, duration_secs=10.0, operations_per_worker=100, warmup_iterations=3)\n"
        "--\n\n"
        "Python GilTestConfig class\n\n"
        "Args:\n"
        "    concurrent_workers: the number of threads run at once.\n"
        "    duration_secs: how long the test runs, in seconds.\n"
        "    operations_per_worker: the operations each thread runs.\n"
        "    warmup_iterations: the iterations run before measuring.",
    .new_ = gil_config_new,
    .getset = {{"concurrent_workers",
                get<PyGilTestConfig, [](const GilTestConfig& c) { return py::unsigned_integer(c.concurrent_workers); }>, nullptr,
                "The number of threads run at once."},
               {"duration_secs", get<PyGilTestConfig, [](const GilTestConfig& c) { return py::floating(c.duration_secs); }>, nullptr,
                "How long the test runs, in seconds."},
               {"operations_per_worker",
                get<PyGilTestConfig, [](const GilTestConfig& c) { return py::unsigned_integer(c.operations_per_worker); }>, nullptr,
                "The operations each thread runs."},
               {"warmup_iterations",
                get<PyGilTestConfig, [](const GilTestConfig& c) { return py::unsigned_integer(c.warmup_iterations); }>, nullptr,
                "The iterations run before measuring."}},
    .slots = text_slots(repr<PyGilTestConfig, gil_test_config_repr>),
}};

// Used by the gil_config getter of ProfileConfig further down. It takes the struct by reference
// and wraps a copy, so the result stays usable after the ProfileConfig is gone.
py::Ref gil_config_object(const GilTestConfig& c) { return py::new_object<PyGilTestConfig>(PyGilTestConfig{c}); }

// ---- ProfileConfig ----

PyObject* profile_config_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  // Works like the GilTestConfig constructor, with the struct's defaults as fallbacks. There is no
  // argument for the GIL settings: gil_config keeps its default here, even with
  // enable_gil_analysis=True, and with_gil_config is the way to replace it.
  return py::entry([&] {
    static const py::Signature sig{
        "ProfileConfig(enable_phase_breakdown=True, enable_gil_analysis=False, enable_memory_profile=False, "
        "enable_flamegraph=False, iterations=100, warmup=10, output_dir=None)",
        "", "ProfileConfig"};
    auto args = sig.parse_tuple(a, kw);
    ProfileConfig c;
    c.enable_phase_breakdown = args.extract_or<bool>("enable_phase_breakdown", c.enable_phase_breakdown);
    c.enable_gil_analysis = args.extract_or<bool>("enable_gil_analysis", c.enable_gil_analysis);
    c.enable_memory_profile = args.extract_or<bool>("enable_memory_profile", c.enable_memory_profile);
    c.enable_flamegraph = args.extract_or<bool>("enable_flamegraph", c.enable_flamegraph);
    c.iterations = args.extract_or<std::uint32_t>("iterations", c.iterations);
    c.warmup = args.extract_or<std::uint32_t>("warmup", c.warmup);
    // Has no fallback value: without a directory the field stays empty, and the output_dir getter
    // then gives None.
    c.output_dir = args.extract_optional<std::string>("output_dir");
    // The config is moved because it may own a directory string. GilTestConfig, which holds plain
    // numbers, is simply copied in its constructor.
    return py::make_instance<PyProfileConfig>(type, PyProfileConfig{std::move(c)});
  });
}

// Takes the config by value so that the functions below can move in the copy they have just
// changed, or a preset they have just received.
py::Ref profile_config_object(ProfileConfig c) { return py::new_object<PyProfileConfig>(PyProfileConfig{std::move(c)}); }

const py::Signature full_sig{"full()", "Create full profiling config", "ProfileConfig"};
const py::Signature quick_sig{"quick()", "Create quick profiling config", "ProfileConfig"};
// The with_ methods return a changed copy, so calls can be chained and one base config can serve
// several runs.
const py::Signature with_gil_config_sig{"with_gil_config($self, config)",
                                        "Set GIL test configuration\n\n"
                                        "Args:\n"
                                        "    config: a GilTestConfig.\n\n"
                                        "Returns:\n"
                                        "    A new ProfileConfig with config and GIL analysis enabled; this one is "
                                        "unchanged.",
                                        "ProfileConfig"};
const py::Signature with_output_dir_sig{"with_output_dir($self, dir)",
                                        "Set output directory\n\n"
                                        "Args:\n"
                                        "    dir: the directory output files go to.\n\n"
                                        "Returns:\n"
                                        "    A new ProfileConfig with that directory; this one is unchanged.",
                                        "ProfileConfig"};

// Wraps the preset that ProfileConfig::full() returns. Which switches and counts it sets is
// decided there, so a change to the preset needs no change here.
PyObject* profile_config_full(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    full_sig.parse(a, n, kw);
    return profile_config_object(ProfileConfig::full());
  });
}
// The counterpart of full for the quick preset. Both are static, so Python calls them on the
// class, and the result can be refined further, as in
// ProfileConfig.quick().with_output_dir("out").
PyObject* profile_config_quick(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    quick_sig.parse(a, n, kw);
    return profile_config_object(ProfileConfig::quick());
  });
}
PyObject* profile_config_with_gil_config(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = with_gil_config_sig.parse(a, n, kw);
    // Takes a copy of the settings out of the argument object, so the new config does not depend
    // on that object's lifetime.
    GilTestConfig g = args.extract<PyGilTestConfig*>("config")->v;
    // Copies the whole config, so the settings that are not touched below carry over to the result
    // and self is left as it was.
    ProfileConfig c = py::borrow<PyProfileConfig>(self)->v;
    c.gil_config = g;
    // Switches the analysis on along with its settings, so a caller need not set the flag as well.
    // For example, ProfileConfig().with_gil_config(GilTestConfig(concurrent_workers=8)) has
    // enable_gil_analysis True, although the default is False.
    c.enable_gil_analysis = true;
    return profile_config_object(std::move(c));
  });
}
PyObject* profile_config_with_output_dir(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = with_output_dir_sig.parse(a, n, kw);
    // Converts the argument before the config is copied, so a wrong type fails before other work
    // is done. The directory is only recorded: it is neither created nor checked here.
    auto dir = args.extract<std::string>("dir");
    ProfileConfig c = py::borrow<PyProfileConfig>(self)->v;
    c.output_dir = std::move(dir);
    return profile_config_object(std::move(c));
  });
}

// The presets carry METH_STATIC and get no instance, while the with_ methods read self. The
// attributes have no setters, so a config does not change once made. The gil_config getter builds
// a new object at each read, so two reads compare as different objects under "is".
const py::ClassSpec<PyProfileConfig> profile_config_spec{{
    .name = "ProfileConfig",
    .doc = "ProfileConfig(enable_phase_breakdown=True, enable_gil_analysis=False, enable_memory_profile=False, "
        "enable_flamegraph=False, iterations=100, warmup=10, output_dir=None)\n--\n\n"
        "Python ProfileConfig class\n\n"
        "Args:\n"
        "    enable_phase_breakdown: time the phases of each operation.\n"
        "    enable_gil_analysis: measure contention for the interpreter lock.\n"
        "    enable_memory_profile: record memory use.\n"
        "    enable_flamegraph: collect stacks for a flame graph.\n"
        "    iterations: measured iterations.\n"
        "    warmup: iterations run before measuring.\n"
        "    output_dir: where output files go, or None.",
    .new_ = profile_config_new,
    .methods = {{"full", profile_config_full, &full_sig, METH_STATIC},
                {"quick", profile_config_quick, &quick_sig, METH_STATIC},
                {"with_gil_config", profile_config_with_gil_config, &with_gil_config_sig},
                {"with_output_dir", profile_config_with_output_dir, &with_output_dir_sig}},
    .getset = {{"enable_phase_breakdown",
                get<PyProfileConfig, [](const ProfileConfig& c) { return py::boolean(c.enable_phase_breakdown); }>, nullptr,
                "Whether the phases of each operation are timed."},
               {"enable_gil_analysis",
                get<PyProfileConfig, [](const ProfileConfig& c) { return py::boolean(c.enable_gil_analysis); }>, nullptr,
                "Whether contention for the interpreter lock is measured."},
               {"enable_memory_profile",
                get<PyProfileConfig, [](const ProfileConfig& c) { return py::boolean(c.enable_memory_profile); }>, nullptr,
                "Whether memory use is recorded."},
               {"enable_flamegraph",
                get<PyProfileConfig, [](const ProfileConfig& c) { return py::boolean(c.enable_flamegraph); }>, nullptr,
                "Whether stacks are collected for a flame graph."},
               {"iterations", get<PyProfileConfig, [](const ProfileConfig& c) { return py::unsigned_integer(c.iterations); }>, nullptr,
                "The measured iterations."},
               {"warmup", get<PyProfileConfig, [](const ProfileConfig& c) { return py::unsigned_integer(c.warmup); }>, nullptr,
                "The iterations run before measuring."},
               {"output_dir", get<PyProfileConfig, [](const ProfileConfig& c) { return optional_str(c.output_dir); }>, nullptr,
                "Where output files go, or None."},
               {"gil_config", get<PyProfileConfig, [](const ProfileConfig& c) { return gil_config_object(c.gil_config); }>, nullptr,
                "A copy of the GilTestConfig."}},
    .slots = text_slots(repr<PyProfileConfig, profile_config_repr>),
}};

// ---- PhaseTiming and PhaseBreakdown ----

py::Ref phase_timing_object(const PhaseTiming& t) { return py::new_object<PyPhaseTiming>(PyPhaseTiming{t}); }

// There is no .new_ entry: objects of this class are made in C++, as phase_timing_object does for
// get_phase. The total, count, minimum and maximum are stored fields given as ints. The averages
// and the total in milliseconds are worked out by PhaseTiming's methods at each read and given as
// floats.
const py::ClassSpec<PyPhaseTiming> phase_timing_spec{{
    .name = "PhaseTiming",
    .doc = "Python PhaseTiming class",
    .getset = {{"total_ns", get<PyPhaseTiming, [](const PhaseTiming& t) { return py::unsigned_integer(t.total_ns); }>,
                nullptr, "Total time in nanoseconds"},
               {"count", get<PyPhaseTiming, [](const PhaseTiming& t) { return py::unsigned_integer(t.count); }>, nullptr,
                "Number of samples"},
               {"min_ns", get<PyPhaseTiming, [](const PhaseTiming& t) { return py::unsigned_integer(t.min_ns); }>,
                nullptr, "Minimum time in nanoseconds"},
               {"max_ns", get<PyPhaseTiming, [](const PhaseTiming& t) { return py::unsigned_integer(t.max_ns); }>,
                nullptr, "Maximum time in nanoseconds"},
               {"avg_ns", get<PyPhaseTiming, [](const PhaseTiming& t) { return py::floating(t.avg_ns()); }>, nullptr,
                "Average time in nanoseconds"},
               {"total_ms", get<PyPhaseTiming, [](const PhaseTiming& t) { return py::floating(t.total_ms()); }>,
                nullptr, "Total time in milliseconds"},
               {"avg_ms", get<PyPhaseTiming, [](const PhaseTiming& t) { return py::floating(t.avg_ms()); }>, nullptr,
                "Average time in milliseconds"}},
    .slots = text_slots(repr<PyPhaseTiming, phase_timing_repr>),
}};

const py::Signature get_phase_sig{"get_phase($self, phase_name)",
                                  "Get timing for a specific phase\n\n"
                                  "Args:\n"
                                  "    phase_name: the phase's name.\n\n"
                                  "Returns:\n"
                                  "    Its PhaseTiming, or None when the breakdown has no such phase.",
                                  "PhaseBreakdown"};
const py::Signature phase_names_sig{"phase_names($self)", "Get all phase names", "PhaseBreakdown"};
const py::Signature percentage_sig{"percentage_breakdown($self)", "Get percentage breakdown", "PhaseBreakdown"};
const py::Signature breakdown_format_sig{"format($self)", "Format as human-readable string", "PhaseBreakdown"};

// Looks up one phase by name. The names that phase_names returns are the ones to pass here, and an
// unknown name gives None instead of raising KeyError.
PyObject* breakdown_get_phase(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = get_phase_sig.parse(a, n, kw);
    // A view is enough because the name is used only for the lookup within this call. It must not
    // be stored, since it does not own its characters.
    auto name = args.extract<std::string_view>("phase_name");
    const PhaseTiming* t = py::borrow<PyPhaseBreakdown>(self)->v.find(name);
    // A null pointer from find means that the breakdown has no such phase. A phase that is found
    // is copied into its own object, so the timing outlives the breakdown.
    return t ? phase_timing_object(*t) : py::none();
  });
}
// Lists the names in the order in which phases() gives them, the same order in which
// breakdown_percentages fills its dict.
PyObject* breakdown_phase_names(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    phase_names_sig.parse(a, n, kw);
    // The borrow is kept in a variable because the loop below walks the record's own phases, not a
    // copy.
    auto b = py::borrow<PyPhaseBreakdown>(self);
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(b->v.phases().size())));
    Py_ssize_t i = 0;
    // The index runs beside the loop because the phases are walked as pairs and not by position.
    // The list was sized from the same phases(), so each slot is filled exactly once. The pair's
    // first member is the name.
    for (const auto& p : b->v.phases()) PyList_SetItem(list.get(), i++, py::str(p.first).release());
    return list;
  });
}
// Maps each phase's name to the share that percentage() gives for its timing. Python dicts keep
// insertion order, so the entries follow the order of phases().
PyObject* breakdown_percentages(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    percentage_sig.parse(a, n, kw);
    auto b = py::borrow<PyPhaseBreakdown>(self);
    py::Ref dict = py::Ref::check(PyDict_New());
    // With a total of zero there is nothing to take a share of, so the dict is returned empty
    // before percentage is called. In that case phase_names may still list phases that have no
    // entry here, so a caller should not assume a key for each name.
    if (b->v.total_duration_ns() == 0) return dict;
    for (const auto& [name, timing] : b->v.phases()) {
      py::Ref key = py::str(name);
      py::Ref value = py::floating(b->v.percentage(timing));
      // The dict takes its own references to the key and the value, so both locals release theirs
      // as usual. A failure leaves the Python error set, and PythonError passes it on.
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw py::PythonError{};
    }
    return dict;
  });
}
// The text comes from format_phase_breakdown, while repr uses phase_breakdown_repr. The two can
// therefore change independently.
PyObject* breakdown_format(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    breakdown_format_sig.parse(a, n, kw);
    return py::str(format_phase_breakdown(py::borrow<PyPhaseBreakdown>(self)->v));
  });
}

// The methods and getters read one record: the lookup, the names and the shares work on its
// phases, and the two attributes give totals for the whole. Since there is no .new_ entry, Python
// code gets a breakdown from a ProfileResult and does not build one.
const py::ClassSpec<PyPhaseBreakdown> phase_breakdown_spec{{
    .name = "PhaseBreakdown",
    .doc = "Python PhaseBreakdown class",
    .methods = {{"get_phase", breakdown_get_phase, &get_phase_sig},
                {"phase_names", breakdown_phase_names, &phase_names_sig},
                {"percentage_breakdown", breakdown_percentages, &percentage_sig},
                {"format", breakdown_format, &breakdown_format_sig}},
    .getset = {{"operation_count",
                get<PyPhaseBreakdown, [](const PhaseBreakdown& b) { return py::unsigned_integer(b.operation_count()); }>,
                nullptr, "Get operation count"},
               {"total_duration_ms",
                get<PyPhaseBreakdown, [](const PhaseBreakdown& b) { return py::floating(b.total_duration_ms()); }>,
                nullptr, "Get total duration in milliseconds"}},
    .slots = text_slots(repr<PyPhaseBreakdown, phase_breakdown_repr>),
}};

// ---- MemorySnapshot and MemoryProfile ----

py::Ref snapshot_object(const MemorySnapshot& s) { return py::new_object<PyMemorySnapshot>(PyMemorySnapshot{s}); }

// Two stored byte counts are each offered in two units. The MiB attributes convert the same fields
// at each read, so they can't disagree with the byte counts: 52,428,800 bytes is 50.0 MiB. The
// byte attributes are ints and exact, the MiB ones are floats.
const py::ClassSpec<PyMemorySnapshot> memory_snapshot_spec{{
    .name = "MemorySnapshot",
    .doc = "Python MemorySnapshot class",
    .getset = {{"rss_bytes", get<PyMemorySnapshot, [](const MemorySnapshot& s) { return py::unsigned_integer(s.rss_bytes); }>, nullptr,
                "The resident set size in bytes."},
               {"peak_rss_bytes",
                get<PyMemorySnapshot, [](const MemorySnapshot& s) { return py::unsigned_integer(s.peak_rss_bytes); }>, nullptr,
                "The peak resident set size in bytes."},
               {"rss_mb", get<PyMemorySnapshot, [](const MemorySnapshot& s) { return py::floating(bytes_to_mb(s.rss_bytes)); }>, nullptr,
                "The resident set size in MiB."},
               {"peak_rss_mb",
                get<PyMemorySnapshot, [](const MemorySnapshot& s) { return py::floating(bytes_to_mb(s.peak_rss_bytes)); }>, nullptr,
                "The peak resident set size in MiB."}},
    .slots = text_slots(repr<PyMemorySnapshot, memory_snapshot_repr>),
}};

const py::Signature memory_format_sig{"format($self)", "Format as human-readable string", "MemoryProfile"};

// Gives the longer text for people, from format_memory_profile. The repr slot has its own
// function, so print(profile) and profile.format() may differ.
PyObject* memory_format(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    memory_format_sig.parse(a, n, kw);
    return py::str(format_memory_profile(py::borrow<PyMemoryProfile>(self)->v));
  });
}

// The change in memory uses the signed conversion, as it is negative when memory shrank: a delta
// of -1,048,576 bytes is -1.0 MiB. The iteration count cannot be negative and uses the unsigned
// one. The attribute peak_rss_mb reads peak.rss_bytes, so it equals peak.rss_mb, not
// peak.peak_rss_mb.
const py::ClassSpec<PyMemoryProfile> memory_profile_spec{{
    .name = "MemoryProfile",
    .doc = "Python MemoryProfile class",
    .methods = {{"format", memory_format, &memory_format_sig}},
    .getset = {{"before", get<PyMemoryProfile, [](const MemoryProfile& p) { return snapshot_object(p.before); }>, nullptr,
                "The MemorySnapshot taken before the run."},
               {"after", get<PyMemoryProfile, [](const MemoryProfile& p) { return snapshot_object(p.after); }>, nullptr,
                "The MemorySnapshot taken after the run."},
               {"peak", get<PyMemoryProfile, [](const MemoryProfile& p) { return snapshot_object(p.peak); }>, nullptr,
                "The MemorySnapshot at the peak."},
               {"delta_bytes", get<PyMemoryProfile, [](const MemoryProfile& p) { return py::integer(p.delta_bytes); }>, nullptr,
                "The change in resident memory in bytes (negative when it shrank)."},
               {"delta_mb", get<PyMemoryProfile, [](const MemoryProfile& p) { return py::floating(bytes_to_mb(p.delta_bytes)); }>, nullptr,
                "The change in resident memory in MiB."},
               {"peak_rss_mb",
                get<PyMemoryProfile, [](const MemoryProfile& p) { return py::floating(bytes_to_mb(p.peak.rss_bytes)); }>, nullptr,
                "The peak resident set size in MiB."},
               {"iterations", get<PyMemoryProfile, [](const MemoryProfile& p) { return py::unsigned_integer(p.iterations); }>, nullptr,
                "The iterations run."}},
    .slots = text_slots(repr<PyMemoryProfile, memory_profile_repr>),
}};

// ---- GilContentionResult ----

const py::Signature gil_format_sig{"format($self)", "Format as human-readable string", "GilContentionResult"};

// Follows the same pattern as the other format methods: the signature handles the call's
// arguments, and the text is built from the borrowed record.
PyObject* gil_format(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    gil_format_sig.parse(a, n, kw);
    return py::str(format_gil_contention(py::borrow<PyGilContentionResult>(self)->v));
  });
}

using Gil = GilContentionResult;

const py::ClassSpec<PyGilContentionResult> gil_result_spec{{
    .name = "GilContentionResult",
    .doc = "Python GilContentionResult class",
    .methods = {{"format", gil_format, &gil_format_sig}},
    .getset = {{"sequential_baseline_ms",
                get<PyGilContentionResult, [](const Gil& g) { return py::floating(g.sequential_baseline_ms); }>, nullptr,
                "The time of the operations run one after another, in milliseconds."},
               {"concurrent_total_ms",
                get<PyGilContentionResult, [](const Gil& g) { return py::floating(g.concurrent_total_ms); }>, nullptr,
                "The time of the operations run on several threads at once, in milliseconds."},
               {"worker_times_ms", get<PyGilContentionResult, [](const Gil& g) { return float_list(g.worker_times_ms); }>, nullptr,
                "A new list of each thread's time in milliseconds."},
               {"overhead_percent", get<PyGilContentionResult, [](const Gil& g) { return py::floating(g.overhead_percent); }>, nullptr,
                "The extra time of the concurrent run, in percent."},
               {"gil_release_effective",
                get<PyGilContentionResult, [](const Gil& g) { return py::boolean(g.gil_release_effective); }>, nullptr,
                "Whether releasing the interpreter lock let the threads run in parallel."},
               {"theoretical_speedup",
                get<PyGilContentionResult, [](const Gil& g) { return py::floating(g.theoretical_speedup); }>, nullptr,
                "The best speed-up the thread count allows."},
               {"actual_speedup", get<PyGilContentionResult, [](const Gil& g) { return py::floating(g.actual_speedup); }>, nullptr,
                "The speed-up measured."},
               {"efficiency_percent",
                get<PyGilContentionResult, [](const Gil& g) { return py::floating(g.efficiency_percent); }>, nullptr,
                "The measured speed-up as a percentage of the theoretical one."}},
    .slots = text_slots(repr<PyGilContentionResult, gil_contention_repr>),
}};

// ---- ProfileResult ----

const py::Signature result_format_sig{"format($self)", "Format as human-readable string", "ProfileResult"};
// The result is a str holding JSON, not a dict, so a Python caller passes it to json.loads to get
// at the fields.
const py::Signature result_to_json_sig{"to_json($self)", "Export to JSON", "ProfileResult"};

// Builds the report from the whole result, optional parts included in the record it passes on.
// Which parts appear is up to format_profile_result.
PyObject* result_format(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    result_format_sig.parse(a, n, kw);
    return py::str(format_profile_result(py::borrow<PyProfileResult>(self)->v));
  });
}
// Serializes the C++ record directly and does not go through the Python getters, so a field added
// to the getters below does not appear in the JSON by itself.
PyObject* result_to_json(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    result_to_json_sig.parse(a, n, kw);
    return py::str(profile_result_json(py::borrow<PyProfileResult>(self)->v));
  });
}

// Turns an optional part of a result into its Python class, or into None when it is absent. The
// caller names the wrapper W, as T follows from the argument. W{*v} copies the record into the
// wrapper, so W must be constructible from the record alone.
template <class W, class T>
py::Ref optional_record(const std::optional<T>& v) {
  return v ? py::new_object<W>(W{*v}) : py::none();
}

// The four optional parts go through optional_record, so Python code has to test them for None
// before use. Reading one copies the whole part: a loop over phases should fetch phase_breakdown
// once and keep it in a variable. The success flag and the error text are separate fields, handed
// out as stored, and no getter derives one from the other.
const py::ClassSpec<PyProfileResult> profile_result_spec{{
    .name = "ProfileResult",
    .doc = "Python ProfileResult class",
    .methods = {{"format", result_format, &result_format_sig}, {"to_json", result_to_json, &result_to_json_sig}},
    .getset = {{"name", get<PyProfileResult, [](const ProfileResult& r) { return py::str(r.name); }>, nullptr,
                "The profiled operation's name."},
               {"started_at", get<PyProfileResult, [](const ProfileResult& r) { return py::str(r.started_at); }>, nullptr,
                "When the run started, as an RFC 3339 text."},
               {"ended_at", get<PyProfileResult, [](const ProfileResult& r) { return py::str(r.ended_at); }>, nullptr,
                "When the run ended, as an RFC 3339 text."},
               {"duration_ms", get<PyProfileResult, [](const ProfileResult& r) { return py::floating(r.duration_ms); }>, nullptr,
                "The run's duration in milliseconds."},
               {"success", get<PyProfileResult, [](const ProfileResult& r) { return py::boolean(r.success); }>, nullptr,
                "Whether the run succeeded."},
               {"error", get<PyProfileResult, [](const ProfileResult& r) { return optional_str(r.error); }>, nullptr,
                "The error message, or None."},
               {"phase_breakdown",
                get<PyProfileResult,
                    [](const ProfileResult& r) { return optional_record<PyPhaseBreakdown>(r.phase_breakdown); }>, nullptr,
                "The PhaseBreakdown, or None."},
               {"gil_analysis",
                get<PyProfileResult,
                    [](const ProfileResult& r) { return optional_record<PyGilContentionResult>(r.gil_analysis); }>, nullptr,
                "The GilContentionResult, or None."},
               {"memory_profile",
                get<PyProfileResult,
                    [](const ProfileResult& r) { return optional_record<PyMemoryProfile>(r.memory_profile); }>, nullptr,
                "The MemoryProfile, or None."},
               {"flamegraph",
                get<PyProfileResult, [](const ProfileResult& r) { return optional_record<PyFlamegraphData>(r.flamegraph); }>, nullptr,
                "The FlamegraphData, or None."}},
    .slots = text_slots(repr<PyProfileResult, profile_result_repr>),
}};

}  // namespace

// The extern is needed because a const object at namespace scope is otherwise local to its file.
// The declaration stands outside the unnamed namespace so that it names the definition in the
// other file.
extern const py::FunctionDef generate_flamegraph_def;  // qc/python/flamegraph.cpp

// Makes the names available in module m. A class that is left out here could still be returned by
// a getter, but Python code could not import it by name, for example for an isinstance test. The
// function is created with the module as an argument, unlike the classes, which are looked up by
// their wrapper type.
void add_profiling_names(PyObject* m) {
  py::module_add(m, "PhaseTiming", py::type_object<PyPhaseTiming>());
  py::module_add(m, "PhaseBreakdown", py::type_object<PyPhaseBreakdown>());
  py::module_add(m, "GilTestConfig", py::type_object<PyGilTestConfig>());
  py::module_add(m, "GilContentionResult", py::type_object<PyGilContentionResult>());
  py::module_add(m, "MemorySnapshot", py::type_object<PyMemorySnapshot>());
  py::module_add(m, "MemoryProfile", py::type_object<PyMemoryProfile>());
  py::module_add(m, "FlamegraphData", py::type_object<PyFlamegraphData>());
  py::module_add(m, "ProfileResult", py::type_object<PyProfileResult>());
  py::module_add(m, "ProfileConfig", py::type_object<PyProfileConfig>());
  py::module_add(m, "generate_flamegraph", py::function(m, generate_flamegraph_def));
}

}  // namespace vorka::qc
