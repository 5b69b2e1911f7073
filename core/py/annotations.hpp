// core/py/annotations.hpp: a function's annotations read as the objects they name.
//
//   py::Ref type = py::resolve_annotation(func, annotation);  // "int" -> int
//
// `from __future__ import annotations` (and a quoted annotation) leaves an annotation as its
// source text. resolve_annotation evaluates such a text in the globals of the function it belongs
// to (under any functools.wraps layers; a functools.partial's function, a bound method's function,
// a callable object's class's __call__), as typing.get_type_hints does, so a command or tool reads
// the same types with the import as without it; a text that gives a text is evaluated again (a
// quoted annotation under the import: "'int'" gives "int", then int), until a text comes back a
// second time or a hundredth one is reached. A text that does not evaluate (a name known only
// inside an enclosing function, a typo) comes back as the last text reached, and anything that is
// not a text as given. Evaluating runs the annotation's code, as typing.get_type_hints does. Call
// with the lock held.
#pragma once

#include "core/py/ref.hpp"

namespace vorka::py {

Ref resolve_annotation(PyObject* func, PyObject* annotation);

}  // namespace vorka::py
