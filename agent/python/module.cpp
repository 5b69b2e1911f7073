// agent/python/module.cpp: init_agent_module and add_agent_classes (the alias agent).
#include "agent/python/classes.hpp"
#include "core/py/cls.hpp"
#include "core/py/module.hpp"

namespace vorka {
namespace {

// These classes carry a text signature and no documentation text: the interpreter would show
// "" as __doc__ where None says that nothing is documented.
PyTypeObject* undocumented(PyTypeObject* type) {
  if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "__doc__", Py_None) < 0) throw py::PythonError{};
  return type;
}

}  // namespace

int add_agent_classes(PyObject* module) {
  return py::entry_status([&] {
    using namespace agent::python;
    py::module_add(module, "ClaudeProvider", undocumented(py::type_object<PyClaudeProvider>()));
    py::module_add(module, "OpenAIProvider", undocumented(py::type_object<PyOpenAIProvider>()));
    py::module_add(module, "GeminiProvider", undocumented(py::type_object<PyGeminiProvider>()));
    py::module_add(module, "Message", undocumented(py::type_object<PyMessage>()));
    py::module_add(module, "CompletionRequest", undocumented(py::type_object<PyCompletionRequest>()));
    py::module_add(module, "CompletionResponse", undocumented(py::type_object<PyCompletionResponse>()));
    py::module_add(module, "Agent", undocumented(py::type_object<PyAgent>()));
    py::module_add(module, "Builder", undocumented(py::type_object<PyBuilder>()));
    py::module_add(module, "RestructureAgent", undocumented(py::type_object<PyRestructureAgent>()));
    py::module_add(module, "RestructureInput", undocumented(py::type_object<PyRestructureInput>()));
    py::module_add(module, "ReviewAgent", undocumented(py::type_object<PyReviewAgent>()));
    py::module_add(module, "ReferenceSpecContextAgent", undocumented(py::type_object<PyReferenceSpecContextAgent>()));
    py::module_add(module, "ChangeSpecAgent", undocumented(py::type_object<PyChangeSpecAgent>()));
    py::module_add(module, "CodeAgent", undocumented(py::type_object<PyCodeAgent>()));
    py::module_add(module, "CRRCycle", undocumented(py::type_object<PyCRRCycle>()));
    py::module_add(module, "ContextManager", undocumented(py::type_object<PyContextManager>()));
    py::module_add(module, "Tool", undocumented(py::type_object<PyTool>()));
    py::module_add(module, "ToolParameter", undocumented(py::type_object<PyToolParameter>()));
    py::module_add(module, "ToolRegistry", undocumented(py::type_object<PyToolRegistry>()));
  });
}

int init_agent_module(PyObject* module) {
  if (add_agent_classes(module) < 0) return -1;
  return py::entry_status([&] {
    py::module_add(module, "__doc__", py::str("High-performance LLM agent framework with a native back end."));
  });
}

}  // namespace vorka
