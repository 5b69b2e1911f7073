// util/python/lists.cpp: the list helpers of vorka._util.
#include "util/python/functions.hpp"

#include "core/py/args.hpp"
#include "core/py/entry.hpp"

#include <cxxabi.h>
#include <limits>
#include <vector>

namespace vorka::util {
namespace {

using Items = std::vector<py::Ref>;

// The element references of a sequence other than str, read once by iteration.
Items read_items(const py::Args& a, std::string_view name) {
  PyObject* o = a.get(name);
  try {
    // A str passes PySequence_Check, so it is refused explicitly; otherwise "ab" would be read as
    // two items. Sets and generators fail the check even though they can be iterated.
    if (py::is_str(o) || !PySequence_Check(o)) py::conversion_error(o, "Sequence");
  } catch (abi::__forced_unwind&) {
    // Thread cancellation and pthread_exit unwind through this exception under glibc, which aborts
    // the process if a handler swallows it, so it has to leave before the catch-all below.
    throw;
  } catch (...) {
    py::Args::rethrow_for(name);
  }
  Items items;
  // The size only guides the reservation: an object may misreport it or have none. The cap of 1 <<
  // 20 (1048576 references) keeps a huge claimed length from allocating memory up front; the
  // vector still grows past it if the items really come.
  Py_ssize_t hint = PyObject_Size(o);
  // A failed size call leaves a Python error pending. It must be cleared, or the PyErr_Occurred
  // test after the loop would take it for a failed iteration.
  if (hint < 0) PyErr_Clear();
  else items.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 1 << 20)));
  py::Ref it = py::Ref::check(PyObject_GetIter(o));
  while (PyObject* item = PyIter_Next(it.get())) items.push_back(py::Ref::steal(item));
  // PyIter_Next returns null both at the end and on an error, so only the pending error tells a
  // complete read from a broken one.
  if (PyErr_Occurred()) throw py::PythonError{};
  return items;
}

// A list size, or MemoryError when it cannot be one.
Py_ssize_t list_size(std::uint64_t n) {
  // The comparison is made unsigned, before the cast, so a count above the signed range cannot
  // turn negative. With 8-byte pointers the largest count accepted is 2^60 - 1.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max() / sizeof(PyObject*))) {
    PyErr_NoMemory();
    throw py::PythonError{};
  }
  return static_cast<Py_ssize_t>(n);
}

// PyList_New leaves the slots null, so a caller must fill all n of them before the list reaches
// Python code.
py::Ref new_list(std::uint64_t n) { return py::Ref::check(PyList_New(list_size(n))); }

// The extra reference is for the list, as PyList_SetItem takes over the one it is given; the
// caller's Ref keeps its own. The index must be below the list's length.
void set_item(const py::Ref& list, std::size_t i, const py::Ref& item) {
  Py_INCREF(item.get());
  PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.get());  // steals
}

// Copies items[from] up to items[from + count - 1] into a new list. Nothing is checked here:
// callers must keep from + count within items.size().
py::Ref list_of(const Items& items, std::size_t from, std::size_t count) {
  py::Ref out = new_list(count);
  for (std::size_t i = 0; i < count; ++i) set_item(out, i, items[from + i]);
  return out;
}

std::uint64_t count_arg(const py::Args& a, std::string_view name) { return a.extract<std::uint64_t>(name); }

const py::Signature interleave_sig{"interleave(a, b)",
                                   "Interleave two lists element by element.\n\n"
                                   "Args:\n"
                                   "    a: the first list.\n"
                                   "    b: the second list.\n\n"
                                   "Returns:\n"
                                   "    A new list."};
PyObject* interleave(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = interleave_sig.parse(args, n, kw);
    // Both inputs are read in full before the output is sized. Iterating can run Python code that
    // changes the lists, but the two vectors, and so the sizes used below, stay fixed.
    Items x = read_items(a, "a"), y = read_items(a, "b");
    py::Ref out = new_list(std::uint64_t{x.size()} + y.size());
    // Pairs are taken up to the shorter length and the rest of the longer input follows. For [1,
    // 2, 3] and [9], both is 1 and the result is [1, 9, 2, 3].
    std::size_t k = 0, both = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < both; ++i) {
      set_item(out, k++, x[i]);
      set_item(out, k++, y[i]);
    }
    // At most one of these two loops runs, since both equals at least one of the sizes. Together
    // with the pairs they fill every slot of out.
    for (std::size_t i = both; i < x.size(); ++i) set_item(out, k++, x[i]);
    for (std::size_t i = both; i < y.size(); ++i) set_item(out, k++, y[i]);
    return out;
  });
}

const py::Signature every_nth_sig{"every_nth(data, n)",
                                  "Return every nth element.\n\n"
                                  "Args:\n"
                                  "    data: a list.\n"
                                  "    n: the step.\n\n"
                                  "Returns:\n"
                                  "    A list: data[0], data[n], data[2n] ..."};
PyObject* every_nth(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = every_nth_sig.parse(args, n, kw);
    Items items = read_items(a, "data");
    std::uint64_t step = count_arg(a, "n");
    // A zero step gives an empty list, not an error. The test also guards the next line against
    // dividing by zero and against size() - 1 wrapping on an empty input.
    if (step == 0 || items.empty()) return new_list(0);
    // Index 0 always counts, plus one for each whole step that fits after it. Seven items with
    // step 3 give 6 / 3 + 1 = 3, the indexes 0, 3 and 6, so i * step never passes the last item.
    std::uint64_t count = (items.size() - 1) / step + 1;
    py::Ref out = new_list(count);
    for (std::uint64_t i = 0; i < count; ++i) set_item(out, i, items[i * step]);
    return out;
  });
}

const py::Signature flatten_sig{"flatten(data)",
                                "Flatten a list of lists into a single list.\n\n"
                                "Args:\n"
                                "    data: a list of lists.\n\n"
                                "Returns:\n"
                                "    A new list."};
// Removes one level of nesting only: [[1, [2]], [3]] becomes [1, [2], 3]. The items are gathered
// in a vector first because the total is unknown until each inner sequence has been iterated.
PyObject* flatten(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = flatten_sig.parse(args, n, kw);
    Items outer = read_items(a, "data");
    Items all;
    for (const auto& inner : outer) {
      PyObject* o = inner.get();
      // Inner values meet the same test as the outer argument, so a str inside data is an error
      // and is not split into characters. The error is reported against "data", the argument the
      // caller passed.
      if (py::is_str(o) || !PySequence_Check(o)) {
        try {
          py::conversion_error(o, "Sequence");
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          py::Args::rethrow_for("data");
        }
      }
      // The outer vector holds a reference to each inner sequence, so Python code run by this
      // iteration cannot free the one being read.
      py::Ref it = py::Ref::check(PyObject_GetIter(o));
      while (PyObject* item = PyIter_Next(it.get())) all.push_back(py::Ref::steal(item));
      if (PyErr_Occurred()) throw py::PythonError{};
    }
    return list_of(all, 0, all.size());
  });
}

const py::Signature partition_sig{"partition(data, predicate)",
                                  "Split by predicate into (truthy, falsy).\n\n"
                                  "Args:\n"
                                  "    data: a list.\n"
                                  "    predicate: called with each item.\n\n"
                                  "Returns:\n"
                                  "    A (truthy, falsy) tuple of lists."};
PyObject* partition(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = partition_sig.parse(args, n, kw);
    Items items = read_items(a, "data");
    // Holds a reference of its own for the whole loop, as the calls below run arbitrary Python
    // code.
    py::Ref predicate = py::Ref::borrow(a.get("predicate"));
    Items yes, no;
    // The loop walks the vector, so a predicate that changes data affects neither which items are
    // tested nor their order.
    for (const auto& item : items) {
      py::Ref verdict = predicate.call(item.get());
      // Truth testing can run a Python __bool__ and fail with -1. That must be caught before the
      // choice below, where any non-zero value counts as truthy.
      int truth = PyObject_IsTrue(verdict.get());
      if (truth < 0) throw py::PythonError{};
      (truth ? yes : no).push_back(item);
    }
    py::Ref first = list_of(yes, 0, yes.size()), second = list_of(no, 0, no.size());
    // PyTuple_Pack takes references of its own, so first and second can drop theirs on return.
    return py::Ref::check(PyTuple_Pack(2, first.get(), second.get()));
  });
}

const py::Signature pairwise_sig{"pairwise(data)",
                                 "Consecutive pairs from a list.\n\n"
                                 "Args:\n"
                                 "    data: a list.\n\n"
                                 "Returns:\n"
                                 "    A list of (data[i], data[i + 1]) tuples."};
PyObject* pairwise(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = pairwise_sig.parse(args, n, kw);
    Items items = read_items(a, "data");
    // The sizes 0 and 1 are split off because size() - 1 would wrap to a huge count on an empty
    // vector. Three items give two pairs, (0, 1) and (1, 2) by index.
    std::size_t count = items.size() < 2 ? 0 : items.size() - 1;
    py::Ref out = new_list(count);
    for (std::size_t i = 0; i < count; ++i) {
      py::Ref pair = py::Ref::check(PyTuple_Pack(2, items[i].get(), items[i + 1].get()));
      // release() hands over the pair's only reference, which PyList_SetItem steals, so no
      // increment is needed as it is in set_item.
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return out;
  });
}

const py::Signature one_sig{"one(data)",
                            "Expect exactly one element, raise ValueError otherwise.\n\n"
                            "Args:\n"
                            "    data: a list.\n\n"
                            "Returns:\n"
                            "    Its only item."};
PyObject* one(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = one_sig.parse(args, n, kw);
    // The input is read to its end even when a second item already rules it out, which lets the
    // error below give the exact count.
    Items items = read_items(a, "data");
    if (items.empty()) throw Error(ErrorKind::value, "expected one element, got zero");
    if (items.size() > 1) throw Error(ErrorKind::value, fill("expected one element, got {}", items.size()));
    // Returns a copy of the Ref, so the item keeps a reference when the vector is destroyed.
    return items[0];
  });
}

const py::Signature first_sig{"first(data)",
                              "Get first element or None.\n\n"
                              "Args:\n"
                              "    data: a list.\n\n"
                              "Returns:\n"
                              "    Its first item, or None when empty."};
PyObject* first(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = first_sig.parse(args, n, kw);
    // All the items are read although one is used, so an error raised by a later item makes this
    // call fail too.
    Items items = read_items(a, "data");
    return items.empty() ? py::none() : items[0];
  });
}

const py::Signature windowed_sig{"windowed(data, window_size)",
                                 "Sliding window over a list.\n\n"
                                 "Args:\n"
                                 "    data: a list.\n"
                                 "    window_size: the items per window.\n\n"
                                 "Returns:\n"
                                 "    A list of tuples, one per window position."};
PyObject* windowed(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = windowed_sig.parse(args, n, kw);
    Items items = read_items(a, "data");
    std::uint64_t w = count_arg(a, "window_size");
    // An impossible window gives an empty list. The test also keeps the subtraction below from
    // wrapping.
    if (w == 0 || w > items.size()) return new_list(0);
    // Five items with a window of 3 give 5 - 3 + 1 = 3 windows, starting at 0, 1 and 2.
    std::uint64_t count = items.size() - w + 1;
    std::uint64_t refs = 0;
    // A product too large for 64 bits is replaced by the maximum, which list_size is sure to
    // refuse.
    if (__builtin_mul_overflow(count, w, &refs)) refs = UINT64_MAX;
    // Called only for its MemoryError, before any window is built; the returned size is not
    // needed. Five items with a window of 3 ask for 9 references.
    list_size(refs);  // the windows together hold (n - w + 1) * w references
    py::Ref out = new_list(count);
    for (std::uint64_t i = 0; i < count; ++i)
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), list_of(items, i, w).release());
    return out;
  });
}

const py::Signature chunked_sig{"chunked(data, chunk_size)",
                                "Split a list into chunks of the given size.\n\n"
                                "Args:\n"
                                "    data: a list.\n"
                                "    chunk_size: the items per chunk (the last may have fewer).\n\n"
                                "Returns:\n"
                                "    A list of lists."};
PyObject* chunked(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = chunked_sig.parse(args, n, kw);
    Items items = read_items(a, "data");
    std::uint64_t size = count_arg(a, "chunk_size");
    // A ValueError, so that `except Exception` sees it.
    if (size == 0) throw Error(ErrorKind::value, "chunk size must be non-zero");
    // Rounds up without adding size to the length, a sum that could overflow for a huge chunk
    // size. Seven items in chunks of 3 give 2 + 1 = 3.
    std::uint64_t count = items.size() / size + (items.size() % size != 0);
    py::Ref out = new_list(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t from = i * size;
      // Shortens the last chunk to what is left: with seven items and size 3, from is 6 and len is
      // min(3, 1) = 1. A size above the length yields one chunk with everything.
      std::uint64_t len = std::min<std::uint64_t>(size, items.size() - from);
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), list_of(items, from, len).release());
    }
    return out;
  });
}

}  // namespace

// init_util_module walks the whole array, so the bound must match the number of entries: a spare
// slot would be registered as an empty definition.
const py::FunctionDef list_functions[9] = {
    {"chunked", chunked, &chunked_sig},       {"windowed", windowed, &windowed_sig},
    {"first", first, &first_sig},             {"one", one, &one_sig},
    {"pairwise", pairwise, &pairwise_sig},    {"partition", partition, &partition_sig},
    {"flatten", flatten, &flatten_sig},       {"every_nth", every_nth, &every_nth_sig},
    {"interleave", interleave, &interleave_sig},
};

}  // namespace vorka::util
