// agent/python/classes.hpp: the native values behind the _agent classes and the shared conversions.
//
// Threads: everything here runs with the interpreter lock held, on the calling thread or (for
// results) on the loop's thread through the bridge.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <mutex>

#include "agent/agents/change_spec.hpp"
#include "core/awaitable.hpp"
#include "agent/agents/coding.hpp"
#include "agent/agents/restructure.hpp"
#include "agent/agents/reference_spec_context.hpp"
#include "agent/agents/review.hpp"
#include "agent/context.hpp"
#include "agent/llm/types.hpp"
#include "agent/tools/tool.hpp"
#include "core/bridge/spawn.hpp"
#include "core/py/args.hpp"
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

struct PyChangeSpecAgent {
  std::shared_ptr<const ChangeSpecAgent> agent;
};

struct PyRestructureInput {
  std::string intent;
  std::string project_id;
  std::vector<std::pair<std::string, std::string>> clarifications;
};

// The native agent is a CodeAgent; held as what a create-review-revise cycle takes.
struct PyCodeAgent {
  std::shared_ptr<const TaskAgent> agent;
};

struct PyRestructureAgent {
  std::shared_ptr<const RestructureAgent> agent;
};

// The shared provider of a ClaudeProvider, OpenAIProvider or GeminiProvider; TypeError
// "Expected ClaudeProvider, OpenAIProvider, or GeminiProvider" for anything else.
LlmProviderRef extract_provider(PyObject* obj);

// The optional `model` argument (converted first, so its TypeError wins) and the `provider`.
std::pair<std::optional<std::string>, LlmProviderRef> model_and_provider(const py::Args& a);
// An agent's run whose text result becomes a str.
boost::asio::awaitable<bridge::Deliver> text_task(std::shared_ptr<const TaskAgent> agent, std::string input);

// Runs job on the blocking pool, through the gate the Python tools share (the job takes the
// interpreter lock itself); the awaiter may be cancelled, the job then finishes unobserved.
boost::asio::awaitable<AgentResult<json::JsonValue>> on_pool(std::function<AgentResult<json::JsonValue>()> job);
// The native agent of a cycle participant: an Agent, ChangeSpecAgent or CodeAgent, tested in
// that order; TypeError "Expected Agent, ChangeSpecAgent, or CodeAgent" for anything else.
TaskAgentRef extract_task_agent(PyObject* obj);

// A JsonValue as new Python objects; an unsigned integer above int64's range becomes a float.
py::Ref json_to_py(const json::JsonValue& v);
// None, or a new list of {"id", "name", "arguments"} dicts.
py::Ref tool_calls_to_py(const std::optional<std::vector<ToolCall>>& calls);
// A sequence of Message objects as deep copies; TypeErrors as the caller's argument errors.
std::vector<Message> py_to_messages(PyObject* seq);
// A temperature: the 64-bit float rounded to the nearest 32-bit one; beyond float's range an
// infinity; NaN refused with ValueError.
float temperature_f32(double d);
// An optional max_tokens: a signed 64-bit integer that must fit 0 to 4294967295.
std::uint32_t to_max_tokens(PyObject* o);

}  // namespace vorka::agent::python
