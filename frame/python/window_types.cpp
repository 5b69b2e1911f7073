// frame/python/window_types.cpp: the Rolling, Expanding and Ewm classes.
#include "core/py/convert.hpp"
#include "core/py/long_work.hpp"
#include "core/text/number_text.hpp"
#include "frame/ewm.hpp"
#include "frame/python/types.hpp"
#include "frame/python/windows.hpp"
#include "frame/stats.hpp"

#include <cmath>

namespace vorka::frame {

// Gives Python three window classes, each holding a snapshot of a Series and its settings. No
// method changes a window: min_periods and adjust_flag return a new one, and each statistic is
// computed afresh when called and wrapped as a Series. Rolling and Expanding fill a WindowParams
// and share window_stat, then pass through window_result, which decides about labels and name. Ewm
// first reduces its span, alpha or halflife to a smoothing factor in ewm_alpha and then calls
// ewm_mean or ewm_variance.
py::Ref new_rolling(Rolling r) { return py::new_object<Rolling>(std::move(r)); }
py::Ref new_expanding(Expanding e) { return py::new_object<Expanding>(std::move(e)); }
py::Ref new_ewm(Ewm e) { return py::new_object<Ewm>(std::move(e)); }
PyTypeObject* rolling_type() { return py::type_object<Rolling>(); }
PyTypeObject* expanding_type() { return py::type_object<Expanding>(); }
PyTypeObject* ewm_type() { return py::type_object<Ewm>(); }

namespace {

// Rolling results keep the snapshot's labels and name; expanding ones are 0..n-1 without a name.
Series window_result(const Series& src, ColumnRef values, bool keep_labels) {
  // A Series built from values alone has the plain 0..n-1 labels and no name, which is already the
  // expanding result.
  Series out(std::move(values));
  if (keep_labels) {
    // Copying the labels is right as long as values has one entry for each row of src, so a
    // statistic used with keep_labels must not change the number of rows.
    out.index = src.index;
    out.name = src.name;
  }
  return out;
}

// ---- Rolling ----

const py::Signature rolling_min_periods_sig{"min_periods($self, min_periods)",
                                            "Set minimum periods.\n\nArgs:\n    min_periods: the least number of values a window needs for a result.\n\n"
                                            "Returns:\n    A new window; this one is unchanged.", "Rolling"};

// Keeps the window length and replaces the minimum: rolling(3) starts with 3 and 3, and
// min_periods(1) on it gives a window with 3 and 1, while the first still has 3 and 3.
PyObject* rolling_min_periods(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto mp = rolling_min_periods_sig.parse(args, nargs, kw).extract<std::uint64_t>("min_periods");
    py::Borrowed<Rolling> r(self);
    return new_rolling(Rolling{series_clone(r->series), r->window, mp});
  });
}

// The statistic is a template argument, so each Python method gets a function of its own with the
// fixed C signature, while sig brings the matching argument check and help.
template <WindowStat stat>
PyObject* rolling_stat(PyObject* self, const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kw) {
  return py::entry([&] {
    sig.parse(args, nargs, kw);
    py::Borrowed<Rolling> r(self);
    // The params hold a pointer to the series inside self, not a copy, so r must outlive the
    // computation. false marks a window of fixed length.
    WindowParams p{&r->series, false, r->window, r->min_periods};
    // The computation runs in long_work; building the labelled result and the Python object
    // happens after it. true keeps the labels and the name.
    return wrap_series(window_result(r->series, py::long_work([&] { return window_stat(p, stat); }), true));
  });
}

// VORKA_WINDOW(Rolling, rolling, sum, sum, ...) defines rolling_sum_sig with the text sum($self)
// and the function rolling_sum, which calls rolling_stat<WindowStat::sum>. The lower argument thus
// picks the template as well as the prefix, so a class using the macro needs a template named
// lower_stat defined before it.
#define VORKA_WINDOW(cls, lower, name, stat, text)                                                        \
  const py::Signature lower##_##name##_sig{#name "($self)", text, #cls};                                  \
  PyObject* lower##_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {       \
    return lower##_stat<WindowStat::stat>(self, lower##_##name##_sig, args, nargs, kw);                   \
  }

VORKA_WINDOW(Rolling, rolling, sum, sum, "Rolling sum.")
VORKA_WINDOW(Rolling, rolling, mean, mean, "Rolling mean.")
VORKA_WINDOW(Rolling, rolling, min, min, "Rolling min.")
VORKA_WINDOW(Rolling, rolling, max, max, "Rolling max.")
VORKA_WINDOW(Rolling, rolling, std, std, "Rolling standard deviation.")
VORKA_WINDOW(Rolling, rolling, var, var, "Rolling variance.")

PyObject* rolling_repr(PyObject* self) {
  return py::entry([&] {
    py::Borrowed<Rolling> r(self);
    // A fresh rolling(3) prints Rolling(window=3, min_periods=3), as Series.rolling passes the
    // window for both.
    return py::str(vorka::fill("Rolling(window={}, min_periods={})", r->window, r->min_periods));
  });
}

// The spec sets no .new_; the windows made in this code come from new_rolling. A function
// generated by the macro becomes visible in Python once it is listed here.
const py::ClassSpec<Rolling> rolling_spec{{
    .name = "Rolling",
    .doc = "Python wrapper for rolling window operations.",
    .methods =
        {
            {"min_periods", rolling_min_periods, &rolling_min_periods_sig},
            {"sum", rolling_sum, &rolling_sum_sig},
            {"mean", rolling_mean, &rolling_mean_sig},
            {"min", rolling_min, &rolling_min_sig},
            {"max", rolling_max, &rolling_max_sig},
            {"std", rolling_std, &rolling_std_sig},
            {"var", rolling_var, &rolling_var_sig},
        },
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(rolling_repr)}},
}};

// ---- Expanding ----

const py::Signature expanding_min_periods_sig{"min_periods($self, min_periods=1)",
                                              "Set minimum periods.\n\n"
                                              "Args:\n"
                                              "    min_periods: the least number of values a window needs for a result.\n\n"
                                              "Returns:\n"
                                              "    A new window; this one is unchanged.",
                                              "Expanding"};

PyObject* expanding_min_periods(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    // Called without an argument this gives 1, the same minimum that Series.expanding starts with,
    // so it undoes an earlier setting in the new window.
    auto mp = expanding_min_periods_sig.parse(args, nargs, kw).extract_or<std::uint64_t>("min_periods", 1);
    py::Borrowed<Expanding> e(self);
    return new_expanding(Expanding{series_clone(e->series), mp});
  });
}

template <WindowStat stat>
PyObject* expanding_stat(PyObject* self, const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kw) {
  return py::entry([&] {
    sig.parse(args, nargs, kw);
    py::Borrowed<Expanding> e(self);
    // true marks a window that grows from the first row, so there is no length to give and the
    // window field is 0.
    WindowParams p{&e->series, true, 0, e->min_periods};
    // false drops the source's labels and name, the one difference from the rolling path after the
    // computation.
    return wrap_series(window_result(e->series, py::long_work([&] { return window_stat(p, stat); }), false));
  });
}

VORKA_WINDOW(Expanding, expanding, sum, sum, "Expanding sum.")
VORKA_WINDOW(Expanding, expanding, mean, mean, "Expanding mean.")
VORKA_WINDOW(Expanding, expanding, min, min, "Expanding min.")
VORKA_WINDOW(Expanding, expanding, max, max, "Expanding max.")
VORKA_WINDOW(Expanding, expanding, std, std, "Expanding standard deviation.")
VORKA_WINDOW(Expanding, expanding, var, var, "Expanding variance.")

#undef VORKA_WINDOW

PyObject* expanding_repr(PyObject* self) {
  return py::entry([&] {
    py::Borrowed<Expanding> e(self);
    return py::str(vorka::fill("Expanding(min_periods={})", e->min_periods));
  });
}

const py::ClassSpec<Expanding> expanding_spec{{
    .name = "Expanding",
    .doc = "Python wrapper for expanding window operations.",
    .methods =
        {
            {"min_periods", expanding_min_periods, &expanding_min_periods_sig},
            {"sum", expanding_sum, &expanding_sum_sig},
            {"mean", expanding_mean, &expanding_mean_sig},
            {"min", expanding_min, &expanding_min_sig},
            {"max", expanding_max, &expanding_max_sig},
            {"std", expanding_std, &expanding_std_sig},
            {"var", expanding_var, &expanding_var_sig},
        },
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(expanding_repr)}},
}};

// ---- Ewm ----

// The smoothing factor from the one parameter present (Series.ewm takes one only, checked), by
// way of the centre of mass as pandas takes it, so the factor's bits are pandas' own.
double ewm_alpha(const Ewm& e) {
  // This value stands if no parameter is set, a case Series.ewm refuses.
  double com = 4.5;  // span 10
  // Span 10 gives a centre of mass of 4.5 and a factor of 1 / 5.5, about 0.182; span 1 gives 0 and
  // a factor of 1. A half-life of 1 gives a decay of 0.5 per step, hence 1 / 0.5 - 1 = 1 and a
  // factor of 0.5.
  if (e.span) com = (*e.span - 1.0) / 2.0;
  else if (e.alpha) com = 1.0 / *e.alpha - 1.0;
  else if (e.halflife) com = 1.0 / (1.0 - std::exp(std::log(0.5) / *e.halflife)) - 1.0;
  // For alpha this looks like a detour back to the same number, but the two divisions can round
  // the last bits differently. Returning *e.alpha directly could change results.
  return 1.0 / (1.0 + com);
}

const py::Signature ewm_min_periods_sig{"min_periods($self, min_periods)",
                                        "Set minimum periods.\n\nArgs:\n    min_periods: the least number of values a window needs for a result.\n\n"
                                        "Returns:\n    A new window; this one is unchanged.", "Ewm"};
const py::Signature ewm_adjust_sig{"adjust_flag($self, adjust)", "Set adjust flag.", "Ewm"};
const py::Signature ewm_mean_sig{"mean($self)", "EWM mean.", "Ewm"};
const py::Signature ewm_var_sig{"var($self)", "EWM variance.", "Ewm"};
const py::Signature ewm_std_sig{"std($self)", "EWM standard deviation.", "Ewm"};

PyObject* ewm_min_periods(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto mp = ewm_min_periods_sig.parse(args, nargs, kw).extract<std::uint64_t>("min_periods");
    py::Borrowed<Ewm> e(self);
    // The whole struct is copied so that the decay and an earlier adjust_flag survive:
    // ewm(span=10).adjust_flag(False).min_periods(3) still has adjust false.
    Ewm out = *e;
    out.min_periods = mp;
    return new_ewm(std::move(out));
  });
}

PyObject* ewm_adjust_flag(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    // adjust has no default, so the caller must say which way the flag goes; min_periods and the
    // decay are carried over by the copy below.
    bool adjust = ewm_adjust_sig.parse(args, nargs, kw).extract<bool>("adjust");
    py::Borrowed<Ewm> e(self);
    Ewm out = *e;
    out.adjust = adjust;
    return new_ewm(std::move(out));
  });
}

PyObject* ewm_mean_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    ewm_mean_sig.parse(args, nargs, kw);
    py::Borrowed<Ewm> e(self);
    // The factor is worked out on each call from the stored parameter. The pointer to the series
    // is valid because e stays borrowed until the result is wrapped.
    return wrap_series(ewm_mean(EwmParams{&e->series, ewm_alpha(*e), e->min_periods, e->adjust}));
  });
}

// deviation selects the standard deviation when true and the variance when false; the rest is
// common to both. Note that sig comes before self here, the reverse of rolling_stat.
template <bool deviation>
PyObject* ewm_spread_method(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kw) {
  return py::entry([&] {
    sig.parse(args, nargs, kw);
    py::Borrowed<Ewm> e(self);
    return wrap_series(Series(ewm_variance(EwmParams{&e->series, ewm_alpha(*e), e->min_periods, e->adjust}, deviation)));
  });
}

PyObject* ewm_var_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return ewm_spread_method<false>(ewm_var_sig, self, args, nargs, kw);
}

PyObject* ewm_std_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return ewm_spread_method<true>(ewm_std_sig, self, args, nargs, kw);
}

PyObject* ewm_repr(PyObject* self) {
  return py::entry([&] {
    py::Borrowed<Ewm> e(self);
    // The parameters are tried in the same order as in ewm_alpha, so the text names the one the
    // factor comes from. min_periods and adjust are not shown.
    if (e->span) return py::str(vorka::fill("Ewm(span={})", float_plain_text(*e->span)));
    if (e->alpha) return py::str(vorka::fill("Ewm(alpha={})", float_plain_text(*e->alpha)));
    // With neither span nor alpha set, the half-life is the one given; value_or keeps the read
    // defined even for an Ewm with none of them.
    return py::str(vorka::fill("Ewm(halflife={})", float_plain_text(e->halflife.value_or(0.0))));
  });
}

// Python's std and var map to the two instances of ewm_spread_method, while mean has a function of
// its own.
const py::ClassSpec<Ewm> ewm_spec{{
    .name = "Ewm",
    .doc = "Python wrapper for EWM (exponentially weighted moving) operations.",
    .methods =
        {
            {"min_periods", ewm_min_periods, &ewm_min_periods_sig},
            {"adjust_flag", ewm_adjust_flag, &ewm_adjust_sig},
            {"mean", ewm_mean_method, &ewm_mean_sig},
            {"var", ewm_var_method, &ewm_var_sig},
            {"std", ewm_std_method, &ewm_std_sig},
        },
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(ewm_repr)}},
}};

}  // namespace
}  // namespace vorka::frame
