// cmd/python/derive.hpp: a command's parameters read from a Python function's signature.
#pragma once

#include "cmd/model.hpp"
#include "core/py/ref.hpp"

#include <vector>

namespace vorka::cmd::python {

// What a parameter's given text becomes beyond the resolver's value: a path class (typed by a
// pathlib class, or by a default that is a path) is called with the text; an Enum (by annotation
// or default) maps its value's text to the member. Both null for the other types.
struct ParamMaker {
  py::Ref path_class;
  py::Ref enum_members;  // dict: str(member.value) -> member
};

// Reads inspect.signature(func); the interpreter's exceptions propagate. `defaults` gets each
// parameter's default object, in the order of the parameters (null where there is none), and
// `makers` each one's maker.
std::vector<CmdParam> derive_params(PyObject* func, std::vector<py::Ref>& defaults, std::vector<ParamMaker>& makers);

}  // namespace vorka::cmd::python
