// tqdm/python/module.cpp: ProgressBar, the tqdm iterator, tqdm() and trange() (vorka._tqdm, _tqdm).
//
// Advancing runs with the interpreter lock held (an uncontended mutex and a clock read); the
// lock is let go only around a terminal write, which happens at most 20 times a second while a
// bar runs. Releasing it on every step would make each retake wait for a busy thread's switch
// interval.
#include "tqdm/bar.hpp"

#include <utility>

#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "util/human.hpp"

#include <utility>
#include <cstdio>
#include <memory>
#include <new>

namespace vorka {
namespace tqdm {
namespace {

// An empty Drawn returns before py::NoGil is made, so a step with no redraw due costs no release
// and retake of the interpreter lock. The lock comes back when the guard leaves scope, after the
// write.
void draw(const Drawn& d) {
  if (d.bytes.empty()) return;
  py::NoGil unlocked;
  bar_write(d);
}

// Finishes a bar still running when its last holder goes, at the position it reached (drawn with
// the lock held: the interpreter may be tearing the object down). Without memory for its last
// line the bar is left as last drawn.
struct SharedBar {
  std::shared_ptr<Bar> bar;
  // The tests skip a moved-from holder, whose bar is null, a bar that another shared_ptr still
  // holds, and one already finished by close or by the end of the iteration. Running out of memory
  // has to be caught here, because an exception that leaves a destructor ends the process.
  ~SharedBar() {
    if (!bar || bar.use_count() != 1 || bar->finished()) return;
    try {
      bar_write(bar->finish());
    } catch (const std::bad_alloc&) {
    }
  }
  SharedBar(std::shared_ptr<Bar> b) : bar(std::move(b)) {}
  // Declaring a destructor takes away the implicit move, so it is asked for here, which also rules
  // out copying. The source of a move is left with a null bar, so its destructor draws nothing.
  SharedBar(SharedBar&&) = default;
};

struct PyProgressBar {
  SharedBar shared;
};

// make_tqdm fills these members by position, so their order matters there. They are destroyed in
// reverse: the iterator is let go before shared finishes the bar.
struct PyTqdm {
  // Keeps a total of 0 as 0, although the bar is then made without a length.
  std::optional<std::uint64_t> total;
  SharedBar shared;
  py::Ref iterator;
  bool plain_iterator;  // has tp_iternext: stepped with PyIter_Next
  // The item handed out last is counted when the next is asked for (its work is then done), so
  // a loop left by break shows the items it finished.
  bool item_out = false;
};

// --- ProgressBar ---

const py::Signature pb_new_sig{"ProgressBar(total=100)", "", "ProgressBar"};
// The total goes to the Bar as given: ProgressBar(total=0) has length 0, where make_tqdm would
// turn 0 into a spinner.
PyObject* pb_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    auto a = pb_new_sig.parse_tuple(args, kwargs);
    auto total = a.extract_or<std::uint64_t>("total", 100);
    return py::make_instance<PyProgressBar>(type, PyProgressBar{SharedBar{std::make_shared<Bar>(total)}});
  });
}

const py::Signature pb_update_sig{"update($self, n=1)", "Update by n steps.", "ProgressBar"};
PyObject* pb_update(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    std::uint64_t steps = 1;
    // n counts positional arguments only: update(n=3) arrives with n == 0 and kw set, so both are
    // tested. A bare update() skips the parsing and steps by 1.
    if (n != 0 || kw) steps = pb_update_sig.parse(args, n, kw).extract_or<std::uint64_t>("n", 1);
    // The copy is a second holder of the Bar for the whole call, including the time draw lets the
    // interpreter lock go.
    auto bar = py::unwrap<PyProgressBar>(self).shared.bar;
    draw(bar->advance(steps));
    return py::none();
  });
}

const py::Signature pb_desc_sig{"set_description($self, desc)",
                                "Set the description shown before the bar.\n\n"
                                "Args:\n"
                                "    desc: the text.",
                                "ProgressBar"};
PyObject* pb_set_description(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto desc = pb_desc_sig.parse(args, n, kw).extract<std::string>("desc");
    auto bar = py::unwrap<PyProgressBar>(self).shared.bar;
    draw(bar->set_description(std::move(desc)));
    return py::none();
  });
}

const py::Signature pb_close_sig{"close($self)",
                                 "Finish the bar and end its line.",
                                 "ProgressBar"};
PyObject* pb_close(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    pb_close_sig.parse(args, n, kw);
    auto bar = py::unwrap<PyProgressBar>(self).shared.bar;
    // The position stays where it is, so closing at 40 of 100 leaves the count at 40. ~SharedBar
    // later sees finished() and does not draw again.
    draw(bar->finish());
    return py::none();
  });
}

PyObject* pb_repr(PyObject* self) {
  return py::entry([&] {
    return py::str("ProgressBar(pos=" + std::to_string(py::unwrap<PyProgressBar>(self).shared.bar->position()) + ")");
  });
}

const py::ClassSpec<PyProgressBar> pb_spec{{
    .name = "ProgressBar",
    .doc = "ProgressBar(total=100)\n--\n\nPython wrapper for a standalone progress bar (manual mode).\n\n"
           "Args:\n"
           "    total: the number of steps that fill the bar.",
    .new_ = pb_new,
    .methods = {{"update", pb_update, &pb_update_sig},
                {"set_description", pb_set_description, &pb_desc_sig},
                {"close", pb_close, &pb_close_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(pb_repr)}},
}};

// --- tqdm ---

const py::Signature t_update_sig{"update($self, n=1)", "Manually update the progress bar by n steps.", "tqdm"};
// Adds to what t_next counts by itself: a loop over 3 items that also calls update() in each body
// ends at 6.
PyObject* t_update(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    std::uint64_t steps = 1;
    if (n != 0 || kw) steps = t_update_sig.parse(args, n, kw).extract_or<std::uint64_t>("n", 1);
    auto t = py::borrow<PyTqdm>(self);
    auto bar = t->shared.bar;
    draw(bar->advance(steps));
    return py::none();
  });
}

const py::Signature t_desc_sig{"set_description($self, desc)", "Set description text.", "tqdm"};
PyObject* t_set_description(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto desc = t_desc_sig.parse(args, n, kw).extract<std::string>("desc");
    auto t = py::borrow<PyTqdm>(self);
    auto bar = t->shared.bar;
    draw(bar->set_description(std::move(desc)));
    return py::none();
  });
}

const py::Signature t_postfix_sig{"set_postfix_str($self, postfix)", "Set postfix text.", "tqdm"};
PyObject* t_set_postfix(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto postfix = t_postfix_sig.parse(args, n, kw).extract<std::string>("postfix");
    auto t = py::borrow<PyTqdm>(self);
    auto bar = t->shared.bar;
    draw(bar->set_postfix(std::move(postfix)));
    return py::none();
  });
}

const py::Signature t_close_sig{"close($self)", "Close/finish the progress bar.", "tqdm"};
// Ends the bar only. The iterator is kept, so a loop that goes on after close() still gets its
// items and t_next still advances the count.
PyObject* t_close(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    t_close_sig.parse(args, n, kw);
    auto t = py::borrow<PyTqdm>(self);
    auto bar = t->shared.bar;
    draw(bar->finish());
    return py::none();
  });
}

PyObject* t_elapsed(PyObject* self, void*) {
  return py::entry([&] { return py::floating(py::borrow<PyTqdm>(self)->shared.bar->elapsed_seconds()); });
}
// The mean over the whole run, position divided by elapsed time (30 items in 12 s give 2.5), not
// the weighted estimate that Bar also keeps.
PyObject* t_rate(PyObject* self, void*) {
  return py::entry([&] { return py::floating(py::borrow<PyTqdm>(self)->shared.bar->rate()); });
}
PyObject* t_n(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<PyTqdm>(self)->shared.bar->position()); });
}
// Reads the total stored by make_tqdm rather than the bar's length. The test is for presence, so a
// total of 0 comes back as 0 and not as None.
PyObject* t_total(PyObject* self, void*) {
  return py::entry([&] {
    auto t = py::borrow<PyTqdm>(self);
    return t->total ? py::unsigned_integer(*t->total) : py::none();
  });
}

// Uses the bar's length, not t->total, so a tqdm over an empty list prints total=None. With a
// length the text looks like "tqdm(n=3, total=Some(10), rate=1.5/s)".
PyObject* t_repr(PyObject* self) {
  return py::entry([&] {
    auto t = py::borrow<PyTqdm>(self);
    const Bar& bar = *t->shared.bar;
    auto length = bar.length();
    std::string out = "tqdm(n=" + std::to_string(bar.position()) + ", total=" +
                      (length ? "Some(" + std::to_string(*length) + ")" : std::string("None")) +
                      ", rate=" + util::one_decimal(bar.rate()) + "/s)";
    return py::str(out);
  });
}

// tp_iter must return a new reference, hence the increment. Since the object is its own iterator,
// a second loop over it goes on from where the first stopped.
PyObject* t_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// One step: count the previous item, fetch the next, and finish the bar when there is none. Three
// items take four calls; calls 2, 3 and 4 each advance by 1, so the bar finishes at 3. A break in
// the second item's body leaves it at 1. The mutable borrow is for item_out and lasts through the
// iterator's own code.
PyObject* t_next(PyObject* self) {
  return py::entry([&]() -> py::Ref {
    auto t = py::borrow_mut<PyTqdm>(self);
    auto& bar = *t->shared.bar;
    // The flag is cleared before anything can fail, so an item is counted once even when the
    // iterator raises and next() is called again.
    if (std::exchange(t->item_out, false)) draw(bar.advance(1));
    py::Ref item;
    if (t->plain_iterator) {
      item = py::Ref::steal(PyIter_Next(t->iterator.get()));
      // PyIter_Next returns null both at the end and on an error, and only an error leaves an
      // exception set. An error leaves the bar unfinished here; ~SharedBar finishes it later.
      if (!item && PyErr_Occurred()) throw py::PythonError{};
    } else {
      // Calling the method by name reports the end as a raised StopIteration, which PyIter_Next
      // would have swallowed. It is cleared below so that both branches mean the end by an empty
      // item; any other exception is passed on.
      static py::Name next{"__next__"};
      // The object itself is the first argument of a vectorcall method, so the count passed below
      // is 1.
      PyObject* argv[] = {t->iterator.get()};
      item = py::Ref::steal(PyObject_VectorcallMethod(next.get(), argv, 1, nullptr));
      if (!item) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw py::PythonError{};
        PyErr_Clear();
      }
    }
    if (!item) {
      draw(bar.finish());
      // A null result with no exception set is how tp_iternext says that the iteration is over.
      return {};  // the end of the iteration
    }
    // Set only once there is an item to hand out, so neither a failed step nor the end is counted
    // by the next call.
    t->item_out = true;
    return item;
  });
}

// No new_ is given here, unlike in pb_spec: the objects are built by make_tqdm, which tqdm() and
// trange() share.
const py::ClassSpec<PyTqdm> tqdm_spec{{
    .name = "tqdm",
    .doc = "Python wrapper for the progress bar iterator.",
    .methods = {{"update", t_update, &t_update_sig},
                {"set_description", t_set_description, &t_desc_sig},
                {"set_postfix_str", t_set_postfix, &t_postfix_sig},
                {"close", t_close, &t_close_sig}},
    .getset = {{"elapsed", t_elapsed, nullptr, "Get elapsed time in seconds."},
               {"rate", t_rate, nullptr, "Get current rate (items/sec)."},
               {"n", t_n, nullptr, "Get current position."},
               {"total", t_total, nullptr, "Get total."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(t_repr)},
              {Py_tp_iter, reinterpret_cast<void*>(t_iter)},
              {Py_tp_iternext, reinterpret_cast<void*>(t_next)}},
}};

// The length __len__ reports, when it is a non-negative integer below 2^64; failures dropped.
std::optional<std::uint64_t> reported_length(PyObject* iterable) {
  static py::Name len{"__len__"};
  PyObject* argv[] = {iterable};
  // __len__ is called by name rather than through PyObject_Size, whose result is limited to
  // Py_ssize_t, so a length such as 2^63 can still be read.
  py::Ref n = py::Ref::steal(PyObject_VectorcallMethod(len.get(), argv, 1, nullptr));
  if (!n) {
    // A missing or failing __len__ is normal, for a generator for instance. Its exception must not
    // stay set while later interpreter calls run.
    PyErr_Clear();
    return std::nullopt;
  }
  try {
    return py::extract<std::uint64_t>(n.get());
  } catch (const py::PythonError&) {
    PyErr_Clear();
  } catch (const Error&) {
  }
  return std::nullopt;
}

// The iterable is only borrowed; the new object keeps the iterator and not the iterable.
py::Ref make_tqdm(PyObject* iterable, std::optional<std::string> desc, std::optional<std::uint64_t> total,
                  bool disable) {
  // A total that was passed wins and __len__ is not called then, even for total=0.
  if (!total) total = reported_length(iterable);
  std::optional<std::uint64_t> length;
  // A total of 0 makes a spinner, while the total stored in the object stays 0.
  if (total && *total > 0) length = total;
  SharedBar shared{std::make_shared<Bar>(length)};
  if (disable) shared.bar->disable();  // first: a disabled bar draws not even its description
  // Drawn before __iter__ runs, so the description can show while a slow __iter__ works. If that
  // call throws, the local shared goes out of scope and its destructor finishes the bar.
  if (desc) draw(shared.bar->set_description(std::move(*desc)));
  static py::Name iter{"__iter__"};
  PyObject* argv[] = {iterable};
  py::Ref iterator = py::Ref::check(PyObject_VectorcallMethod(iter.get(), argv, 1, nullptr));
  // __iter__ called by name may return an object without tp_iternext, which PyObject_GetIter would
  // refuse. PyIter_Next needs that slot, so the choice between t_next's two ways of stepping is
  // made here, once.
  bool plain = PyIter_Check(iterator.get());
  return py::new_object<PyTqdm>(PyTqdm{total, std::move(shared), std::move(iterator), plain});
}

const py::Signature tqdm_fn_sig{
    "tqdm(iterable, desc=None, total=None, disable=False)",
    "Wrap an iterable with a progress bar.\n\nArgs:\n    iterable: Any Python iterable\n    desc: Description text\n"
    "    total: Total number of items (auto-detected from len() if possible)\n"
    "    disable: If True, disable the progress bar"};
PyObject* tqdm_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = tqdm_fn_sig.parse(args, n, kw);
    PyObject* iterable = a.get("iterable");
    auto desc = a.extract_optional<std::string>("desc");
    auto total = a.extract_optional<std::uint64_t>("total");
    bool disable = a.extract_or<bool>("disable", false);
    return make_tqdm(iterable, std::move(desc), total, disable);
  });
}

const py::Signature trange_sig{"trange(n, desc=None)",
                               "Shortcut for tqdm(range(n)).\n\n"
                               "Args:\n"
                               "    n: the end of the range.\n"
                               "    desc: the description shown before the bar, or None.\n\n"
                               "Returns:\n"
                               "    A tqdm over range(n)."};
PyObject* trange_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = trange_sig.parse(args, n, kw);
    // Read as unsigned, so a negative n is an error here, where Python's range(-1) would be an
    // empty range.
    auto count = a.extract<std::uint64_t>("n");
    auto desc = a.extract_optional<std::string>("desc");
    // The builtin range itself: a global `range` in __main__ must not take its place.
    py::Ref number = py::unsigned_integer(count);
    py::Ref range = py::Ref::borrow(reinterpret_cast<PyObject*>(&PyRange_Type)).call(number.get());
    // The count is passed as the total because range's own __len__ raises OverflowError above the
    // Py_ssize_t limit. The local range may go at return, as the iterator keeps what it needs.
    return make_tqdm(range.get(), std::move(desc), count, false);
  });
}

const py::FunctionDef tqdm_def{"tqdm", tqdm_fn, &tqdm_fn_sig};
const py::FunctionDef trange_def{"trange", trange_fn, &trange_sig};

}  // namespace
}  // namespace tqdm

int init_tqdm_module(PyObject* module) {
  return py::entry_status([&] {
    py::module_add(module, "tqdm", py::type_object<tqdm::PyTqdm>());
    py::module_add(module, "ProgressBar", py::type_object<tqdm::PyProgressBar>());
    // The type was added under this same name above. A module holds one value for a name, so the
    // order of these calls matters.
    py::module_add(module, "tqdm", py::function(module, tqdm::tqdm_def));
    py::module_add(module, "trange", py::function(module, tqdm::trange_def));
    py::module_add(module, "__doc__", py::str("Progress tracking with GIL-free rendering"));
  });
}

}  // namespace vorka
