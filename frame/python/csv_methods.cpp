// frame/python/csv_methods.cpp: DataFrame.to_csv and the module function read_csv_file.
#include "core/py/long_work.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "core/text/unicode.hpp"
#include "frame/csv.hpp"
#include "frame/python/convert.hpp"
#include "frame/python/methods.hpp"
#include "frame/python/types.hpp"

namespace vorka::frame {

namespace dfm {

// Gives Python CSV writing as a DataFrame method and CSV reading as a module function. Both parse
// their call against a signature, then pass through csv_args, so the same defaults and delimiter
// checks hold in each direction. What comes out is plain C++ data, which the file work takes
// inside py::long_work, and each body runs within py::entry.
const py::Signature to_csv_sig{"to_csv($self, path, delimiter=',', header=True)",
                               "Write DataFrame to CSV file.\n\n"
                               "Args:\n"
                               "    path: the file to write (created or replaced).\n"
                               "    delimiter: the field separator (not a quote, CR or LF).\n"
                               "    header: write the column names first.\n\n"
                               "Raises:\n"
                               "    ValueError: a delimiter that is a quote, CR or LF.",
                               "DataFrame"};
const py::Signature read_csv_sig{"read_csv_file(path, delimiter=',', header=True)",
                                 "Read a CSV file into a DataFrame.\n\n"
                                 "Args:\n"
                                 "    path: the CSV file.\n"
                                 "    delimiter: the field separator (not a quote, CR or LF).\n"
                                 "    header: the first line holds the column names.\n\n"
                                 "Returns:\n"
                                 "    A new DataFrame.\n\n"
                                 "Raises:\n"
                                 "    ValueError: a delimiter that is a quote, CR or LF, or a file that cannot be read."};

// Owns its path and holds no Python object, so it can outlive the parsed arguments it was read
// from. The initial delimiter stands when the caller gives none.
struct CsvArgs {
  std::string path;
  char32_t delimiter = ',';
  bool header = true;
};

// Every argument is checked before the file is touched.
CsvArgs csv_args(const py::Args& a) {
  CsvArgs out;
  out.path = a.extract<std::string>("path");
  if (a.has("delimiter")) {
    auto d = a.extract<std::string>("delimiter");
    // Counted in characters, not bytes: "§" takes two bytes in UTF-8 and passes, while "" and "||"
    // are refused. The next_char below relies on there being one character to read.
    if (char_count(d) != 1) throw Error(ErrorKind::value, "expected a string of length 1");
    std::size_t pos = 0;
    out.delimiter = next_char(d, pos);
    // A quote always opens a quoted field and a CR or LF always ends a line: as a delimiter each
    // would write files that read back as other columns, and split none when read.
    if (out.delimiter == '"' || out.delimiter == '\r' || out.delimiter == '\n') {
      // Spelled with its escape, so a CR or LF can't break the message across lines.
      const char* shown = out.delimiter == '"' ? "'\"'" : out.delimiter == '\r' ? "'\\r'" : "'\\n'";
      throw Error(ErrorKind::value, vorka::fill("delimiter {} cannot separate fields: it is a quote or a line end", shown));
    }
  }
  out.header = a.extract_or<bool>("header", true);
  return out;
}

PyObject* to_csv_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = csv_args(to_csv_sig.parse(args, nargs, kw));
    const DataFrame& f = frame_of(self);
    // The lambda reads only the C++ frame and the copied arguments, no Python object. The frame
    // lives inside self, which the caller holds for the whole call.
    py::long_work([&] { write_csv_file(f, a.path, a.delimiter, a.header); });
    return py::none();
  });
}


}  // namespace dfm

PyObject* read_csv_file_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = dfm::csv_args(dfm::read_csv_sig.parse(args, nargs, kw));
    // Only the reading runs as long work; wrap_frame makes a Python object, so it waits until
    // long_work has returned the frame.
    return wrap_frame(py::long_work([&] { return read_csv_file(a.path, a.delimiter, a.header); }));
  });
}

const py::FunctionDef read_csv_file_def{"read_csv_file", read_csv_file_fn, &dfm::read_csv_sig};

}  // namespace vorka::frame
