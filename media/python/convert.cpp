// media/python/convert.cpp: argument conversions shared by the media classes.
#include "media/python/convert.hpp"

#include "core/py/buffer_read.hpp"
#include "core/py/module.hpp"

#include <cxxabi.h>

namespace vorka::media::python {

namespace {

// Turns Python arguments into C++ values and names the argument when that fails. The small
// converters pass a lambda to converted, which looks the object up and sends an exception to
// rethrow_for; rgb_arg does the same by hand and then checks the length.
template <class F>
auto converted(const py::Args& a, std::string_view name, F&& f) {
  PyObject* o = a.get(name);
  try {
    return f(o);
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds as this exception and must be passed on: glibc aborts the
    // process if a catch-all swallows it.
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
}

}  // namespace

ByteBuf byte_buffer_arg(const py::Args& a, std::string_view name) {
  return converted(a, name, [](PyObject* o) {
    ByteBuf out;
    py::read_bytes(o, out);
    return out;
  });
}

std::string byte_string_arg(const py::Args& a, std::string_view name) {
  return converted(a, name, [](PyObject* o) {
    std::string out;
    py::read_bytes(o, out);
    return out;
  });
}

std::vector<float> samples_arg(const py::Args& a, std::string_view name) {
  return converted(a, name, [](PyObject* o) {
    std::vector<float> out;
    py::read_floats(o, out);
    return out;
  });
}

long long enum_arg(const py::Args& a, std::string_view name, PyTypeObject* type) {
  return converted(a, name, [&](PyObject* o) { return py::enum_value(type, o); });
}

std::array<std::uint8_t, 3> rgb_arg(const py::Args& a, std::string_view name) {
  PyObject* o = a.get(name);
  std::vector<std::uint8_t> v;
  try {
    v = py::extract<std::vector<std::uint8_t>>(o);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
  // Checked outside the try block, so this error keeps its own text without the argument's name.
  // An empty sequence reports "got 0".
  if (v.size() != 3) throw Error(ErrorKind::value, fill("expected a sequence of length 3 (got {})", v.size()));
  return {v[0], v[1], v[2]};
}

}  // namespace vorka::media::python
