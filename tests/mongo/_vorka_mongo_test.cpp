// tests/mongo/_vorka_mongo_test.cpp: a test-only module with the two BSON conversions alone, for
// the conversion benchmark (bench/mongo), which compares them with pymongo's bson.
#include "tests/test_module.hpp"
#include "core/py/module.hpp"
#include "mongo/python/bson_to_py.hpp"
#include "mongo/python/py_to_bson.hpp"

namespace {

using namespace vorka;

const py::Signature encode_sig{"encode(doc)", "The document's BSON bytes."};
PyObject* encode(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = encode_sig.parse(args, n, kw);
    // Extracting a Dict first means that the conversion only ever sees a dict.
    auto doc = a.extract<py::Dict>("doc");
    return py::bytes(mongo::py_dict_to_bson_document(doc.get()));
  });
}

const py::Signature decode_sig{"decode(data)", "The dict of one BSON document."};
PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = decode_sig.parse(args, n, kw);
    PyObject* data = a.get("data");
    char* p = nullptr;
    Py_ssize_t size = 0;
    // Yields a pointer into the bytes object without copying, so the object must stay alive while
    // the document is read. Because the size is asked for, zero bytes inside the data are
    // accepted, which BSON needs. Anything but bytes sets a Python error.
    if (PyBytes_AsStringAndSize(data, &p, &size) < 0) throw py::PythonError{};
    // Uses a new converter for each call, so no key cache carries over between calls; decode_all
    // differs in just this.
    return mongo::BsonToPy{}.document({p, static_cast<std::size_t>(size)});
  });
}

const py::Signature decode_all_sig{"decode_all(docs)", "Dicts of a list of BSON documents, with one key cache."};
PyObject* decode_all(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = decode_all_sig.parse(args, n, kw);
    auto list = a.extract<py::List>("docs");
    // Lives outside the loop so that keys met in one document can be reused for the next.
    mongo::BsonToPy convert;
    Py_ssize_t count = PyList_Size(list.get());
    // The slots start out empty and are filled in order. If a later document fails, the Ref frees
    // the partly filled list.
    py::Ref out = py::Ref::check(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      char* p = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(PyList_GetItem(list.get(), i), &p, &size) < 0) throw py::PythonError{};
      // PyList_SetItem takes over the reference, hence release. The input item above is only
      // borrowed, and its list keeps it alive.
      PyList_SetItem(out.get(), i, convert.document({p, static_cast<std::size_t>(size)}).release());
    }
    return out;
  });
}

const py::FunctionDef functions[] = {
    {"encode", encode, &encode_sig}, {"decode", decode, &decode_sig}, {"decode_all", decode_all, &decode_all_sig}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vorka_mongo_test", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

VORKA_TEST_MODULE_INIT(_vorka_mongo_test) {
  return py::entry([]() -> py::Ref {
    // module_def has no method table, so the loop below adds the functions.
    py::Ref m = py::Ref::check(PyModule_Create2(&module_def, 3));
    for (const auto& f : functions) py::module_add(m.get(), f.name, py::function(m.get(), f));
    return m;
  });
}
