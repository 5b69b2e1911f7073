// media/python/pdf_only_module.cpp: _media with its pdf submodule only, until the media assembly
// that builds all four submodules lands beside it.
#include "core/py/entry.hpp"
#include "core/py/module.hpp"
#include "media/python/pdf.hpp"

namespace vorka {

int init_media_module(PyObject* module) {
  return py::entry_status([&] {
    py::Ref pdf = py::new_module("pdf");
    media::fill_pdf_module(pdf.get());
    py::module_add(module, "pdf", pdf);
  });
}

}  // namespace vorka
