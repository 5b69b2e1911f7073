// text/python/module.cpp: init_text_module, the assembly of _text from its six submodules.
#include "core/py/entry.hpp"
#include "core/py/module.hpp"
#include "text/python/assembly.hpp"

namespace vorka {

int init_text_module(PyObject* module) {
  return py::entry_status([&] {
    // Nested submodules keep their bare names and stay out of sys.modules: _text is no package.
    struct Sub {
      const char* name;
      void (*fill)(PyObject*);
    };
    const Sub subs[] = {{"segment", text::fill_segment}, {"rank", text::fill_rank},
                        {"markup", text::fill_markup},   {"fuzzy", text::fill_fuzzy},
                        {"template", text::fill_template}, {"diff", text::fill_diff}};
    for (const Sub& s : subs) {
      py::Ref sub = py::new_module(s.name);
      if (s.fill) s.fill(sub.get());
      py::module_add(module, s.name, sub);
    }
  });
}

}  // namespace vorka
