// api/mcp/records.cpp: record factories, the input-schema builders and record-to-JSON.
#include "api/mcp/records.hpp"

#include <algorithm>

namespace vorka::api::mcp {
namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

// Builds tool input schemas and turns the MCP records into JSON objects. The put helpers append
// without looking for the key, so members come out in call order and a caller must not put the
// same key twice; member does the lookup where an existing object is edited. The schema builders
// grow the skeleton from mcp_tool_new in place, while the to_json overloads copy out of a record
// and leave it unchanged.
void put(JsonObject& o, const char* key, JsonValue v) { o.emplace_back(key, std::move(v)); }
void put_opt(JsonObject& o, const char* key, const std::optional<std::string>& v) {
  if (v) o.emplace_back(key, JsonValue(*v));
}
// Tests whether the optional is set, not the flag in it: a set false is written as false, and only
// an unset one leaves the key out.
void put_opt(JsonObject& o, const char* key, const std::optional<bool>& v) {
  if (v) o.emplace_back(key, JsonValue(*v));
}

// Linear search for the first match. The pointer refers into the object, so appending a member to
// that object may invalidate it.
JsonValue* member(JsonObject& o, std::string_view key) {
  auto it = std::find_if(o.begin(), o.end(), [&](const auto& m) { return m.first == key; });
  return it == o.end() ? nullptr : &it->second;
}

}  // namespace

ToolCallResult mcp_tool_result_text(std::string text) {
  ToolCallResult r;
  r.content.push_back({"text", std::move(text), std::nullopt, std::nullopt});
  return r;
}

// Only this path sets the flag; a plain text result leaves it unset, so its JSON has no "isError"
// at all.
ToolCallResult mcp_tool_result_error(std::string text) {
  ToolCallResult r = mcp_tool_result_text(std::move(text));
  r.is_error = true;
  return r;
}

McpTool mcp_tool_new(std::string name, std::optional<std::string> description) {
  JsonObject schema;
  put(schema, "type", "object");
  put(schema, "properties", JsonObject{});
  return {std::move(name), std::move(description), JsonValue(std::move(schema))};
}

void mcp_tool_add_property(McpTool& tool, const std::string& name, const std::string& type,
                           const std::string& description, bool required, const std::string& items_type) {
  JsonObject entry;
  put(entry, "type", type);
  // With type "array" and items_type "string" the finished entry is {"type": "array", "items":
  // {"type": "string"}, "description": ...}, the description being added by the call below.
  if (!items_type.empty()) put(entry, "items", JsonObject{{"type", JsonValue(items_type)}});
  mcp_tool_add_property_schema(tool, name, std::move(entry), description, required);
}

void mcp_tool_add_property_schema(McpTool& tool, const std::string& name, JsonObject entry,
                                  const std::string& description, bool required) {
  // A schema that is not an object is left wholly untouched, "required" included.
  if (tool.input_schema.kind() != json::JsonKind::object) return;
  JsonObject& schema = tool.input_schema.as_object();
  if (JsonValue* props = member(schema, "properties"); props && props->kind() == json::JsonKind::object) {
    put(entry, "description", description);
    JsonObject& members = props->as_object();
    // Assigning through the pointer keeps the property's position among the others and avoids a
    // second member with the same key.
    if (JsonValue* existing = member(members, name)) *existing = JsonValue(std::move(entry));
    else members.emplace_back(name, JsonValue(std::move(entry)));
  }
  if (!required) return;
  // Looked up only after the work on "properties" is done, because the put below may move the
  // schema's members. Requiring "a" and then "b" first creates ["a"], then extends it to ["a",
  // "b"].
  if (JsonValue* req = member(schema, "required")) {
    if (req->kind() == json::JsonKind::array) req->as_array().emplace_back(name);
  } else {
    put(schema, "required", JsonArray{JsonValue(name)});
  }
}

JsonValue to_json(const McpTool& tool) {
  JsonObject o;
  put(o, "name", tool.name);
  put_opt(o, "description", tool.description);
  put(o, "inputSchema", tool.input_schema);
  return o;
}

JsonValue to_json(const McpContent& content) {
  JsonObject o;
  put(o, "type", content.type);
  put_opt(o, "text", content.text);
  put_opt(o, "data", content.data);
  put_opt(o, "mimeType", content.mime_type);
  return o;
}

JsonValue to_json(const ToolCallResult& result) {
  JsonArray items;
  items.reserve(result.content.size());
  for (const auto& c : result.content) items.push_back(to_json(c));
  JsonObject o;
  put(o, "content", std::move(items));
  put_opt(o, "isError", result.is_error);
  return o;
}

JsonValue to_json(const McpResource& resource) {
  JsonObject o;
  put(o, "uri", resource.uri);
  put(o, "name", resource.name);
  put_opt(o, "description", resource.description);
  put_opt(o, "mimeType", resource.mime_type);
  return o;
}

JsonValue to_json(const McpResourceContents& contents) {
  JsonObject o;
  put(o, "uri", contents.uri);
  put_opt(o, "mimeType", contents.mime_type);
  put_opt(o, "text", contents.text);
  put_opt(o, "blob", contents.blob);
  return o;
}

JsonValue to_json(const McpResourceTemplate& tmpl) {
  JsonObject o;
  put(o, "uriTemplate", tmpl.uri_template);
  put(o, "name", tmpl.name);
  put_opt(o, "description", tmpl.description);
  put_opt(o, "mimeType", tmpl.mime_type);
  return o;
}

// A set group is written even when its own flags are unset, giving {}, since its presence alone
// announces the capability. A default record gives {"tools": {"listChanged": true}, "resources":
// {"subscribe": false, "listChanged": true}}.
JsonValue to_json(const McpCapabilities& capabilities) {
  JsonObject o;
  if (capabilities.tools) {
    JsonObject t;
    put_opt(t, "listChanged", capabilities.tools->list_changed);
    put(o, "tools", std::move(t));
  }
  if (capabilities.resources) {
    JsonObject r;
    put_opt(r, "subscribe", capabilities.resources->subscribe);
    put_opt(r, "listChanged", capabilities.resources->list_changed);
    put(o, "resources", std::move(r));
  }
  if (capabilities.prompts) {
    JsonObject p;
    put_opt(p, "listChanged", capabilities.prompts->list_changed);
    put(o, "prompts", std::move(p));
  }
  return o;
}

JsonValue mcp_templates_to_json(const std::vector<McpResourceTemplate>& templates) {
  JsonArray a;
  a.reserve(templates.size());
  for (const auto& t : templates) a.push_back(to_json(t));
  return a;
}

}  // namespace vorka::api::mcp
