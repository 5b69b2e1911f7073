// api/python/classes.hpp: the Request and Response classes' native values.
//
// Request is a read-only view of one request record; Python cannot construct one (no
// constructor), native code wraps a record with new_request_object. Response is a small
// mutable builder of a handler response. Both are final; their __module__ is "builtins".
#pragma once

#include "api/records.hpp"
#include "core/py/cls.hpp"

namespace vorka::api {

struct PyRequest {
  RequestRecord record;
};

struct PyResponse {
  HandlerResponse response;
};

py::Ref new_request_object(RequestRecord record);
PyTypeObject* request_type();
PyTypeObject* response_type();

// Lower-cases a str with the full Unicode mapping (str.lower()), as UTF-8.
std::string unicode_lower(PyObject* text);

}  // namespace vorka::api
