// text/python/rank.cpp: _text.rank: BM25Okapi and TfIdf.
#include <cmath>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "text/python/assembly.hpp"
#include "text/python/common.hpp"
#include "text/rank/bm25.hpp"
#include "text/rank/tfidf.hpp"

namespace vorka::text {

namespace {

// The payload of a Python BM25Okapi object, which owns its index outright. Unlike a parsed
// document the index can change after construction, so methods choose between borrow for reading
// and borrow_mut for adding or removing. The field must be called index, because Members<T>
// reaches it by that name in both classes.
struct PyBm25 {
  Bm25Index index;
};
// The TF-IDF counterpart. Its index needs the same calls as Bm25Index for Members<T> to compile:
// scores, idf, add_document, remove_document and corpus_size.
struct PyTfIdf {
  TfIdfIndex index;
};

// Turns scores into a Python list in the same order, so position k of the list is the score of
// document k. It creates Python objects and must run with the GIL held.
py::Ref float_list(const std::vector<double>& v) {
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  // Most documents score 0.0 for a query: they share one float object instead of one each.
  py::Ref zero = py::floating(0.0);
  for (std::size_t k = 0; k < v.size(); ++k) {
    // -0.0 compares equal to 0.0, so the sign bit is tested too; otherwise a negative zero would
    // come out as the shared positive one. For {0.0, -0.0, 2.5} the first slot shares zero and the
    // other two get their own floats. A NaN fails the comparison and also gets its own.
    bool plain_zero = v[k] == 0.0 && !std::signbit(v[k]);
    // PyList_SetItem steals a reference. Copying zero first gives each slot a reference of its
    // own; releasing zero itself would leave it empty for the next slot.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), plain_zero ? py::Ref(zero).release() : py::floating(v[k]).release());
  }
  return list;
}
// The integer counterpart, used for the document indices of get_top_n and for doc_lengths. No
// values give an empty list.
py::Ref int_list(const std::vector<std::uint64_t>& v) {
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t k = 0; k < v.size(); ++k)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), py::unsigned_integer(v[k]).release());
  return list;
}

// The members both classes share, over T's `index`.
template <class T>
struct Members {
  static inline const char* cls = nullptr;
  // Takes the signature as an extra first argument, since the parsing is the same for both classes
  // but the owner's name and the help text are not.
  static PyObject* get_scores(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
      auto a = sig.parse(args, n, kw);
      auto obj = py::borrow<T>(self);
      // The tokens are taken out while the GIL is held, because Python objects must not be touched
      // inside without_gil.
      auto query = extract_tokens(a, "query");
      // Only C++ data is used in the lambda: the index and the extracted tokens. The borrow of obj
      // was taken before and lasts until the lambda around it ends, so it covers the whole
      // computation.
      auto scores = without_gil([&] { return obj->index.scores(query); });
      // Building the list needs the GIL again, so it stays outside the lambda.
      return float_list(scores);
    });
  }
  static PyObject* get_top_n(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
      auto a = sig.parse(args, n, kw);
      auto obj = py::borrow<T>(self);
      auto query = extract_tokens(a, "query");
      // The Python argument n is read into count, because the C++ parameter n already holds the
      // number of positional arguments.
      auto count = a.extract<std::uint64_t>("n");
      // The whole corpus is scored before the best are picked, so a small n shortens the returned
      // list but not the scoring. Both steps run inside without_gil, and the scores are dropped
      // once the indices are known.
      auto best = without_gil([&] { return top_n(obj->index.scores(query), count); });
      return int_list(best);
    });
  }
  static PyObject* get_idf(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
      auto a = sig.parse(args, n, kw);
      auto obj = py::borrow<T>(self);
      auto term = a.extract<std::string_view>("term");
      auto v = obj->index.idf(term);
      // The test is whether a value is present, not whether it is zero: an IDF of 0.0 comes back
      // as 0.0, and None means that the index has no value for the term.
      return v ? py::floating(*v) : py::none();
    });
  }
  static PyObject* add_document(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
      auto a = sig.parse(args, n, kw);
      // Mutable access, because the index is changed in place. Scores and sizes read afterwards
      // come from the changed index.
      auto obj = py::borrow_mut<T>(self);
      auto doc = extract_tokens(a, "doc");
      obj->index.add_document(doc);
      return py::none();
    });
  }
  static PyObject* remove_document(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n,
                                   PyObject* kw) {
    return py::entry([&] {
      auto a = sig.parse(args, n, kw);
      auto obj = py::borrow_mut<T>(self);
      auto idx = a.extract<std::uint64_t>("idx");
      // The index's own answer is passed back, so an idx that it does not accept is reported as
      // False and not by an exception raised here.
      return py::boolean(obj->index.remove_document(idx));
    });
  }
  // Already has the shape of a property getter, with no arguments to parse, so the class tables
  // use it directly and it needs no wrapper from the macro below.
  static PyObject* corpus_size(PyObject* self, void*) {
    return py::entry([&] { return py::unsigned_integer(py::borrow<T>(self)->index.corpus_size()); });
  }
};

// The method tables need functions of the plain C calling form, with no room for the signature
// that Members<T> expects. For each class the macro defines five signatures and five small
// functions that pass them on. Cls is the Python class name, pasted into identifiers such as
// BM25Okapi_get_scores and quoted as the owner; T is the C++ payload. A new shared method needs a
// member, a signature, a wrapper and a table entry in both specs.
#define VORKA_RANK_METHODS(Cls, T, score_doc)                                                                         \
  const py::Signature Cls##_get_scores_sig{"get_scores($self, query)", score_doc, #Cls};                              \
  const py::Signature Cls##_get_top_n_sig{"get_top_n($self, query, n)",                                               \
                                          "Get top N document indices for a query (releases GIL for large corpora).\n\n" \
                                          "Args:\n    query: the query's tokens.\n    n: the most indices returned.\n\n" \
                                          "Returns:\n    A list of document indices, best first.",                      \
                                          #Cls};                                                                      \
  const py::Signature Cls##_get_idf_sig{"get_idf($self, term)", "Get IDF value for a term.", #Cls};                   \
  const py::Signature Cls##_add_document_sig{"add_document($self, doc)",                                              \
                                             "Add a document to the index.\n\nArgs:\n    doc: its tokens.", #Cls};          \
  const py::Signature Cls##_remove_document_sig{"remove_document($self, idx)",                                        \
                                                "Remove a document by index.\n\nArgs:\n    idx: the document's index.\n\n" \
                                                "Returns:\n    True when it was removed, False when idx is past the end.",   \
                                                #Cls};                                                                 \
  PyObject* Cls##_get_scores(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {                            \
    return Members<T>::get_scores(Cls##_get_scores_sig, s, a, n, k);                                                  \
  }                                                                                                                   \
  PyObject* Cls##_get_top_n(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {                             \
    return Members<T>::get_top_n(Cls##_get_top_n_sig, s, a, n, k);                                                    \
  }                                                                                                                   \
  PyObject* Cls##_get_idf(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {                               \
    return Members<T>::get_idf(Cls##_get_idf_sig, s, a, n, k);                                                        \
  }                                                                                                                   \
  PyObject* Cls##_add_document(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {                          \
    return Members<T>::add_document(Cls##_add_document_sig, s, a, n, k);                                              \
  }                                                                                                                   \
  PyObject* Cls##_remove_document(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {                       \
    return Members<T>::remove_document(Cls##_remove_document_sig, s, a, n, k);                                        \
  }

// The names made here are used in the .methods tables below, so the expansions have to come before
// bm25_spec and tfidf_spec.
VORKA_RANK_METHODS(BM25Okapi, PyBm25, "Get BM25 scores for a query (releases GIL for large corpora).")
VORKA_RANK_METHODS(TfIdf, PyTfIdf, "Get TF-IDF scores for a query (releases GIL for large corpora).")
#undef VORKA_RANK_METHODS

const py::Signature bm25_new_sig{"BM25Okapi(corpus, k1=1.5, b=0.75)", "", "BM25Okapi"};
// Runs when Python calls the class. Arguments arrive as a tuple and a dict, hence parse_tuple
// where the methods use parse. The type is passed through to make_instance rather than fixed.
PyObject* bm25_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = bm25_new_sig.parse_tuple(args, kwargs);
    auto corpus = extract_corpus(a, "corpus");
    // Defaults apply one by one: BM25Okapi(corpus, b=0.5) keeps k1 at 1.5. The same numbers stand
    // in bm25_new_sig and in the class doc, so a change has to be made in all three places.
    auto k1 = a.extract_or<double>("k1", 1.5);
    auto b = a.extract_or<double>("b", 0.75);
    // The index is built in full before make_instance is called, so a failure while indexing
    // leaves no half-made Python object.
    return py::make_instance<PyBm25>(type, PyBm25{Bm25Index(corpus, k1, b)});
  });
}

PyObject* bm25_avgdl(PyObject* self, void*) {
  return py::entry([&] { return py::floating(py::borrow<PyBm25>(self)->index.avgdl()); });
}
const py::Signature bm25_doc_lengths_sig{"doc_lengths($self)", "Get document lengths.", "BM25Okapi"};
PyObject* bm25_doc_lengths(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    bm25_doc_lengths_sig.parse(args, n, kw);
    // The list is a copy made at the time of the call. Changing it in Python does not affect the
    // index, and later additions do not show up in it.
    return int_list(py::borrow<PyBm25>(self)->index.doc_lengths());
  });
}
PyObject* bm25_repr(PyObject* self) {
  return py::entry([&] {
    auto obj = py::borrow<PyBm25>(self);
    // The average is turned into text by float_repr first, while the size is formatted by fill
    // directly.
    return py::str(fill("BM25Okapi(corpus_size={}, avgdl={})", obj->index.corpus_size(), float_repr(obj->index.avgdl())));
  });
}

// CPython reads the first line of .doc, up to the "--" line, as the text signature of the class,
// so it has to keep that exact form and match the arguments bm25_new accepts. The help text is
// written here because bm25_new_sig has an empty one. doc_lengths and avgdl are the entries that
// tfidf_spec does not have.
const py::ClassSpec<PyBm25> bm25_spec{{
    .name = "BM25Okapi",
    .doc = "BM25Okapi(corpus, k1=1.5, b=0.75)\n--\n\n"
        "Python wrapper for BM25Okapi.\n\n"
        "Args:\n"
        "    corpus: the documents, each a sequence of str tokens.\n"
        "    k1: the term-frequency saturation.\n"
        "    b: the length normalisation, from 0 to 1.",
    .new_ = bm25_new,
    .methods = {{"get_scores", BM25Okapi_get_scores, &BM25Okapi_get_scores_sig},
                {"get_top_n", BM25Okapi_get_top_n, &BM25Okapi_get_top_n_sig},
                {"get_idf", BM25Okapi_get_idf, &BM25Okapi_get_idf_sig},
                {"doc_lengths", bm25_doc_lengths, &bm25_doc_lengths_sig},
                {"add_document", BM25Okapi_add_document, &BM25Okapi_add_document_sig},
                {"remove_document", BM25Okapi_remove_document, &BM25Okapi_remove_document_sig}},
    .getset = {{"corpus_size", Members<PyBm25>::corpus_size, nullptr, "Get corpus size."},
               {"avgdl", bm25_avgdl, nullptr, "Get average document length."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&bm25_repr)}},
}};

const py::Signature tfidf_new_sig{"TfIdf(corpus, use_log_tf=False)", "", "TfIdf"};
// Follows the same steps as bm25_new: parse, extract the corpus, read the option, build the index,
// then make the object.
PyObject* tfidf_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = tfidf_new_sig.parse_tuple(args, kwargs);
    auto corpus = extract_corpus(a, "corpus");
    // This default is repeated in tfidf_new_sig and in the class doc, and the three have to agree.
    auto log_tf = a.extract_or<bool>("use_log_tf", false);
    return py::make_instance<PyTfIdf>(type, PyTfIdf{TfIdfIndex(corpus, log_tf)});
  });
}
PyObject* tfidf_repr(PyObject* self) {
  return py::entry([&] { return py::str(fill("TfIdf(corpus_size={})", py::borrow<PyTfIdf>(self)->index.corpus_size())); });
}

// As the doc text describes use_log_tf, a term that occurs once weighs 1 either way, since log(1)
// is 0; the choice matters from the second occurrence on. The "--" line in .doc has the same role
// as in bm25_spec.
const py::ClassSpec<PyTfIdf> tfidf_spec{{
    .name = "TfIdf",
    .doc = "TfIdf(corpus, use_log_tf=False)\n--\n\n"
        "Python wrapper for TfIdf.\n\n"
        "Args:\n"
        "    corpus: the documents, each a sequence of str tokens.\n"
        "    use_log_tf: weigh a term by 1 + log(count) instead of its count.",
    .new_ = tfidf_new,
    .methods = {{"get_scores", TfIdf_get_scores, &TfIdf_get_scores_sig},
                {"get_top_n", TfIdf_get_top_n, &TfIdf_get_top_n_sig},
                {"get_idf", TfIdf_get_idf, &TfIdf_get_idf_sig},
                {"add_document", TfIdf_add_document, &TfIdf_add_document_sig},
                {"remove_document", TfIdf_remove_document, &TfIdf_remove_document_sig}},
    .getset = {{"corpus_size", Members<PyTfIdf>::corpus_size, nullptr, "Get corpus size."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&tfidf_repr)}},
}};

}  // namespace

// Run by init_text_module on the new rank submodule. It publishes the two classes and no
// functions, so all use starts by constructing one of them from a corpus.
void fill_rank(PyObject* module) {
  py::module_add(module, "BM25Okapi", py::type_object<PyBm25>());
  py::module_add(module, "TfIdf", py::type_object<PyTfIdf>());
}

}  // namespace vorka::text
