// text/python/diff.cpp: _text.diff: DiffOp, WordDiffOp, line and word diffs, unified diff, patch.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "core/text/html_escape.hpp"
#include "text/diff/line_diff.hpp"
#include "text/diff/patch.hpp"
#include "text/diff/word_diff.hpp"
#include "text/python/assembly.hpp"
#include "text/python/common.hpp"

namespace vorka::text {

namespace {

// kind: equal, insert, delete (text is the line) or replace (text old, new_text new).
struct PyDiffOp {
  // The enumerator is del because delete is a C++ keyword; op_name turns it back into the word
  // Python sees.
  enum class Kind : std::uint8_t { equal, insert, del, replace } kind;
  // new_text is filled only for replace; diff_lines leaves it empty for the kinds it builds.
  std::string text, new_text;
};

// Stores the kind as a string, not an enum, since format_words picks its markers by comparing
// op_type with "insert" and "delete".
struct PyWordDiffOp {
  std::string op_type;
  std::string text;
};

// These words are what Python code reads from op_type and sees in the repr, so changing one
// changes the public interface.
const char* op_name(PyDiffOp::Kind k) {
  switch (k) {
    case PyDiffOp::Kind::equal: return "equal";
    case PyDiffOp::Kind::insert: return "insert";
    case PyDiffOp::Kind::del: return "delete";
    case PyDiffOp::Kind::replace: return "replace";
  }
  // Reached only if k holds a value outside the enum; without it control could run off the end of
  // a function that must return a pointer.
  return "equal";
}

PyObject* diffop_op_type(PyObject* self, void*) {
  return py::entry([&] { return py::str(op_name(py::borrow<PyDiffOp>(self)->kind)); });
}
// None for a replace, which has two texts; the caller then reads old_text and new_text instead.
PyObject* diffop_text(PyObject* self, void*) {
  return py::entry([&] {
    auto op = py::borrow<PyDiffOp>(self);
    return op->kind == PyDiffOp::Kind::replace ? py::none() : py::str(op->text);
  });
}
// Reads the same field as diffop_text under the opposite condition, so for a given operation
// exactly one of text and old_text is None.
PyObject* diffop_old_text(PyObject* self, void*) {
  return py::entry([&] {
    auto op = py::borrow<PyDiffOp>(self);
    return op->kind == PyDiffOp::Kind::replace ? py::str(op->text) : py::none();
  });
}
// The other kinds give None rather than the empty new_text field, so an empty string here can only
// mean a replacement by an empty text.
PyObject* diffop_new_text(PyObject* self, void*) {
  return py::entry([&] {
    auto op = py::borrow<PyDiffOp>(self);
    return op->kind == PyDiffOp::Kind::replace ? py::str(op->new_text) : py::none();
  });
}

// A delete of "x" prints as DiffOp(delete, 'x'), while a replace of "x" by "y" prints as
// DiffOp(replace, 'x' -> 'y').
std::string diffop_repr_text(const PyDiffOp& op) {
  if (op.kind == PyDiffOp::Kind::replace) return vorka::fill("DiffOp(replace, '{}' -> '{}')", op.text, op.new_text);
  return vorka::fill("DiffOp({}, '{}')", op_name(op.kind), op.text);
}

PyObject* diffop_repr(PyObject* self) {
  return py::entry([&] { return py::str(diffop_repr_text(*py::borrow<PyDiffOp>(self))); });
}

PyObject* worddiffop_op_type(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyWordDiffOp>(self)->op_type); });
}
PyObject* worddiffop_text(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyWordDiffOp>(self)->text); });
}
PyObject* worddiffop_repr(PyObject* self) {
  return py::entry([&] {
    auto op = py::borrow<PyWordDiffOp>(self);
    return py::str(fill("WordDiffOp({}, '{}')", op->op_type, op->text));
  });
}

// The nullptr after each getter is the setter position, so the attributes are read-only. Repr and
// str share one function and give the same text.
const py::ClassSpec<PyDiffOp> diffop_spec{{
    .name = "DiffOp",
    .doc = "Python wrapper for a diff operation.",
    .getset = {{"op_type", diffop_op_type, nullptr, "The operation type: equal, insert, delete or replace."},
               {"text", diffop_text, nullptr, "The text content (for equal/insert/delete)."},
               {"old_text", diffop_old_text, nullptr, "Old text (for replace)."},
               {"new_text", diffop_new_text, nullptr, "New text (for replace)."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&diffop_repr)},
              {Py_tp_str, reinterpret_cast<void*>(&diffop_repr)}},
}};

const py::ClassSpec<PyWordDiffOp> worddiffop_spec{{
    .name = "WordDiffOp",
    .doc = "Python wrapper for a word diff operation.",
    .getset = {{"op_type", worddiffop_op_type, nullptr, "The operation type: equal, insert or delete."}, {"text", worddiffop_text, nullptr,
                                                                                                          "The word text the operation covers."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&worddiffop_repr)},
              {Py_tp_str, reinterpret_cast<void*>(&worddiffop_repr)}},
}};

// Supplies op_type for the objects diff_words creates. The words must stay equal to those
// format_words compares with, or changes would lose their markers.
const char* kind_name(StepKind k) {
  switch (k) {
    case StepKind::equal: return "equal";
    case StepKind::insert: return "insert";
    case StepKind::del: return "delete";
  }
  return "equal";
}

const py::Signature diff_lines_sig{"diff_lines(old, new)",
                                   "Compute a line-level diff between two strings.\n\n"
                                   "Args:\n"
                                   "    old: the original text.\n"
                                   "    new: the changed text.\n\n"
                                   "Returns:\n"
                                   "    A list of DiffOp."};
// Works in two phases: the diff is gathered as plain C++ records without the interpreter lock,
// then the records are wrapped in Python objects once the lock is held again.
PyObject* diff_lines(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = diff_lines_sig.parse(args, n, kw);
    // Views into the str objects' UTF-8 buffers: the caller's references keep them alive and
    // immutable while the lock is released.
    auto old_text = a.extract<std::string_view>("old");
    auto new_text = a.extract<std::string_view>("new");
    // The lambda must not touch Python objects, which is why it returns PyDiffOp values rather
    // than a list. A table that is too large or a failed allocation leaves without_gil as
    // MemoryError.
    auto records = without_gil([&] {
      auto la = split_lines(old_text), lb = split_lines(new_text);
      std::vector<PyDiffOp> out;
      // A step carries a position, not a text: equal and del index the old lines, insert indexes
      // the new ones. For old lines a, b and new lines a, c, the equal step reads la[0], the del
      // step la[1] and the insert step lb[1]. Using the wrong vector would give another line's
      // text or read past the end.
      for (const Step& st : diff_tokens(la, lb)) {
        switch (st.kind) {
          case StepKind::equal: out.push_back({PyDiffOp::Kind::equal, std::string(la[st.index]), {}}); break;
          case StepKind::insert: out.push_back({PyDiffOp::Kind::insert, std::string(lb[st.index]), {}}); break;
          case StepKind::del: out.push_back({PyDiffOp::Kind::del, std::string(la[st.index]), {}}); break;
        }
      }
      return out;
    });
    // PyList_New leaves the slots null until the loop fills them. If creating an element throws,
    // the Ref drops the half-filled list, and list deallocation copes with null slots.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(records.size())));
    // PyList_SetItem takes over the reference it is given, so release() hands it on; keeping it in
    // the Ref as well would drop it twice.
    for (std::size_t k = 0; k < records.size(); ++k)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), py::new_object<PyDiffOp>(std::move(records[k])).release());
    return list;
  });
}

const py::Signature diff_words_sig{"diff_words(old, new)",
                                   "Compute a word-level diff between two strings.\n\n"
                                   "Args:\n"
                                   "    old: the original text.\n"
                                   "    new: the changed text.\n\n"
                                   "Returns:\n"
                                   "    A list of WordDiffOp."};
// Follows the same two phases as diff_lines, but the steps already carry their text, so no index
// lookup is needed.
PyObject* diff_words(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = diff_words_sig.parse(args, n, kw);
    auto old_text = a.extract<std::string_view>("old");
    auto new_text = a.extract<std::string_view>("new");
    auto steps = without_gil([&] { return compute_word_diff(old_text, new_text); });
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(steps.size())));
    // Each text is moved out of its step, so steps must not be read again after this loop.
    for (std::size_t k = 0; k < steps.size(); ++k)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k),
                     py::new_object<PyWordDiffOp>(PyWordDiffOp{kind_name(steps[k].kind), std::move(steps[k].text)})
                         .release());
    return list;
  });
}

// The flag is fixed at compile time and selects both the markers and the escaping. An inserted
// word "new" becomes {+new+} in the plain form and <ins>new</ins> in HTML; a deleted one becomes
// [-new-] or <del>new</del>.
template <bool html>
PyObject* format_words(const py::Signature& sig, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    // Extracted as pointers, so the operations are read in place inside their Python objects and
    // not copied.
    auto ops = a.extract<std::vector<PyWordDiffOp*>>("ops");
    std::string out;
    for (const PyWordDiffOp* op : ops) {
      // The markers start empty, so equal words, and operations of any other type, are written
      // without markers.
      const char *open = "", *close = "";
      // The comma joins two assignments into one statement, so open and close are both set under
      // the same condition.
      if (op->op_type == "insert") open = html ? "<ins>" : "{+", close = html ? "</ins>" : "+}";
      else if (op->op_type == "delete") open = html ? "<del>" : "[-", close = html ? "</del>" : "-]";
      out += open;
      // Tokens come from untrusted text: in HTML every one is escaped, equal ones too.
      if (html) append_html_escaped(out, op->text, HtmlQuotes::both);
      else out += op->text;
      out += close;
    }
    return py::str(out);
  });
}

const py::Signature format_word_diff_sig{"format_word_diff(ops)",
                                         "Format word diff as inline markup.\n\n"
                                         "Args:\n"
                                         "    ops: a list of WordDiffOp, as diff_words returns.\n\n"
                                         "Returns:\n"
                                         "    A str."};
PyObject* format_word_diff(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return format_words<false>(format_word_diff_sig, args, n, kw);
}
const py::Signature format_word_diff_html_sig{"format_word_diff_html(ops)",
                                              "Format word diff as HTML.\n\n"
                                              "Args:\n"
                                              "    ops: a list of WordDiffOp, as diff_words returns.\n\n"
                                              "Returns:\n"
                                              "    An HTML str, the words escaped."};
PyObject* format_word_diff_html(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return format_words<true>(format_word_diff_html_sig, args, n, kw);
}

// The defaults in this text are repeated in the extract_or calls of unified_diff_fn; change both
// together, or the documented default and the real one will differ.
const py::Signature unified_diff_sig{"unified_diff(old, new, old_label=\"a\", new_label=\"b\", context_lines=3)",
                                     "Generate unified diff format.\n\n"
                                     "Args:\n"
                                     "    old: the original text.\n"
                                     "    new: the changed text.\n"
                                     "    old_label: the name on the \"---\" line.\n"
                                     "    new_label: the name on the \"+++\" line.\n"
                                     "    context_lines: unchanged lines shown around each change.\n\n"
                                     "Returns:\n"
                                     "    The diff as a str (\"\" when the texts are equal)."};
// The two texts are views into the caller's strings, while the labels are owned copies, because
// their defaults do not come from a Python object.
PyObject* unified_diff_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = unified_diff_sig.parse(args, n, kw);
    auto old_text = a.extract<std::string_view>("old");
    auto new_text = a.extract<std::string_view>("new");
    auto old_label = a.extract_or<std::string>("old_label", "a");
    auto new_label = a.extract_or<std::string>("new_label", "b");
    // Read as unsigned, so the native diff never receives a negative count.
    auto context = a.extract_or<std::uint64_t>("context_lines", 3);
    auto out = without_gil([&] { return unified_diff(old_text, new_text, old_label, new_label, context); });
    return py::str(out);
  });
}

const py::Signature apply_patch_sig{"apply_patch(text, patch_text)",
                                    "Apply a unified diff patch to text.\n\n"
                                    "Args:\n"
                                    "    text: the original text.\n"
                                    "    patch_text: a unified diff of it.\n\n"
                                    "Returns:\n"
                                    "    The patched text (the text as it is for an empty patch, or one of only white space)."};
// Calls the native code directly with the interpreter lock held. The exception translation of
// without_gil therefore does not apply, and an exception goes straight to py::entry.
PyObject* apply_patch_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = apply_patch_sig.parse(args, n, kw);
    auto text = a.extract<std::string_view>("text");
    auto patch = a.extract<std::string_view>("patch_text");
    return py::str(apply_patch(text, patch));
  });
}

// Ties each Python name to its function and signature. A new function needs its entry here to be
// added to the module, and the order here is the order in which fill_diff adds them.
const py::FunctionDef diff_functions[] = {
    {"diff_lines", diff_lines, &diff_lines_sig},
    {"unified_diff", unified_diff_fn, &unified_diff_sig},
    {"diff_words", diff_words, &diff_words_sig},
    {"format_word_diff", format_word_diff, &format_word_diff_sig},
    {"format_word_diff_html", format_word_diff_html, &format_word_diff_html_sig},
    {"apply_patch", apply_patch_fn, &apply_patch_sig},
};

}  // namespace

// The two classes go in before the functions that return or accept their instances.
void fill_diff(PyObject* module) {
  py::module_add(module, "DiffOp", py::type_object<PyDiffOp>());
  py::module_add(module, "WordDiffOp", py::type_object<PyWordDiffOp>());
  for (const auto& def : diff_functions) py::module_add(module, def.name, py::function(module, def));
}

}  // namespace vorka::text
