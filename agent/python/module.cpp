// agent/python/module.cpp: init_agent_module and add_agent_classes (the alias agent).
#include "agent/python/classes.hpp"
#include "core/py/cls.hpp"
#include "core/py/module.hpp"

namespace vorka {

int add_agent_classes(PyObject* module) {
  return py::entry_status([&] {
    using namespace agent::python;
    py::module_add(module, "ClaudeProvider", py::type_object<PyClaudeProvider>());
    py::module_add(module, "OpenAIProvider", py::type_object<PyOpenAIProvider>());
    py::module_add(module, "GeminiProvider", py::type_object<PyGeminiProvider>());
    py::module_add(module, "Message", py::type_object<PyMessage>());
    py::module_add(module, "CompletionRequest", py::type_object<PyCompletionRequest>());
    py::module_add(module, "CompletionResponse", py::type_object<PyCompletionResponse>());
  });
}

int init_agent_module(PyObject* module) {
  if (add_agent_classes(module) < 0) return -1;
  return py::entry_status([&] {
    py::module_add(module, "__doc__", py::str("High-performance LLM agent framework with a native back end."));
  });
}

}  // namespace vorka
