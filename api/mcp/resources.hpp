// api/mcp/resources.hpp: resource handlers and the resource registry of one MCP server.
//
// Two parts, each behind its own std::shared_mutex: the resource map (uri -> handler) and the
// template list. A resource's read runs under the map's shared lock (registrations wait);
// the two locks are never held together. Nothing here touches Python.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/mcp/records.hpp"

namespace vorka::api::mcp {

// The contents, or the error text that becomes a -32602 answer.
using ResourceRead = std::variant<McpResourceContents, std::string>;

class McpResourceHandler {
 public:
  virtual ~McpResourceHandler() = default;
  virtual McpResource resource() const = 0;
  virtual ResourceRead read(const std::string& uri) const = 0;
};

// A static text: every read answers the stored contents, whatever uri was asked for.
class McpTextResource final : public McpResourceHandler {
 public:
  McpTextResource(McpResource resource, McpResourceContents contents)
      : resource_(std::move(resource)), contents_(std::move(contents)) {}
  McpResource resource() const override { return resource_; }
  ResourceRead read(const std::string&) const override { return contents_; }

 private:
  McpResource resource_;
  McpResourceContents contents_;
};

class McpResourceTemplateHandler {
 public:
  virtual ~McpResourceTemplateHandler() = default;
  virtual McpResourceTemplate resource_template() const = 0;
  virtual bool matches(const std::string& uri) const = 0;
  virtual ResourceRead read(const std::string& uri) const = 0;
};

class McpResourceRegistry {
 public:
  void add(std::shared_ptr<const McpResourceHandler> handler);
  std::vector<McpResource> list() const;
  std::vector<McpResourceTemplate> list_templates() const;
  // The read of the resource under uri, else of the first template that matches it; empty
  // when neither exists.
  std::optional<ResourceRead> read(const std::string& uri) const;

 private:
  mutable std::shared_mutex resources_m_;
  std::unordered_map<std::string, std::shared_ptr<const McpResourceHandler>> resources_;
  mutable std::shared_mutex templates_m_;
  std::vector<std::shared_ptr<const McpResourceTemplateHandler>> templates_;  // nothing adds one yet
};

// Registers a text/plain resource under uri, replacing an earlier one.
void mcp_register_text_resource(McpResourceRegistry& registry, std::string uri, std::string name,
                                std::string description, std::string content);
inline std::vector<McpResourceTemplate> mcp_list_resource_templates(const McpResourceRegistry& registry) {
  return registry.list_templates();
}

}  // namespace vorka::api::mcp
