// api/mcp/resources.cpp: the resource registry.
#include "api/mcp/resources.hpp"

#include <mutex>

namespace vorka::api::mcp {

// Keeps resource handlers by URI and answers reads from them, falling back to templates. Adding
// takes the resource lock exclusively; listing and reading share it, and templates have a lock of
// their own. Handlers are called while the shared lock is held, so an add waits for a running
// read.
void McpResourceRegistry::add(std::shared_ptr<const McpResourceHandler> handler) {
  std::string uri = handler->resource().uri;
  std::shared_ptr<const McpResourceHandler> replaced;
  std::unique_lock lock(resources_m_);
  auto [it, inserted] = resources_.try_emplace(std::move(uri), handler);
  // The old handler is kept until after the unlock, so that if this was its last reference its
  // destructor runs outside the lock.
  if (!inserted) replaced = std::exchange(it->second, std::move(handler));
  lock.unlock();
}

std::vector<McpResource> McpResourceRegistry::list() const {
  std::shared_lock lock(resources_m_);
  std::vector<McpResource> out;
  out.reserve(resources_.size());
  for (const auto& [uri, handler] : resources_) out.push_back(handler->resource());
  return out;
}

std::vector<McpResourceTemplate> McpResourceRegistry::list_templates() const {
  std::shared_lock lock(templates_m_);
  std::vector<McpResourceTemplate> out;
  out.reserve(templates_.size());
  for (const auto& t : templates_) out.push_back(t->resource_template());
  return out;
}

std::optional<ResourceRead> McpResourceRegistry::read(const std::string& uri) const {
  {
    std::shared_lock lock(resources_m_);
    if (auto it = resources_.find(uri); it != resources_.end()) return it->second->read(uri);
  }
  std::shared_lock lock(templates_m_);
  // The first matching template wins, so their order matters.
  for (const auto& t : templates_)
    if (t->matches(uri)) return t->read(uri);
  return std::nullopt;
}

void mcp_register_text_resource(McpResourceRegistry& registry, std::string uri, std::string name,
                                std::string description, std::string content) {
  // Copies uri here because the next line moves it away.
  McpResource resource{uri, std::move(name), std::move(description), "text/plain"};
  McpResourceContents contents{std::move(uri), "text/plain", std::move(content), std::nullopt};
  registry.add(std::make_shared<McpTextResource>(std::move(resource), std::move(contents)));
}

}  // namespace vorka::api::mcp
