// array/python/stats_methods.cpp: whole-array statistics, axis reductions, covariance and
// histogram methods of ndarray.
#include "array/python/stats_methods.hpp"

#include "array/stats.hpp"
#include "core/py/convert.hpp"
#include "core/py/long_work.hpp"

namespace vorka::array {

namespace {

// Gives ndarray its statistics methods by parsing Python arguments, borrowing the array, calling a
// C++ statistic and converting the result. Methods without arguments and those that take an axis
// are generated by macros, which pair a signature with a thin function that forwards to a shared
// helper. Methods with other arguments are written out by hand. An empty optional from a statistic
// becomes None, while a plain double becomes a float. The axis reductions and the two matrix
// methods do their computing through long_work.
py::Ref optional_float(std::optional<double> v) { return v ? py::floating(*v) : py::none(); }

// A method without arguments whose result is a float (or None).
template <class F>
PyObject* no_args(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                  F f) {
  return py::entry([&]() -> py::Ref {
    check_no_args(sig, args, nargs, kw);
    const NdArray& a = borrow_ndarray(self);
    using R = decltype(f(a));
    // The branch is picked at compile time from the return type of f, so only the matching
    // conversion is compiled. A double gives a float, an NdArray a new ndarray, and anything else
    // must convert to std::optional<double>.
    if constexpr (std::is_same_v<R, double>)
      return py::floating(f(a));
    else if constexpr (std::is_same_v<R, NdArray>)
      return wrap_ndarray(f(a));
    else
      return optional_float(f(a));
  });
}

PyObject* axis_method(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kw, AxisOp op) {
  return py::entry([&] {
    auto a = sig.parse(args, nargs, kw);
    const NdArray& arr = borrow_ndarray(self);
    // The axis is read as an unsigned number, so there is no counting from the end as with -1 in
    // NumPy.
    auto axis = a.extract<std::uint64_t>("axis");
    // Only the reduction runs inside long_work. The lambda must therefore use no Python objects,
    // and wrap_ndarray, which creates one, stays outside it.
    return wrap_ndarray(py::long_work([&] { return reduce_axis(arr, axis, op); }));
  });
}

// Products of every pair of rows: quadratic in the rows, so run without the lock.
NdArray covariance_unlocked(const NdArray& a) {
  return py::long_work([&] { return covariance(a); });
}
// Like covariance_unlocked, this takes just the array and returns an NdArray, so it fits the fn
// slot of VORKA_NO_ARGS, and no_args wraps the matrix once long_work has returned. The work grows
// fast: 1,000 rows already make 500,500 distinct pairs, counting each row with itself.
NdArray correlation_unlocked(const NdArray& a) {
  return py::long_work([&] { return correlation(a); });
}

}  // namespace

// The expansion ends in its own semicolon, so uses add none. The name##_sig pattern is what the
// function bodies below refer to.
#define VORKA_SIG(name, text, doc) const py::Signature name##_sig{text, doc, "ndarray"};
// For sum this builds the text "sum($self)", the constant sum_sig and the function sum_method.
// Wrapping fn in a lambda gives no_args a callable whose return type it can inspect, so one macro
// serves floats, optional floats and arrays.
#define VORKA_NO_ARGS(name, doc, fn)                                                             \
  VORKA_SIG(name, #name "($self)", doc)                                                          \
  PyObject* name##_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) { \
    return no_args(name##_sig, self, args, nargs, kw, [](const NdArray& a) { return fn(a); });   \
  }
// The operation is passed on as an ordinary value, so all axis methods share the single compiled
// body of axis_method.
#define VORKA_AXIS(name, doc, op)                                                                \
  VORKA_SIG(name, #name "($self, axis)", doc)                                                    \
  PyObject* name##_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) { \
    return axis_method(name##_sig, self, args, nargs, kw, op);                                   \
  }

// The first argument becomes both the Python name and the prefix of the C++ names. A new entry
// also needs its declaration and its place in a table macro in stats_methods.hpp. Whether a method
// can return None follows from the return type of the function in the last argument.
VORKA_NO_ARGS(sum, "Sum of array elements.", stat_sum)
VORKA_NO_ARGS(mean, "Mean of array elements.", stat_mean)
VORKA_NO_ARGS(min, "Minimum value.", stat_min)
VORKA_NO_ARGS(max, "Maximum value.", stat_max)
VORKA_NO_ARGS(std, "Standard deviation.", stat_std)
VORKA_NO_ARGS(var, "Variance.", stat_var)
VORKA_NO_ARGS(median, "Median of all elements.", stat_median)
VORKA_NO_ARGS(mode, "Mode (most frequent value).", stat_mode)
VORKA_NO_ARGS(skew, "Skewness of all elements.", stat_skew)
VORKA_NO_ARGS(kurtosis, "Excess kurtosis of all elements.", stat_kurtosis)
VORKA_NO_ARGS(zscore, "Z-scores for all elements.", stat_zscore)
VORKA_NO_ARGS(iqr, "Interquartile range.", stat_iqr)
VORKA_NO_ARGS(geometric_mean, "Geometric mean.", stat_geometric_mean)
VORKA_NO_ARGS(harmonic_mean, "Harmonic mean.", stat_harmonic_mean)
VORKA_NO_ARGS(sem, "Standard error of the mean.", stat_sem)
VORKA_NO_ARGS(coefficient_of_variation, "Coefficient of variation.", stat_coefficient_of_variation)
VORKA_NO_ARGS(var_pop, "Population variance (N denominator).", stat_var_pop)
VORKA_NO_ARGS(std_pop, "Population standard deviation (N denominator).", stat_std_pop)
VORKA_NO_ARGS(corrcoef, "Correlation coefficient matrix (for 2D arrays).", correlation_unlocked)
VORKA_NO_ARGS(cov, "Covariance matrix (for 2D arrays).", covariance_unlocked)

VORKA_AXIS(sum_axis, "Sum along axis.", AxisOp::sum)
VORKA_AXIS(mean_axis, "Mean along axis.", AxisOp::mean)
VORKA_AXIS(min_axis, "Min along axis.", AxisOp::min)
VORKA_AXIS(max_axis, "Max along axis.", AxisOp::max)
VORKA_AXIS(var_axis, "Variance along axis.", AxisOp::var)
VORKA_AXIS(std_axis, "Standard deviation along axis.", AxisOp::std)

VORKA_SIG(moment, "moment($self, n)", "Central moment of order n.")
PyObject* moment_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = moment_sig.parse(args, nargs, kw);
    const NdArray& arr = borrow_ndarray(self);
    // The order is read as a signed 32-bit integer and passed on without a range check here.
    return py::floating(stat_moment(arr, a.extract<std::int32_t>("n")));
  });
}

VORKA_SIG(trim_mean, "trim_mean($self, proportiontocut)",
          "Trimmed mean.\n\nArgs:\n    proportiontocut: the share of values cut from each end, from 0 to 0.5.\n\n"
          "Returns:\n    A float.")
PyObject* trim_mean_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = trim_mean_sig.parse(args, nargs, kw);
    const NdArray& arr = borrow_ndarray(self);
    // The share applies to each end separately: with 10 values and 0.1, one value goes from the
    // bottom and one from the top, and the mean covers the other 8.
    return py::floating(stat_trim_mean(arr, a.extract<double>("proportiontocut")));
  });
}

VORKA_SIG(percentile, "percentile($self, q)",
          "Percentile (0-100).\n\nArgs:\n    q: the percentile, from 0 to 100.\n\nReturns:\n    A float (linear interpolation), or None "
          "(no values, or q out of range).\n\nRaises:\n    ValueError: q is NaN.")
PyObject* percentile_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = percentile_sig.parse(args, nargs, kw);
    const NdArray& arr = borrow_ndarray(self);
    double q = a.extract<double>("q");
    // The last argument selects the scale of q: false means 0 to 100, true means 0 to 1. Thus
    // percentile(25) and quantile(0.25) ask for the same point.
    return optional_float(stat_percentile(arr, q, false));
  });
}

VORKA_SIG(quantile, "quantile($self, q)",
          "Quantile (0-1).\n\nArgs:\n    q: the quantile, from 0 to 1.\n\nReturns:\n    A float (linear interpolation), or None "
          "(no values, or q out of range).\n\nRaises:\n    ValueError: q is NaN.")
PyObject* quantile_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = quantile_sig.parse(args, nargs, kw);
    const NdArray& arr = borrow_ndarray(self);
    double q = a.extract<double>("q");
    // Passing true makes q a fraction, so the 25 that percentile accepts is out of range here and
    // gives None.
    return optional_float(stat_percentile(arr, q, true));
  });
}

VORKA_SIG(histogram, "histogram($self, bins)",
          "Histogram.\n\nArgs:\n    bins: the number of equal-width bins.\n\nReturns:\n    A (counts, edges) tuple of lists, len(edges) == bins + 1.")
PyObject* histogram_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = histogram_sig.parse(args, nargs, kw);
    const NdArray& arr = borrow_ndarray(self);
    // The whole histogram is computed into C++ vectors before the first Python object is made.
    Histogram h = histogram(arr, a.extract<std::uint64_t>("bins"));
    py::Ref counts = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(h.counts.size())));
    // Each new number is released into the list because PyList_SetItem takes ownership of it.
    for (std::size_t i = 0; i < h.counts.size(); ++i)
      PyList_SetItem(counts.get(), static_cast<Py_ssize_t>(i), py::unsigned_integer(h.counts[i]).release());
    // The edges need a list size of their own, being one longer than the counts: 4 bins from 0 to
    // 8 have the edges 0, 2, 4, 6 and 8.
    py::Ref edges = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(h.edges.size())));
    for (std::size_t i = 0; i < h.edges.size(); ++i)
      PyList_SetItem(edges.get(), static_cast<Py_ssize_t>(i), py::floating(h.edges[i]).release());
    // PyTuple_Pack takes its own references, so both Refs keep theirs and drop them on return,
    // leaving the tuple as the lists' owner.
    return py::Ref::check(PyTuple_Pack(2, counts.get(), edges.get()));
  });
}

}  // namespace vorka::array
