// mongo/python/object_id_class.cpp: ObjectId, the str subclass ids come back as.
//
// A str holding the 24 lowercase hex digits: it equals, hashes, prints and serialises as that
// text, and its type name makes the BSON writer send it as an ObjectId again, so an id read
// back can be used in a filter, a re-save or a link. Instances carry nothing but the text.
#include "mongo/python/object_id_class.hpp"

#include "core/py/args.hpp"
#include "core/py/convert.hpp"
#include "core/py/entry.hpp"

namespace vorka::mongo {

namespace {

PyTypeObject* object_id_type = nullptr;  // the one reference, leaked like the other classes
newfunc str_new = nullptr;               // str's own constructor, which builds the subclass instance
destructor str_dealloc = nullptr;

py::Ref make(PyTypeObject* type, const ObjectId& id) {
  // Reads make one per document: the text is built in place, not through a std::string.
  static constexpr char digits[] = "0123456789abcdef";
  char hex[24];
  for (std::size_t i = 0; i < 12; ++i) {
    hex[2 * i] = digits[id.bytes[i] >> 4];
    hex[2 * i + 1] = digits[id.bytes[i] & 15];
  }
  py::Ref text = py::Ref::check(PyUnicode_FromStringAndSize(hex, sizeof hex));
  py::Ref args = py::Ref::check(PyTuple_Pack(1, text.get()));
  return py::Ref::check(str_new(type, args.get(), nullptr));
}

// str's own teardown, then the type's reference: the generic one of heap types looks for a
// finaliser, weak references and a __dict__ this class never has.
void object_id_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  str_dealloc(self);
  Py_DECREF(type);
}

PyObject* object_id_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"ObjectId(oid)", "", "ObjectId"};
    auto a = sig.parse_tuple(args, kwargs);
    auto text = a.extract<std::string_view>("oid");
    auto parsed = object_id_parse_hex(text);
    if (auto* why = std::get_if<std::string>(&parsed)) throw Error(ErrorKind::value, "Invalid ObjectId: " + *why);
    return make(type, std::get<ObjectId>(parsed));
  });
}

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(object_id_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(object_id_dealloc)},
    {Py_tp_doc, const_cast<char*>("ObjectId(oid)\n--\n\n"
                                  "A MongoDB ObjectId as a str of its 24 lowercase hex digits; sent to the "
                                  "server as an ObjectId.\n\n"
                                  "Args:\n"
                                  "    oid: the 24 hex digits (either case).\n\n"
                                  "Raises:\n"
                                  "    ValueError: oid is not 24 hex digits (\"Invalid ObjectId: ...\").")},
    {0, nullptr},
};
// Size 0: the instance layout is str's own.
PyType_Spec spec{"vorka._zardin.ObjectId", 0, 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

PyTypeObject* object_id_class() {
  if (object_id_type) return object_id_type;
  str_new = reinterpret_cast<newfunc>(PyType_GetSlot(&PyUnicode_Type, Py_tp_new));
  str_dealloc = reinterpret_cast<destructor>(PyType_GetSlot(&PyUnicode_Type, Py_tp_dealloc));
  if (!str_new || !str_dealloc) throw py::PythonError{};
  py::Ref bases = py::Ref::check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyUnicode_Type)));
  auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, bases.get()));
  if (!t) throw py::PythonError{};
  object_id_type = t;
  return t;
}

py::Ref object_id_object(const ObjectId& id) { return make(object_id_class(), id); }

bool is_object_id_object(PyObject* o) noexcept { return object_id_type && Py_TYPE(o) == object_id_type; }

}  // namespace vorka::mongo
