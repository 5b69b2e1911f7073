// agent/python/classes.hpp: the native values behind the _agent classes and the shared conversions.
//
// Threads: everything here runs with the interpreter lock held, on the calling thread or (for
// results) on the loop's thread through the bridge.
#pragma once

#include <optional>
#include <vector>

#include <mutex>

#include "agent/agents/coding.hpp"
#include "agent/agents/reference_spec_context.hpp"
#include "agent/agents/review.hpp"
#include "agent/context.hpp"
#include "agent/llm/types.hpp"
#include "agent/tools/tool.hpp"
#include "core/py/ref.hpp"

namespace vorka::agent::python {

struct PyMessage {
  Message message;
};

struct PyCompletionRequest {
  CompletionRequest request;
};

struct PyCompletionResponse {
  CompletionResponse response;
};

// One class per vendor; each holds its share of the provider.
template <int Vendor>
struct PyProvider {
  LlmProviderRef provider;
};
using PyClaudeProvider = PyProvider<0>;
using PyOpenAIProvider = PyProvider<1>;
using PyGeminiProvider = PyProvider<2>;

struct PyToolParameter {
  ToolParameter parameter;
};

struct PyTool {
  std::string name;
  std::string description;
  std::vector<ToolParameter> parameters;
  py::Ref callback;
  int traverse(visitproc visit, void* arg) {
    Py_VISIT(callback.get());
    return 0;
  }
  void clear() { callback.reset(); }
};

struct PyToolRegistry {
  ToolRegistryRef registry;
};

struct PyBuilder {
  CodingAgentBuilder builder;
};

struct PyAgent {
  std::shared_ptr<const CodingAgent> agent;
};

struct PyReviewAgent {
  std::shared_ptr<const ReviewAgent> agent;
};

struct PyReferenceSpecContextAgent {
  std::shared_ptr<const ReferenceSpecContextAgent> agent;
};

// Shares of the participants' native agents, never the Python objects.
struct PyCRRCycle {
  TaskAgentRef creator;
  ReviewerRef reviewer;
  TaskAgentRef reviser;
  std::uint32_t max_revisions = 3;
};

// Guarded by its own lock as well as the borrow flag: the Python class promises one.
struct PyContextManager {
  explicit PyContextManager(std::uint32_t max_tokens) : context(max_tokens) {}
  std::mutex m;
  ContextManager context;
};

// The shared provider of a ClaudeProvider, OpenAIProvider or GeminiProvider; TypeError
// "Expected ClaudeProvider, OpenAIProvider, or GeminiProvider" for anything else.
LlmProviderRef extract_provider(PyObject* obj);

// The native agent of a cycle participant: an Agent, ChangeSpecAgent or CodeAgent, tested in
// that order; TypeError "Expected Agent, ChangeSpecAgent, or CodeAgent" for anything else.
TaskAgentRef extract_task_agent(PyObject* obj);

// A JsonValue as new Python objects; an unsigned integer above int64's range becomes a float.
py::Ref json_to_py(const json::JsonValue& v);
// None, or a new list of {"id", "name", "arguments"} dicts.
py::Ref tool_calls_to_py(const std::optional<std::vector<ToolCall>>& calls);
// A sequence of Message objects as deep copies; TypeErrors as the caller's argument errors.
std::vector<Message> py_to_messages(PyObject* seq);
// A 64-bit float rounded to the nearest 32-bit one; beyond float's range an infinity.
float to_f32(double d) noexcept;
// An optional max_tokens: a signed 64-bit integer that must fit 0 to 4294967295.
std::uint32_t to_max_tokens(PyObject* o);

}  // namespace vorka::agent::python
