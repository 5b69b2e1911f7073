// api/mcp/tools.hpp: tool handlers and the tool registry of one MCP server.
//
// The registry is shared by the McpServer object, every serving loop and every pending
// registration or listing; a registration is seen by a serving loop at its next request.
// Locks: one std::shared_mutex over the map, held only to look up, copy or insert, never while a
// handler runs (and so never across Python). No operation here takes another lock.
// Threads: any; nothing here touches Python (McpFunctionTool's function may, see its owner).
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/mcp/records.hpp"

namespace vorka::api::mcp {

class McpToolHandler {
 public:
  virtual ~McpToolHandler() = default;
  virtual McpTool tool() const = 0;
  // Runs the tool on the calling thread; a failing tool answers with an error result.
  virtual ToolCallResult call(const json::JsonValue& arguments) const = 0;
};

class McpFunctionTool final : public McpToolHandler {
 public:
  using Function = std::function<ToolCallResult(const json::JsonValue&)>;
  McpFunctionTool(McpTool tool, Function function) : tool_(std::move(tool)), function_(std::move(function)) {}
  McpTool tool() const override { return tool_; }
  ToolCallResult call(const json::JsonValue& arguments) const override { return function_(arguments); }

 private:
  McpTool tool_;
  Function function_;
};

class McpToolRegistry {
 public:
  // Inserts under the handler's tool name, replacing an earlier handler of that name.
  void add(std::shared_ptr<const McpToolHandler> handler);
  std::shared_ptr<const McpToolHandler> find(const std::string& name) const;
  std::vector<McpTool> list() const;  // map order (unordered)

 private:
  mutable std::shared_mutex m_;
  std::unordered_map<std::string, std::shared_ptr<const McpToolHandler>> tools_;
};

inline void mcp_register_tool(McpToolRegistry& registry, std::shared_ptr<const McpToolHandler> handler) {
  registry.add(std::move(handler));
}
inline std::vector<McpTool> mcp_list_tool_records(const McpToolRegistry& registry) { return registry.list(); }

}  // namespace vorka::api::mcp
