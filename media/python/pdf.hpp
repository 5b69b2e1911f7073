// media/python/pdf.hpp: the binding of _media.pdf.
//
// fill_pdf_module (media/python/assembly.hpp) adds PdfDocument, PdfPage, PdfInfo and PageText,
// then pdf_info, pdf_extract_text, pdf_split and pdf_merge, to the module it is given
// (module_add keeps __all__ in this order) and throws on the first failure. All work runs on
// the calling thread with the interpreter lock held.
#pragma once

#include "core/py/python.hpp"

namespace vorka::media {

// The four module functions (pdf_functions.cpp), added after the classes.
void add_pdf_functions(PyObject* module);

}  // namespace vorka::media
