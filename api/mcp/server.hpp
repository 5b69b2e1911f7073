// api/mcp/server.hpp: one serving MCP server: its record, the method dispatch and the
// standard-input loop.
//
//   McpServerState state{.tools = tools, .resources = resources};
//   std::optional<std::string> failure = mcp_stdio_loop(state, 0, 1, cancelled);
//
// Threads: mcp_stdio_loop blocks its thread (a blocking-pool thread under run_stdio): it reads,
// parses, dispatches, runs the tool and writes one line at a time, strictly in order. Tool
// handlers run on that thread; registry locks are never held while one runs. No Python here.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/mcp/jsonrpc.hpp"
#include "api/mcp/records.hpp"
#include "api/mcp/resources.hpp"
#include "api/mcp/tools.hpp"

namespace vorka::api::mcp {

struct McpServerState {
  std::string name = "vorka-mcp";
  std::string version = "0.1.0";
  std::string protocol_version = "2025-06-18";
  McpCapabilities capabilities;
  std::shared_ptr<McpToolRegistry> tools = std::make_shared<McpToolRegistry>();
  std::shared_ptr<McpResourceRegistry> resources = std::make_shared<McpResourceRegistry>();
};

// The answer to one request, or nothing for a notification (no id). Fails only for want of
// memory (std::bad_alloc).
std::optional<JsonRpcResponse> mcp_dispatch(const McpServerState& state, JsonRpcRequest request);

// One line of input without its LF: CR strip, UTF-8 check (a parse error), trim, parse, dispatch, serialise.
// A request that fails for want of memory (its parse, its tool, its answer) gets the fixed
// out-of-memory answer, which the loop writes without allocating, under the request's own id:
// id_json is the room for the id's text before the request runs, kept by the caller from line to
// line; a line whose parse failed has its id found again in its text without allocating
// (find_request_id). A notification is not answered; a line that is not a request is answered
// under null. When even that finding needs room it does not get (a string with an escape), the
// line is handled again later: nothing of it has run.
struct LineOutcome {
  bool out_of_memory = false;         // answer with code -32603 under `id`
  bool again = false;                 // handle this line again once there may be room
  std::string_view id;                // JSON text, in id_json or the line; empty: null
  std::optional<std::string> answer;  // the response text, without the LF
};
LineOutcome mcp_handle_line(const McpServerState& state, std::string_view line, std::string& id_json);

// Serves in_fd/out_fd until the end of input (nothing returned) or the first failure to read or
// write (its text). Waits for input in slices of poll_interval so that `cancelled` ends it
// promptly; a cancelled loop returns nothing and writes nothing more. Running out of memory never
// ends it: the request is answered with an error, and a read with no room for its bytes (or a
// line handled again) waits a slice and tries again (the bytes wait in the pipe).
std::optional<std::string> mcp_stdio_loop(const McpServerState& state, int in_fd, int out_fd,
                                          const std::atomic<bool>& cancelled);

}  // namespace vorka::api::mcp
