// frame/python/convert.hpp: cells to and from Python objects, and the pieces every _frame
// class shares (the name escaping of reprs, column reading under the memory guard).
#pragma once

#include "core/py/ref.hpp"
#include "frame/table.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vorka::py {
class Args;
}

namespace vorka::frame {

// Column names given to a method: a str names one column, a list or tuple of str several (as
// pandas takes `on="id"` and `by="k"`).
std::vector<std::string> column_names(const py::Args& a, std::string_view name);

// None, bool (numpy's too), an int in 64 bits, a float (or anything with __float__), a str;
// anything else ValueError "Unsupported value type {type}{where}", `where` being what
// in_column gives for the column the value was headed for (or nothing).
FrameValue py_to_frame_value(PyObject* o, std::string_view where = {});
// " in column 'd'" (kind "column"), " in level 'a'": where a refused value was headed.
std::string in_column(std::string_view kind, std::string_view name);
// Null None, Bool the shared True/False, Int int, Float float (bits kept), Str str.
py::Ref frame_value_to_py(const FrameValue& v);
// A new list of the cells.
py::Ref cells_to_list(const Cells& cells);
// A new list of the column's values, read from its storage (the rows of one text share a str).
py::Ref column_to_list(const Column& column);
// The cells of a sequence other than str (TypeError naming `arg` otherwise), 16 bytes each and
// a text of its own per str object. Unpriced: the caller prices its whole result first.
Cells cells_from_sequence(PyObject* seq, std::string_view arg, std::string_view where = {});
// The same values as a column, typed when they are of one kind. Its storage is priced once the
// first value tells its type (a caller that priced the whole result has room for it).
ColumnRef column_from_sequence(PyObject* seq, std::string_view arg, std::string_view where = {});
// What each of those makes of the sequence, for check_result_bytes: estimated from up to 4,096 of
// a list's or tuple's items spread over it (running none of the caller's code), each str object's
// text counted once; another sequence's items are priced as cells, their texts unread.
std::uint64_t sequence_cells_price(PyObject* seq, std::string_view arg);
std::uint64_t sequence_column_price(PyObject* seq, std::string_view arg);
// A name between double quotes for reprs: \" \\ \t \r \n \0 escaped, other non-printable
// characters and grapheme extenders as \u{hex}.
std::string repr_quoted(std::string_view text);

}  // namespace vorka::frame
