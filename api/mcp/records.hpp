// api/mcp/records.hpp: the MCP server's records (tools, results, resources, templates,
// capabilities) and their JSON objects.
//
// Plain values: every holder owns its copy. Each record converts to a JSON object with its
// fields in declaration order; an absent optional field is left out (never written as null).
// Threads: pure functions; any thread, no Python.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace vorka::api::mcp {

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  json::JsonValue input_schema;
};

struct McpContent {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> data;
  std::optional<std::string> mime_type;
};

struct ToolCallResult {
  std::vector<McpContent> content;
  std::optional<bool> is_error;
};

struct McpResource {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};

struct McpResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;
};

struct McpResourceTemplate {
  std::string uri_template;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};

struct McpCapabilities {
  struct Tools {
    std::optional<bool> list_changed;
  };
  struct Resources {
    std::optional<bool> subscribe;
    std::optional<bool> list_changed;
  };
  struct Prompts {
    std::optional<bool> list_changed;
  };
  // What this server announces: tools and resources whose lists may change, no subscriptions.
  std::optional<Tools> tools = Tools{true};
  std::optional<Resources> resources = Resources{false, true};
  std::optional<Prompts> prompts;
};

// One text item, without and with the error flag.
ToolCallResult mcp_tool_result_text(std::string text);
ToolCallResult mcp_tool_result_error(std::string text);

// The initial input schema {"type": "object", "properties": {}}.
McpTool mcp_tool_new(std::string name, std::optional<std::string> description);
// Sets properties[name] = {"type", "description"} (in place when present) when "properties" is
// an object, and appends name to "required" when asked (creating it when missing, leaving a
// non-array "required" alone). A non-empty items_type adds "items": {"type": items_type} after "type".
void mcp_tool_add_property(McpTool& tool, const std::string& name, const std::string& type,
                           const std::string& description, bool required, const std::string& items_type = {});
// The same with the property's schema given whole ({"anyOf": [...]}, say): "description" goes last.
void mcp_tool_add_property_schema(McpTool& tool, const std::string& name, json::JsonObject schema,
                                  const std::string& description, bool required);

json::JsonValue to_json(const McpTool& tool);
json::JsonValue to_json(const McpContent& content);
json::JsonValue to_json(const ToolCallResult& result);
json::JsonValue to_json(const McpResource& resource);
json::JsonValue to_json(const McpResourceContents& contents);
json::JsonValue to_json(const McpResourceTemplate& tmpl);
json::JsonValue to_json(const McpCapabilities& capabilities);
json::JsonValue mcp_templates_to_json(const std::vector<McpResourceTemplate>& templates);

}  // namespace vorka::api::mcp
