// text/python/markup.cpp: _text.markup: Document, Element, html, xml.
//
// A parsed document is immutable and shared (std::shared_ptr, atomic count) by its Document and
// every Element made from it; an Element is that share plus a node index, never a copy.
#include <memory>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "text/markup/tree.hpp"
#include "text/python/assembly.hpp"
#include "text/python/common.hpp"

namespace vorka::text {

namespace {

using markup::MarkupDocument;
using markup::MarkupNode;
using markup::NodeKind;
using Shared = std::shared_ptr<const MarkupDocument>;

// The payload of a Python Document. Its methods pass this pointer on with node indices, so an
// answer built from it keeps the tree alive after the Document itself is gone. A Document carries
// no search state; queries start at document->root or scan the node list.
struct PyDocument {
  Shared document;
};
// The payload of a Python Element. Both fields are needed together: the index has a meaning only
// within this document's node list.
struct PyElement {
  Shared document;
  // An index into document->nodes. element() stores it unchecked, so code that reads the node goes
  // through node_of or makes its own range test.
  std::uint64_t node;
};
// The state of one pass over an Element's children. It has its own share of the document, so the
// loop can go on after the Element it came from is released.
struct PyElementIter {
  Shared document;
  // Node indices taken when iteration starts; the Python Elements are made one at a time in
  // iter_next.
  std::vector<std::size_t> items;
  // The next entry of items to hand out. It runs from 0 to items.size(), and the latter means the
  // pass is over.
  std::uint64_t position = 0;
};

// Gives nullptr for an index past the node list, so callers must test the result before use. The
// pointer is into the shared document and stays valid while the Element or another share is held.
const MarkupNode* node_of(const PyElement& e) {
  return e.node < e.document->nodes.size() ? &e.document->nodes[e.node] : nullptr;
}

// Copies the share, which adds one owner to the tree, and leaves the index unchecked. Callers rule
// out special values first, as el_getparent does with markup::no_parent.
py::Ref element(const Shared& doc, std::size_t index) { return py::new_object<PyElement>(PyElement{doc, index}); }

// Keeps the order of the indices and makes one Element for each entry, repeats included. No
// indices give an empty list.
py::Ref element_list(const Shared& doc, const std::vector<std::size_t>& indices) {
  // PyList_New leaves the slots null until they are filled. If making an Element throws midway,
  // the Ref drops the partly filled list, and CPython accepts null slots when it frees one.
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(indices.size())));
  // PyList_SetItem steals the reference it is given, hence release(): without it the temporary Ref
  // would also give up that reference and the list would hold a dead object.
  for (std::size_t k = 0; k < indices.size(); ++k)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), element(doc, indices[k]).release());
  return list;
}

// Runs a query that returns a variant, with the answer in alternative 0 or a MarkupError, and
// turns both ways of failing into exceptions for py::entry around the caller. The result type is
// deduced from alternative 0, so XPath and CSS queries can share it.
template <class Query>
auto run_query(Query&& query) {
  try {
    auto result = query();
    // The error has to be tested first: std::get<0> on a variant holding a MarkupError would throw
    // std::bad_variant_access and lose the error's own text.
    if (auto* e = std::get_if<markup::MarkupError>(&result)) throw Error(ErrorKind::value, e->text());
    // Moves the answer out of the local variant, so a long result list is not copied. The return
    // type is a plain value, so no reference to the local escapes.
    return std::move(std::get<0>(result));
  } catch (const markup::ResultTooLarge&) {
    // This call has to leave by an exception, since no value is returned after the catch.
    raise_memory_error("XPath result too large");
  }
}

// An XPath answer as lxml gives it: the attribute values (str) of a path ending in an attribute
// step, the texts (str) of one ending in text(), else Elements.
py::Ref xpath_answer(const Shared& doc, std::string_view expr, std::size_t context) {
  // The context node is where a relative path starts: the root for a Document, the element's own
  // node for an Element.
  auto found = run_query([&] { return markup::evaluate_xpath(*doc, expr, context); });
  // The two flags choose which of the three result vectors is read: texts first, then attributes,
  // then nodes. Python thus gets a list of str or a list of Elements, never a mix.
  if (found.selects_texts) {
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(found.texts.size())));
    for (std::size_t k = 0; k < found.texts.size(); ++k)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), py::str(found.texts[k]).release());
    return list;
  }
  // With neither flag set the matches are nodes. An empty match still gives an empty list, not
  // None.
  if (!found.selects_attributes) return element_list(doc, found.nodes);
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(found.attributes.size())));
  for (std::size_t k = 0; k < found.attributes.size(); ++k) {
    // Each match is a pair of a node index and a position in that node's attribute list. The pair
    // (4, 1) gives the value, the second member, of the second attribute of node 4.
    auto [node, place] = found.attributes[k];
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), py::str(doc->nodes[node].attributes[place].second).release());
  }
  return list;
}

// Narrows a search of the whole document to the part below one node, keeping the order of found.
// It relies on nodes being numbered so that a subtree is one unbroken run of indices.
std::vector<std::size_t> restrict_to_descendants(const MarkupDocument& doc, std::size_t node,
                                                 const std::vector<std::size_t>& found) {
  std::vector<std::size_t> kept;
  // Must come before the read of nodes[node].last, which would be out of bounds for such an index.
  // The answer is then an empty list, not an error.
  if (node >= doc.nodes.size()) return kept;
  // Descendants are the index range after the node, so membership is a range test.
  std::size_t last = doc.nodes[node].last;
  // The lower bound is strict, so the node itself is dropped, and the upper one includes last.
  // With node 3 and last 7, found {2, 3, 5, 7, 8} becomes {5, 7}.
  for (std::size_t i : found)
    if (i > node && i <= last) kept.push_back(i);
  return kept;
}

// Picks the parser and puts the finished tree behind a pointer to const. No code after this point
// can change the nodes through a Shared, which is what makes stored indices lasting.
Shared parse(bool as_xml, std::string_view text) {
  return std::make_shared<const MarkupDocument>(as_xml ? markup::parse_xml_document(text)
                                                       : markup::parse_html_document(text));
}

// ---- module functions and static constructors

const py::Signature html_sig{"html(html)",
                             "Parse an HTML string.\n\n"
                             "Args:\n"
                             "    html: the HTML text.\n\n"
                             "Returns:\n"
                             "    A new Document."};
const py::Signature xml_sig{"xml(xml)",
                            "Parse an XML string.\n\n"
                            "Args:\n"
                            "    xml: the XML text.\n\n"
                            "Returns:\n"
                            "    A new Document."};
// Differs from html_sig in naming Document as its owner. The static constructor and the module
// function run the same parse_fn body, each with its own signature.
const py::Signature from_html_sig{"from_html(html)",
                                  "Parse HTML string.\n\n"
                                  "Args:\n"
                                  "    html: the HTML text.\n\n"
                                  "Returns:\n"
                                  "    A new Document.",
                                  "Document"};
const py::Signature from_xml_sig{"from_xml(xml)",
                                 "Parse XML string.\n\n"
                                 "Args:\n"
                                 "    xml: the XML text.\n\n"
                                 "Returns:\n"
                                 "    A new Document.",
                                 "Document"};

// One body for html, xml, from_html and from_xml. Sig is a reference template argument, so it must
// name an object with static storage. The unnamed first parameter is ignored, which lets the
// template serve both module functions and static methods.
template <const py::Signature& Sig, bool Xml>
PyObject* parse_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = Sig.parse(args, n, kw);
    // The name asked for must be one that Sig declares, so the Xml flag and the signature have to
    // be chosen together: true goes with a signature that names xml, false with one that names
    // html.
    auto text = a.extract<std::string_view>(Xml ? "xml" : "html");
    return py::new_object<PyDocument>(PyDocument{parse(Xml, text)});
  });
}

// ---- Document

PyObject* doc_root(PyObject* self, void*) {
  // Gives the root's index as an int, not an Element. It is the same numbering that an Element's
  // repr shows after "at".
  return py::entry([&] { return py::unsigned_integer(py::borrow<PyDocument>(self)->document->root); });
}

const py::Signature is_empty_sig{"is_empty($self)", "Check if document is empty.", "Document"};
PyObject* doc_is_empty(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    // Called for its check of the arguments alone; the parsed result is not needed.
    is_empty_sig.parse(args, n, kw);
    // A tree with a single node counts as empty. len() is then 1, not 0, so such a Document is
    // still true in a Python condition; callers have to ask is_empty.
    return py::boolean(py::borrow<PyDocument>(self)->document->nodes.size() == 1);
  });
}

const py::Signature doc_xpath_sig{
    "xpath($self, expr)",
    "Find elements by XPath expression (attribute values or texts for a path ending in @name or text()).\n\n"
    "Args:\n"
    "    expr: an XPath expression.\n\n"
    "Returns:\n"
    "    A list of Elements (or of str for a path ending in @name or text()).",
    "Document"};
PyObject* doc_xpath(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = doc_xpath_sig.parse(args, n, kw);
    auto expr = a.extract<std::string_view>("expr");
    auto d = py::borrow<PyDocument>(self);
    // Starting at the root makes relative and absolute paths search from the top of the tree.
    return xpath_answer(d->document, expr, d->document->root);
  });
}

const py::Signature doc_css_sig{"cssselect($self, selector)", "Find elements by CSS selector.", "Document"};
PyObject* doc_css(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = doc_css_sig.parse(args, n, kw);
    auto sel = a.extract<std::string_view>("selector");
    auto d = py::borrow<PyDocument>(self);
    // The query runs to its end before the list is built, so a bad selector raises without any
    // Element having been made. Matches from the whole document are kept, unlike in el_css.
    return element_list(d->document, run_query([&] { return markup::css_select(*d->document, sel); }));
  });
}

const py::Signature doc_tag_sig{"find_by_tag($self, tag)", "Find elements by tag name.", "Document"};
PyObject* doc_find_by_tag(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = doc_tag_sig.parse(args, n, kw);
    auto tag = a.extract<std::string_view>("tag");
    auto d = py::borrow<PyDocument>(self);
    // find_by_tag returns a plain vector with no error alternative, so it does not go through
    // run_query.
    return element_list(d->document, markup::find_by_tag(*d->document, tag));
  });
}

const py::Signature doc_id_sig{"find_by_id($self, id)",
                               "Find element by ID attribute.\n\n"
                               "Args:\n"
                               "    id: the id attribute's value.\n\n"
                               "Returns:\n"
                               "    The Element, or None.",
                               "Document"};
PyObject* doc_find_by_id(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = doc_id_sig.parse(args, n, kw);
    auto id = a.extract<std::string_view>("id");
    auto d = py::borrow<PyDocument>(self);
    const auto& nodes = d->document->nodes;
    // A scan in index order that stops at the first match: if nodes 4 and 9 have the same id, node
    // 4 is returned. A miss costs a walk over the whole node list.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].kind != NodeKind::Element) continue;
      // attribute() gives a null pointer when there is no id, so the pointer is tested before the
      // exact, case-sensitive comparison.
      if (auto v = nodes[i].attribute("id"); v && *v == id) return element(d->document, i);
    }
    return py::none();
  });
}

// The parameter is class_name: "class" is a Python keyword, so inspect could not read a signature naming it.
const py::Signature doc_class_sig{"find_by_class($self, class_name)",
                                  "Find elements by class name.\n\n"
                                  "Args:\n"
                                  "    class_name: one class name (an element matches when its class attribute lists it).\n\n"
                                  "Returns:\n"
                                  "    A list of Elements in document order.",
                                  "Document"};
PyObject* doc_find_by_class(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = doc_class_sig.parse(args, n, kw);
    auto cls = a.extract<std::string_view>("class_name");
    auto d = py::borrow<PyDocument>(self);
    // The argument is handed over whole as one class name; it is not split at spaces here.
    return element_list(d->document, markup::find_by_class(*d->document, cls));
  });
}

const py::Signature doc_text_sig{"text_content($self)", "Get text content of root.", "Document"};
PyObject* doc_text_content(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    doc_text_sig.parse(args, n, kw);
    auto d = py::borrow<PyDocument>(self);
    return py::str(markup::text_content(*d->document, d->document->root));
  });
}

const py::Signature doc_html_sig{"to_html($self)", "Convert to HTML string.", "Document"};
PyObject* doc_to_html(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    doc_html_sig.parse(args, n, kw);
    auto d = py::borrow<PyDocument>(self);
    // HTML output is the outer form of the root, whereas the compact branch of to_xml takes the
    // inner form. The two are not interchangeable.
    return py::str(markup::outer_html(*d->document, d->document->root));
  });
}

const py::Signature doc_xml_sig{"to_xml($self, pretty=False)",
                                "Convert to XML string.\n\n"
                                "Args:\n"
                                "    pretty: indent nested elements.\n\n"
                                "Returns:\n"
                                "    A str.",
                                "Document"};
PyObject* doc_to_xml(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = doc_xml_sig.parse(args, n, kw);
    // The default is written here and in the signature text, so a change has to be made in both.
    bool pretty = a.extract_or<bool>("pretty", false);
    auto d = py::borrow<PyDocument>(self);
    const auto& doc = *d->document;
    if (!pretty) return py::str(markup::inner_xml(doc, doc.root));
    // Indentation adds text that the document does not hold, and deep nesting multiplies it. The
    // size limit of pretty_xml therefore surfaces as a memory error, with its own message in place
    // of the one in run_query.
    try {
      return py::str(markup::pretty_xml(doc, doc.root, 0));
    } catch (const markup::ResultTooLarge&) {
      raise_memory_error("indented XML too large");
    }
  });
}

Py_ssize_t doc_len(PyObject* self) {
  // Counts nodes of all kinds, the root included, so it can be larger than the number of elements.
  // entry_size is used because this slot returns a Py_ssize_t, not an object.
  return py::entry_size([&] { return py::unwrap<PyDocument>(self).document->nodes.size(); });
}

PyObject* doc_repr(PyObject* self) {
  return py::entry([&] {
    return py::str(fill("Document(nodes={})", py::borrow<PyDocument>(self)->document->nodes.size()));
  });
}

// Each entry pairs a function with the signature object that the same function parses with; the
// two must stay in step, or the help text and the accepted arguments differ. No .new_ is given:
// Documents are made by parse_fn.
const py::ClassSpec<PyDocument> document_spec{{
    .name = "Document",
    .doc = "A parsed HTML or XML document.",
    .methods = {{"from_html", parse_fn<from_html_sig, false>, &from_html_sig, METH_STATIC},
                {"from_xml", parse_fn<from_xml_sig, true>, &from_xml_sig, METH_STATIC},
                {"is_empty", doc_is_empty, &is_empty_sig},
                {"xpath", doc_xpath, &doc_xpath_sig},
                {"cssselect", doc_css, &doc_css_sig},
                {"find_by_tag", doc_find_by_tag, &doc_tag_sig},
                {"find_by_id", doc_find_by_id, &doc_id_sig},
                {"find_by_class", doc_find_by_class, &doc_class_sig},
                {"text_content", doc_text_content, &doc_text_sig},
                {"to_html", doc_to_html, &doc_html_sig},
                {"to_xml", doc_to_xml, &doc_xml_sig}},
    .getset = {{"root", doc_root, nullptr, "Get the root element ID."}},
    .slots = {{Py_sq_length, reinterpret_cast<void*>(&doc_len)},
              {Py_tp_repr, reinterpret_cast<void*>(&doc_repr)}},
}};

// ---- Element

PyObject* el_tag(PyObject* self, void*) {
  return py::entry([&] {
    auto e = py::borrow<PyElement>(self);
    const MarkupNode* n = node_of(*e);
    // None stands both for an index out of range and for a node that has no name.
    if (!n || !n->has_name()) return py::none();
    return py::str(n->name);
  });
}

PyObject* el_text(PyObject* self, void*) {
  return py::entry([&] {
    auto e = py::borrow<PyElement>(self);
    // The same call as Document.text_content, with this node in place of the root, so an Element
    // for the root gives the same text.
    return py::str(markup::text_content(*e->document, e->node));
  });
}

const py::Signature get_sig{"get($self, name)",
                            "Get an attribute value.\n\n"
                            "Args:\n"
                            "    name: the attribute's name.\n\n"
                            "Returns:\n"
                            "    Its value, or None when the element has no such attribute.",
                            "Element"};
PyObject* el_get(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = get_sig.parse(args, n, kw);
    auto name = a.extract<std::string_view>("name");
    auto e = py::borrow<PyElement>(self);
    const MarkupNode* node = node_of(*e);
    // The value is a pointer into the shared document, or null when the attribute or the node is
    // missing. Both cases become None, while an attribute that is present with an empty value
    // gives an empty str.
    const std::string* v = node ? node->attribute(name) : nullptr;
    return v ? py::str(*v) : py::none();
  });
}

const py::Signature attrib_sig{"attrib($self)", "Get all attributes.", "Element"};
PyObject* el_attrib(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    attrib_sig.parse(args, n, kw);
    auto e = py::borrow<PyElement>(self);
    // A fresh dict for each call, so changes made to it in Python do not reach the document or
    // later calls.
    py::Ref dict = py::Ref::check(PyDict_New());
    // PyDict_SetItem takes its own references, so the temporary strings may be released at the end
    // of the statement, unlike with PyList_SetItem. A repeated key keeps the last value. On
    // failure Python has already set the exception, and PythonError passes it on.
    if (const MarkupNode* node = node_of(*e))
      for (const auto& [k, v] : node->attributes)
        if (PyDict_SetItem(dict.get(), py::str(k).get(), py::str(v).get()) < 0) throw py::PythonError{};
    return dict;
  });
}

const py::Signature inner_sig{"inner_html($self)", "Get inner HTML.", "Element"};
PyObject* el_inner_html(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    inner_sig.parse(args, n, kw);
    auto e = py::borrow<PyElement>(self);
    return py::str(markup::inner_html(*e->document, e->node));
  });
}

const py::Signature outer_sig{"outer_html($self)", "Get outer HTML.", "Element"};
PyObject* el_outer_html(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    outer_sig.parse(args, n, kw);
    auto e = py::borrow<PyElement>(self);
    return py::str(markup::outer_html(*e->document, e->node));
  });
}

// Direct children only, in the order the node lists them, with text and other kinds left out.
// getchildren and iteration both use it, so list(el) and el.getchildren() cover the same nodes. A
// leaf gives an empty list.
std::vector<std::size_t> element_children(const PyElement& e) {
  std::vector<std::size_t> out;
  if (const MarkupNode* node = node_of(e))
    for (std::size_t c : node->children)
      if (c < e.document->nodes.size() && e.document->nodes[c].kind == NodeKind::Element) out.push_back(c);
  return out;
}

const py::Signature children_sig{"getchildren($self)", "Get child elements.", "Element"};
PyObject* el_getchildren(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    children_sig.parse(args, n, kw);
    auto e = py::borrow<PyElement>(self);
    return element_list(e->document, element_children(*e));
  });
}

const py::Signature parent_sig{"getparent($self)", "Get parent element.", "Element"};
PyObject* el_getparent(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    parent_sig.parse(args, n, kw);
    auto e = py::borrow<PyElement>(self);
    const MarkupNode* node = node_of(*e);
    // no_parent is a marker, not an index; without this test element() would wrap it as if it were
    // a node.
    if (!node || node->parent == markup::no_parent) return py::none();
    // The parent is returned whatever its kind, with no filter as in element_children, so climbing
    // can reach a node whose tag is None.
    return element(e->document, node->parent);
  });
}

const py::Signature el_xpath_sig{
    "xpath($self, expr)",
    "Find nodes by XPath: a relative path from this element, one starting with / from the document.\n\n"
    "Args:\n"
    "    expr: an XPath expression.\n\n"
    "Returns:\n"
    "    A list of Elements (or of str for a path ending in @name or text()).",
    "Element"};
PyObject* el_xpath(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = el_xpath_sig.parse(args, n, kw);
    auto expr = a.extract<std::string_view>("expr");
    auto e = py::borrow<PyElement>(self);
    // A relative path is evaluated from this node by the engine itself, so the answer is not cut
    // down to descendants: a path that climbs, such as "..", can return nodes outside the element.
    return xpath_answer(e->document, expr, static_cast<std::size_t>(e->node));
  });
}

const py::Signature el_css_sig{"cssselect($self, selector)", "Find descendants by CSS selector.", "Element"};
PyObject* el_css(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = el_css_sig.parse(args, n, kw);
    auto sel = a.extract<std::string_view>("selector");
    auto e = py::borrow<PyElement>(self);
    // The selector is matched against the whole document and filtered afterwards. For "div p" the
    // div may therefore lie above this element, while the p must lie below it. The cost follows
    // the size of the document, not of the subtree.
    auto found = run_query([&] { return markup::css_select(*e->document, sel); });
    return element_list(e->document, restrict_to_descendants(*e->document, e->node, found));
  });
}

const py::Signature el_tag_sig{"find_by_tag($self, tag)", "Find descendants by tag.", "Element"};
PyObject* el_find_by_tag(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = el_tag_sig.parse(args, n, kw);
    auto tag = a.extract<std::string_view>("tag");
    auto e = py::borrow<PyElement>(self);
    auto found = markup::find_by_tag(*e->document, tag);
    // The filter also drops the element itself, so calling this on a div for "div" gives the
    // nested ones only.
    return element_list(e->document, restrict_to_descendants(*e->document, e->node, found));
  });
}

PyObject* el_iter(PyObject* self) {
  return py::entry([&] {
    auto e = py::borrow<PyElement>(self);
    // Each iter() call gets its own list and position, so nested loops over the same Element do
    // not disturb each other.
    return py::new_object<PyElementIter>(PyElementIter{e->document, element_children(*e), 0});
  });
}

PyObject* el_repr(PyObject* self) {
  return py::entry([&] {
    auto e = py::borrow<PyElement>(self);
    const MarkupNode* n = node_of(*e);
    // Node 12 named p gives "<Element p at 12>". The question mark covers a nameless node or an
    // index out of range, and is built as a std::string so that both arms have one type.
    return py::str(fill("<Element {} at {}>", n && n->has_name() ? n->name : std::string("?"), e->node));
  });
}

// tag and text are properties read without a call, while attrib is a method and needs parentheses.
// No .new_ is given: Elements come from element(), which supplies the document share.
const py::ClassSpec<PyElement> element_spec{{
    .name = "Element",
    .doc = "One node of a parsed document.",
    .methods = {{"get", el_get, &get_sig},
                {"attrib", el_attrib, &attrib_sig},
                {"inner_html", el_inner_html, &inner_sig},
                {"outer_html", el_outer_html, &outer_sig},
                {"getchildren", el_getchildren, &children_sig},
                {"getparent", el_getparent, &parent_sig},
                {"xpath", el_xpath, &el_xpath_sig},
                {"cssselect", el_css, &el_css_sig},
                {"find_by_tag", el_find_by_tag, &el_tag_sig}},
    .getset = {{"tag", el_tag, nullptr, "Get the tag name."}, {"text", el_text, nullptr, "Get text content."}},
    .slots = {{Py_tp_iter, reinterpret_cast<void*>(&el_iter)}, {Py_tp_repr, reinterpret_cast<void*>(&el_repr)}},
}};

// ---- PyElementIter

PyObject* iter_self(PyObject* self) {
  // The caller of tp_iter owns what it gets back, so the extra reference is required even though
  // the object is the same one.
  Py_INCREF(self);
  return self;
}

PyObject* iter_next(PyObject* self) {
  return py::entry([&]() -> py::Ref {
    // Mutable access, because each step moves position.
    auto it = py::borrow_mut<PyElementIter>(self);
    // An empty Ref with no exception set is how tp_iternext signals the end. Position stays where
    // it is, so further calls keep reporting the end.
    if (it->position >= it->items.size()) return py::Ref();
    // With items {5, 9} the calls give node 5, then node 9, then the end. The position moves on
    // before the Element is made.
    return element(it->document, it->items[it->position++]);
  });
}

const py::ClassSpec<PyElementIter> iter_spec{{
    .name = "PyElementIter",
    .doc = "An iterator over the child elements of an Element.",
    .slots = {{Py_tp_iter, reinterpret_cast<void*>(&iter_self)}, {Py_tp_iternext, reinterpret_cast<void*>(&iter_next)}},
}};

const py::FunctionDef markup_functions[] = {
    {"html", parse_fn<html_sig, false>, &html_sig},
    {"xml", parse_fn<xml_sig, true>, &xml_sig},
};

}  // namespace

// Run by init_text_module on a new, empty submodule. PyElementIter is not published; Python code
// meets it through iter() on an Element.
void fill_markup(PyObject* module) {
  py::module_add(module, "Document", py::type_object<PyDocument>());
  py::module_add(module, "Element", py::type_object<PyElement>());
  for (const auto& def : markup_functions) py::module_add(module, def.name, py::function(module, def));
}

}  // namespace vorka::text
