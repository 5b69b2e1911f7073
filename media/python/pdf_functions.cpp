// media/python/pdf_functions.cpp: pdf_info, pdf_extract_text, pdf_split and pdf_merge.
#include <cxxabi.h>
#include <string>
#include <string_view>
#include <vector>

#include "core/py/module.hpp"
#include "media/pdf/reader.hpp"
#include "media/pdf/page_copy.hpp"
#include "media/python/pdf.hpp"
#include "media/python/pdf_records.hpp"

namespace vorka::media {

namespace {

// The bytes of one PDF file from bytes (viewed in place: immutable, and the caller's reference
// keeps it alive), bytearray, or any other sequence of integers 0 to 255 (copied). A str is
// refused.
struct PdfBytes {
  // Set for a bytes object alone; it holds the reference that keeps the viewed storage alive.
  py::Ref owner;
  std::string copy;
  // Points into owner's bytes or into copy, so the PdfBytes has to outlive each use of the view.
  std::string_view view;
};

PdfBytes pdf_bytes(PyObject* o) {
  PdfBytes out;
  if (PyBytes_Check(o)) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    // Passing &n makes this call accept zero bytes inside the data, which binary PDF streams
    // contain; the view then takes its length from n, not from a terminator.
    if (PyBytes_AsStringAndSize(o, &p, &n) < 0) throw py::PythonError{};
    out.owner = py::Ref::borrow(o);
    out.view = std::string_view(p, static_cast<std::size_t>(n));
    return out;
  }
  // A bytearray can be changed or resized by later Python code, so its bytes are copied instead of
  // viewed.
  if (PyByteArray_Check(o)) {
    out.copy.assign(PyByteArray_AsString(o), static_cast<std::size_t>(PyByteArray_Size(o)));
  } else {
    auto items = py::extract<std::vector<std::uint8_t>>(o);
    out.copy.assign(items.begin(), items.end());
  }
  out.view = out.copy;
  return out;
}

// Converts one argument so that a failure is reported against its name. Control must not come back
// from rethrow_for, since nothing is returned after the handlers.
PdfBytes data_arg(const py::Args& a, const char* name) {
  PyObject* o = a.get(name);
  try {
    return pdf_bytes(o);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
}

const py::Signature pdf_info_sig{"pdf_info(data)",
                                 "Get info about a PDF.\n\n"
                                 "Args:\n"
                                 "    data: the PDF file (bytes or a buffer).\n\n"
                                 "Returns:\n"
                                 "    A PdfInfo.\n\n"
                                 "Raises:\n"
                                 "    ValueError: the data is not a readable PDF."};
PyObject* pdf_info(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = pdf_info_sig.parse(args, n, kw);
    PdfBytes data = data_arg(a, "data");
    return new_pdf_info(pdf::read_info(data.view));
  });
}

const py::Signature pdf_extract_text_sig{"pdf_extract_text(data)",
                                         "Extract text from a PDF.\n\n"
                                         "Args:\n"
                                         "    data: the PDF file (bytes or a buffer).\n\n"
                                         "Returns:\n"
                                         "    A list of PageText, one per page.\n\n"
                                         "Raises:\n"
                                         "    ValueError: the data is not a readable PDF."};
PyObject* pdf_extract_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = pdf_extract_text_sig.parse(args, n, kw);
    PdfBytes data = data_arg(a, "data");
    std::vector<pdf::PageText> pages = pdf::extract_pages(data.view);
    // The list starts with empty slots, and the loop fills each index before the list is returned.
    // A PDF without pages gives an empty list.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(pages.size())));
    // PyList_SetItem takes over the reference it is given, hence release(); without it the object
    // would be freed while the list still points to it.
    for (std::size_t i = 0; i < pages.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_page_text(std::move(pages[i])).release());
    return list;
  });
}

const py::Signature pdf_split_sig{"pdf_split(data, pages)",
                                  "Split PDF to specific pages.\n\n"
                                  "Args:\n"
                                  "    data: the PDF file (bytes or a buffer).\n"
                                  "    pages: the numbers of the pages to keep, from 1, in the order wanted.\n\n"
                                  "Returns:\n"
                                  "    A new PDF file as bytes.\n\n"
                                  "Raises:\n"
                                  "    ValueError: a page number is 0 or past the last page, or the data is not a "
                                  "readable PDF."};
PyObject* pdf_split(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = pdf_split_sig.parse(args, n, kw);
    PdfBytes data = data_arg(a, "data");
    // Page numbers stay 1-based here and keep the caller's order: [3, 1] asks for page 3, then
    // page 1.
    auto pages = a.extract<std::vector<std::uint64_t>>("pages");
    return py::bytes(pdf::split_document(data.view, pages));
  });
}

const py::Signature pdf_merge_sig{"pdf_merge(pdfs)",
                                  "Merge multiple PDFs.\n\n"
                                  "Args:\n"
                                  "    pdfs: a sequence of PDF files (bytes or buffers), in order.\n\n"
                                  "Returns:\n"
                                  "    One PDF file with all their pages, as bytes.\n\n"
                                  "Raises:\n"
                                  "    ValueError: one is not a readable PDF."};
PyObject* pdf_merge(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = pdf_merge_sig.parse(args, n, kw);
    // Declared outside the try block because the views built below point at bytes these entries
    // hold until merge_documents returns.
    std::vector<PdfBytes> inputs;
    try {
      PyObject* o = a.get("pdfs");
      // seq may be a temporary list made from another iterable, and it is dropped when the try
      // block ends. From then on a bytes item lives through PdfBytes::owner.
      py::Ref seq = py::sequence_fast(o);
      Py_ssize_t count = PySequence_Size(seq.get());
      if (count < 0) throw py::PythonError{};
      for (Py_ssize_t i = 0; i < count; ++i) {
        // Converting an item can run Python code that shortens a caller's list; the checked lookup
        // then raises IndexError instead of reading past the end.
        py::Ref item = py::Ref::check(PySequence_GetItem(seq.get(), i));
        inputs.push_back(pdf_bytes(item.get()));
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      py::Args::rethrow_for("pdfs");
    }
    std::vector<std::string_view> views;
    views.reserve(inputs.size());
    for (const PdfBytes& b : inputs) views.push_back(b.view);
    return py::bytes(pdf::merge_documents(views));
  });
}

// add_pdf_functions registers whatever is listed here, so a new function needs a row and no other
// registration code.
const py::FunctionDef functions[] = {
    {"pdf_info", pdf_info, &pdf_info_sig},
    {"pdf_extract_text", pdf_extract_text, &pdf_extract_text_sig},
    {"pdf_split", pdf_split, &pdf_split_sig},
    {"pdf_merge", pdf_merge, &pdf_merge_sig},
};

}  // namespace

void add_pdf_functions(PyObject* module) {
  for (const py::FunctionDef& def : functions) py::module_add(module, def.name, py::function(module, def));
}

}  // namespace vorka::media
