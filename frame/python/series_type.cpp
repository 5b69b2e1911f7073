// frame/python/series_type.cpp: the Series class (constructor, length, item access, repr, name).
#include "core/py/convert.hpp"
#include "frame/python/convert.hpp"
#include "frame/python/types.hpp"

namespace vorka::frame {

py::Ref wrap_series(Series s) { return py::new_object<Series>(std::move(s)); }
const Series& series_of(PyObject* o) { return py::unwrap_checked<Series>(o); }

namespace {

const py::Signature new_sig{"Series(data, name=None)", "", "Series"};
const py::Signature tolist_sig{"tolist($self)", "Convert to list.", "Series"};

PyObject* series_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = new_sig.parse_tuple(args, kwargs);
    Cells cells = cells_from_sequence(a.get("data"), "data");
    auto name = a.extract_optional<std::string>("name");
    return py::make_instance<Series>(type, Series(std::move(cells), std::move(name)));
  });
}

Py_ssize_t series_len(PyObject* self) {
  // Called by the interpreter on a Series only; the cells never change.
  return static_cast<Py_ssize_t>(py::unwrap<Series>(self).size());
}

PyObject* series_getitem(PyObject* self, PyObject* key) {
  return py::entry([&] {
    std::uint64_t index = 0;
    try {
      index = py::extract<std::uint64_t>(key);
    } catch (...) {
      py::Args::rethrow_for("index");
    }
    py::Borrowed<Series> s(self);
    if (index >= s->size()) throw FrameError::index_out_of_bounds(index, s->size());
    return frame_value_to_py((*s)[index]);
  });
}

PyObject* series_repr(PyObject* self) {
  return py::entry([&] {
    py::Borrowed<Series> s(self);
    std::string name = s->name ? vorka::fill("Some({})", repr_quoted(*s->name)) : std::string("None");
    return py::str(vorka::fill("Series(name={}, len={})", name, s->size()));
  });
}

PyObject* get_name(PyObject* self, void*) {
  return py::entry([&] {
    py::Borrowed<Series> s(self);
    return s->name ? py::str(*s->name) : py::none();
  });
}

int set_name(PyObject* self, PyObject* value, void*) {
  return py::entry_status([&] {
    if (!value) throw Error(ErrorKind::attribute, "can't delete attribute");
    std::string name;
    try {
      name = py::extract<std::string>(value);
    } catch (...) {
      py::Args::rethrow_for("name");
    }
    py::BorrowedMut<Series> s(self);
    s->name = std::move(name);
  });
}

PyObject* tolist_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    tolist_sig.parse(args, nargs, kw);
    py::Borrowed<Series> s(self);
    return cells_to_list(*s->values);
  });
}

const py::ClassSpec<Series> series_spec{{
    .name = "Series",
    .doc = "Series(data, name=None)\n--\n\nPython wrapper for Series.",
    .new_ = series_new,
    .methods = {{"tolist", tolist_method, &tolist_sig}},
    .getset = {{"name", get_name, set_name, "Get the series name."}},
    .slots =
        {
            {Py_tp_repr, reinterpret_cast<void*>(series_repr)},
            {Py_mp_subscript, reinterpret_cast<void*>(series_getitem)},
            {Py_mp_length, reinterpret_cast<void*>(series_len)},
        },
}};

}  // namespace
}  // namespace vorka::frame
