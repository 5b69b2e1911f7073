// api/python/module.cpp: init_api_module, which fills vorka._api and its alias vorka.api.
#include "api/python/init.hpp"

#include "api/python/app.hpp"
#include "api/python/classes.hpp"
#include "api/python/hooks.hpp"
#include "api/python/lib.hpp"
#include "core/py/module.hpp"

namespace vorka {

// Adds the classes and the validate_value function one after another inside a single
// py::entry_status call, whose status becomes the return value. The WebSocket, MCP and A2A hooks
// are tested before being called, so a null one simply adds nothing.
int init_api_module(PyObject* module) {
  return py::entry_status([&] {
    py::module_add(module, "ApiApp", api::app_type());
    py::module_add(module, "Request", api::request_type());
    py::module_add(module, "Response", api::response_type());
    if (api::add_websocket_classes) api::add_websocket_classes(module);
    py::module_add(module, "validate_value", py::function(module, api::validate_value_def));
    if (api::add_mcp_classes) api::add_mcp_classes(module);
    if (api::add_a2a_classes) api::add_a2a_classes(module);
  });
}

}  // namespace vorka
