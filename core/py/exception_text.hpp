// core/py/exception_text.hpp: how a failing Python callback (a route handler, a middleware, an
// MCP tool, an A2A handler, an agent's tool) is described in the answer a peer gets.
//
//   reply = "Python handler error: " + py::take_exception_text();   // "ValueError: [REDACTED] ..."
//
// Every such text leaves the process (to an HTTP or MCP client, an A2A peer, a model's provider),
// so it passes through core/redact here, once for all of them.
#pragma once

#include <Python.h>

#include <string>

namespace vorka::py {

// "QualName: str(exc)" of the exception, redacted; "<exception str() failed>" stands for a str()
// that raises. Lock held; leaves no Python error set.
std::string describe_exception(PyObject* exception);

// describe_exception of the exception being raised, which is cleared; "unknown error" when none
// is. Lock held.
std::string take_exception_text();

}  // namespace vorka::py
