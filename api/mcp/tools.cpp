// api/mcp/tools.cpp: the tool registry.
#include "api/mcp/tools.hpp"

#include <mutex>

namespace vorka::api::mcp {

void McpToolRegistry::add(std::shared_ptr<const McpToolHandler> handler) {
  // The name is read before the lock is taken, so the handler's own tool() does not run under it.
  std::string name = handler->tool().name;
  std::shared_ptr<const McpToolHandler> replaced;  // released after the lock: it may hold Python
  std::unique_lock lock(m_);
  // handler is passed as a copy, so on a taken name it is still whole for the exchange below.
  auto [it, inserted] = tools_.try_emplace(std::move(name), handler);
  if (!inserted) replaced = std::exchange(it->second, std::move(handler));
  lock.unlock();
}

std::shared_ptr<const McpToolHandler> McpToolRegistry::find(const std::string& name) const {
  std::shared_lock lock(m_);
  auto it = tools_.find(name);
  // The pointer is copied under the lock, so a handler replaced meanwhile lives until the caller
  // drops it.
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<McpTool> McpToolRegistry::list() const {
  std::shared_lock lock(m_);
  std::vector<McpTool> out;
  out.reserve(tools_.size());
  for (const auto& [name, handler] : tools_) out.push_back(handler->tool());
  return out;
}

}  // namespace vorka::api::mcp
