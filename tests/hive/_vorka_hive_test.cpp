// tests/hive/_vorka_hive_test.cpp: a test-only module over the parts of the Hive and Presto
// client that Python cannot see through _hive: the URL reader, the auth rule and the cells
// of a coordinator reply.
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "hive/pool.hpp"
#include "hive/presto.hpp"
#include "hive/presto_page.hpp"
#include "core/whatwg_url.hpp"
#include "tests/test_module.hpp"

namespace {

using namespace vorka;
using namespace vorka::hive;

// Builds a tuple that holds its own reference to each item, so the caller's Refs stay valid.
py::Ref tuple(std::initializer_list<py::Ref> items) {
  py::Ref t = py::Ref::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  // PyTuple_SetItem takes over the reference it is given. Items of an initializer_list are const
  // and cannot be moved from, so each is copied and the copy is released into the tuple.
  for (const auto& it : items) PyTuple_SetItem(t.get(), i++, py::Ref(it).release());
  return t;
}

// Booleans and integers share the slot's i field. Text and bytes are not in the slot itself but
// are looked up through the table, so a slot must be passed with the table it came from.
py::Ref cell_object(const CellTable& t, const CellSlot& c) {
  switch (c.kind) {
    case CellKind::null: return py::none();
    case CellKind::boolean: return py::boolean(c.i != 0);
    case CellKind::int64: return py::integer(c.i);
    case CellKind::float64: return py::floating(c.d);
    case CellKind::text: return py::str(t.bytes(c));
    case CellKind::byte_payload: return py::bytes(t.bytes(c));
    // Throwing makes an unexpected kind show up as an error in the Python test instead of passing
    // for None.
    default: throw Error(ErrorKind::runtime, "a kind that a batch never holds");
  }
}

// url_authority(text): (scheme, host or None, port or None), or the reason text.
const py::Signature url_sig{"url_authority(text)"};
PyObject* url_authority(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = url_sig.parse(args, n, kw);
    auto parsed = parse_url(a.extract<std::string>("text"));
    // A refused URL is a normal result here, not an exception: Python gets a str for the reason
    // and a tuple for a parsed URL, and tells them apart by type.
    if (auto* reason = std::get_if<std::string_view>(&parsed)) return py::str(*reason);
    const auto& u = std::get<Url>(parsed);
    // A missing host or port becomes None, which keeps it distinct from an empty host or port 0.
    return tuple({py::str(u.scheme), u.host ? py::str(*u.host) : py::none(),
                  u.port ? py::integer(*u.port) : py::none()});
  });
}

// hive_auth(auth, user=None, password=None): ("NoSasl",) / ("Plain", user, password) / ("Gssapi", user)
const py::Signature auth_sig{"hive_auth(auth, user=None, password=None)"};
PyObject* hive_auth(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = auth_sig.parse(args, n, kw);
    auto mode = hive_auth_from(a.extract<std::string>("auth"), a.extract_optional<std::string>("user"),
                               a.extract_optional<std::string>("password"));
    // The two modes that carry data are tested first and whatever is left is reported as NoSasl,
    // so a mode added to the variant needs its own branch above the last return.
    if (auto* p = std::get_if<AuthPlain>(&mode)) return tuple({py::str("Plain"), py::str(p->user), py::str(p->password)});
    if (auto* g = std::get_if<AuthGssapi>(&mode)) return tuple({py::str("Gssapi"), py::str(g->user)});
    return tuple({py::str("NoSasl")});
  });
}

// hive_url(url): (host, port) as connect reads them.
const py::Signature hive_url_sig{"hive_url(url)"};
PyObject* hive_url(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = hive_url_sig.parse(args, n, kw);
    auto hp = hive_host_port(a.extract<std::string>("url"));
    return tuple({py::str(hp.host), py::integer(hp.port)});
  });
}

// read_pages(bodies): the replies read in order; (columns, rows as Python values, next_uri).
const py::Signature pages_sig{"read_pages(bodies)"};
PyObject* read_pages(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = pages_sig.parse(args, n, kw);
    auto bodies = a.extract<std::vector<py::Bytes>>("bodies");
    StatementPages pages;
    // Every reply is read into the same pages object, so the order of the list matters.
    for (const auto& b : bodies) read_presto_page(b.data, pages);
    QueryResult r;
    // If no reply named its columns, the result keeps an empty column list and width below is 0.
    if (pages.columns) r.columns = *pages.columns;
    // Only the rows are moved out; pages is still needed for next_uri at the end.
    r.rows = std::move(pages.rows);
    auto batch = query_result_to_batch(std::move(r));
    py::Ref columns = py::Ref::check(PyList_New(0));
    // PyList_Append takes its own reference, unlike PyTuple_SetItem, so the temporary tuple is
    // passed with get and not release.
    for (const auto& [name, type] : batch.columns)
      if (PyList_Append(columns.get(), tuple({py::str(name), py::str(type)}).get()) < 0) throw py::PythonError{};
    py::Ref rows = py::Ref::check(PyList_New(0));
    std::size_t width = batch.columns.size();
    // The slots lie row after row: with a width of 3, row 2 and column 1 is slot 7. This r hides
    // the QueryResult above, which has already been moved into the batch.
    for (std::size_t r = 0; r < batch.rows.rows(); ++r) {
      py::Ref cells = py::Ref::check(PyList_New(0));
      for (std::size_t c = 0; c < width; ++c)
        if (PyList_Append(cells.get(), cell_object(batch.rows, batch.rows.slot(r * width + c)).get()) < 0)
          throw py::PythonError{};
      if (PyList_Append(rows.get(), cells.get()) < 0) throw py::PythonError{};
    }
    return tuple({columns, rows, pages.next_uri ? py::str(*pages.next_uri) : py::none()});
  });
}

// reply_text(body, content_type): the error-body decoding.
const py::Signature text_sig{"reply_text(body, content_type)"};
// Named apart from the Python function so that the call inside reaches the client's reply_text.
PyObject* text_of(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = text_sig.parse(args, n, kw);
    auto body = a.extract<py::Bytes>("body");
    return py::str(reply_text(body.data, a.extract<std::string>("content_type")));
  });
}

// Ties each Python name to its C function and signature; a function missing here never reaches the
// module.
const py::FunctionDef functions[] = {{"url_authority", url_authority, &url_sig},
                                     {"hive_auth", hive_auth, &auth_sig},
                                     {"hive_url", hive_url, &hive_url_sig},
                                     {"read_pages", read_pages, &pages_sig},
                                     {"reply_text", text_of, &text_sig}};

// The method table is null because the init function adds the functions itself.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vorka_hive_test", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

VORKA_TEST_MODULE_INIT(_vorka_hive_test) {
  return py::entry([&] {
    // The 3 is the module API version of Python's stable ABI.
    py::Ref m = py::Ref::check(PyModule_Create2(&module_def, 3));
    for (const auto& f : functions) py::module_add(m.get(), f.name, py::function(m.get(), f));
    return m;
  });
}
