// cmd/python/derive.hpp: a command's parameters read from a Python function's signature.
#pragma once

#include "cmd/model.hpp"
#include "core/py/by_annotation.hpp"
#include "core/py/ref.hpp"

#include <vector>

namespace vorka::cmd::python {

// Reads inspect.signature(func); the interpreter's exceptions propagate. `defaults` gets each
// parameter's default object, in the order of the parameters (null where there is none), and
// `readings` each one's annotation reading (core/py/by_annotation.hpp), by which its text becomes
// a value: the annotation's, or, for a parameter without one, its default's class when that is a
// pathlib class or an Enum.
std::vector<CmdParam> derive_params(PyObject* func, std::vector<py::Ref>& defaults,
                                    std::vector<py::AnnotationReading>& readings);

}  // namespace vorka::cmd::python
