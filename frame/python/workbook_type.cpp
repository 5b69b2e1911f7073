// frame/python/workbook_type.cpp: the Workbook class (named sheets in one text or file).
#include "core/py/convert.hpp"
#include "frame/columnar.hpp"
#include "frame/python/convert.hpp"
#include "frame/python/types.hpp"
#include "frame/workbook.hpp"

#include "frame/file_io.hpp"

#include <cxxabi.h>
#include <fcntl.h>

#include <cerrno>

namespace vorka::frame {

// The Python class's value: the engine's workbook under a distinct type.
struct WorkbookObject {
  // Held by value: the Python object owns its workbook, and the methods below reach it through
  // py::Borrowed to read or py::BorrowedMut to change it.
  Workbook book;
};

namespace {

// The parameter names in this text are the ones add_sheet_method asks for after parse, so a rename
// has to be made in both places.
const py::Signature add_sheet_sig{"add_sheet($self, name, df)",
                                  "Add a sheet to the workbook.\n\n"
                                  "Args:\n"
                                  "    name: the sheet's name.\n"
                                  "    df: the DataFrame it holds.",
                                  "Workbook"};
const py::Signature get_sheet_sig{"get_sheet($self, name)", "Get a sheet by name.", "Workbook"};
const py::Signature save_sig{"save($self, path)",
                             "Save workbook to a file.\n\n"
                             "Args:\n"
                             "    path: the file to write (created or replaced).",
                             "Workbook"};
const py::Signature load_sig{"load(path)",
                             "Load workbook from a file.\n\n"
                             "Args:\n"
                             "    path: a file save wrote.\n\n"
                             "Returns:\n"
                             "    A new Workbook.",
                             "Workbook"};
const py::Signature to_string_sig{"to_string($self)", "Serialize workbook to string.", "Workbook"};
const py::Signature from_string_sig{"from_string(s)",
                                    "Deserialize workbook from string.\n\n"
                                    "Args:\n"
                                    "    s: a text to_string gave.\n\n"
                                    "Returns:\n"
                                    "    A new Workbook.",
                                    "Workbook"};

// Moves a finished workbook into a new Python object. load and from_string both end here, so
// neither changes an existing Workbook.
py::Ref wrap_book(Workbook book) { return py::new_object<WorkbookObject>(WorkbookObject{std::move(book)}); }

PyObject* add_sheet_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = add_sheet_sig.parse(args, nargs, kw);
    auto name = a.extract<std::string>("name");
    PyObject* df = a.get("df");
    // Declared outside the try so that it outlives it. The clone is complete before the workbook
    // is borrowed, so a bad df leaves the book as it was.
    DataFrame copy;
    try {
      copy = frame_clone(frame_of(df));
    } catch (abi::__forced_unwind&) {
      // glibc unwinds a thread with this exception on pthread_exit or cancellation. It has to
      // travel on: taken by the catch below, it would be treated as a bad argument.
      throw;
    } catch (...) {
      // Called inside the handler because it works on the exception in flight, which it ties to
      // the argument's name.
      py::Args::rethrow_for("df");
    }
    // The exclusive borrow starts only now, so it covers the insertion and not the argument
    // handling or the clone.
    py::BorrowedMut<WorkbookObject> w(self);
    workbook_put_sheet(w->book, std::move(name), std::move(copy));
    return py::none();
  });
}

PyObject* get_sheet_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto name = get_sheet_sig.parse(args, nargs, kw).extract<std::string>("name");
    py::Borrowed<WorkbookObject> w(self);
    // The pointer leads into the borrowed book, so w must stay alive until the frame has been
    // cloned; null means that no sheet has this name.
    const Sheet* sheet = workbook_find_sheet(w->book, name);
    if (!sheet) throw Error(ErrorKind::value, vorka::fill("sheet '{}' not found", name));
    return wrap_frame(frame_clone(sheet->frame));
  });
}

PyObject* save_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto path = save_sig.parse(args, nargs, kw).extract<std::string>("path");
    std::string text;
    {
      // The borrow ends with this block, before any file work. Serializing first also means that a
      // failure here leaves an existing file untouched, since the open below truncates it.
      py::Borrowed<WorkbookObject> w(self);
      text = workbook_write_text(w->book);
    }
    naming_file(path, [&] {
      // O_TRUNC drops the old contents, so a text shorter than the previous one leaves no old tail
      // behind it.
      FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
      write_all(fd.get(), text);
      // Some file systems report a failed write only at close, so the result is checked here
      // rather than left to a destructor.
      if (fd.close_now() != 0) throw errno_error(errno);
    });
    return py::none();
  });
}

PyObject* load_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto path = load_sig.parse(args, nargs, kw).extract<std::string>("path");
    return wrap_book(naming_file(path, [&] {
      std::string text = read_whole_file(path);
      // A file can hold any bytes, so they are checked before the parser sees them; an empty error
      // text means valid UTF-8.
      if (!utf8_error_text(text).empty()) throw frame_io_error("stream did not contain valid UTF-8");
      return workbook_parse_text(text);
    }));
  });
}

PyObject* to_string_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    // There are no parameters to read; parse is called just to check the arguments.
    to_string_sig.parse(args, nargs, kw);
    py::Borrowed<WorkbookObject> w(self);
    return py::str(workbook_write_text(w->book));
  });
}

PyObject* from_string_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = from_string_sig.parse(args, nargs, kw);
    // The text is read as a view, without a copy, and the named a stays alive until the parse is
    // done.
    return wrap_book(workbook_parse_text(a.extract<std::string_view>("s")));
  });
}

PyObject* get_nsheets(PyObject* self, void*) {
  return py::entry([&] {
    py::Borrowed<WorkbookObject> w(self);
    return py::unsigned_integer(w->book.sheets.size());
  });
}

PyObject* get_sheet_names(PyObject* self, void*) {
  return py::entry([&] {
    py::Borrowed<WorkbookObject> w(self);
    const auto& sheets = w->book.sheets;
    // PyList_New leaves its slots null, so the loop must fill each one before the list is
    // returned.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(sheets.size())));
    // PyList_SetItem takes over the reference, hence release(). If making a name throws, the
    // list's Ref frees the part already filled.
    for (std::size_t i = 0; i < sheets.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::str(sheets[i].name).release());
    return list;
  });
}

PyObject* workbook_repr(PyObject* self) {
  return py::entry([&] {
    py::Borrowed<WorkbookObject> w(self);
    // An empty workbook gives Workbook(nsheets=0, sheets=[]); with more sheets, a comma goes
    // before each name but the first.
    std::string names = "[";
    for (std::size_t i = 0; i < w->book.sheets.size(); ++i) {
      if (i) names += ", ";
      names += repr_quoted(w->book.sheets[i].name);
    }
    names += "]";
    return py::str(vorka::fill("Workbook(nsheets={}, sheets={})", w->book.sheets.size(), names));
  });
}

// METH_STATIC lets load and from_string be called without an instance, which is why they ignore
// their first parameter. The null setters make both properties read-only.
const py::ClassSpec<WorkbookObject> workbook_spec{{
    .name = "Workbook",
    .doc = "Workbook()\n--\n\nPython wrapper for Workbook (multi-sheet CSV).",
    .new_ = py::default_new<WorkbookObject>,
    .methods =
        {
            {"add_sheet", add_sheet_method, &add_sheet_sig},
            {"get_sheet", get_sheet_method, &get_sheet_sig},
            {"save", save_method, &save_sig},
            {"load", load_method, &load_sig, METH_STATIC},
            {"to_string", to_string_method, &to_string_sig},
            {"from_string", from_string_method, &from_string_sig, METH_STATIC},
        },
    .getset =
        {
            {"nsheets", get_nsheets, nullptr, "Number of sheets."},
            {"sheet_names", get_sheet_names, nullptr, "Sheet names."},
        },
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(workbook_repr)}},
}};

}  // namespace

PyTypeObject* workbook_type() { return py::type_object<WorkbookObject>(); }

}  // namespace vorka::frame
