// api/python/openapi.cpp: ApiApp.openapi_json, the application's OpenAPI 3.1.0 document.
#include "api/python/app.hpp"
#include "core/json/writer.hpp"
#include "core/py/convert.hpp"

namespace vorka::api {

const py::Signature openapi_json_sig{"openapi_json($self)", "Get OpenAPI JSON", "ApiApp"};
PyObject* app_openapi_json(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    openapi_json_sig.parse(args, n, kw);
    auto state = app_state(self);
    // Title, version and an empty "paths": routes are not described in the document.
    std::string text = with_read_lock(*state, [&] {
      json::JsonObject info{{"title", json::JsonValue(state->title)}, {"version", json::JsonValue(state->version)}};
      json::JsonObject doc{{"openapi", json::JsonValue("3.1.0")},
                           {"info", json::JsonValue(std::move(info))},
                           {"paths", json::JsonValue(json::JsonObject{})}};
      return json::write_json(json::JsonValue(std::move(doc)), json::Layout::pretty);
    });
    return py::str(text);
  });
}

}  // namespace vorka::api
