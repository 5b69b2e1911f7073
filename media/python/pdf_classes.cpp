// media/python/pdf_classes.cpp: PdfDocument, PdfPage, PdfInfo and PageText.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <string>

#include "core/file_error.hpp"
#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "core/text/fixed_text.hpp"
#include "core/text/unicode.hpp"
#include "media/pdf/document.hpp"
#include "media/pdf/reader.hpp"
#include "media/pdf/writer.hpp"
#include "media/python/pdf.hpp"
#include "media/python/pdf_records.hpp"

namespace vorka::media {

namespace {

using pdf::DocumentData;
using pdf::PageData;

// Matches on the lowercased name, so "Times-Bold" and "times-bold" give the same font. Plain
// "helvetica" has no branch of its own and is served by the final return, together with names
// outside the list: "courier-italic", for instance, gives Helvetica and not Courier. Nothing is
// thrown for a misspelt name, so callers cannot detect one.
pdf::Font font_named(std::string_view name) {
  std::string n = to_lower_full(name);
  if (n == "helvetica-bold") return pdf::Font::helvetica_bold;
  if (n == "helvetica-italic") return pdf::Font::helvetica_oblique;
  if (n == "times" || n == "times-roman") return pdf::Font::times_roman;
  if (n == "times-bold") return pdf::Font::times_bold;
  if (n == "times-italic") return pdf::Font::times_italic;
  if (n == "courier") return pdf::Font::courier;
  if (n == "courier-bold") return pdf::Font::courier_bold;
  return pdf::Font::helvetica;  // unknown names too
}

// Ignores case as font_named does. "left" is not tested for; it shares the last return with
// unknown words, so "justify" is set to the left without an error.
pdf::Align align_named(std::string_view name) {
  std::string n = to_lower_full(name);
  if (n == "center") return pdf::Align::center;
  if (n == "right") return pdf::Align::right;
  return pdf::Align::left;
}

// An omitted colour and an explicit None both give a default Rgb. Otherwise exactly three numbers
// are read, in the order r, g, b, and stored as they come: there is no scaling or range check
// here. Every failure inside the try block leaves through rethrow_for, so that the error can be
// tied to the argument called name.
pdf::Rgb color_arg(const py::Args& a, const char* name) {
  PyObject* o = a.get(name);
  if (!o || o == Py_None) return {};
  try {
    // Lists and tuples pass this test; a set, a dict or a generator does not, since none of them
    // can be indexed by position through the sequence protocol.
    if (!PySequence_Check(o)) py::conversion_error(o, "Sequence");
    Py_ssize_t n = PySequence_Size(o);
    // A negative size means that the object's own __len__ failed and a Python exception is already
    // set, so that exception is passed on and no new message is made.
    if (n < 0) throw py::PythonError{};
    // Four components are refused as well as two: (0, 0, 0, 1) gives "expected a sequence of
    // length 3 (got 4)".
    if (n != 3) throw Error(ErrorKind::value, fill("expected a sequence of length {} (got {})", 3, n));
    double c[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
      // PySequence_GetItem returns a new reference, or null with an exception set. It can still
      // fail after the length check, because the sequence may be a Python class with its own
      // __getitem__. The Ref drops the item at the end of each turn.
      py::Ref item = py::Ref::check(PySequence_GetItem(o, i));
      c[i] = py::extract<double>(item.get());
    }
    return {c[0], c[1], c[2]};
  } catch (abi::__forced_unwind&) {
    // With glibc, thread cancellation and pthread_exit unwind the stack using this exception type.
    // A catch (...) that swallowed it would abort the process, so this handler has to stay ahead
    // of the general one and rethrow unchanged.
    throw;
  } catch (...) {
    // Must be called from inside the handler, where the current exception is still available, and
    // must not return: no value follows it for the function to give back.
    py::Args::rethrow_for(name);
  }
}

// ---- PdfPage

const py::Signature page_set_size_sig{"set_size($self, width, height)",
                                      "Set the page size in points.\n\n"
                                      "Args:\n"
                                      "    width: the width in points.\n"
                                      "    height: the height in points.",
                                      "PdfPage"};
PyObject* page_set_size(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // The body of each callback here runs inside py::entry because CPython calls these functions
  // through C function pointers, and a C++ exception must not unwind into its frames.
  return py::entry([&] {
    auto page = py::borrow_mut<PageData>(self);
    auto a = page_set_size_sig.parse(args, n, kw);
    // Both numbers are converted before either is stored, so a bad height leaves the old width in
    // place too.
    double w = a.extract<double>("width"), h = a.extract<double>("height");
    page->width = w;
    page->height = h;
    return py::none();
  });
}

// The signature and the size are template parameters because a method table holds plain function
// pointers, which cannot carry data. Each instantiation is thus a separate function with its own
// size built in.
template <const py::Signature* sig, double w, double h>
PyObject* page_set_named_size(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto page = py::borrow_mut<PageData>(self);
    // The result is dropped: the call is made only so that unexpected arguments are refused before
    // the page changes.
    sig->parse(args, n, kw);
    page->width = w;
    page->height = h;
    return py::none();
  });
}
// This has to be an object at namespace scope, since its address is a template argument of
// page_set_named_size and such an address must have static storage duration.
const py::Signature page_set_size_a4_sig{"set_size_a4($self)",
                                         "Set the page size to A4 (595 x 842 points).",
                                         "PdfPage"};
const py::Signature page_set_size_letter_sig{"set_size_letter($self)",
                                             "Set the page size to US Letter (612 x 792 points).",
                                             "PdfPage"};

const py::Signature page_set_margins_sig{"set_margins($self, top, right, bottom, left)",
                                         "Set the margins in points.\n\n"
                                         "Args:\n"
                                         "    top: the top margin.\n"
                                         "    right: the right margin.\n"
                                         "    bottom: the bottom margin.\n"
                                         "    left: the left margin.",
                                         "PdfPage"};
PyObject* page_set_margins(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto page = py::borrow_mut<PageData>(self);
    auto a = page_set_margins_sig.parse(args, n, kw);
    // All four are converted before the first is assigned, so the margins change together or not
    // at all. The order is clockwise from the top: set_margins(10, 20, 30, 40) gives right 20 and
    // left 40.
    double t = a.extract<double>("top"), r = a.extract<double>("right"), b = a.extract<double>("bottom"),
           l = a.extract<double>("left");
    page->top = t;
    page->right = r;
    page->bottom = b;
    page->left = l;
    return py::none();
  });
}

const py::Signature page_set_uniform_margins_sig{"set_uniform_margins($self, margin)",
                                                 "Set all four margins in points.\n\n"
                                                 "Args:\n"
                                                 "    margin: the margin on every side.",
                                                 "PdfPage"};
PyObject* page_set_uniform_margins(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto page = py::borrow_mut<PageData>(self);
    auto a = page_set_uniform_margins_sig.parse(args, n, kw);
    double m = a.extract<double>("margin");
    page->top = page->right = page->bottom = page->left = m;
    return py::none();
  });
}

// The defaults shown in this text are not the only copy. The 12.0 is repeated in page_add_text,
// and the font and alignment defaults come from the initial values of TextElement, so a change to
// one must be made in the other.
const py::Signature page_add_text_sig{
    "add_text($self, text, font_size=12.0, font=\"helvetica\", color=None, align=\"left\")",
    "Add a text paragraph.\n\n"
    "Args:\n"
    "    text: the paragraph's text.\n"
    "    font_size: the size in points.\n"
    "    font: \"helvetica\", \"helvetica-bold\", \"helvetica-italic\", \"times\", \"times-bold\", \"times-italic\",\n"
    "        \"courier\" or \"courier-bold\"; another name is Helvetica.\n"
    "    color: an (r, g, b) sequence of three numbers, or None for black.\n"
    "    align: \"left\", \"center\" or \"right\".",
    "PdfPage"};
// The element is built in a local and appended last, so an argument that fails to convert leaves
// the page without a half-filled entry.
PyObject* page_add_text(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto page = py::borrow_mut<PageData>(self);
    auto a = page_add_text_sig.parse(args, n, kw);
    pdf::TextElement e;
    e.text = a.extract<std::string>("text");
    e.font_size = a.extract_or<double>("font_size", 12.0);
    // When no font is given, the element keeps the font it was constructed with; font_named is not
    // consulted.
    if (a.has("font")) e.font = font_named(a.extract<std::string_view>("font"));
    e.color = color_arg(a, "color");
    if (a.has("align")) e.align = align_named(a.extract<std::string_view>("align"));
    // Text, headings, rules and spacers all go into this one list, which is how the order of the
    // add calls is kept across the different kinds.
    page->elements.emplace_back(std::move(e));
    return py::none();
  });
}

const py::Signature page_add_heading_sig{
    "add_heading($self, text, level=1, font_size=12.0, font=\"helvetica-bold\")",
    "Add a heading.\n\n"
    "Args:\n"
    "    text: the heading's text.\n"
    "    level: the heading level (1 for the top level).\n"
    "    font_size: the size in points.\n"
    "    font: a font name as add_text takes.",
    "PdfPage"};
// Works like page_add_text, with the element appended only after all conversions succeed, but a
// heading takes no colour or alignment. Without a font argument, HeadingElement's own initial font
// stands, and it has to agree with the "helvetica-bold" in the signature.
PyObject* page_add_heading(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto page = py::borrow_mut<PageData>(self);
    auto a = page_add_heading_sig.parse(args, n, kw);
    pdf::HeadingElement e;
    e.text = a.extract<std::string>("text");
    // The level is held in eight bits, so 255 is the largest that can be stored. No narrower limit
    // is applied here.
    e.level = a.extract_or<std::uint8_t>("level", 1);
    e.font_size = a.extract_or<double>("font_size", 12.0);
    if (a.has("font")) e.font = font_named(a.extract<std::string_view>("font"));
    page->elements.emplace_back(std::move(e));
    return py::none();
  });
}

const py::Signature page_add_rule_sig{"add_rule($self, thickness=1.0, color=None)",
                                      "Add a horizontal rule.\n\n"
                                      "Args:\n"
                                      "    thickness: the line width in points.\n"
                                      "    color: an (r, g, b) sequence of three numbers, or None for black.",
                                      "PdfPage"};
// The thickness is converted before the colour, so if both are wrong the error is about the
// thickness. As with text, nothing reaches the page until both are good.
PyObject* page_add_rule(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto page = py::borrow_mut<PageData>(self);
    auto a = page_add_rule_sig.parse(args, n, kw);
    pdf::RuleElement e;
    e.thickness = a.extract_or<double>("thickness", 1.0);
    e.color = color_arg(a, "color");
    page->elements.emplace_back(e);
    return py::none();
  });
}

const py::Signature page_add_spacer_sig{"add_spacer($self, height)",
                                        "Add vertical spacing.\n\n"
                                        "Args:\n"
                                        "    height: the space in points.",
                                        "PdfPage"};
PyObject* page_add_spacer(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto page = py::borrow_mut<PageData>(self);
    auto a = page_add_spacer_sig.parse(args, n, kw);
    // The height is extracted while the argument is being built, before emplace_back runs, so a
    // failed conversion adds no spacer.
    page->elements.emplace_back(pdf::SpacerElement{a.extract<double>("height")});
    return py::none();
  });
}

// A Letter page with three elements reads "PdfPage(612x792, 3 elements)". The size is rounded for
// display only: a width of 612.5 shows as 612 and one of 595.5 as 596.
PyObject* page_repr(PyObject* self) {
  return py::entry([&] {
    auto page = py::borrow<PageData>(self);
    std::string out = "PdfPage(";
    append_fixed_text(out, page->width, 0);  // halves go to the even neighbour
    out += 'x';
    append_fixed_text(out, page->height, 0);
    out += fill(", {} elements)", page->elements.size());
    return py::str(out);
  });
}

// A signature appears twice for the named sizes, as the template argument that parses the call and
// as the table's third entry, and the two must be the same object. The first line of the doc
// string, up to "--", is the form from which CPython takes __text_signature__.
const py::ClassSpec<PageData> page_spec{{
    .name = "PdfPage",
    .doc = "PdfPage()\n--\n\n"
        "A page being laid out: a size, margins and the elements added in order.",
    .new_ = py::default_new<PageData>,
    .methods = {{"set_size", page_set_size, &page_set_size_sig},
                {"set_size_a4", page_set_named_size<&page_set_size_a4_sig, pdf::a4_width, pdf::a4_height>,
                 &page_set_size_a4_sig},
                {"set_size_letter", page_set_named_size<&page_set_size_letter_sig, 612.0, 792.0>,
                 &page_set_size_letter_sig},
                {"set_margins", page_set_margins, &page_set_margins_sig},
                {"set_uniform_margins", page_set_uniform_margins, &page_set_uniform_margins_sig},
                {"add_text", page_add_text, &page_add_text_sig},
                {"add_heading", page_add_heading, &page_add_heading_sig},
                {"add_rule", page_add_rule, &page_add_rule_sig},
                {"add_spacer", page_add_spacer, &page_add_spacer_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&page_repr)}},
}};

// ---- PdfDocument

template <const py::Signature* sig, std::optional<std::string> DocumentData::* field, const char* arg>
PyObject* doc_set_text(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // One body serves both setters: field picks the member to write and arg the name to look up. An
  // empty string is still stored as a present value, so set_title("") does not put the title back
  // to its unset state.
  return py::entry([&] {
    auto doc = py::borrow_mut<DocumentData>(self);
    auto a = sig->parse(args, n, kw);
    (*doc).*field = a.extract<std::string>(arg);
    return py::none();
  });
}
const py::Signature doc_set_title_sig{"set_title($self, title)",
                                      "Set the document title.\n\n"
                                      "Args:\n"
                                      "    title: the title text.",
                                      "PdfDocument"};
const py::Signature doc_set_author_sig{"set_author($self, author)",
                                       "Set the document author.\n\n"
                                       "Args:\n"
                                       "    author: the author text.",
                                       "PdfDocument"};
// A string literal cannot be a template argument, but a named array with static storage can. The
// spelling must match the parameter name in the signature, because doc_set_text looks the argument
// up by it.
constexpr char title_arg[] = "title";
constexpr char author_arg[] = "author";

const py::Signature doc_add_page_sig{"add_page($self, page)",
                                     "Add a page.\n\n"
                                     "Args:\n"
                                     "    page: a PdfPage; a copy is kept.",
                                     "PdfDocument"};
// The document takes its own copy of the page, so adding one PdfPage twice gives two separate
// pages, and a page can be changed and added again as a template for the next.
PyObject* doc_add_page(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto doc = py::borrow_mut<DocumentData>(self);
    auto a = doc_add_page_sig.parse(args, n, kw);
    PyObject* page_obj = a.get("page");
    // The returned pointer is not needed. This line has to come before the borrow below, which
    // treats the object as PageData and so relies on its class having been checked.
    a.extract<PageData*>("page");  // the class check, with the argument's name in the message
    auto page = py::borrow<PageData>(page_obj);
    doc->pages.push_back(*page);  // a copy: later changes to the page do not reach the document
    return py::none();
  });
}

PyObject* doc_page_count(PyObject* self, void*) {
  return py::entry([&] { return py::integer(static_cast<long long>(py::borrow<DocumentData>(self)->pages.size())); });
}

const py::Signature doc_generate_sig{"generate($self)",
                                     "Generate PDF bytes.\n\n"
                                     "Returns:\n"
                                     "    The PDF file as bytes.",
                                     "PdfDocument"};
// The document is only read and is serialised afresh on each call, so generate can be called
// repeatedly, and pages added between two calls appear in the second result.
PyObject* doc_generate(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto doc = py::borrow<DocumentData>(self);
    doc_generate_sig.parse(args, n, kw);
    return py::bytes(pdf::serialize_document(*doc));
  });
}

const py::Signature doc_save_sig{"save($self, path)",
                                 "Write PDF to a file.\n\n"
                                 "Args:\n"
                                 "    path: the file to write (created or replaced).\n\n"
                                 "Raises:\n"
                                 "    ValueError: the file cannot be written (the system's message).",
                                 "PdfDocument"};
PyObject* doc_save(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto doc = py::borrow<DocumentData>(self);
    auto a = doc_save_sig.parse(args, n, kw);
    auto path = a.extract<std::string>("path");
    // The whole PDF is built in memory before the file is opened. Opening with "wb" empties an
    // existing file at once, so a failure while serialising must happen first to leave that file
    // as it was.
    std::string bytes = pdf::serialize_document(*doc);
    // This always throws, and the code below depends on that: after a failed fopen, control must
    // not go on to fwrite with a null stream. The error kind is what makes it a ValueError in
    // Python.
    auto os_error = [&](int err) { throw Error(ErrorKind::value, file_error_text(os_error_text(err), path)); };
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) os_error(errno);
    // With an element size of 1 the return value counts bytes, so it can be compared directly with
    // bytes.size().
    std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
    // errno is saved now because the fclose below may overwrite it. A short write, say 4096 of
    // 10000 bytes, takes the error path; a full one records 0.
    int err = written == bytes.size() ? 0 : errno;
    // fclose comes first in the condition so that the stream is closed even after a failed write;
    // with the operands swapped it would be skipped and leak. Closing also flushes buffered data,
    // so a full disk may only show up here. An earlier write error is kept in preference to this
    // one.
    if (std::fclose(f) != 0 && err == 0) err = errno;
    // The throw waits until the stream is closed, since no destructor would close it during
    // unwinding.
    if (err) os_error(err);
    return py::none();
  });
}

PyObject* doc_repr(PyObject* self) {
  return py::entry([&] { return py::str(fill("PdfDocument({} pages)", py::borrow<DocumentData>(self)->pages.size())); });
}

// Each setter row combines a signature, a member and an argument name that must belong together.
// Pairing the author's signature with the title member would still compile, yet write to the wrong
// field. page_count has a null setter, which makes it read-only from Python.
const py::ClassSpec<DocumentData> doc_spec{{
    .name = "PdfDocument",
    .doc = "PdfDocument()\n--\n\n"
        "A PDF being built from pages.",
    .new_ = py::default_new<DocumentData>,
    .methods = {{"set_title", doc_set_text<&doc_set_title_sig, &DocumentData::title, title_arg>, &doc_set_title_sig},
                {"set_author", doc_set_text<&doc_set_author_sig, &DocumentData::author, author_arg>,
                 &doc_set_author_sig},
                {"add_page", doc_add_page, &doc_add_page_sig},
                {"generate", doc_generate, &doc_generate_sig},
                {"save", doc_save, &doc_save_sig}},
    .getset = {{"page_count", doc_page_count, nullptr, "The number of pages added."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&doc_repr)}},
}};

// ---- PdfInfo and PageText

PyObject* optional_str(const std::optional<std::string>& s) { return (s ? py::str(*s) : py::none()).release(); }

PyObject* info_version(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<pdf::InfoData>(self)->version); });
}
PyObject* info_page_count(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<pdf::InfoData>(self)->page_count); });
}
PyObject* info_title(PyObject* self, void*) {
  // optional_str returns a raw pointer that carries one reference, having released it from its
  // Ref. Steal takes that reference over without adding another; adding one would leak the string.
  return py::entry([&] { return py::Ref::steal(optional_str(py::borrow<pdf::InfoData>(self)->title)); });
}
PyObject* info_author(PyObject* self, void*) {
  return py::entry([&] { return py::Ref::steal(optional_str(py::borrow<pdf::InfoData>(self)->author)); });
}
// Version 1.7 with three pages reads "PdfInfo(v1.7, 3 pages)". The title and author are left out.
PyObject* info_repr(PyObject* self) {
  return py::entry([&] {
    auto info = py::borrow<pdf::InfoData>(self);
    return py::str(fill("PdfInfo(v{}, {} pages)", info->version, info->page_count));
  });
}

// There is no .new_ entry, unlike in page_spec and doc_spec, so Python code cannot construct one;
// instances come from new_pdf_info. The null setters keep the facts read-only.
const py::ClassSpec<pdf::InfoData> info_spec{{
    .name = "PdfInfo",
    .doc = "Facts about a PDF, from pdf_info(); calling the class raises TypeError.",
    .getset = {{"version", info_version, nullptr, "The PDF version text (\"1.7\")."},
               {"page_count", info_page_count, nullptr, "The number of pages."},
               {"title", info_title, nullptr, "The title, or None."},
               {"author", info_author, nullptr, "The author, or None."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&info_repr)}},
}};

PyObject* text_page_number(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<pdf::PageText>(self)->page_number); });
}
PyObject* text_text(PyObject* self, void*) {
  // The text is held through a pointer-like member that is dereferenced without a test, here and
  // in text_repr, so each record must come with its text set. The borrow lasts until the full
  // expression ends, by which time the Python string has been made.
  return py::entry([&] { return py::str(*py::borrow<pdf::PageText>(self)->text); });
}
PyObject* text_repr(PyObject* self) {
  return py::entry([&] {
    auto t = py::borrow<pdf::PageText>(self);
    // len is the size() of the stored text, not Python's len() of the string that the text
    // attribute returns.
    return py::str(fill("PageText(page={}, len={})", t->page_number, t->text->size()));
  });
}

// Like info_spec, this has no .new_ entry, so new_page_text is the way to get an instance.
const py::ClassSpec<pdf::PageText> text_spec{{
    .name = "PageText",
    .doc = "The text of one page, from pdf_extract_text(); calling the class raises TypeError.",
    .getset = {{"page_number", text_page_number, nullptr, "The page's number, from 1."}, {"text", text_text, nullptr,
                                                                                          "The page's text."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&text_repr)}},
}};

}  // namespace

// These two functions are the way in for code outside this file, as the class specs sit in an
// unnamed namespace. They create the object directly from a finished record, without going through
// a call of the class, and move the record in so that its strings are not copied again.
py::Ref new_page_text(pdf::PageText record) { return py::new_object<pdf::PageText>(std::move(record)); }
py::Ref new_pdf_info(pdf::InfoData record) { return py::new_object<pdf::InfoData>(std::move(record)); }

}  // namespace vorka::media

namespace vorka {
// The pdf submodule of _media (declared weak in media/python/assembly.hpp).
void fill_pdf_module(PyObject* module) {
  // There is no py::entry here: an exception passes up to init_media_module, whose entry_status
  // encloses the call. Classes added before a failure stay in the module.
  py::module_add(module, "PdfDocument", py::type_object<media::pdf::DocumentData>());
  // The type is pdf::PageData, found through the using-declaration in the unnamed namespace above,
  // whose names are visible as members of media.
  py::module_add(module, "PdfPage", py::type_object<media::PageData>());
  py::module_add(module, "PdfInfo", py::type_object<media::pdf::InfoData>());
  py::module_add(module, "PageText", py::type_object<media::pdf::PageText>());
  media::add_pdf_functions(module);
}
}  // namespace vorka
