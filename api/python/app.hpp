// api/python/app.hpp: the ApiApp class's native value and its method entries, which live in
// app.cpp (constructor, match_route, mounts), registration.cpp and openapi.cpp.
//
// Threads: every method runs on the caller's thread with the interpreter lock held and keeps
// it; calls from several threads on one application are ordered by the state lock
// (api/python/app_state.hpp). No method claims the object exclusively.
#pragma once

#include <memory>

#include "api/python/app_state.hpp"
#include "core/py/cls.hpp"

namespace vorka::api {

// The Python object's value: one shared reference to the application state. It joins the
// cycle collector, since handlers and middleware commonly refer back to their application.
struct ApiApp {
  std::shared_ptr<ApiAppState> state;

  int traverse(visitproc visit, void* arg);
  void clear();
};

PyTypeObject* app_type();

// The state of an ApiApp object, kept alive for the caller's use.
inline std::shared_ptr<ApiAppState> app_state(PyObject* self) { return py::unwrap<ApiApp>(self).state; }

// registration.cpp
extern const py::Signature register_route_sig, add_middleware_sig, register_websocket_route_sig, include_router_sig;
PyObject* app_register_route(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* app_add_middleware(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* app_register_websocket_route(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* app_include_router(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);

// openapi.cpp
extern const py::Signature openapi_json_sig;
PyObject* app_openapi_json(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);

}  // namespace vorka::api
