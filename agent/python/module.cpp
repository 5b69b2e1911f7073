// agent/python/module.cpp: init_agent_module and add_agent_classes (the alias agent).
#include "agent/python/classes.hpp"
#include "core/py/cls.hpp"
#include "core/py/module.hpp"

namespace vorka {

// Publishes the package's agent classes as attributes of a Python module. add_agent_classes can
// fill a module by itself, while init_agent_module calls it and then sets the docstring. Both
// report failure as a negative status, as CPython's module hooks do. The strings are the names
// Python code imports, so changing one breaks callers.
int add_agent_classes(PyObject* module) {
  return py::entry_status([&] {
    using namespace agent::python;
    py::module_add(module, "ClaudeProvider", py::type_object<PyClaudeProvider>());
    py::module_add(module, "OpenAIProvider", py::type_object<PyOpenAIProvider>());
    py::module_add(module, "GeminiProvider", py::type_object<PyGeminiProvider>());
    py::module_add(module, "Message", py::type_object<PyMessage>());
    py::module_add(module, "CompletionRequest", py::type_object<PyCompletionRequest>());
    py::module_add(module, "CompletionResponse", py::type_object<PyCompletionResponse>());
    py::module_add(module, "Agent", py::type_object<PyAgent>());
    py::module_add(module, "Builder", py::type_object<PyBuilder>());
    py::module_add(module, "RestructureAgent", py::type_object<PyRestructureAgent>());
    py::module_add(module, "RestructureInput", py::type_object<PyRestructureInput>());
    py::module_add(module, "ReviewAgent", py::type_object<PyReviewAgent>());
    py::module_add(module, "ReferenceSpecContextAgent", py::type_object<PyReferenceSpecContextAgent>());
    py::module_add(module, "ChangeSpecAgent", py::type_object<PyChangeSpecAgent>());
    py::module_add(module, "CodeAgent", py::type_object<PyCodeAgent>());
    py::module_add(module, "CRRCycle", py::type_object<PyCRRCycle>());
    py::module_add(module, "ContextManager", py::type_object<PyContextManager>());
    py::module_add(module, "Tool", py::type_object<PyTool>());
    py::module_add(module, "ToolParameter", py::type_object<PyToolParameter>());
    py::module_add(module, "ToolRegistry", py::type_object<PyToolRegistry>());
  });
}

int init_agent_module(PyObject* module) {
  // Stops at once, so that the Python error already raised is the one reported. Names added before
  // the failure are not taken back.
  if (add_agent_classes(module) < 0) return -1;
  return py::entry_status([&] {
    // Setting __doc__ as an ordinary attribute leaves it out of add_agent_classes, so a module
    // filled by that function alone keeps its own text.
    py::module_add(module, "__doc__", py::str("High-performance LLM agent framework with a native back end."));
  });
}

}  // namespace vorka
