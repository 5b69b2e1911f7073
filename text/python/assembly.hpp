// text/python/assembly.hpp: the fill functions of _text's six nested submodules.
//
// Each adds its classes, then its functions, to the module it is given (module_add keeps
// __all__ in order) and throws on the first failure. The markup and template submodules are
// filled by the markup and template bindings; until those are linked in, their weak
// declarations stay null and the two submodules stay empty.
#pragma once

#include "core/py/python.hpp"

namespace vorka::text {

void fill_segment(PyObject* module);
void fill_rank(PyObject* module);
void fill_fuzzy(PyObject* module);
void fill_diff(PyObject* module);

// Defined by the markup and template bindings: Document, Element, html, xml; TemplateEngine,
// render_template. Same contract as the others.
[[gnu::weak]] void fill_markup(PyObject* module);
[[gnu::weak]] void fill_template(PyObject* module);

}  // namespace vorka::text
