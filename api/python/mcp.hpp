// api/python/mcp.hpp: the MCP classes of _api (ToolDef, ToolCallResult, McpServer) and the
// adapter through which a registered Python callable answers tool calls.
//
// Threads and the interpreter lock:
// - Class methods run on the calling thread with the lock. The registrations that block
//   (register_resource_sync, register_tool_from_callable) release it while they take the
//   registry's write lock, which is held for an insert only, so they are safe inside a tool.
// - run_stdio is one blocking-pool job (bridge::spawn_blocking): the whole loop, reads, writes
//   and tool calls, runs on that one thread. A tool callback takes the lock there, never on an
//   io thread and never under a registry lock. A callback that returns an awaitable has it run
//   on the event loop that awaited run_stdio; the pool thread waits for it without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/mcp/records.hpp"
#include "api/mcp/resources.hpp"
#include "api/mcp/tools.hpp"
#include "core/py/ref.hpp"

namespace vorka::api {

struct PyToolDef {
  mcp::McpTool tool;
};

struct PyToolCallResult {
  mcp::ToolCallResult result;
};

struct PyMcpServer {
  std::string name;
  std::string version;
  std::shared_ptr<mcp::McpToolRegistry> tools;
  std::shared_ptr<mcp::McpResourceRegistry> resources;
};

PyTypeObject* tool_def_type();
PyTypeObject* tool_call_result_type();

// The text in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string debug_quote(std::string_view text);

// How a tool's callable takes the call's arguments: as one value (a dict for a JSON object), or
// by name, each member of the object a keyword (its defaults fill what the client left out;
// absent or null arguments: none at all), for a callable whose signature gave the schema.
enum class ToolArguments : std::uint8_t { one_value, keywords };

// The handler function of a tool backed by a Python callable: called with the arguments
// converted to Python (None when they cannot be), its outcome turned into a result; a call that
// raises (an argument the callable does not take, one it lacks) is the tool's error result.
// Never throws.
// `positional`: by name, the callable's positional-only parameters, passed by position.
// `readings` (keywords only; a dict, or null): name -> the parameter's annotation reading
// (core/py/by_annotation.hpp); each argument it names is converted by it before the call, and
// one that does not convert is the call's error result, naming it.
mcp::McpFunctionTool::Function python_tool_function(py::Ref callback, ToolArguments how = ToolArguments::one_value,
                                                    std::vector<std::string> positional = {},
                                                    py::Ref readings = {});

// Set on the thread of a serving loop for its duration: where awaitables returned by tools run.
struct ServingContext {
  PyObject* loop;  // borrowed: the run_stdio job holds it
  const std::atomic<bool>* cancelled;
};
class ServingScope {
 public:
  explicit ServingScope(ServingContext* context) noexcept;
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  ServingContext* previous_;
};

// set_schema's conversion of a dict to a JSON value.
json::JsonValue schema_from_py(PyObject* dict);

}  // namespace vorka::api
