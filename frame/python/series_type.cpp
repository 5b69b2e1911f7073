// frame/python/series_type.cpp: the Series class (constructor, length, item access, repr, name,
// statistics, cleaning and the window factories).
#include "core/py/convert.hpp"
#include "core/py/long_work.hpp"
#include "frame/python/convert.hpp"
#include "frame/python/types.hpp"
#include "frame/python/windows.hpp"
#include "frame/sort.hpp"
#include "frame/stats.hpp"

#include <cmath>
#include <cxxabi.h>
#include <numeric>

namespace vorka::frame {

// Binds the native Series to Python. The Python-facing bodies, length aside, run inside py::entry
// or py::entry_status, so they can throw; they parse arguments through a Signature, borrow the
// Series held in self, call the engine and wrap what it returns. Sorting, filling and dropping
// build new Series, and the name setter is the one place here that changes an existing one, under
// BorrowedMut. The window factories hand over a clone, so a window does not follow later renames.
// series_spec at the end ties the functions to their Python names.
py::Ref wrap_series(Series s) { return py::new_object<Series>(std::move(s)); }
// The reference points into the Python object, so the caller must keep o alive for as long as it
// uses the result.
const Series& series_of(PyObject* o) { return py::unwrap_checked<Series>(o); }

namespace {

// The help text is empty because the class text, signature line included, is given as .doc in
// series_spec.
const py::Signature new_sig{"Series(data, name=None)", "", "Series"};
const py::Signature tolist_sig{"tolist($self)", "Convert to list.", "Series"};

PyObject* series_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = new_sig.parse_tuple(args, kwargs);
    // The price is checked before column_from_sequence runs, so data that is refused here is
    // refused before a column is built from it.
    check_result_bytes(sequence_column_price(a.get("data"), "data"));
    // The data are converted before the name, as always (a bad name is reported after bad data);
    // a name that is a str is already read for the refusal's text.
    std::string where;
    // This early look at the name serves error text alone. A name that is missing or not a str
    // leaves where empty, and extract_optional below decides whether it is acceptable.
    if (PyObject* given = a.get("name"); given && PyUnicode_Check(given)) {
      Py_ssize_t size = 0;
      if (const char* text = PyUnicode_AsUTF8AndSize(given, &size)) where = in_column("column", {text, static_cast<std::size_t>(size)});
      else PyErr_Clear();  // refused as the name below
    }
    ColumnRef column = column_from_sequence(a.get("data"), "data", where);
    auto name = a.extract_optional<std::string>("name");
    // type is the class Python called, so it is passed on and not replaced by a fixed one.
    return py::make_instance<Series>(type, Series(std::move(column), std::move(name)));
  });
}

// There is no py::entry around this body, so nothing in it may throw. It also takes no borrow,
// unlike the functions that read the name.
Py_ssize_t series_len(PyObject* self) {
  // Called by the interpreter on a Series only; the cells never change.
  return static_cast<Py_ssize_t>(py::unwrap<Series>(self).size());
}

// The index is unsigned, so s[-1] is an error and does not mean the last item. The key is
// converted before the borrow is taken, and a key that fails to convert is reported under the name
// index.
PyObject* series_getitem(PyObject* self, PyObject* key) {
  return py::entry([&] {
    std::uint64_t index = 0;
    try {
      index = py::extract<std::uint64_t>(key);
    } catch (abi::__forced_unwind&) {
      // The GNU runtime ends a thread (pthread_exit, cancellation) by this unwinding, and aborts
      // the process if a catch (...) swallows it. It must therefore pass through before the
      // general handler.
      throw;
    } catch (...) {
      py::Args::rethrow_for("index");
    }
    py::Borrowed<Series> s(self);
    // With three values, 2 is the last index accepted and 3 is refused; an empty series refuses
    // every index. The test must come before the cell is read.
    if (index >= s->size()) throw FrameError::index_out_of_bounds(index, s->size());
    return frame_value_to_py((*s)[index]);
  });
}

PyObject* series_repr(PyObject* self) {
  return py::entry([&] {
    py::Borrowed<Series> s(self);
    // The name as Python writes it: the str's repr ('a'), or None.
    std::string name = "None";
    // Going through PyObject_Repr gets Python's own quoting and escapes: the name a with three
    // values prints Series(name='a', len=3), and the name it's is put in double quotes.
    if (s->name) name = py::extract<std::string>(py::Ref::check(PyObject_Repr(py::str(*s->name).get())).get());
    return py::str(vorka::fill("Series(name={}, len={})", name, s->size()));
  });
}

PyObject* get_name(PyObject* self, void*) {
  return py::entry([&] {
    py::Borrowed<Series> s(self);
    // An unnamed series reads as None, while one named with an empty str reads as that empty str.
    return s->name ? py::str(*s->name) : py::none();
  });
}

int set_name(PyObject* self, PyObject* value, void*) {
  return py::entry_status([&] {
    // Python calls a setter with a null value for del s.name, so this test must come before value
    // is used.
    if (!value) throw Error(ErrorKind::attribute, "can't delete attribute");
    std::string name;
    try {
      name = py::extract<std::string>(value);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("name");
    }
    // The mutable borrow starts after the conversion has succeeded: a bad value leaves the old
    // name in place, and the borrow covers no more than the assignment.
    py::BorrowedMut<Series> s(self);
    s->name = std::move(name);
  });
}

PyObject* tolist_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    // The result is dropped on purpose; the call is made so that unexpected arguments are refused.
    tolist_sig.parse(args, nargs, kw);
    py::Borrowed<Series> s(self);
    return column_to_list(*s->column);
  });
}

// Methods without arguments that read the series and return one Python value.
#define VORKA_READ(name, sigtext, text, body)                                                     \
  const py::Signature name##_sig{sigtext, text, "Series"};                                         \
  PyObject* name##_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) { \
    return py::entry([&] {                                                                         \
      name##_sig.parse(args, nargs, kw);                                                           \
      py::Borrowed<Series> b(self);                                                                \
      const Series& s = *b;                                                                        \
      body                                                                                         \
    });                                                                                            \
  }

// Each use defines name_sig and name_method, the pair that M looks up below. Braces do not shield
// commas from the preprocessor, so a body may hold commas inside parentheses alone. In dropna and
// isna, missing holds one byte per row: [1, NaN, 3] gives 0, 1, 0, so dropna keeps positions 0 and
// 2 and isna lists False, True, False. PyList_SetItem takes over the reference it is given, hence
// release() there.
VORKA_READ(sum, "sum($self)", "Sum of values.", return frame_value_to_py(series_stat(s, Reduction::sum));)
VORKA_READ(mean, "mean($self)", "Mean of values.", return frame_value_to_py(series_stat(s, Reduction::mean));)
VORKA_READ(min, "min($self)", "Minimum value.", return frame_value_to_py(series_stat(s, Reduction::min));)
VORKA_READ(max, "max($self)", "Maximum value.", return frame_value_to_py(series_stat(s, Reduction::max));)
VORKA_READ(std, "std($self)", "Standard deviation.", return frame_value_to_py(series_stat(s, Reduction::std));)
VORKA_READ(var, "var($self)", "Variance.", return frame_value_to_py(series_stat(s, Reduction::var));)
VORKA_READ(median, "median($self)", "Median value.", return frame_value_to_py(series_stat(s, Reduction::median));)
VORKA_READ(count, "count($self)", "Count non-null values.", return frame_value_to_py(series_stat(s, Reduction::count));)
VORKA_READ(unique, "unique($self)", "Unique values.", return column_to_list(*series_unique(s));)
VORKA_READ(dropna, "dropna($self)", "Drop missing values (Null and NaN).", {
  std::vector<std::uint8_t> missing(s.column->size());
  missing_rows(*s.column, missing.data());
  std::vector<std::uint64_t> keep;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!missing[i]) keep.push_back(i);
  return wrap_series(series_take_positions(s, keep));
})
VORKA_READ(isna, "isna($self)", "Check if values are missing (Null or NaN).", {
  std::vector<std::uint8_t> missing(s.column->size());
  missing_rows(*s.column, missing.data());
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(s.size())));
  for (std::size_t i = 0; i < s.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::boolean(missing[i] != 0).release());
  return list;
})
VORKA_READ(expanding, "expanding($self)", "Create an expanding window.",
           return new_expanding(Expanding{series_clone(s), 1});)

#undef VORKA_READ

const py::Signature sort_values_sig{"sort_values($self, ascending=True)",
                                    "Sort values.\n\n"
                                    "Args:\n"
                                    "    ascending: smallest first when True.\n\n"
                                    "Returns:\n"
                                    "    A new Series.",
                                    "Series"};
const py::Signature fillna_sig{"fillna($self, value)",
                               "Fill missing values (Null and NaN).\n\n"
                               "Args:\n"
                               "    value: the value each Null or NaN becomes.\n\n"
                               "Returns:\n"
                               "    A new Series.",
                               "Series"};
// All three parameters default to None, so parsing alone accepts none or several of them;
// ewm_method does the counting.
const py::Signature ewm_sig{"ewm($self, span=None, alpha=None, halflife=None)",
                            "Create an EWM window.\n\n"
                            "Args:\n"
                            "    span: the decay as a span, or None.\n"
                            "    alpha: the smoothing factor, or None.\n"
                            "    halflife: the decay as a half-life, or None (give exactly one of the three).\n\n"
                            "Returns:\n"
                            "    An Ewm.",
                            "Series"};
const py::Signature rolling_sig{"rolling($self, window)", "Rolling window (already existing, expose via binding).",
                                "Series"};

PyObject* sort_values_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    bool ascending = sort_values_sig.parse(args, nargs, kw).extract_or<bool>("ascending", true);
    // A copy shares the cells and keeps the name as it is now: the sort runs without the lock.
    const Series s = series_clone(*py::Borrowed<Series>(self));
    // The lambda works on native data alone, and wrap_series stays outside it because it creates a
    // Python object. Positions are sorted in place of cells: [30, 10, 20] ascending turns 0, 1, 2
    // into 1, 2, 0, and taking those rows gives 10, 20, 30.
    return wrap_series(py::long_work([&] {
      std::vector<std::uint64_t> positions(s.size());
      std::iota(positions.begin(), positions.end(), std::uint64_t{0});
      sort_positions(*s.column, positions, ascending);
      return series_take_positions(s, positions);
    }));
  });
}

PyObject* fillna_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    // The value is converted before the borrow is taken. The parsed arguments live until the end
    // of this statement, long enough for the pointer that get returns.
    FrameValue value = py_to_frame_value(fillna_sig.parse(args, nargs, kw).get("value"));
    py::Borrowed<Series> s(self);
    return wrap_series(series_fillna(*s, std::move(value)));
  });
}

PyObject* ewm_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = ewm_sig.parse(args, nargs, kw);
    Ewm e;
    e.span = a.extract_optional<double>("span");
    e.alpha = a.extract_optional<double>("alpha");
    e.halflife = a.extract_optional<double>("halflife");
    // Each has_value() counts as 0 or 1, so span=10 with halflife=2 gives 2 and is refused.
    const int given = e.span.has_value() + e.alpha.has_value() + e.halflife.has_value();
    if (given == 0) throw Error(ErrorKind::value, "must specify one of: span, alpha, halflife");
    // Each names the smoothing factor on its own: two of them would leave one unheard.
    if (given > 1) throw Error(ErrorKind::value, "comass, span, halflife, and alpha are mutually exclusive");
    // A span below 1, a half-life not above 0 or such an alpha (NaN too) is a smoothing factor
    // outside (0, 1].
    if (e.span && !(*e.span >= 1.0)) throw Error(ErrorKind::value, "span must satisfy: span >= 1");
    // The test is negated because comparisons with NaN are false: *e.halflife <= 0.0 would let NaN
    // through.
    if (e.halflife && !(*e.halflife > 0.0)) throw Error(ErrorKind::value, "halflife must satisfy: halflife > 0");
    if (e.alpha && !(*e.alpha > 0.0 && *e.alpha <= 1.0))
      throw Error(ErrorKind::value, "alpha must satisfy: 0 < alpha <= 1");
    py::Borrowed<Series> s(self);
    // min_periods and adjust are not set here and keep the defaults of Ewm.
    e.series = series_clone(*s);
    return new_ewm(std::move(e));
  });
}

PyObject* rolling_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto window = rolling_sig.parse(args, nargs, kw).extract<std::uint64_t>("window");
    py::Borrowed<Series> s(self);
    // The second window is min_periods: rolling(3) asks for three values per window until
    // min_periods() gives a window with another number.
    return new_rolling(Rolling{series_clone(*s), window, window});
  });
}

// M(sum) becomes {"sum", sum_method, &sum_sig}, so a method listed this way needs both names
// defined above.
#define M(name) {#name, name##_method, &name##_sig}

// The first line of .doc, up to the -- line, is the form from which CPython takes a class's
// __text_signature__; it must start with the class name. Subscripting goes through the mapping
// slot, which hands over the key as written, without adding the length to negative ones.
const py::ClassSpec<Series> series_spec{{
    .name = "Series",
    .doc = "Series(data, name=None)\n--\n\nPython wrapper for Series.\n\n"
           "Args:\n"
           "    data: a list of values.\n"
           "    name: the series' name, or None.",
    .new_ = series_new,
    .methods = {M(tolist), M(sum), M(mean), M(min), M(max), M(std), M(var), M(median), M(count), M(unique),
                M(sort_values), M(fillna), M(dropna), M(isna), M(expanding), M(ewm), M(rolling)},
    .getset = {{"name", get_name, set_name, "Get the series name."}},
    .slots =
        {
            {Py_tp_repr, reinterpret_cast<void*>(series_repr)},
            {Py_mp_subscript, reinterpret_cast<void*>(series_getitem)},
            {Py_mp_length, reinterpret_cast<void*>(series_len)},
        },
}};

#undef M

}  // namespace
}  // namespace vorka::frame
