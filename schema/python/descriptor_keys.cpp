// schema/python/descriptor_keys.cpp: the annotation keys and the key errors.
#include "schema/python/descriptor_keys.hpp"

#include <string>

#include "core/py/convert.hpp"
#include "schema/errors.hpp"

namespace vorka::schema {

const py::Name descriptor_annotations[annotation_count] = {
    py::Name{"title"},      py::Name{"description"}, py::Name{"examples"}, py::Name{"deprecated"},
    py::Name{"readOnly"},   py::Name{"writeOnly"},   py::Name{"$comment"}};

bool is_annotation(PyObject* key) {
  for (const auto& name : descriptor_annotations)
    if (key == name.get()) return true;
  if (!PyUnicode_Check(key)) return false;
  for (const auto& name : descriptor_annotations)
    if (PyUnicode_Compare(key, name.get()) == 0) return true;
  return false;
}

void refuse_key(PyObject* key, std::string_view place) {
  // repr: the key as written ('minLength'), and a key that is no str shows what it is.
  py::Ref text = py::Ref::check(PyObject_Repr(key));
  throw schema_error(Errc::unknown_key, std::string(py::utf8(text.get())), place);
}

void refuse_shape(std::string_view key, std::string_view expected, PyObject* value) {
  throw schema_error(Errc::key_shape, key, expected, py::type_name(value));
}

void refuse_item_shape(std::string_view key, std::string_view expected, PyObject* item) {
  throw schema_error(Errc::key_shape, key, expected, "a list holding " + std::string(py::type_name(item)));
}

}  // namespace vorka::schema
