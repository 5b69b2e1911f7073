// qc/python/bench_results.cpp: BenchmarkStats, BenchmarkResult and BenchmarkConfig.
#include <cerrno>
#include <cstring>
#include <cxxabi.h>
#include <unistd.h>

#include "core/py/convert.hpp"
#include "qc/bench/text_cells.hpp"
#include "qc/python/bench.hpp"

namespace vorka::qc {

using bench::BenchmarkStats;

namespace {

// ---- BenchmarkStats ----

template <class F>
PyObject* stats_get(PyObject* self, F&& f) {
  // Reads go through unwrap without a borrow because the record is shared and immutable. The
  // reference passed to f points into that record, so f must return a value of its own and not
  // keep the reference.
  return py::entry([&] { return f(*py::unwrap<PyBenchmarkStats>(self).stats); });
}
// The field is chosen by a pointer to member at compile time, which gives every row of the getset
// table its own plain function. A double field needs just a table row and no new function.
template <double BenchmarkStats::*F>
PyObject* stats_float(PyObject* s, void*) {
  return stats_get(s, [](const BenchmarkStats& v) { return py::floating(v.*F); });
}
// The counts are 32-bit unsigned and become Python ints, separate from stats_float so that they do
// not show up as floats such as 20.0.
template <std::uint32_t BenchmarkStats::*F>
PyObject* stats_count(PyObject* s, void*) {
  return stats_get(s, [](const BenchmarkStats& v) { return py::unsigned_integer(v.*F); });
}
PyObject* stats_all_times(PyObject* s, void*) {
  return stats_get(s, [](const BenchmarkStats& v) {
    // A new list is built on each read, so a script may sort or change it without touching the
    // samples that the other figures were computed from. The cost grows with the sample count; a
    // loop in Python should read the attribute once.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(v.all_times_ms.size())));
    for (std::size_t i = 0; i < v.all_times_ms.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::floating(v.all_times_ms[i]).release());
    return list;
  });
}

// The three signatures stand at namespace scope since both the functions below and the method
// table in stats_spec point to them.
const py::Signature ops_sig{"ops_per_second($self)", "Calculate operations per second", "BenchmarkStats"};
const py::Signature stats_format_sig{"format($self)", "Format stats as human-readable string", "BenchmarkStats"};
const py::Signature format_short_sig{"format_short($self)", "Format stats as short single-line summary",
                                     "BenchmarkStats"};

PyObject* stats_ops(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    // The parsed arguments are dropped, as the method takes only self; the call is there to check
    // what the caller passed.
    ops_sig.parse(a, n, kw);
    return py::floating(py::unwrap<PyBenchmarkStats>(s).stats->ops_per_second());
  });
}
PyObject* stats_format(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    stats_format_sig.parse(a, n, kw);
    return py::str(bench::render_benchmark_stats_text(*py::unwrap<PyBenchmarkStats>(s).stats));
  });
}
PyObject* stats_format_short(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    format_short_sig.parse(a, n, kw);
    // The reference stays valid through the function because the caller keeps s alive and s holds
    // the shared pointer to the record.
    const BenchmarkStats& v = *py::unwrap<PyBenchmarkStats>(s).stats;
    using bench::fixed;
    // The two escaped bytes are the UTF-8 form of the plus-minus sign. The space after \xB1 also
    // ends the escape: a hex escape swallows the hex digits that follow it, so a digit or a letter
    // from a to f placed there would change the byte. The tail value is a ratio and therefore
    // carries "x" and not "ms".
    return py::str(fixed(v.mean_ms, 3) + "ms \xC2\xB1 " + fixed(v.stddev_ms, 3) + "ms (P50=" + fixed(v.median_ms, 3) +
                   "ms, P95=" + fixed(v.p95_ms, 3) + "ms, P99.9=" + fixed(v.p999_ms, 3) +
                   "ms, Tail=" + fixed(v.tail_latency_ratio, 2) + "x)");
  });
}
PyObject* stats_repr(PyObject* s) {
  return py::entry([&] {
    const BenchmarkStats& v = *py::unwrap<PyBenchmarkStats>(s).stats;
    using bench::fixed;
    // The repr is shorter than format_short on purpose of use: it leaves out P99.9 and the tail
    // ratio and shows the outlier count, an integer that needs no rounding.
    return py::str("BenchmarkStats(mean=" + fixed(v.mean_ms, 3) + "ms \xC2\xB1 " + fixed(v.stddev_ms, 3) +
                   "ms, P50=" + fixed(v.median_ms, 3) + "ms, P95=" + fixed(v.p95_ms, 3) +
                   "ms, outliers=" + std::to_string(v.outliers) + ")");
  });
}

// No .new_ is given, as instances come from the stats getter of BenchmarkResult. The repr has no
// table of its own and is passed as a type slot, whose value is an untyped pointer; the function
// must keep the one-argument form that Py_tp_repr expects, since the cast hides a mismatch.
const py::ClassSpec<PyBenchmarkStats> stats_spec{{
    .name = "BenchmarkStats",
    .doc = "Python BenchmarkStats class\n\n"
        "The timing statistics of a benchmark, read from BenchmarkResult.stats; not constructed directly.",
    .methods = {{"ops_per_second", stats_ops, &ops_sig},
                {"format", stats_format, &stats_format_sig},
                {"format_short", stats_format_short, &format_short_sig}},
    .getset = {{"iterations", stats_count<&BenchmarkStats::iterations>, nullptr, "Number of iterations per round"},
               {"rounds", stats_count<&BenchmarkStats::rounds>, nullptr, "Number of rounds"},
               {"warmup", stats_count<&BenchmarkStats::warmup>, nullptr, "Number of warmup iterations"},
               {"total_runs", stats_count<&BenchmarkStats::total_runs>, nullptr, "Total number of timed runs"},
               {"mean_ms", stats_float<&BenchmarkStats::mean_ms>, nullptr, "Mean time per operation (ms)"},
               {"min_ms", stats_float<&BenchmarkStats::min_ms>, nullptr, "Minimum time observed (ms)"},
               {"max_ms", stats_float<&BenchmarkStats::max_ms>, nullptr, "Maximum time observed (ms)"},
               {"stddev_ms", stats_float<&BenchmarkStats::stddev_ms>, nullptr, "Standard deviation (ms)"},
               {"median_ms", stats_float<&BenchmarkStats::median_ms>, nullptr, "Median time (ms)"},
               {"total_ms", stats_float<&BenchmarkStats::total_ms>, nullptr, "Total time for all runs (ms)"},
               {"all_times_ms", stats_all_times, nullptr, "All individual timings (ms)"},
               {"p25_ms", stats_float<&BenchmarkStats::p25_ms>, nullptr, "25th percentile (Q1)"},
               {"p75_ms", stats_float<&BenchmarkStats::p75_ms>, nullptr, "75th percentile (Q3)"},
               {"p95_ms", stats_float<&BenchmarkStats::p95_ms>, nullptr, "95th percentile"},
               {"p99_ms", stats_float<&BenchmarkStats::p99_ms>, nullptr, "99th percentile"},
               {"iqr_ms", stats_float<&BenchmarkStats::iqr_ms>, nullptr, "Interquartile range (Q3 - Q1)"},
               {"outliers", stats_count<&BenchmarkStats::outliers>, nullptr, "Total number of outliers"},
               {"outliers_low", stats_count<&BenchmarkStats::outliers_low>, nullptr, "Outliers below Q1 - 1.5*IQR"},
               {"outliers_high", stats_count<&BenchmarkStats::outliers_high>, nullptr,
                "Outliers above Q3 + 1.5*IQR"},
               {"std_error_ms", stats_float<&BenchmarkStats::std_error_ms>, nullptr,
                "Standard error (stddev / sqrt(n))"},
               {"ci_lower_ms", stats_float<&BenchmarkStats::ci_lower_ms>, nullptr, "95% CI lower bound"},
               {"ci_upper_ms", stats_float<&BenchmarkStats::ci_upper_ms>, nullptr, "95% CI upper bound"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&stats_repr)}},
}};

// ---- BenchmarkResult ----

// A sequence that is not a list or tuple may claim any length: reserve at most this much up
// front and grow as items really arrive.
constexpr std::size_t max_reserve_unsized = std::size_t{1} << 16;

// The samples of times_ms: a float64 buffer is copied at once; a list item by item without new
// references (an item's __float__ may change the list, so its length is read again after one);
// any other sequence through the sequence protocol.
std::vector<double> read_samples(PyObject* o) {
  std::vector<double> out;
  // The buffer path is an optimisation and not a requirement: when the object exports no float64
  // buffer, control falls through to the list and sequence paths below.
  if (PyObject_CheckBuffer(o) && !py::is_str(o)) {
    Py_buffer view;
    // PyBUF_C_CONTIGUOUS asks for one unbroken block, which the single memcpy relies on, and
    // PyBUF_FORMAT makes the exporter state its element type. A strided view such as a NumPy
    // a[::2] is refused here and read item by item instead.
    if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
      // In the buffer protocol a null format means unsigned bytes, "B", so such a buffer fails the
      // test below and is not taken for doubles.
      std::string_view f = view.format ? view.format : "B";
      // Both the size and the format are tested, because 8-byte integers have the same item size.
      // A big-endian ">d" is not in the list, so its bytes are not copied raw.
      bool doubles = view.itemsize == 8 && (f == "d" || f == "@d" || f == "<d" || f == "=d");
      if (doubles) {
        // view.len counts bytes and not items: 24 bytes give 3 samples. The number of dimensions
        // plays no part, so a 2 by 3 array of 48 bytes gives 6 samples in row order.
        out.resize(static_cast<std::size_t>(view.len / 8));
        // An empty buffer may come with a null pointer, which memcpy must not be given even for a
        // length of 0.
        if (view.len) std::memcpy(out.data(), view.buf, out.size() * 8);
      }
      // The samples are already copied into out, so the view can be released before the return.
      // Until then the exporter may be barred from resizing, as a bytearray or an array.array is.
      PyBuffer_Release(&view);
      if (doubles) return out;
    } else {
      // The refusal left a Python error pending. It has to be cleared, since the paths below call
      // into Python again and may well succeed.
      PyErr_Clear();
    }
  }
  if (PyList_Check(o)) {
    Py_ssize_t n = PyList_Size(o);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // A borrowed reference suffices here because no Python code runs between this call and the
      // type test. PyList_GetItem checks the index and returns null with an IndexError set when it
      // is out of range.
      PyObject* item = PyList_GetItem(o, i);  // borrowed
      if (!item) throw py::PythonError{};
      // The test is for exactly float, not a subclass, which could define its own __float__. For
      // an exact float the conversion runs no Python code and cannot fail, so neither a held
      // reference nor a second look at the length is needed.
      if (Py_IS_TYPE(item, &PyFloat_Type)) {
        out.push_back(PyFloat_AsDouble(item));
        continue;
      }
      // The conversion may run an item's __float__, and that code may remove the item from the
      // list. Without this reference the object could be freed while it is being converted.
      py::Ref held = py::Ref::borrow(item);
      out.push_back(py::extract<double>(held.get()));
      // If the item at index 1 of a five-item list clears the list, n becomes 0 here, the loop
      // ends and the two samples read so far are returned. If the list grows, the added items are
      // read as well.
      n = PyList_Size(o);
    }
    return out;
  }
  py::Ref seq = py::sequence_fast(o);
  Py_ssize_t n = PySequence_Size(o);
  // A negative size means that __len__ raised; the exception is already pending and PythonError
  // carries it on.
  if (n < 0) throw py::PythonError{};
  // A sequence claiming 10**12 items reserves room for 65536 doubles, 512 KiB, and not for
  // terabytes. The cap limits the reservation alone; a longer sequence is still read to its end as
  // out grows.
  out.reserve(std::min(static_cast<std::size_t>(n), max_reserve_unsized));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Unlike PyList_GetItem this returns a new reference, which item owns until the end of the
    // pass. A sequence that claims more items than it can deliver raises here and the samples read
    // so far are discarded.
    py::Ref item = py::Ref::check(PySequence_GetItem(o, i));
    out.push_back(py::extract<double>(item.get()));
  }
  return out;
}

// The defaults in this text are repeated as fallback values in result_from_times, so both places
// have to change together.
const py::Signature from_times_sig{"from_times(name, times_ms, iterations=20, rounds=3, warmup=3)",
                                   "Create a new benchmark result from collected times\n\n"
                                   "Args:\n"
                                   "    name: the benchmark's name.\n"
                                   "    times_ms: the measured times in milliseconds (a sequence of numbers, or a "
                                   "buffer of float64).\n"
                                   "    iterations: the iterations per round that were run.\n"
                                   "    rounds: the rounds that were run.\n"
                                   "    warmup: the warm-up iterations that were run.\n\n"
                                   "Returns:\n"
                                   "    A successful BenchmarkResult with the statistics of times_ms.",
                                   "BenchmarkResult"};
const py::Signature failure_sig{"failure(name, error)",
                                "Create a failed benchmark result\n\n"
                                "Args:\n"
                                "    name: the benchmark's name.\n"
                                "    error: the error message.\n\n"
                                "Returns:\n"
                                "    A BenchmarkResult with success False and zero statistics.",
                                "BenchmarkResult"};
const py::Signature result_format_sig{"format($self)", "Format result as human-readable string", "BenchmarkResult"};
const py::Signature print_detailed_sig{"print_detailed($self)", "Print detailed statistics to stdout",
                                       "BenchmarkResult"};

// The first parameter is unnamed because the method is registered with METH_STATIC and has no
// self. The arguments are converted in signature order, so with several bad ones the first in that
// order is reported.
PyObject* result_from_times(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = from_times_sig.parse(a, n, kw);
    auto name = args.extract<std::string>("name");
    std::vector<double> times;
    try {
      // The raw object is fetched with get because read_samples does its own conversion. That
      // bypasses args.extract, which is why the error handling around it has to name the parameter
      // itself.
      times = read_samples(args.get("times_ms"));
    } catch (abi::__forced_unwind&) {
      // The GNU C++ runtime unwinds a cancelled or exiting thread with this exception, and
      // swallowing it ends the process. It must be passed on unchanged, so this handler has to
      // stand before the catch-all.
      throw;
    } catch (...) {
      // Only the parameter name is passed, so the function has to work on the exception being
      // handled and must be called from inside the handler. The name must be the one used in
      // from_times_sig.
      py::Args::rethrow_for("times_ms");
    }
    auto iterations = args.extract_or<std::uint32_t>("iterations", 20);
    auto rounds = args.extract_or<std::uint32_t>("rounds", 3);
    auto warmup = args.extract_or<std::uint32_t>("warmup", 3);
    // The times are moved, which spares a second copy of what may be a large vector. The three
    // counts are handed on as the caller gave them and are not compared with the number of samples
    // here.
    return new_benchmark_result_object(
        bench::BenchmarkResult::from_times(std::move(name), std::move(times), iterations, rounds, warmup));
  });
}
// Both arguments are required and must be text; an exception object has to be turned into a str by
// the caller first.
PyObject* result_failure(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = failure_sig.parse(a, n, kw);
    auto name = args.extract<std::string>("name");
    auto error = args.extract<std::string>("error");
    return new_benchmark_result_object(bench::BenchmarkResult::failure(std::move(name), std::move(error)));
  });
}

// The returned reference points into the Python object and is valid as long as the caller holds s.
// There is no borrow, because the class offers no method that changes a result.
const bench::BenchmarkResult& result_of(PyObject* s) { return py::unwrap<PyBenchmarkResult>(s).result; }

PyObject* result_name(PyObject* s, void*) {
  return py::entry([&] { return py::str(result_of(s).name); });
}
PyObject* result_stats(PyObject* s, void*) {
  // The new object shares the record with the result through the copied pointer. It therefore
  // stays usable after the result is gone, and reading the attribute twice gives two Python
  // objects over the same statistics.
  return py::entry([&] { return py::new_object<PyBenchmarkStats>(PyBenchmarkStats{result_of(s).stats}); });
}
PyObject* result_success(PyObject* s, void*) {
  return py::entry([&] { return py::boolean(result_of(s).success); });
}
PyObject* result_error(PyObject* s, void*) {
  // None stands for an absent message. Whether the benchmark succeeded is a separate attribute,
  // and nothing here derives one from the other.
  return py::entry([&] {
    const auto& e = result_of(s).error;
    return e ? py::str(*e) : py::none();
  });
}
PyObject* result_format(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    result_format_sig.parse(a, n, kw);
    return py::str(bench::format_result(result_of(s)));
  });
}
PyObject* result_print_detailed(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    print_detailed_sig.parse(a, n, kw);
    // The lines are built in full before writing begins, and they go to file descriptor 1 by way
    // of write_stdout_lines, after sys.stdout has been flushed.
    write_stdout_lines(bench::detailed_lines(result_of(s)));
    return py::none();
  });
}
PyObject* result_repr(PyObject* s) {
  return py::entry([&] { return py::str(bench::result_repr(result_of(s))); });
}

// The two factories carry METH_STATIC and are called on the class; the other rows leave the flag
// out and receive the instance as self. Dropping the flag from a factory would make it expect an
// instance, which callers have no other way to create.
const py::ClassSpec<PyBenchmarkResult> result_spec{{
    .name = "BenchmarkResult",
    .doc = "Python BenchmarkResult class\n\n"
        "A named benchmark outcome: statistics, or an error. Made by from_times or failure; calling the class raises "
        "TypeError.",
    .methods = {{"from_times", result_from_times, &from_times_sig, METH_STATIC},
                {"failure", result_failure, &failure_sig, METH_STATIC},
                {"format", result_format, &result_format_sig},
                {"print_detailed", result_print_detailed, &print_detailed_sig}},
    .getset = {{"name", result_name, nullptr, "Name of this benchmark"},
               {"stats", result_stats, nullptr, "Timing statistics"},
               {"success", result_success, nullptr, "Whether benchmark completed successfully"},
               {"error", result_error, nullptr, "Error message if failed"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&result_repr)}},
}};

// ---- BenchmarkConfig ----

PyObject* config_new(PyTypeObject* type, PyObject* a, PyObject* kw) {
  // The converted values are stored without a range check of their own beyond the 32-bit type, so
  // 0 is accepted for any of the three counts.
  return py::entry([&] {
    static const py::Signature sig{"BenchmarkConfig(iterations=20, rounds=3, warmup=3)", "", "BenchmarkConfig"};
    auto args = sig.parse_tuple(a, kw);
    bench::BenchmarkConfig c;
    // The fallbacks 20, 3 and 3 repeat the defaults in the signature text above and in the class
    // doc of config_spec; the three places must stay equal.
    c.iterations = args.extract_or<std::uint32_t>("iterations", 20);
    c.rounds = args.extract_or<std::uint32_t>("rounds", 3);
    c.warmup = args.extract_or<std::uint32_t>("warmup", 3);
    return py::make_instance<PyBenchmarkConfig>(type, PyBenchmarkConfig{c});
  });
}

const py::Signature quick_sig{"quick()", "Create a quick benchmark configuration", "BenchmarkConfig"};
const py::Signature thorough_sig{"thorough()", "Create a thorough benchmark configuration", "BenchmarkConfig"};
// By this text, a call of 0.3 ms with the default target gives 100 / 0.3 = 333.3, rounded up to
// 334 iterations. A call of 50 ms gives 2, raised to 10, and one of 0.001 ms gives 100000, cut to
// 10000.
const py::Signature calibrated_sig{"calibrated(sample_time_ms, target_time_ms=100.0)",
                                   "Create a calibrated benchmark configuration\n\n"
                                   "Args:\n"
                                   "    sample_time_ms: how long one call took, in milliseconds.\n"
                                   "    target_time_ms: how long a round should take, in milliseconds.\n\n"
                                   "Returns:\n"
                                   "    A BenchmarkConfig with ceil(target_time_ms / sample_time_ms) iterations kept "
                                   "within 10 to 10000, 5 rounds\n"
                                   "    and 3 warm-up iterations; the defaults when sample_time_ms is not positive.",
                                   "BenchmarkConfig"};

PyObject* config_quick(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    quick_sig.parse(a, n, kw);
    // new_object is used here and not make_instance, since a static method receives no type
    // argument to build from. The factories thus return a plain BenchmarkConfig.
    return py::new_object<PyBenchmarkConfig>(PyBenchmarkConfig{bench::BenchmarkConfig::quick()});
  });
}
PyObject* config_thorough(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    thorough_sig.parse(a, n, kw);
    return py::new_object<PyBenchmarkConfig>(PyBenchmarkConfig{bench::BenchmarkConfig::thorough()});
  });
}
PyObject* config_calibrated(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = calibrated_sig.parse(a, n, kw);
    auto sample = args.extract<double>("sample_time_ms");
    auto target = args.extract_or<double>("target_time_ms", 100.0);
    // The sample time is passed on unchecked, zero and negative values included. The fallback for
    // those belongs to BenchmarkConfig::calibrated, so there is a single place that decides it.
    return py::new_object<PyBenchmarkConfig>(PyBenchmarkConfig{bench::BenchmarkConfig::calibrated(sample, target)});
  });
}
// The member pointer type admits just 32-bit unsigned fields, which suits the three counts. A
// field of another type would need its own getter.
template <std::uint32_t bench::BenchmarkConfig::*F>
PyObject* config_field(PyObject* s, void*) {
  return py::entry([&] { return py::unsigned_integer(py::unwrap<PyBenchmarkConfig>(s).config.*F); });
}
PyObject* config_repr(PyObject* s) {
  return py::entry([&] { return py::str(bench::config_repr(py::unwrap<PyBenchmarkConfig>(s).config)); });
}

// The getset rows have no setter, so a config is fixed once made, and that is what lets
// config_field and config_repr read it without a borrow.
const py::ClassSpec<PyBenchmarkConfig> config_spec{{
    .name = "BenchmarkConfig",
    .doc = "BenchmarkConfig(iterations=20, rounds=3, warmup=3)\n--\n\n"
        "Python BenchmarkConfig class\n\n"
        "Args:\n"
        "    iterations: iterations per round.\n"
        "    rounds: rounds to run.\n"
        "    warmup: warm-up iterations before the measured ones.\n\n"
        "Raises:\n"
        "    OverflowError: a count is negative or past 2**32 - 1.",
    .new_ = config_new,
    .methods = {{"quick", config_quick, &quick_sig, METH_STATIC},
                {"thorough", config_thorough, &thorough_sig, METH_STATIC},
                {"calibrated", config_calibrated, &calibrated_sig, METH_STATIC}},
    .getset = {{"iterations", config_field<&bench::BenchmarkConfig::iterations>, nullptr,
                "Number of iterations per round"},
               {"rounds", config_field<&bench::BenchmarkConfig::rounds>, nullptr, "Number of rounds"},
               {"warmup", config_field<&bench::BenchmarkConfig::warmup>, nullptr, "Number of warmup iterations"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&config_repr)}},
}};

}  // namespace

// This stands outside the unnamed namespace because the results getter of the report group, in
// bench_report.cpp, wraps its records with it too. The record is taken by value and moved, so
// callers choose between giving up their copy and keeping it.
py::Ref new_benchmark_result_object(bench::BenchmarkResult r) {
  return py::new_object<PyBenchmarkResult>(PyBenchmarkResult{std::move(r)});
}

// The try block covers the length, the item access and the type check, so a failure in any of them
// is reported under the parameter name. The result is complete or an exception; a partly filled
// vector is not returned.
std::vector<bench::BenchmarkResult> extract_results(const py::Args& args, const char* param) {
  PyObject* o = args.get(param);
  std::vector<bench::BenchmarkResult> out;
  try {
    py::Ref seq = py::sequence_fast(o);
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw py::PythonError{};
    // The same cap as in read_samples applies, because the length comes from the caller's object
    // and may be far larger than what it delivers.
    out.reserve(std::min(static_cast<std::size_t>(n), max_reserve_unsized));
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::Ref item = py::Ref::check(PySequence_GetItem(o, i));
      // Items come from the caller and can be of any type, so the checked form is needed, unlike
      // for self. Copying a result copies its name and error text but just the pointer to the
      // statistics, so long sample lists are not duplicated.
      out.push_back(py::unwrap_checked<PyBenchmarkResult>(item.get()).result);
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // As in result_from_times, this must run inside the handler, after the forced-unwind case has
    // been let through.
    py::Args::rethrow_for(param);
  }
  return out;
}

void write_stdout_lines(const std::vector<std::string>& lines) {
  // Output already printed through sys.stdout must come first; a stream that cannot flush
  // (closed, replaced by an object without flush) does not stop the native write.
  if (PyObject* out = PySys_GetObject("stdout"); out && out != Py_None) {  // borrowed
    // PySys_GetObject gives a borrowed reference, and flush may run Python code that replaces
    // sys.stdout. Holding a reference keeps the stream alive until the call has returned.
    py::Ref held = py::Ref::borrow(out);
    // The result may be null when flush raised. It is therefore taken over without a check, so
    // that the failure can be dropped below and does not become a C++ exception.
    py::Ref r = py::Ref::steal(PyObject_CallMethod(held.get(), "flush", nullptr));
    // A Python error left pending here would later surface beside a successful return value, which
    // the interpreter reports as a SystemError.
    if (!r) PyErr_Clear();
  }
  // The bytes are written as they are and no newline is added, so every entry must bring its own
  // line ending. An empty string writes nothing.
  for (const std::string& line : lines) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      // A pipe or terminal may take just part of a line. If 80 bytes are offered and 50 are
      // accepted, the next pass sends the remaining 30 from the new position.
      ssize_t w = ::write(1, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        // errno is copied at once, because building the message allocates memory and calls further
        // library functions that may change it. Lines written before the failure stay written.
        int e = errno;
        throw Error(ErrorKind::os, "failed printing to stdout: " + std::string(std::strerror(e)) + " (os error " +
                                       std::to_string(e) + ")");
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

}  // namespace vorka::qc
