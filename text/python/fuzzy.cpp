// text/python/fuzzy.cpp: _text.fuzzy: FuzzyMatch, FuzzySearcher, distances and one-shot searches.
#include <cmath>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "core/text/number_text.hpp"
#include "text/fuzzy/distance.hpp"
#include "text/python/assembly.hpp"
#include "text/python/common.hpp"

namespace vorka::text {

namespace {

// Gives Python fuzzy string matching in three forms: a searcher that keeps a prepared collection,
// one-shot searches over candidates passed with the call, and plain distance functions. Candidate
// strings become FuzzyItem values in items_of, rank_candidates scores them, and match_list or
// first_match wraps the outcome by moving matches out of the vector. A PySearcher keeps its items
// and settings between calls and grows through add_item, while the one-shot functions keep
// nothing. The searcher ranks with the interpreter lock released; the one-shot and distance
// functions hold it throughout.
struct PyFuzzyMatch {
  FuzzyMatch match;
};

// The items are prepared when they are added, so a search does not convert them again.
// searcher_new puts threshold and prefix_weight into their ranges before storing them, and later
// calls use them as they are; a NaN is stored unchanged.
struct PySearcher {
  std::vector<FuzzyItem> items;
  double threshold, prefix_weight;
  FuzzyMetric metric;
};

PyObject* match_text(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyFuzzyMatch>(self)->match.text); });
}
PyObject* match_score(PyObject* self, void*) {
  return py::entry([&] { return py::floating(py::borrow<PyFuzzyMatch>(self)->match.score); });
}
PyObject* match_index(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<PyFuzzyMatch>(self)->match.index); });
}
PyObject* match_repr(PyObject* self) {
  return py::entry([&] {
    const auto& m = py::borrow<PyFuzzyMatch>(self)->match;
    return py::str(fill("FuzzyMatch(text='{}', score={}, index={})", m.text, float_repr(m.score), m.index));
  });
}

const py::ClassSpec<PyFuzzyMatch> match_spec{{
    .name = "FuzzyMatch",
    .doc = "A fuzzy search result: the candidate's text, its score and its index.",
    .getset = {{"text", match_text, nullptr, "The candidate that matched."}, {"score", match_score, nullptr,
                                                                              "The similarity, from 0 to 1."}, {"index", match_index, nullptr,
                                                                                                                "The candidate's position in the collection "
                                                                                                                "searched."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&match_repr)}},
}};

// Clamps into [lo, hi]; a NaN stays NaN (std::max(0.0, NaN) would give 0 and admit everything).
double clamp_keep_nan(double v, double lo, double hi) {
  if (std::isnan(v)) return v;
  // With the range 0 to 1, a value of 1.7 passes max as 1.7 and is cut to 1 by min, while -0.5 is
  // raised to 0 by max.
  return std::min(hi, std::max(lo, v));
}

// Wraps the first limit matches and moves them out, so the caller's vector must not be read
// afterwards. The input order is kept, which means the ranking must be done already.
py::Ref match_list(std::vector<FuzzyMatch>& matches, std::size_t limit) {
  // A limit above the number of matches is harmless, and a limit of 0 gives an empty list.
  std::size_t n = std::min(limit, matches.size());
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
  // Each slot takes over the reference released to it; if an object cannot be created, the Ref
  // frees the list with its remaining null slots.
  for (std::size_t k = 0; k < n; ++k)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), py::new_object<PyFuzzyMatch>(PyFuzzyMatch{std::move(matches[k])}).release());
  return list;
}
// Takes element 0 as the best one, so it depends on the matches arriving best first. An empty
// vector gives None instead of an error.
py::Ref first_match(std::vector<FuzzyMatch>& matches) {
  if (matches.empty()) return py::none();
  return py::new_object<PyFuzzyMatch>(PyFuzzyMatch{std::move(matches[0])});
}

// Takes the vector by value so that each string can be moved into its item. Order and duplicates
// are kept, so an item's position equals its position in the Python sequence.
std::vector<FuzzyItem> items_of(std::vector<std::string> texts) {
  std::vector<FuzzyItem> items;
  items.reserve(texts.size());
  for (auto& t : texts) items.push_back(make_fuzzy_item(std::move(t)));
  return items;
}

// The defaults here appear again in the extract_or calls of searcher_new and in the class doc, so
// the three places must change together.
const py::Signature searcher_new_sig{
    "FuzzySearcher(items, metric=\"levenshtein\", threshold=0.6, prefix_weight=0.1)", "", "FuzzySearcher"};
// A type's constructor receives a tuple and a dict rather than an argument array, hence
// parse_tuple where the methods use parse.
PyObject* searcher_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = searcher_new_sig.parse_tuple(args, kwargs);
    auto texts = a.extract<std::vector<std::string>>("items");
    auto metric_name = a.extract_or<std::string>("metric", "levenshtein");
    auto threshold = a.extract_or<double>("threshold", 0.6);
    auto prefix_weight = a.extract_or<double>("prefix_weight", 0.1);
    // Left unset on purpose: each branch below either assigns it or throws, so it is never read
    // uninitialised.
    FuzzyMetric metric;
    // Names are compared exactly, so "Levenshtein" with a capital is refused. Jaro-Winkler is
    // accepted with an underscore or a hyphen, though the error message names only the first.
    if (metric_name == "levenshtein") metric = FuzzyMetric::levenshtein;
    else if (metric_name == "jaro_winkler" || metric_name == "jaro-winkler") metric = FuzzyMetric::jaro_winkler;
    else throw Error(ErrorKind::value, fill("Unknown metric: {}. Use 'levenshtein' or 'jaro_winkler'", metric_name));
    // Values out of range are pulled in silently: a threshold of 1.5 is stored as 1 and a
    // prefix_weight of 0.4 as 0.25. The module function jaro_winkler raises an error for such a
    // weight instead.
    return py::make_instance<PySearcher>(type, PySearcher{items_of(std::move(texts)), clamp_keep_nan(threshold, 0.0, 1.0),
                                                         clamp_keep_nan(prefix_weight, 0.0, 0.25), metric});
  });
}

// Common path of the three search methods: parse, borrow the searcher, rank without the lock, then
// let shape build the Python result. The methods differ only in their signature, in whether they
// take n, and in shape.
template <class Shape>
PyObject* searcher_run(const py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                       bool with_n, Shape shape) {
  return py::entry([&] {
    auto a = sig.parse(args, n, kw);
    // The borrow stays in scope across the unlocked ranking, which reads the items and settings
    // through it by reference.
    auto s = py::borrow<PySearcher>(self);
    auto query = a.extract<std::string>("query");
    // The signatures of search and best_match have no n, so it is extracted only on request;
    // otherwise count is 0 and their shapes ignore it.
    std::uint64_t count = with_n ? a.extract<std::uint64_t>("n") : 0;
    // The query is an owned std::string, so the unlocked work does not depend on the buffer of a
    // Python object.
    auto matches = without_gil([&] { return rank_candidates(s->items, query, s->metric, s->threshold, s->prefix_weight); });
    // Must come after without_gil has returned, because shape creates Python objects and needs the
    // interpreter lock.
    return shape(matches, count);
  });
}

const py::Signature search_sig{"search($self, query)",
                               "Search for matches at or above the threshold, best first.\n\n"
                               "Args:\n"
                               "    query: the text to look for.\n\n"
                               "Returns:\n"
                               "    A list of FuzzyMatch.",
                               "FuzzySearcher"};
// Passing the full size as the limit returns everything that passed the threshold.
PyObject* searcher_search(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return searcher_run(search_sig, self, args, n, kw, false,
                      [](std::vector<FuzzyMatch>& m, std::uint64_t) { return match_list(m, m.size()); });
}
const py::Signature search_top_n_sig{"search_top_n($self, query, n)",
                                     "Search and return the best n matches.\n\n"
                                     "Args:\n"
                                     "    query: the text to look for.\n"
                                     "    n: the most matches returned.\n\n"
                                     "Returns:\n"
                                     "    A list of FuzzyMatch.",
                                     "FuzzySearcher"};
PyObject* searcher_search_top_n(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return searcher_run(search_top_n_sig, self, args, n, kw, true, [](std::vector<FuzzyMatch>& m, std::uint64_t count) {
    // The minimum is taken in 64 bits before narrowing. Where size_t has 32 bits, casting an n of
    // 4294967296 first would turn it into 0; compared with 10 matches first, it becomes 10.
    return match_list(m, static_cast<std::size_t>(std::min<std::uint64_t>(count, m.size())));
  });
}
const py::Signature best_match_sig{"best_match($self, query)",
                                   "Return the best match, or None.\n\n"
                                   "Args:\n"
                                   "    query: the text to look for.\n\n"
                                   "Returns:\n"
                                   "    A FuzzyMatch, or None.",
                                   "FuzzySearcher"};
// Ranks the whole collection and keeps only the first match, so it costs as much native work as a
// full search; the stored threshold still applies, and None means nothing reached it.
PyObject* searcher_best_match(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return searcher_run(best_match_sig, self, args, n, kw, false,
                      [](std::vector<FuzzyMatch>& m, std::uint64_t) { return first_match(m); });
}
const py::Signature add_item_sig{"add_item($self, item)", "Add an item to the collection.", "FuzzySearcher"};
// Needs the mutable borrow because it changes the collection that searches read.
PyObject* searcher_add_item(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = add_item_sig.parse(args, n, kw);
    auto s = py::borrow_mut<PySearcher>(self);
    // The argument is extracted and prepared before push_back runs, so a bad argument leaves the
    // collection as it was. Appending at the end keeps the positions of the existing items.
    s->items.push_back(make_fuzzy_item(a.extract<std::string>("item")));
    return py::none();
  });
}
// Exposed as an attribute, so Python reads searcher.len; no length slot is set for the built-in
// len().
PyObject* searcher_len(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<PySearcher>(self)->items.size()); });
}
PyObject* searcher_repr(PyObject* self) {
  return py::entry([&] { return py::str(fill("FuzzySearcher(items={})", py::borrow<PySearcher>(self)->items.size())); });
}

// CPython takes the first doc line, up to the "--" and blank line, as the text signature of the
// class, so that separator must stay exactly as it is.
const py::ClassSpec<PySearcher> searcher_spec{{
    .name = "FuzzySearcher",
    .doc = "FuzzySearcher(items, metric=\"levenshtein\", threshold=0.6, prefix_weight=0.1)\n--\n\n"
        "A collection of candidate strings searched by similarity.\n\n"
        "Args:\n"
        "    items: the candidate strings.\n"
        "    metric: \"levenshtein\" or \"jaro_winkler\".\n"
        "    threshold: the least similarity a match has, kept within 0 to 1.\n"
        "    prefix_weight: the Jaro-Winkler prefix weight, kept within 0 to 0.25.\n\n"
        "Raises:\n"
        "    ValueError: an unknown metric.",
    .new_ = searcher_new,
    .methods = {{"search", searcher_search, &search_sig},
                {"search_top_n", searcher_search_top_n, &search_top_n_sig},
                {"best_match", searcher_best_match, &best_match_sig},
                {"add_item", searcher_add_item, &add_item_sig}},
    .getset = {{"len", searcher_len, nullptr, "Get the number of items."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&searcher_repr)}},
}};

// Used for both arguments of every distance function, so lengths and positions are counted in the
// units collect_chars yields on both sides.
Chars chars_arg(const py::Args& a, const char* name) { return collect_chars(a.extract<std::string_view>(name)); }

const py::Signature levenshtein_sig{"levenshtein(a, b)",
                                    "Levenshtein edit distance between two strings.\n\n"
                                    "Args:\n"
                                    "    a: the first string.\n"
                                    "    b: the second string.\n\n"
                                    "Returns:\n"
                                    "    An int."};
// Counts insertions, deletions and substitutions: "kitten" to "sitting" takes 3.
PyObject* levenshtein_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = levenshtein_sig.parse(args, n, kw);
    auto x = chars_arg(a, "a");
    auto y = chars_arg(a, "b");
    return py::unsigned_integer(levenshtein_distance(x, y));
  });
}
const py::Signature levenshtein_normalized_sig{"levenshtein_normalized(a, b)",
                                               "Normalized Levenshtein similarity in [0, 1].\n\n"
                                               "Args:\n"
                                               "    a: the first string.\n"
                                               "    b: the second string.\n\n"
                                               "Returns:\n"
                                               "    A float (1 for equal strings)."};
// Divides the distance by the longer length and subtracts from 1. For "kitten" and "sitting" that
// is 1 - 3/7, about 0.571. The distance cannot exceed the longer length, which keeps the result
// within 0 to 1.
PyObject* levenshtein_normalized_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = levenshtein_normalized_sig.parse(args, n, kw);
    auto x = chars_arg(a, "a");
    auto y = chars_arg(a, "b");
    std::size_t longest = std::max(x.size(), y.size());
    // Two empty strings are equal, so they score 1; without this line the division would be 0/0
    // and give NaN.
    if (longest == 0) return py::floating(1.0);
    return py::floating(1.0 - static_cast<double>(levenshtein_distance(x, y)) / static_cast<double>(longest));
  });
}
const py::Signature damerau_sig{"damerau_levenshtein(a, b)",
                                "Damerau-Levenshtein distance (optimal string alignment).\n\n"
                                "Args:\n"
                                "    a: the first string.\n"
                                "    b: the second string.\n\n"
                                "Returns:\n"
                                "    An int."};
// A swap of two neighbours counts as one edit, so "ab" and "ba" are 1 apart here and 2 apart under
// levenshtein. Optimal string alignment does not edit the same part twice, so "ca" to "abc" costs
// 3.
PyObject* damerau_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = damerau_sig.parse(args, n, kw);
    auto x = chars_arg(a, "a");
    auto y = chars_arg(a, "b");
    return py::unsigned_integer(osa_distance(x, y));
  });
}
const py::Signature jaro_winkler_sig{"jaro_winkler(a, b, prefix_weight=0.1)",
                                     "Jaro-Winkler similarity.\n\n"
                                     "Args:\n"
                                     "    a: the first string.\n"
                                     "    b: the second string.\n"
                                     "    prefix_weight: the weight of a common prefix, kept within 0 to 0.25.\n\n"
                                     "Returns:\n"
                                     "    A float from 0 to 1."};
PyObject* jaro_winkler_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = jaro_winkler_sig.parse(args, n, kw);
    auto x = chars_arg(a, "a");
    auto y = chars_arg(a, "b");
    // Checked rather than clamped: 0 and 0.25 themselves pass, while 0.3 raises an error that
    // shows the value. Both comparisons are false for a NaN, so it goes on to the similarity
    // function.
    auto p = a.extract_or<double>("prefix_weight", 0.1);
    // Outside [0, 0.25] the score leaves [0, 1]; NaN keeps acting as 0.25.
    if (p < 0.0 || p > 0.25)
      throw Error(ErrorKind::value, fill("prefix_weight must be between 0 and 0.25, got {}", float_debug_text(p)));
    return py::floating(jaro_winkler_similarity(x, y, p));
  });
}
const py::Signature hamming_sig{"hamming(a, b)",
                                "Hamming distance, or None when the lengths differ.\n\n"
                                "Args:\n"
                                "    a: the first string.\n"
                                "    b: the second string.\n\n"
                                "Returns:\n"
                                "    An int, or None."};
PyObject* hamming_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = hamming_sig.parse(args, n, kw);
    auto x = chars_arg(a, "a");
    auto y = chars_arg(a, "b");
    // Positions can be paired only when the lengths agree; None keeps this case apart from a
    // distance of 0, which two empty strings give.
    if (x.size() != y.size()) return py::none();
    std::uint64_t d = 0;
    // The comparison adds 0 or 1 for each position: "karolin" and "kathrin" differ in three,
    // giving 3.
    for (std::size_t k = 0; k < x.size(); ++k) d += x[k] != y[k];
    return py::unsigned_integer(d);
  });
}

// Expects the calling signature to have arguments named query and candidates. The metric is fixed
// to Levenshtein; the caller chooses only the threshold.
std::vector<FuzzyMatch> one_shot(const py::Args& a, double threshold) {
  auto query = a.extract<std::string>("query");
  auto items = items_of(a.extract<std::vector<std::string>>("candidates"));
  return rank_candidates(items, query, FuzzyMetric::levenshtein, threshold, 0.1);
}

const py::Signature fuzzy_search_sig{"fuzzy_search(query, candidates, threshold=0.6)",
                                     "Search candidates for matches at or above the threshold.\n\n"
                                     "Args:\n"
                                     "    query: the text to look for.\n"
                                     "    candidates: the strings to compare with.\n"
                                     "    threshold: the least similarity a match has.\n\n"
                                     "Returns:\n"
                                     "    A list of FuzzyMatch, best first."};
PyObject* fuzzy_search_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = fuzzy_search_sig.parse(args, n, kw);
    auto query = a.extract<std::string>("query");
    auto items = items_of(a.extract<std::vector<std::string>>("candidates"));
    // Clamped as in the searcher, so 2.0 acts as 1 and -1 as 0 instead of raising an error.
    auto threshold = clamp_keep_nan(a.extract_or<double>("threshold", 0.6), 0.0, 1.0);
    auto m = rank_candidates(items, query, FuzzyMetric::levenshtein, threshold, 0.1);
    return match_list(m, m.size());
  });
}
const py::Signature extract_sig{"extract(query, candidates, limit=5)",
                                "Extract the best matches.\n\n"
                                "Args:\n"
                                "    query: the text to look for.\n"
                                "    candidates: the strings to compare with.\n"
                                "    limit: the most matches returned.\n\n"
                                "Returns:\n"
                                "    A list of (candidate, score, index) tuples, best first."};
// Prepares the candidates anew on each call; for many queries over one collection, a FuzzySearcher
// avoids that repeated work.
PyObject* extract_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = extract_sig.parse(args, n, kw);
    auto query = a.extract<std::string>("query");
    auto items = items_of(a.extract<std::vector<std::string>>("candidates"));
    auto limit = a.extract_or<std::uint64_t>("limit", 5);
    // A threshold of 0 leaves the cutting to limit, so weak candidates can fill the list when
    // there are few good ones.
    auto m = rank_candidates(items, query, FuzzyMetric::levenshtein, 0.0, 0.1);
    // The limit is compared in 64 bits before the cast, as in searcher_search_top_n, so a huge
    // value cannot wrap to a small one.
    return match_list(m, static_cast<std::size_t>(std::min<std::uint64_t>(limit, m.size())));
  });
}
const py::Signature extract_one_sig{"extract_one(query, candidates)",
                                    "Extract the best match, or None.\n\n"
                                    "Args:\n"
                                    "    query: the text to look for.\n"
                                    "    candidates: the strings to compare with.\n\n"
                                    "Returns:\n"
                                    "    A (candidate, score, index) tuple, or None."};
PyObject* extract_one_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = extract_one_sig.parse(args, n, kw);
    // With a threshold of 0 even a poor best match is returned, while best_match applies the
    // searcher's own threshold.
    auto m = one_shot(a, 0.0);
    return first_match(m);
  });
}

// fill_fuzzy adds the functions in this order; each entry must pair a function with the signature
// that same function parses with.
const py::FunctionDef fuzzy_functions[] = {
    {"levenshtein", levenshtein_fn, &levenshtein_sig},
    {"levenshtein_normalized", levenshtein_normalized_fn, &levenshtein_normalized_sig},
    {"damerau_levenshtein", damerau_fn, &damerau_sig},
    {"jaro_winkler", jaro_winkler_fn, &jaro_winkler_sig},
    {"hamming", hamming_fn, &hamming_sig},
    {"fuzzy_search", fuzzy_search_fn, &fuzzy_search_sig},
    {"extract_one", extract_one_fn, &extract_one_sig},
    {"extract", extract_fn, &extract_sig},
};

}  // namespace

// Both classes are added before the functions, some of which return FuzzyMatch objects.
void fill_fuzzy(PyObject* module) {
  py::module_add(module, "FuzzyMatch", py::type_object<PyFuzzyMatch>());
  py::module_add(module, "FuzzySearcher", py::type_object<PySearcher>());
  for (const auto& def : fuzzy_functions) py::module_add(module, def.name, py::function(module, def));
}

}  // namespace vorka::text
