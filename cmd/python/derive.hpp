// cmd/python/derive.hpp: a command's parameters read from a Python function's signature.
#pragma once

#include "cmd/model.hpp"
#include "core/py/ref.hpp"

#include <vector>

namespace vorka::cmd::python {

// Reads inspect.signature(func); the interpreter's exceptions propagate. `defaults` gets each
// parameter's default object, in the order of the parameters (null where there is none).
std::vector<CmdParam> derive_params(PyObject* func, std::vector<py::Ref>& defaults);

}  // namespace vorka::cmd::python
