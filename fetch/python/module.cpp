// fetch/python/module.cpp: init_fetch_module, which fills _fetch and its alias http.
#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "fetch/python/classes.hpp"

namespace vorka {

int init_fetch_module(PyObject* module) {
  return py::entry_status([&] {
    py::module_add(module, "HttpClient", py::type_object<fetch::PyHttpClient>());
    py::module_add(module, "HttpResponse", py::type_object<fetch::PyHttpResponse>());
    py::module_add(module, "__doc__",
                   py::str("High-performance asynchronous HTTP client with a native back end (libcurl)."));
  });
}

}  // namespace vorka
