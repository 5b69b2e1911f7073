// core/py/buffer_read.hpp: byte and float sequences read through the buffer protocol.
//
//   std::string raw;  py::read_bytes(obj, raw);       // bytes, bytearray, memoryview, uint8 arrays
//   std::vector<float> s;  py::read_floats(obj, s);   // float32/float64 arrays, or any sequence
//   py::BytesView v(obj);  use(v.bytes());             // no copy for a contiguous byte buffer
//
// An object that offers one C-contiguous block of unsigned bytes (format "B") or of floats
// ("f", "d") is copied at once; anything else is read item by item through the sequence
// protocol with the same results and errors as extract<std::vector<T>> (a str is refused,
// an item outside 0..255 is OverflowError).
#pragma once

#include "core/py/convert.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vorka::py {

namespace buffer_detail {

struct View {
  Py_buffer view{};
  bool held = false;
  // Takes the buffer of o when it is C-contiguous and of one of the wanted formats.
  explicit View(PyObject* o) {
    if (!PyObject_CheckBuffer(o)) return;
    if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
      PyErr_Clear();  // an exporter that refuses this request is read as a sequence
      return;
    }
    held = true;
  }
  ~View() {
    if (held) PyBuffer_Release(&view);
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  std::string_view format() const { return view.format ? view.format : "B"; }
};

}  // namespace buffer_detail

// Appends nothing: replaces out's contents. Out is a container of bytes with resize() and data().
template <class Out>
void read_bytes(PyObject* o, Out& out) {
  {
    buffer_detail::View v(o);
    if (v.held && v.view.itemsize == 1 && (v.format() == "B" || v.format() == "@B")) {
      out.resize(static_cast<std::size_t>(v.view.len));
      if (v.view.len) std::memcpy(out.data(), v.view.buf, static_cast<std::size_t>(v.view.len));
      return;
    }
  }
  Ref seq = sequence_fast(o);
  Py_ssize_t n = PySequence_Size(seq.get());
  if (n < 0) throw PythonError{};
  out.resize(0);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::check(PySequence_GetItem(seq.get(), i));
    out.push_back(static_cast<typename Out::value_type>(extract<std::uint8_t>(item.get())));
  }
}

// The bytes of o without a copy when it offers one contiguous block of unsigned bytes (the
// view is held until this object dies: no Python code may run meanwhile); a copy read item by
// item otherwise.
class BytesView {
 public:
  explicit BytesView(PyObject* o) : view_(o) {
    if (view_.held && view_.view.itemsize == 1 && (view_.format() == "B" || view_.format() == "@B")) {
      bytes_ = {static_cast<const char*>(view_.view.buf), static_cast<std::size_t>(view_.view.len)};
      return;
    }
    read_bytes(o, copy_);
    bytes_ = copy_;
  }
  std::string_view bytes() const noexcept { return bytes_; }

 private:
  buffer_detail::View view_;
  std::string copy_;
  std::string_view bytes_;
};

template <class Out>
void read_floats(PyObject* o, Out& out) {
  {
    buffer_detail::View v(o);
    if (v.held) {
      std::string_view f = v.format();
      if (f.size() == 2 && f[0] == '@') f.remove_prefix(1);
      if (f == "f" && v.view.itemsize == 4) {
        out.resize(static_cast<std::size_t>(v.view.len / 4));
        if (v.view.len) std::memcpy(out.data(), v.view.buf, static_cast<std::size_t>(v.view.len / 4) * 4);
        return;
      }
      if (f == "d" && v.view.itemsize == 8) {
        std::size_t n = static_cast<std::size_t>(v.view.len / 8);
        out.resize(n);
        const auto* d = static_cast<const unsigned char*>(v.view.buf);
        for (std::size_t i = 0; i < n; ++i) {
          double x;
          std::memcpy(&x, d + 8 * i, 8);
          out[i] = static_cast<float>(x);
        }
        return;
      }
    }
  }
  Ref seq = sequence_fast(o);
  Py_ssize_t n = PySequence_Size(seq.get());
  if (n < 0) throw PythonError{};
  out.resize(0);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::check(PySequence_GetItem(seq.get(), i));
    out.push_back(extract<float>(item.get()));
  }
}

}  // namespace vorka::py
