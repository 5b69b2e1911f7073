// agent/tools/tool.cpp: schemas, argument checks, the sharded registry and the executor.
#include "agent/tools/tool.hpp"

#include "core/awaitable.hpp"

#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>

#include "core/deadline.hpp"
#include "core/hash.hpp"

namespace vorka::agent {

namespace asio = boost::asio;

// Checks tool arguments, turns parameter lists into JSON Schema, keeps the shared tools by name,
// and runs them with a time limit and retries. A name is hashed to one shard, and each registry
// operation locks one shard at a time. Lookups hand out shared ownership, so schemas are built and
// tools executed without a registry lock. The executor looks a tool up once and passes it to
// attempt for each try, which turns exceptions and time-outs into errors that the retry loop can
// judge.
std::optional<AgentError> AgentTool::validate_arguments(const json::JsonValue& arguments) const {
  if (arguments.kind() != json::JsonKind::object)
    return AgentError::text(AgentErrorKind::invalid_arguments, "Arguments must be an object");
  const auto& members = arguments.as_object();
  for (const auto& p : parameters()) {
    if (!p.required) continue;
    bool present = false;
    // Only the key's presence counts here: a member whose value is null satisfies a required
    // parameter, and the declared type is not compared.
    for (const auto& [key, value] : members)
      if (key == p.name) {
        present = true;
        break;
      }
    if (!present) return AgentError::text(AgentErrorKind::invalid_arguments, "Missing required parameter: " + p.name);
  }
  return std::nullopt;
}

json::JsonValue parameters_schema(const std::vector<ToolParameter>& parameters) {
  json::JsonObject properties;
  json::JsonArray required;
  for (const auto& p : parameters) {
    json::JsonValue entry{json::JsonObject{{"type", json::JsonValue(p.parameter_type)},
                                           {"description", json::JsonValue(p.description)}}};
    bool replaced = false;
    // Properties are an ordered list of pairs, so a repeated name has to be searched for.
    // Parameters a, b, a give the properties a, b, with a described by its second entry.
    for (auto& [key, value] : properties)
      if (key == p.name) {
        value = entry;
        replaced = true;
        break;
      }
    if (!replaced) properties.emplace_back(p.name, std::move(entry));
    if (p.required) required.emplace_back(p.name);
  }
  return json::JsonValue{json::JsonObject{{"type", json::JsonValue("object")},
                                          {"properties", json::JsonValue(std::move(properties))},
                                          {"required", json::JsonValue(std::move(required))}}};
}

ToolDefinition tool_definition(const ToolSchema& schema) {
  return {schema.name, schema.description, parameters_schema(schema.parameters)};
}

// ---- registry ----

ToolRegistry::ToolRegistry() {
  std::random_device rd;
  key0_ = (std::uint64_t{rd()} << 32) ^ rd();
  // The low bit makes the multiplier odd, so multiplying modulo 2^64 maps distinct hashes to
  // distinct products and is never a multiplication by zero.
  key1_ = ((std::uint64_t{rd()} << 32) ^ rd()) | 1;
}

ToolRegistry::Shard& ToolRegistry::shard_of(std::string_view name) const {
  std::uint64_t h = (key_hash(name) ^ key0_) * key1_;
  // Uses bits 32 to 35 of the product, which lower input bits have been carried into. The mask
  // equals a remainder only because shard_count is a power of two: 0x2B & 15 picks shard 11.
  return shards_[(h >> 32) & (shard_count - 1)];
}

std::optional<AgentError> ToolRegistry::register_tool(AgentToolRef tool) {
  // Copied up front, because the tool is moved into its slot while the name is still needed for
  // the shard, the key and the error text. The tool must not be null.
  std::string name = tool->name();
  Shard& s = shard_of(name);
  {
    std::shared_lock lock(s.m);
    if (s.tools.contains(name))
      return AgentError::text(AgentErrorKind::validation_failed, "Tool '" + name + "' is already registered");
  }
  // Declared outside the locked block so that a last reference dies after the unlock; a tool's
  // destructor may be arbitrary code and should not run under the shard's mutex.
  AgentToolRef replaced;
  {
    std::unique_lock lock(s.m);
    auto& slot = s.tools[name];
    replaced = std::move(slot);  // a registration that landed in between; released after the lock
    slot = std::move(tool);
  }
  return std::nullopt;
}

std::optional<AgentError> ToolRegistry::unregister(std::string_view name) {
  Shard& s = shard_of(name);
  AgentToolRef removed;
  {
    std::unique_lock lock(s.m);
    auto it = s.tools.find(std::string(name));
    if (it == s.tools.end())
      return AgentError::text(AgentErrorKind::tool_not_found, "Tool '" + std::string(name) + "' not found");
    removed = std::move(it->second);
    s.tools.erase(it);
  }
  return std::nullopt;  // the tool goes with `removed`, outside the lock
}

AgentToolRef ToolRegistry::get(std::string_view name) const {
  Shard& s = shard_of(name);
  std::shared_lock lock(s.m);
  auto it = s.tools.find(std::string(name));
  // The shared_ptr is copied while the lock is held, so an unregister right afterwards cannot
  // destroy the tool under the caller.
  return it == s.tools.end() ? nullptr : it->second;
}

bool ToolRegistry::contains(std::string_view name) const {
  Shard& s = shard_of(name);
  std::shared_lock lock(s.m);
  return s.tools.contains(std::string(name));
}

std::vector<std::string> ToolRegistry::tool_names() const {
  std::vector<std::string> out;
  // Shards are locked in turn, not together, so under concurrent changes the result may mix states
  // from different moments.
  for (auto& s : shards_) {
    std::shared_lock lock(s.m);
    for (const auto& [name, tool] : s.tools) out.push_back(name);
  }
  return out;
}

std::size_t ToolRegistry::count() const {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::shared_lock lock(s.m);
    n += s.tools.size();
  }
  return n;
}

void ToolRegistry::clear() {
  for (auto& s : shards_) {
    // Swapping with an empty map keeps the lock time short, however many tools the shard holds.
    std::unordered_map<std::string, AgentToolRef> gone;
    std::unique_lock lock(s.m);
    gone.swap(s.tools);
    lock.unlock();  // the tools are released outside the lock
  }
}

std::vector<ToolDefinition> ToolRegistry::tool_definitions() const {
  std::vector<ToolDefinition> out;
  // A tool removed after its name was listed comes back null and is skipped.
  for (const auto& name : tool_names())
    if (auto tool = get(name)) out.push_back(tool_definition(tool->schema()));
  return out;
}

// ---- executor ----

namespace {

// One try of the tool within its time limit. A failure to run it is the tool's error at once
// (MemoryError for want of memory), never a wait for the time-out (core/deadline.hpp).
asio::awaitable<AgentResult<json::JsonValue>> attempt(AgentToolRef tool, json::JsonValue arguments,
                                                       std::chrono::milliseconds limit) {
  // Still empty after the await means the time limit passed; an exception is told apart by failed.
  std::optional<AgentResult<json::JsonValue>> out;
  std::optional<std::string> failed;
  try {
    auto run = within(tool->execute(std::move(arguments)), limit);
    out = co_await std::move(run);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so this handler must stay ahead of the next one or
    // memory failure would become an ordinary tool error.
    throw;
  } catch (const std::exception& e) {
    failed.emplace(e.what());
  }
  if (failed) co_return AgentError::text(AgentErrorKind::tool_execution, std::move(*failed));
  if (out) co_return std::move(*out);
  // Whole seconds, rounded down: a limit of 1500 ms is reported as 1.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  co_return AgentError::count(AgentErrorKind::timeout, static_cast<std::uint64_t>(secs));
}

}  // namespace

asio::awaitable<AgentResult<json::JsonValue>> ToolExecutor::execute(std::string name, json::JsonValue arguments) const {
  // An executor without a registry reports the tool as not found. The reference taken here serves
  // all tries, even if the tool is unregistered between them.
  AgentToolRef tool = registry ? registry->get(name) : nullptr;
  if (!tool) co_return AgentError::text(AgentErrorKind::tool_not_found, name);
  for (std::uint32_t tries = 0;; ++tries) {
    // Each try consumes its arguments, so the original is kept for the next one.
    json::JsonValue copy = arguments;
    auto out = co_await attempt(tool, std::move(copy), timeout);
    // Index 0 is the tool's value. It is tested first because std::get<AgentError> would throw on
    // a success.
    if (out.index() == 0 || tries >= max_retries || !std::get<AgentError>(out).retryable) co_return out;
  }
}

}  // namespace vorka::agent
