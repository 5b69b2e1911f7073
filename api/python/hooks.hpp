// api/python/hooks.hpp: the places where parts of the web API framework that are built
// separately join the _api module and ApiApp.
//
// Weak declarations: until the part that defines one is linked in, its pointer is null and
// the module and ApiApp work without it. The server part defines the route handler bridge and
// the WebSocket classes; the MCP and A2A parts define their classes and type lookups.
#pragma once

#include <memory>

#include "core/py/ref.hpp"

namespace vorka::api {

class RouteHandler;

// The RouteHandler that runs a Python route handler on the server. Without it a registered
// route keeps no handler object; the application's route list still holds the handler.
[[gnu::weak]] std::shared_ptr<const RouteHandler> make_python_route_handler(py::Ref handler);

// Module additions in their slots of _api: WebSocket and CloseFrame after Response; ToolDef,
// ToolCallResult and McpServer after validate_value; then A2aMessage, A2aTask, AgentCard and
// A2aAgent.
[[gnu::weak]] void add_websocket_classes(PyObject* module);
[[gnu::weak]] void add_mcp_classes(PyObject* module);
[[gnu::weak]] void add_a2a_classes(PyObject* module);

// The McpServer and A2aAgent classes, for mount_mcp and mount_a2a. Without them no object is
// one, so both methods refuse every argument with the binding layer's TypeError.
[[gnu::weak]] PyTypeObject* mcp_server_type();
[[gnu::weak]] PyTypeObject* a2a_agent_type();

}  // namespace vorka::api
