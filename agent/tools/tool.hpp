// agent/tools/tool.hpp: the tool interface, the shared tool registry and the tool executor.
//
//   auto registry = std::make_shared<ToolRegistry>();
//   if (auto e = registry->register_tool(my_tool)) ...;           // "Validation failed: ..."
//   auto defs = registry->tool_definitions();                     // JSON Schema per tool
//   ToolExecutor ex{std::chrono::seconds(120), registry, 1};
//   AgentResult<json::JsonValue> out = co_await ex.execute("search", args);
//
// A tool is shared (AgentToolRef): the registry holds one share per entry and every running
// execution its own, so no registry lock is held while a tool runs and a tool removed
// meanwhile finishes its call. The registry is a fixed power-of-two number of shards, each a
// std::shared_mutex around a hash table; the shard comes from a keyed hash whose key is drawn
// at random per registry, so name order is arbitrary and differs between registries.
// Threads: every operation may run on any thread at once.
#pragma once

#include "core/awaitable.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/llm/types.hpp"

namespace vorka::agent {

struct ToolParameter {
  std::string name;
  std::string description;
  std::string parameter_type;  // written into the schema verbatim
  bool required = true;
};

struct ToolSchema {
  std::string name;
  std::string description;
  std::vector<ToolParameter> parameters;
};

class AgentTool {
 public:
  virtual ~AgentTool() = default;
  virtual const std::string& name() const noexcept = 0;
  virtual const std::string& description() const noexcept = 0;
  virtual std::vector<ToolParameter> parameters() const = 0;
  // Completes with the result or an AgentError; dropping the awaitable abandons the wait.
  virtual boost::asio::awaitable<AgentResult<json::JsonValue>> execute(json::JsonValue arguments) const = 0;

  ToolSchema schema() const { return {name(), description(), parameters()}; }
  // Not an object: "Arguments must be an object"; else the first required parameter missing.
  std::optional<AgentError> validate_arguments(const json::JsonValue& arguments) const;
};

using AgentToolRef = std::shared_ptr<const AgentTool>;

// {"type":"object","properties":{...},"required":[...]} from the parameters, in their order; a
// repeated name keeps its first place with the later value.
json::JsonValue parameters_schema(const std::vector<ToolParameter>& parameters);
ToolDefinition tool_definition(const ToolSchema& schema);

class ToolRegistry {
 public:
  ToolRegistry();
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // "Validation failed: Tool '{}' is already registered" when the name is taken.
  std::optional<AgentError> register_tool(AgentToolRef tool);
  // "Tool not found: Tool '{}' not found" when absent.
  std::optional<AgentError> unregister(std::string_view name);
  AgentToolRef get(std::string_view name) const;  // nullptr when absent
  bool contains(std::string_view name) const;
  std::vector<std::string> tool_names() const;  // shard by shard
  std::size_t count() const;
  void clear();
  std::vector<ToolDefinition> tool_definitions() const;

 private:
  static constexpr std::size_t shard_count = 16;  // a power of two
  struct Shard {
    mutable std::shared_mutex m;
    std::unordered_map<std::string, AgentToolRef> tools;
  };
  Shard& shard_of(std::string_view name) const;

  std::uint64_t key0_, key1_;
  mutable Shard shards_[shard_count];
};

using ToolRegistryRef = std::shared_ptr<ToolRegistry>;

// One tool call of a run: looked up once, then attempted up to 1 + max_retries times, each
// attempt under its own deadline (a steady_timer raced against the tool).
struct ToolExecutor {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  ToolRegistryRef registry;
  std::uint32_t max_retries = 1;

  boost::asio::awaitable<AgentResult<json::JsonValue>> execute(std::string name, json::JsonValue arguments) const;
};

}  // namespace vorka::agent
