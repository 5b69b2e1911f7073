// text/python/template.cpp: _text.template: TemplateEngine and render_template.
//
// Arguments are converted to template values before rendering (other objects become their
// str()), and attribute access reads only map keys, so a render never runs Python code and
// nothing inside a template reaches a Python object. Named templates come only from
// add_template: no file is ever loaded by name.
#include <memory>
#include <string>
#include <unordered_map>

#include "core/error.hpp"
#include "core/py/cls.hpp"
#include "core/py/long_work.hpp"
#include "core/py/module.hpp"
#include "text/python/assembly.hpp"
#include "text/python/common.hpp"
#include "text/template/engine.hpp"

namespace vorka::text {

namespace {

using tmpl::Value;
using Templates = std::unordered_map<std::string, std::string>;

// The initializer means the pointer is never null, and the methods below rely on that by
// dereferencing it unchecked.
struct PyTemplateEngine {
  // Shared with the renders under way; add_template copies it only while one holds it.
  std::shared_ptr<Templates> templates = std::make_shared<Templates>();
};

// Declared early because convert and convert_range call each other.
Value convert(PyObject* o, std::size_t depth);

// Applies two limits to nested containers: the interpreter's own recursion limit and
// max_value_depth. A list that contains itself therefore ends in an error and not in endless
// recursion.
struct RecursionGuard {
  explicit RecursionGuard(std::size_t depth) {
    // On failure the interpreter has already set the error and undone its count, so no leave call
    // is due.
    if (Py_EnterRecursiveCall(" while converting template arguments")) throw py::PythonError{};
    if (depth > tmpl::max_value_depth) {
      // A destructor does not run when its constructor throws, so the enter call above has to be
      // undone by hand.
      Py_LeaveRecursiveCall();
      throw py::Raise(PyExc_RecursionError, "template argument nested too deeply (limit 200)");
    }
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// A range holds no items: one whose list would pass a render's memory limit is refused unmade,
// and the others are read one item at a time (Ctrl+C stops a long one).
Value convert_range(PyObject* o) {
  Py_ssize_t n = PyObject_Size(o);
  // A range too long for Py_ssize_t gives -1 and sets an OverflowError. It is cleared because the
  // next check reports the memory limit instead.
  if (n < 0) PyErr_Clear();  // past Py_ssize_t
  // Dividing the limit avoids an overflow from multiplying n. With made-up figures of 1000 bytes,
  // a base cost of 40 and 16 bytes per value, (1000 - 40) / 16 = 60 items pass and 61 are refused.
  if (n < 0 || static_cast<std::size_t>(n) > (tmpl::max_built_bytes - tmpl::list_cost(0)) / sizeof(Value))
    throw Error(ErrorKind::runtime, tmpl::BuildLimitExceeded().what());
  std::vector<Value> items;
  items.reserve(static_cast<std::size_t>(n));
  py::Ref iter = py::Ref::check(PyObject_GetIter(o));
  // PyIter_Next returns null both at the end and on an error, so the check after the loop has to
  // tell them apart.
  while (py::Ref item = py::Ref::steal(PyIter_Next(iter.get()))) {
    // Signals are checked at item 0 and then every 1,048,576 items, since a check at each item
    // would slow the loop.
    if (items.size() % (std::size_t{1} << 20) == 0 && PyErr_CheckSignals() < 0) throw py::PythonError{};
    items.push_back(convert(item.get(), 0));
  }
  if (PyErr_Occurred()) throw py::PythonError{};
  return Value::list(std::move(items));
}

// depth is the number of containers around o, so 0 for an argument itself. The order of the tests
// matters, and whatever matches none of them becomes its str() text.
Value convert(PyObject* o, std::size_t depth) {
  if (o == Py_None) return Value();
  // Must come before the integer test: bool is a subclass of int, so True would otherwise become
  // the integer 1.
  if (o == Py_True || o == Py_False) return Value(o == Py_True);
  if (PyLong_Check(o)) {
    long long v = PyLong_AsLongLong(o);
    // -1 is also a valid value, so only a pending error marks a failure, such as an int beyond 64
    // bits.
    if (v == -1 && PyErr_Occurred()) throw py::PythonError{};
    return Value(static_cast<std::int64_t>(v));
  }
  if (PyFloat_Check(o)) return Value(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) return Value(std::string(py::utf8(o)));
  if (PyList_Check(o)) {
    RecursionGuard guard(depth + 1);
    std::vector<Value> items;
    // The size is read again each step: str() of an item may change the list.
    for (Py_ssize_t k = 0; k < PyList_Size(o); ++k) {
      // Holds a reference of its own, because str() of a nested object may run Python code that
      // removes the item from the list.
      py::Ref item = py::Ref::borrow(PyList_GetItem(o, k));
      items.push_back(convert(item.get(), depth + 1));
    }
    return Value::list(std::move(items));
  }
  if (PyTuple_Check(o)) {  // a sequence like a list, not its str() text
    RecursionGuard guard(depth + 1);
    std::vector<Value> items;
    items.reserve(static_cast<std::size_t>(PyTuple_Size(o)));
    // Borrowed items are enough here, since a tuple cannot change and keeps its items alive.
    for (Py_ssize_t k = 0; k < PyTuple_Size(o); ++k) items.push_back(convert(PyTuple_GetItem(o, k), depth + 1));
    return Value::list(std::move(items));
  }
  if (PyDict_Check(o)) {
    RecursionGuard guard(depth + 1);
    // A private copy: str() of a value may change the caller's dict, never this one.
    py::Ref copy = py::Ref::check(PyDict_Copy(o));
    tmpl::Dict dict;
    dict.reserve(static_cast<std::size_t>(PyDict_Size(copy.get())));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(copy.get(), &pos, &key, &value)) {
      // A key that is not a str, as in {1: "a"}, is refused and not turned into text.
      if (!PyUnicode_Check(key)) py::conversion_error(key, "PyString");
      dict.append_unique(std::string(py::utf8(key)), convert(value, depth + 1));  // dict keys are unique
    }
    return Value::map(std::move(dict));
  }
  // Sets, frozensets, dict views and ranges are lists of their items in iteration order.
  if (PyAnySet_Check(o) || PyDictKeys_Check(o) || PyDictValues_Check(o) || PyDictItems_Check(o)) {
    py::Ref copy = py::Ref::check(PySequence_List(o));  // a private copy, as for a dict
    // The depth stays the same, because the copy stands for the same container and the list branch
    // adds the 1.
    return convert(copy.get(), depth);
  }
  // Without this test a range would fall through to str() and become text such as "range(0, 3)".
  if (PyRange_Check(o)) return convert_range(o);
  py::Ref text = py::Ref::check(PyObject_Str(o));
  return Value(std::string(py::utf8(text.get())));
}

// Puts all keyword arguments into a single scope. A call without any still gets one empty scope.
tmpl::Context context_of(const py::Args& a) {
  tmpl::Dict scope;
  const py::Ref& kw = a.varkw();
  if (kw) {
    // The list of pairs holds references to the values while convert may run Python code.
    py::Ref pairs = py::Ref::check(PyDict_Items(kw.get()));
    for (Py_ssize_t k = 0; k < PyList_Size(pairs.get()); ++k) {
      PyObject* pair = PyList_GetItem(pairs.get(), k);
      scope.insert(std::string(py::utf8(PyTuple_GetItem(pair, 0))), convert(PyTuple_GetItem(pair, 1), 0));
    }
  }
  tmpl::Context ctx;
  ctx.push_back(std::move(scope));
  return ctx;
}

// Last step of all three render entry points. With null or empty templates no loader is passed on.
py::Ref render(std::shared_ptr<const Templates> templates, std::string_view source, tmpl::Context& ctx) {
  tmpl::TemplateLoader loader;
  // The lambda holds the shared_ptr by value, so the map and the string pointers it returns stay
  // valid for the whole render.
  if (templates && !templates->empty())
    loader = [templates](std::string_view name) -> const std::string* {
      auto it = templates->find(std::string(name));
      return it == templates->end() ? nullptr : &it->second;
    };
  // A render touches no Python object: it runs without the lock, and Ctrl+C stops it.
  auto result = py::long_work([&] { return tmpl::render_template_source(loader ? &loader : nullptr, source, ctx); });
  // A failed render comes back as a value and becomes an exception only here, after long_work has
  // returned.
  if (auto* e = std::get_if<tmpl::RenderError>(&result)) throw Error(ErrorKind::runtime, e->message);
  return py::str(std::get<std::string>(result));
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"TemplateEngine()", "", "TemplateEngine"};
    sig.parse_tuple(args, kwargs);
    return py::make_instance<PyTemplateEngine>(type);
  });
}

const py::Signature add_sig{"add_template($self, name, source)",
                            "Register a named template for inheritance/includes.\n\n"
                            "Args:\n"
                            "    name: the name other templates extend or include it by.\n"
                            "    source: the template text.",
                            "TemplateEngine"};
// Adding a name that already exists replaces its source.
PyObject* engine_add(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = add_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("name");
    auto source = a.extract<std::string>("source");
    auto e = py::borrow_mut<PyTemplateEngine>(self);
    // A count above 1 means a render holds the map, so it is copied and that render goes on with
    // the old templates. Snapshots are taken under a shared borrow, so no new one can appear
    // between this check and the write.
    if (e->templates.use_count() > 1) e->templates = std::make_shared<Templates>(*e->templates);
    (*e->templates)[std::move(name)] = std::move(source);
    return py::none();
  });
}

const py::Signature render_sig{"render($self, template, **kwargs)",
                               "Render a template string with variables.\n\n"
                               "Args:\n"
                               "    template: the template text.\n"
                               "    kwargs: the variables.\n\n"
                               "Returns:\n"
                               "    The rendered str.",
                               "TemplateEngine"};
PyObject* engine_render(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = render_sig.parse(args, n, kw);
    auto source = a.extract<std::string_view>("template");
    // Runs before the snapshot and with no borrow held: str() of an argument may call add_template
    // on this same engine, and the render then sees the new template.
    auto ctx = context_of(a);
    // The borrow ends with this statement. The copied pointer is what keeps the templates alive
    // during the render.
    std::shared_ptr<const Templates> snapshot = py::borrow<PyTemplateEngine>(self)->templates;
    return render(snapshot, source, ctx);
  });
}

const py::Signature render_named_sig{"render_template($self, name, **kwargs)",
                                     "Render a named template that was previously added.\n\n"
                                     "Args:\n"
                                     "    name: the template's name.\n"
                                     "    kwargs: the variables.\n\n"
                                     "Returns:\n"
                                     "    The rendered str.",
                                     "TemplateEngine"};
PyObject* engine_render_named(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = render_named_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("name");
    // Taken before the arguments are converted, so an unknown name fails first. While it is held,
    // add_template copies the map and does not change it, which keeps the iterator below valid
    // even if str() of an argument adds a template.
    std::shared_ptr<const Templates> snapshot = py::borrow<PyTemplateEngine>(self)->templates;
    auto it = snapshot->find(name);
    if (it == snapshot->end()) throw Error(ErrorKind::key, "Template not found: " + name);
    auto ctx = context_of(a);
    return render(snapshot, it->second, ctx);
  });
}

// Shows the number of distinct names: after adding "a", "b" and "a" again it reads
// TemplateEngine(templates=2).
PyObject* engine_repr(PyObject* self) {
  return py::entry([&] {
    return py::str(fill("TemplateEngine(templates={})", py::borrow<PyTemplateEngine>(self)->templates->size()));
  });
}

const py::ClassSpec<PyTemplateEngine> engine_spec{{
    .name = "TemplateEngine",
    .doc = "TemplateEngine()\n--\n\nPython template engine.",
    .new_ = engine_new,
    .methods = {{"add_template", engine_add, &add_sig},
                {"render", engine_render, &render_sig},
                {"render_template", engine_render_named, &render_named_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&engine_repr)}},
}};

const py::Signature render_template_sig{"render_template(template, **kwargs)",
                                        "Convenience: render a template string with keyword arguments.\n\n"
                                        "Args:\n"
                                        "    template: the template text.\n"
                                        "    kwargs: the variables.\n\n"
                                        "Returns:\n"
                                        "    The rendered str."};
PyObject* render_template_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = render_template_sig.parse(args, n, kw);
    auto source = a.extract<std::string_view>("template");
    auto ctx = context_of(a);
    // There is no engine here, so the render gets no loader for named templates.
    return render(nullptr, source, ctx);
  });
}

const py::FunctionDef template_functions[] = {{"render_template", render_template_fn, &render_template_sig}};

}  // namespace

void fill_template(PyObject* module) {
  py::module_add(module, "TemplateEngine", py::type_object<PyTemplateEngine>());
  for (const auto& def : template_functions) py::module_add(module, def.name, py::function(module, def));
}

}  // namespace vorka::text
