// text/python/segment.cpp: _text.segment: Jieba, KeywordExtractor, ChineseConverter, cut functions.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "core/text/unicode.hpp"
#include "text/python/assembly.hpp"
#include "text/python/common.hpp"
#include "text/segment/converter.hpp"
#include "text/segment/keyword.hpp"
#include "text/segment/segmenter.hpp"

namespace vorka::text {

namespace {

// Shares the immutable default segmenter until the first add_word, which copies it.
struct PyJieba {
  // Null until add_word first runs on this object. Null means "use the shared default", so an
  // instance with no added words holds no dictionary copy.
  std::shared_ptr<Segmenter> own;
  // Called under the interpreter lock at the start of every cut: a stale segmenter (changed by
  // add_word, which needs exclusive access) can have no cut running, so refreshing it is safe.
  const Segmenter& seg() const {
    // The default is returned without prepare(): add_word in this file writes only to own.
    if (!own) return *default_segmenter();
    // trie_insert can leave the copy stale, so the refresh comes before the reference is handed
    // out. It compiles in a const method because constness does not pass through the shared_ptr to
    // the Segmenter.
    own->prepare();
    return *own;
  }
};

// The extractor is held by value, unlike the shared segmenter and converter. Methods that read it
// take a shared borrow, and those that change it take an exclusive one.
struct PyKeywordExtractor {
  KeywordExtractor extractor;
};

// Points to a const table that other instances hold too. None of the methods changes it, so a
// shared borrow is enough for all of them.
struct PyConverter {
  std::shared_ptr<const ChineseConverter> conv;
};

// Words repeat a lot in a long text: equal words share one str object within a result.
class WordCache {
 public:
  // With on false, get() makes a new str on each call and the table stays empty.
  explicit WordCache(bool on) : on_(on) {}
  // The table keys are views, not copies, so the bytes behind w must outlive the cache. word_list
  // meets this: the text it is given lasts longer than its local cache.
  PyObject* get(std::string_view w) {  // new reference
    // The limit is in bytes, not characters: 24 bytes hold eight Chinese characters of three UTF-8
    // bytes each. A longer word gets its own str every time and never enters the table.
    if (!on_ || w.size() > 24) return make(w);
    // One lookup does both jobs: a new word gets an empty Ref to fill in, and a known word leaves
    // its entry as it was.
    auto [it, fresh] = seen_.try_emplace(w);
    // If make throws, the empty entry does no harm, because the exception leaves word_list and
    // destroys the cache with it.
    if (fresh) it->second = py::Ref::steal(make(w));
    // Copying the Ref takes a further reference, which release() hands to the caller while the
    // table keeps its own. A word seen three times ends with three references in the list, and the
    // table's one is dropped with the cache.
    return py::Ref(it->second).release();
  }

 private:
  // The length is passed because w is a slice of a longer text with no terminating zero. Bytes
  // that are not valid UTF-8 make the call return null with a Python error set, which PythonError
  // then carries out.
  static PyObject* make(std::string_view w) {
    PyObject* s = PyUnicode_FromStringAndSize(w.data(), static_cast<Py_ssize_t>(w.size()));
    if (!s) throw py::PythonError{};
    return s;
  }
  bool on_;
  // Each Ref owns one reference, so cached words stay alive at least until the cache is destroyed.
  std::unordered_map<std::string_view, py::Ref> seen_;
};

// The tokens must be byte ranges of this same text, because the words are cut out of it again
// here. No tokens give an empty list.
py::Ref word_list(std::string_view text, const std::vector<SegToken>& tokens) {
  // The new list has null slots, so it must not reach Python before the loop has filled them all.
  // If a word fails halfway, the Ref drops the list, and freeing a list with null slots is
  // allowed.
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(tokens.size())));
  WordCache cache(tokens.size() > 64);  // a short result is not worth the table
  // PyList_SetItem takes over the reference it is given, which is why get() returns a new one and
  // nothing is released here.
  for (std::size_t k = 0; k < tokens.size(); ++k)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k),
                   cache.get(text.substr(tokens[k].start, tokens[k].end - tokens[k].start)));
  return list;
}

// One body serves four methods, with the mode fixed at compile time: cut and lcut pass 0
// (precise), cut_all passes 1 (full) and cut_for_search passes 2 (search). Each also passes its
// own signature for parsing.
template <std::uint8_t mode>
PyObject* jieba_cut_mode(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  // All work that may throw sits inside py::entry, since a C++ exception must not unwind into the
  // interpreter's C frames.
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    // A shared borrow, held to the end of the lambda. It keeps add_word, which needs an exclusive
    // borrow, from changing the segmenter while the reference from seg() is in use.
    auto j = py::borrow<PyJieba>(self);
    // A view, not a copy: its bytes are needed twice, first by the cut and then by word_list,
    // which slices the words out of them.
    auto text = a.extract<std::string_view>("text");
    return word_list(text, j->seg().cut(text, mode));
  });
}

// Used in two places: the wrapper parses its arguments with it, and jieba_spec keeps its address.
// It therefore has to live as long as the class, hence the namespace scope.
const py::Signature cut_sig{"cut($self, text)", "Cut text into words (precise mode).", "Jieba"};
PyObject* jieba_cut(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) { return jieba_cut_mode<0>(cut_sig, s, a, n, k); }
const py::Signature lcut_sig{"lcut($self, text)", "Cut text and return as list (alias for cut).", "Jieba"};
// Runs the same mode as cut, and both return a complete list, so the results are equal.
PyObject* jieba_lcut(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) { return jieba_cut_mode<0>(lcut_sig, s, a, n, k); }
const py::Signature cut_all_sig{"cut_all($self, text)", "Cut text into words (full mode, all possible words).", "Jieba"};
// Full mode may give words that overlap. word_list copes with that because it slices each token by
// its own offsets and does not expect neighbours to touch.
PyObject* jieba_cut_all(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return jieba_cut_mode<1>(cut_all_sig, s, a, n, k);
}
const py::Signature cut_for_search_sig{"cut_for_search($self, text)", "Cut text for search (search engine mode).", "Jieba"};
PyObject* jieba_cut_for_search(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return jieba_cut_mode<2>(cut_for_search_sig, s, a, n, k);
}

const py::Signature tag_sig{"tag($self, text)",
                            "Part-of-speech tagging.\n\n"
                            "Args:\n"
                            "    text: the text to cut.\n\n"
                            "Returns:\n"
                            "    A list of (word, tag) tuples.",
                            "Jieba"};
// Cuts in precise mode, then looks each word up in the same segmenter. The tag depends on the word
// alone and not on its context, so a word that occurs twice in a text gets the same tag both
// times.
PyObject* jieba_tag(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = tag_sig.parse(args, n, kw);
    auto j = py::borrow<PyJieba>(self);
    auto text = a.extract<std::string_view>("text");
    // Taken once, so that the cut and all the lookups use the same prepared dictionary, including
    // words from add_word.
    const Segmenter& seg = j->seg();
    auto tokens = seg.cut_precise(text);
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(tokens.size())));
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      std::string_view w = text.substr(tokens[k].start, tokens[k].end - tokens[k].start);
      auto entry = seg.trie_lookup(w);
      // Two cases give an empty tag: the word has no dictionary entry, or its entry holds an empty
      // optional. The result is then (word, "") and not an error.
      std::string_view tag = entry && *entry->tag ? std::string_view(**entry->tag) : std::string_view{};
      py::Ref word = py::str(w), t = py::str(tag);
      // The "O" format makes the tuple take its own references, so word and t can drop theirs at
      // the end of each turn. The list takes over the tuple itself.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), Py_BuildValue("(OO)", word.get(), t.get()));
      // Py_BuildValue returns null on failure, and that null is stored in the slot. Reading the
      // slot back finds it while the Python error is still set.
      if (!PyList_GetItem(list.get(), static_cast<Py_ssize_t>(k))) throw py::PythonError{};
    }
    return list;
  });
}

const py::Signature tokenize_sig{"tokenize($self, text)",
                                 "Tokenize with offsets.\n\n"
                                 "Args:\n"
                                 "    text: the text to cut.\n\n"
                                 "Returns:\n"
                                 "    A list of (word, start, end) tuples, offsets in characters.",
                                 "Jieba"};
PyObject* jieba_tokenize(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = tokenize_sig.parse(args, n, kw);
    auto j = py::borrow<PyJieba>(self);
    auto text = a.extract<std::string_view>("text");
    // chars_to below needs tokens in text order, each starting no earlier than the one before it
    // ended. A mode with overlapping words would break that.
    auto tokens = j->seg().cut_precise(text);
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(tokens.size())));
    // The cut gives UTF-8 byte offsets, in order; Python indexes str by character.
    std::size_t byte_at = 0, char_at = 0;
    // Counts only the bytes between the last position and the new one, so the whole text is
    // counted once and not again for each token. Offsets must never go back, or byte - byte_at
    // would wrap around. For "我爱ab" cut at bytes 0-3, 3-6 and 6-8, the results are 0-1, 1-2 and
    // 2-4.
    auto chars_to = [&](std::size_t byte) {
      char_at += char_count(text.substr(byte_at, byte - byte_at));
      byte_at = byte;
      return char_at;
    };
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      py::Ref word = py::str(text.substr(tokens[k].start, tokens[k].end - tokens[k].start));
      // The start has to be converted before the end, because each call moves the shared position
      // forward.
      py::Ref start = py::unsigned_integer(chars_to(tokens[k].start));
      py::Ref end = py::unsigned_integer(chars_to(tokens[k].end));
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), Py_BuildValue("(OOO)", word.get(), start.get(), end.get()));
      if (!PyList_GetItem(list.get(), static_cast<Py_ssize_t>(k))) throw py::PythonError{};
    }
    return list;
  });
}

const py::Signature add_word_sig{"add_word($self, word, freq, tag)",
                                 "Add a user-defined word.\n\n"
                                 "Args:\n"
                                 "    word: the word.\n"
                                 "    freq: its frequency.\n"
                                 "    tag: its part-of-speech tag, or None.",
                                 "Jieba"};
// Changes only this object's dictionary: other Jieba objects and the module-level functions go on
// using their own or the default one.
PyObject* jieba_add_word(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = add_word_sig.parse(args, n, kw);
    // An exclusive borrow, so the insert cannot overlap a cut on this object, not even a cut_batch
    // that is running without the interpreter lock.
    auto j = py::borrow_mut<PyJieba>(self);
    auto word = a.extract<std::string>("word");
    auto freq = a.extract<std::uint64_t>("freq");
    // None becomes an empty optional, the case that jieba_tag reports as an empty string.
    auto tag = a.extract<std::optional<std::string>>("tag");
    // The whole default segmenter is copied here, so the first add_word on an object costs far
    // more than later ones, which find own already set.
    if (!j->own) j->own = std::make_shared<Segmenter>(*default_segmenter());
    // No refresh is made here. seg() does it at the next cut, so a run of add_word calls does not
    // pay for one each time.
    j->own->trie_insert(word, freq, std::move(tag));
    return py::none();
  });
}

const py::Signature cut_batch_sig{"cut_batch($self, texts)", "Batch cut texts (releases GIL for concurrency).", "Jieba"};
PyObject* jieba_cut_batch(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = cut_batch_sig.parse(args, n, kw);
    auto j = py::borrow<PyJieba>(self);
    // Copied into strings of its own, because other Python threads may change the list or free its
    // items once the lock is released.
    auto texts = a.extract<std::vector<std::string>>("texts");
    // Called while the lock is still held, since it may refresh the segmenter. The borrow in j
    // then protects the reference through the unlocked part.
    const Segmenter& seg = j->seg();
    // The lambda must not touch a Python object. It yields only plain token vectors, and the lists
    // are built afterwards with the lock held again.
    auto cuts = without_gil([&] {
      std::vector<std::vector<SegToken>> out;
      out.reserve(texts.size());
      for (const auto& t : texts) {
        // The amount is at least 1, so a long run of empty texts still counts as work.
        interrupt_point(1 + t.size());
        // The texts are cut one after another on this thread. The gain from releasing the lock is
        // that other Python threads can run meanwhile.
        out.push_back(seg.cut_precise(t));
      }
      return out;
    });
    // There is one entry per input text, in input order, and a text without tokens keeps its place
    // as an empty list. This is why texts[k] and cuts[k] belong together.
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    // Each call to word_list has its own cache, so equal words share a str within one inner list
    // but not across texts.
    for (std::size_t k = 0; k < texts.size(); ++k)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), word_list(texts[k], cuts[k]).release());
    return list;
  });
}

PyObject* jieba_repr(PyObject*) {
  return py::entry([&] { return py::str("Jieba()"); });
}

// Ties each Python name to its function and signature. The signature in a row must be the one its
// function parses with, so a new method needs all three to agree. default_new leaves own null,
// which starts the object on the default dictionary.
const py::ClassSpec<PyJieba> jieba_spec{{
    .name = "Jieba",
    .doc = "Jieba()\n--\n\nChinese word segmenter with its own dictionary.",
    .new_ = py::default_new<PyJieba>,
    .methods = {{"cut", jieba_cut, &cut_sig},
                {"cut_all", jieba_cut_all, &cut_all_sig},
                {"cut_for_search", jieba_cut_for_search, &cut_for_search_sig},
                {"lcut", jieba_lcut, &lcut_sig},
                {"add_word", jieba_add_word, &add_word_sig},
                {"tag", jieba_tag, &tag_sig},
                {"tokenize", jieba_tokenize, &tokenize_sig},
                {"cut_batch", jieba_cut_batch, &cut_batch_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&jieba_repr)}},
}};

// Turns the scored words into (word, score) tuples in the order given, without sorting, so the
// ranking is whatever the extractor returned. An empty vector gives an empty list.
py::Ref scored_list(const std::vector<ScoredWord>& v) {
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t k = 0; k < v.size(); ++k) {
    py::Ref w = py::str(v[k].word), s = py::floating(v[k].score);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), Py_BuildValue("(OO)", w.get(), s.get()));
    // Catches a failed Py_BuildValue through the null it left in the slot, as in jieba_tag.
    if (!PyList_GetItem(list.get(), static_cast<Py_ssize_t>(k))) throw py::PythonError{};
  }
  return list;
}

// Shared body of extract (rank false) and textrank (rank true).
template <bool rank>
PyObject* keywords(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    auto k = py::borrow<PyKeywordExtractor>(self);
    auto text = a.extract<std::string_view>("text");
    // This 20 is the value used when the caller leaves top_k out. The signature texts show the
    // same number to Python users, so change them together.
    auto top_k = a.extract_or<std::uint64_t>("top_k", 20);
    // Both calls must compile and give the same type, but only the one chosen by rank runs.
    return scored_list(rank ? k->extractor.textrank(text, top_k) : k->extractor.extract(text, top_k));
  });
}
const py::Signature extract_sig{"extract($self, text, top_k=20)",
                                "Extract keywords using TF-IDF.\n\n"
                                "Args:\n"
                                "    text: the text to read.\n"
                                "    top_k: the most keywords returned.\n\n"
                                "Returns:\n"
                                "    A list of (word, weight) tuples, heaviest first.",
                                "KeywordExtractor"};
PyObject* kw_extract(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) { return keywords<false>(extract_sig, s, a, n, k); }
const py::Signature textrank_sig{"textrank($self, text, top_k=20)",
                                 "Extract keywords using TextRank.\n\n"
                                 "Args:\n"
                                 "    text: the text to read.\n"
                                 "    top_k: the most keywords returned.\n\n"
                                 "Returns:\n"
                                 "    A list of (word, weight) tuples, heaviest first.",
                                 "KeywordExtractor"};
PyObject* kw_textrank(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) { return keywords<true>(textrank_sig, s, a, n, k); }

const py::Signature add_idf_sig{"add_idf($self, word, idf)",
                                "Add custom IDF value.\n\n"
                                "Args:\n"
                                "    word: the word.\n"
                                "    idf: its inverse document frequency.",
                                "KeywordExtractor"};
PyObject* kw_add_idf(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = add_idf_sig.parse(args, n, kw);
    // Exclusive, so the change cannot overlap an extract or textrank on the same object, which
    // hold shared borrows.
    auto k = py::borrow_mut<PyKeywordExtractor>(self);
    auto word = a.extract<std::string>("word");
    auto idf = a.extract<double>("idf");
    k->extractor.add_idf(std::move(word), idf);
    return py::none();
  });
}
const py::Signature add_stop_word_sig{"add_stop_word($self, word)", "Add stop word.", "KeywordExtractor"};
PyObject* kw_add_stop_word(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = add_stop_word_sig.parse(args, n, kw);
    auto k = py::borrow_mut<PyKeywordExtractor>(self);
    // The word is converted before add_stop_word is entered, so an argument of the wrong type
    // leaves the extractor as it was.
    k->extractor.add_stop_word(a.extract<std::string>("word"));
    return py::none();
  });
}
PyObject* kw_repr(PyObject*) {
  return py::entry([&] { return py::str("KeywordExtractor()"); });
}

const py::ClassSpec<PyKeywordExtractor> keyword_spec{{
    .name = "KeywordExtractor",
    .doc = "KeywordExtractor()\n--\n\nPython wrapper for KeywordExtractor.",
    .new_ = py::default_new<PyKeywordExtractor>,
    .methods = {{"extract", kw_extract, &extract_sig},
                {"textrank", kw_textrank, &textrank_sig},
                {"add_idf", kw_add_idf, &add_idf_sig},
                {"add_stop_word", kw_add_stop_word, &add_stop_word_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&kw_repr)}},
}};

// Takes the place of default_new, which would leave conv null, while convert() dereferences it
// without a check.
PyObject* converter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__()", "", "ChineseConverter"};
    sig.parse_tuple(args, kwargs);
    // The maps never change after construction: one table serves every converter.
    static const auto shared = std::make_shared<const ChineseConverter>();
    // Copies only the shared_ptr. The table is built when the first converter is made; if that
    // throws, the static stays unset and the next call tries again.
    return py::make_instance<PyConverter>(type, PyConverter{shared});
  });
}

// Shared body of the four converter methods. R is deduced from the member pointer: std::string for
// the to_ methods and bool for the has_ methods.
template <class R>
PyObject* convert(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                  R (ChineseConverter::*op)(std::string_view) const) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    auto c = py::borrow<PyConverter>(self);
    auto text = a.extract<std::string_view>("text");
    R r = ((*c->conv).*op)(text);
    // The branch is chosen at compile time, so the one that does not fit R is never instantiated.
    if constexpr (std::is_same_v<R, bool>) return py::boolean(r);
    else return py::str(r);
  });
}
const py::Signature to_traditional_sig{"to_traditional($self, text)",
                                       "Convert simplified Chinese to traditional.\n\n"
                                       "Args:\n"
                                       "    text: the text to convert.\n\n"
                                       "Returns:\n"
                                       "    A str.",
                                       "ChineseConverter"};
PyObject* conv_to_traditional(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return convert(to_traditional_sig, s, a, n, k, &ChineseConverter::to_traditional);
}
const py::Signature to_simplified_sig{"to_simplified($self, text)",
                                      "Convert traditional Chinese to simplified.\n\n"
                                      "Args:\n"
                                      "    text: the text to convert.\n\n"
                                      "Returns:\n"
                                      "    A str.",
                                      "ChineseConverter"};
PyObject* conv_to_simplified(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return convert(to_simplified_sig, s, a, n, k, &ChineseConverter::to_simplified);
}
const py::Signature has_traditional_sig{"has_traditional($self, text)", "Check if text contains traditional characters.",
                                        "ChineseConverter"};
PyObject* conv_has_traditional(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return convert(has_traditional_sig, s, a, n, k, &ChineseConverter::has_traditional);
}
const py::Signature has_simplified_sig{"has_simplified($self, text)", "Check if text contains simplified characters.",
                                       "ChineseConverter"};
PyObject* conv_has_simplified(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return convert(has_simplified_sig, s, a, n, k, &ChineseConverter::has_simplified);
}
PyObject* conv_repr(PyObject*) {
  return py::entry([&] { return py::str("ChineseConverter()"); });
}

const py::ClassSpec<PyConverter> converter_spec{{
    .name = "ChineseConverter",
    .doc = "ChineseConverter()\n--\n\nPython wrapper for ChineseConverter.",
    .new_ = converter_new,
    .methods = {{"to_traditional", conv_to_traditional, &to_traditional_sig},
                {"to_simplified", conv_to_simplified, &to_simplified_sig},
                {"has_traditional", conv_has_traditional, &has_traditional_sig},
                {"has_simplified", conv_has_simplified, &has_simplified_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&conv_repr)}},
}};

// Works on the default segmenter with no object to borrow. Words given to some Jieba object
// through add_word do not show up here, because they went into that object's private copy.
template <std::uint8_t mode>
PyObject* module_cut(const py::Signature& sig, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    auto text = a.extract<std::string_view>("text");
    return word_list(text, default_segmenter()->cut(text, mode));
  });
}
// Has no $self and no class name because it describes a plain function. The wrappers ignore their
// first argument for the same reason.
const py::Signature module_cut_sig{"cut(text)",
                                   "Cut text into words (precise mode) with the shared default dictionary.\n\n"
                                   "Args:\n"
                                   "    text: the text to cut.\n\n"
                                   "Returns:\n"
                                   "    A list of str."};
PyObject* mod_cut(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return module_cut<0>(module_cut_sig, a, n, k); }
const py::Signature module_lcut_sig{"lcut(text)",
                                    "Cut text into words as a list (the same as cut).\n\n"
                                    "Args:\n"
                                    "    text: the text to cut.\n\n"
                                    "Returns:\n"
                                    "    A list of str."};
PyObject* mod_lcut(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return module_cut<0>(module_lcut_sig, a, n, k); }
const py::Signature module_search_sig{"cut_for_search(text)",
                                      "Cut text for search (search engine mode) with the shared default dictionary.\n"
                                      "\n"
                                      "Args:\n"
                                      "    text: the text to cut.\n\n"
                                      "Returns:\n"
                                      "    A list of str."};
PyObject* mod_cut_for_search(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return module_cut<2>(module_search_sig, a, n, k);
}

// fill_segment walks this table, so a new module function needs only its wrapper, its signature
// and a row here.
const py::FunctionDef segment_functions[] = {
    {"cut", mod_cut, &module_cut_sig},
    {"lcut", mod_lcut, &module_lcut_sig},
    {"cut_for_search", mod_cut_for_search, &module_search_sig},
};

}  // namespace

// Python sees only the names added here: the three classes, then the functions from the table.
void fill_segment(PyObject* module) {
  py::module_add(module, "Jieba", py::type_object<PyJieba>());
  py::module_add(module, "KeywordExtractor", py::type_object<PyKeywordExtractor>());
  py::module_add(module, "ChineseConverter", py::type_object<PyConverter>());
  for (const auto& def : segment_functions) py::module_add(module, def.name, py::function(module, def));
}

}  // namespace vorka::text
