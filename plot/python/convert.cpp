// plot/python/convert.cpp: number lists, nested lists and labelled rows from Python.
#include "plot/python/convert.hpp"

#include <bit>
#include <cstring>

namespace vorka::plot::python {

namespace {

// The buffer's values when it is a flat run of native doubles or floats; false otherwise.
bool read_buffer(PyObject* o, Values& out) {
  if (!PyObject_CheckBuffer(o)) return false;
  Py_buffer view;
  // Requesting C-contiguous memory makes an exporter refuse a strided view such as a[::2]. The
  // error is cleared because the caller then reads item by item, and a pending exception would
  // surface there.
  if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  // A null format means unsigned bytes in the buffer protocol, which the test below rejects.
  const char* f = view.format ? view.format : "B";
  // Only a prefix that means native byte order is skipped. On a little-endian machine "<d" is read
  // as "d", while ">d" keeps its prefix and fails the f[1] == 0 test.
  if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little)) ++f;
  bool ok = view.ndim == 1 && f[1] == 0 &&
            ((*f == 'd' && view.itemsize == sizeof(double)) || (*f == 'f' && view.itemsize == sizeof(float)));
  if (ok) {
    // len counts bytes, so 12 bytes of 'f' give 3 values.
    auto n = static_cast<std::size_t>(view.len / view.itemsize);
    out.resize(n);
    if (*f == 'd') {
      std::memcpy(out.data(), view.buf, n * sizeof(double));
    } else {
      const auto* src = static_cast<const float*>(view.buf);
      for (std::size_t i = 0; i < n; ++i) out[i] = src[i];
    }
  }
  // The view must be released whether or not the format matched; out holds its own copy by now.
  PyBuffer_Release(&view);
  return ok;
}

}  // namespace

Values extract_values(PyObject* o) {
  Values out;
  if (!PyUnicode_Check(o) && read_buffer(o, out)) return out;
  return py::extract<Values>(o);
}

Groups extract_groups(PyObject* o) {
  py::Ref seq = py::sequence_fast(o);
  Py_ssize_t n = PySequence_Size(seq.get());
  // A negative size means that Python has already set an exception.
  if (n < 0) throw py::PythonError{};
  Groups out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref item = py::Ref::check(PySequence_GetItem(seq.get(), i));
    // Each group picks its own path, so one list may mix arrays read through the buffer with plain
    // lists.
    out.push_back(extract_values(item.get()));
  }
  return out;
}

std::vector<LabelledRow> extract_datasets(PyObject* o) {
  py::Ref seq = py::sequence_fast(o);
  Py_ssize_t n = PySequence_Size(seq.get());
  if (n < 0) throw py::PythonError{};
  std::vector<LabelledRow> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref item = py::Ref::check(PySequence_GetItem(seq.get(), i));
    // A two-item list such as ["a", [1]] is refused here, before its length is looked at.
    if (!PyTuple_Check(item.get())) py::conversion_error(item.get(), "PyTuple");
    Py_ssize_t len = PyTuple_Size(item.get());
    if (len != 2)
      throw Error(ErrorKind::value, fill("expected a tuple of 2 items (label, values), got {} items", len));
    py::Ref label = py::Ref::check(PySequence_GetItem(item.get(), 0));
    py::Ref values = py::Ref::check(PySequence_GetItem(item.get(), 1));
    // Braced initialisers run left to right, so the label is converted before the values.
    out.push_back({py::extract<std::string>(label.get()), extract_values(values.get())});
  }
  return out;
}

}  // namespace vorka::plot::python
