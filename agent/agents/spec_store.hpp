// agent/agents/spec_store.hpp: the store of existing specifications that the spec-driven agents
// search, and the empty store the Python classes install.
//
// Threads: a store is shared and must accept concurrent calls.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agent/llm/types.hpp"

namespace vorka::agent {

struct SpecSearchResult {
  std::string name;
  std::string content;
  float relevance = 0.0f;
};

class SpecStore {
 public:
  virtual ~SpecStore() = default;
  virtual boost::asio::awaitable<AgentResult<std::vector<SpecSearchResult>>> search(std::string query) const = 0;
  virtual boost::asio::awaitable<AgentResult<std::string>> read(std::string name) const = 0;
};

using SpecStoreRef = std::shared_ptr<const SpecStore>;

// Finds nothing and reads empty texts.
class EmptySpecStore final : public SpecStore {
 public:
  boost::asio::awaitable<AgentResult<std::vector<SpecSearchResult>>> search(std::string) const override {
    co_return std::vector<SpecSearchResult>{};
  }
  boost::asio::awaitable<AgentResult<std::string>> read(std::string) const override { co_return std::string(); }
};

}  // namespace vorka::agent
