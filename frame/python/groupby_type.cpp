// frame/python/groupby_type.cpp: DataFrame.groupby and the GroupBy class.
#include "core/py/long_work.hpp"
#include "core/py/convert.hpp"
#include "frame/group.hpp"
#include "frame/python/convert.hpp"
#include "frame/python/methods.hpp"
#include "frame/python/types.hpp"

namespace vorka::frame {

// The key names as given and a copy of the frame (sharing its columns); grouped afresh per call.
struct GroupBy {
  // The names are kept as text and looked up in frame at each aggregation, so their order here is
  // the one passed on to the grouping.
  std::vector<std::string> by;
  DataFrame frame;
};

namespace dfm {

const py::Signature groupby_sig{"groupby($self, by)", "Group by one or more columns.", "DataFrame"};

// Stores the request without grouping anything, and does not look the names up in the frame. The
// clone belongs to the GroupBy object, which can therefore outlive the DataFrame it came from.
PyObject* groupby_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = groupby_sig.parse(args, nargs, kw);
    auto by = column_names(a, "by");
    return py::new_object<GroupBy>(GroupBy{std::move(by), frame_clone(frame_of(self))});
  });
}

}  // namespace dfm

namespace {

const GroupBy& groupby_of(PyObject* o) { return py::unwrap_checked<GroupBy>(o); }

// Each read of the property groups the rows again, since nothing is cached; callers that need the
// number repeatedly should keep it.
PyObject* get_ngroups(PyObject* self, void*) {
  return py::entry([&] {
    const GroupBy& g = groupby_of(self);
    return py::unsigned_integer(py::long_work([&] { return frame_group_rows(g.frame, g.by).ngroups(); }));
  });
}

PyObject* groupby_repr(PyObject* self) {
  return py::entry([&] {
    const GroupBy& g = groupby_of(self);
    std::string names = "[";
    // The separator goes before every name but the first, so an empty list prints as [].
    for (std::size_t i = 0; i < g.by.size(); ++i) {
      if (i) names += ", ";
      names += repr_quoted(g.by[i]);
    }
    names += "]";
    return py::str(vorka::fill("GroupBy(by={})", names));
  });
}

// Defines the signature and the method of one aggregation. The single name serves as the Python
// name, the prefix of both C++ identifiers and the Aggregation enumerator, so all of them must be
// spelled alike. The result is wrapped after long_work returns.
#define VORKA_AGG(name, text)                                                                      \
  const py::Signature name##_sig{#name "($self)", text, "GroupBy"};                                \
  PyObject* name##_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) { \
    return py::entry([&] {                                                                         \
      name##_sig.parse(args, nargs, kw);                                                           \
      const GroupBy& g = groupby_of(self);                                                         \
      return wrap_frame(py::long_work([&] { return frame_group_aggregate(g.frame, g.by, Aggregation::name); })); \
    });                                                                                            \
  }

// Defining an aggregation here does not expose it: it also needs its M entry in the methods of
// groupby_spec below.
VORKA_AGG(sum, "Sum aggregation.")
VORKA_AGG(mean, "Mean aggregation.")
VORKA_AGG(count, "Count aggregation.")
VORKA_AGG(min, "Min aggregation.")
VORKA_AGG(max, "Max aggregation.")
VORKA_AGG(first, "First value in each group.")
VORKA_AGG(last, "Last value in each group.")
#undef VORKA_AGG

#define M(name) {#name, name##_method, &name##_sig}

const py::ClassSpec<GroupBy> groupby_spec{{
    .name = "GroupBy",
    .doc = "Python wrapper for GroupBy operations.",
    .methods = {M(sum), M(mean), M(count), M(min), M(max), M(first), M(last)},
    .getset = {{"ngroups", get_ngroups, nullptr, "Number of groups."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(groupby_repr)}},
}};

#undef M

}  // namespace

// The struct is defined in this source file, so init_frame_module gets the class through this
// function instead of naming the type.
PyTypeObject* groupby_type() { return py::type_object<GroupBy>(); }

}  // namespace vorka::frame
