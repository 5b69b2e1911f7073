// array/python/random_state.cpp: the RandomState class.
#include "array/random.hpp"
#include "array/python/convert.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"

namespace vorka::array {

namespace {

// Exposes the seeded Pcg generator and its samplers to Python as a class. Each method in the class
// table parses its arguments against a signature constant and converts them to C++ values before
// it borrows the generator. The array samplers share one helper that allocates the result, lets a
// callback fill it and wraps it as an ndarray; reseeding and index choice borrow the generator
// themselves. Draws advance the single state held in the instance, so a result depends on the seed
// and on the calls made since.
const py::Signature new_sig{"__new__(seed=42)", "", "RandomState"};
const py::Signature seed_sig{"seed($self, seed)", "Set the seed (re-initializes the generator).", "RandomState"};
const py::Signature rand_sig{"rand($self, shape)",
                             "Generate uniform random array in [0, 1).\n\n"
                             "Args:\n"
                             "    shape: the shape of the result (an int or a sequence).\n\n"
                             "Returns:\n"
                             "    A new ndarray.",
                             "RandomState"};
// The defaults written in this text are repeated in the extract_or calls of uniform_method, and
// the parameter names are the keys it extracts by. A change on one side must be made on the other;
// the same holds for the other signatures.
const py::Signature uniform_sig{"uniform($self, low=0.0, high=1.0, size=None)",
                                "Generate uniform random array in [low, high).\n\n"
                                "Args:\n"
                                "    low: the lower bound.\n"
                                "    high: the upper bound (excluded).\n"
                                "    size: the shape of the result (an int or a sequence), or None for one number.",
                                "RandomState"};
const py::Signature normal_sig{"normal($self, loc=0.0, scale=1.0, size=None)",
                               "Generate normal (Gaussian) random array.\n\n"
                               "Args:\n"
                               "    loc: the mean.\n"
                               "    scale: the standard deviation.\n"
                               "    size: the shape of the result (an int or a sequence), or None for one number.",
                               "RandomState"};
const py::Signature randint_sig{"randint($self, low, high=None, size=None)",
                                "Generate random integers in [low, high).\n\n"
                                "Args:\n"
                                "    low: the lower bound, or the upper bound with 0 as the lower when high is "
                                "None.\n"
                                "    high: the upper bound (excluded), or None.\n"
                                "    size: the shape of the result (an int or a sequence), or None for one number.",
                                "RandomState"};
const py::Signature binomial_sig{"binomial($self, n, p, size=None)",
                                 "Generate binomial random samples.\n\n"
                                 "Args:\n"
                                 "    n: the number of trials.\n"
                                 "    p: the probability of success in each.\n"
                                 "    size: the shape of the result (an int or a sequence), or None for one number.",
                                 "RandomState"};
const py::Signature poisson_sig{"poisson($self, lam=1.0, size=None)",
                                "Generate Poisson random samples.\n\n"
                                "Args:\n"
                                "    lam: the expected number of events.\n"
                                "    size: the shape of the result (an int or a sequence), or None for one number.",
                                "RandomState"};
const py::Signature choice_sig{"choice($self, n, size=None, replace=True)",
                               "Choose random indices.\n\n"
                               "Args:\n"
                               "    n: indices are drawn from range(n).\n"
                               "    size: the shape of the result (an int or a sequence), or None for one number.\n"
                               "    replace: whether an index may be drawn more than once.",
                               "RandomState"};

PyObject* random_state_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    // Construction receives a tuple and a dict, hence parse_tuple, while the methods below receive
    // an argument vector with a count and use parse.
    auto a = new_sig.parse_tuple(args, kwargs);
    // Pcg's constructor only calls reseed, so a new instance with seed 7 and an old one after
    // seed(7) produce the same draws.
    return py::make_instance<Pcg>(type, a.extract_or<std::uint64_t>("seed", 42));
  });
}

// The text is fixed and shows neither seed nor state, so the generator need not be borrowed here.
PyObject* random_state_repr(PyObject*) {
  return py::entry([] { return py::str("RandomState(pcg64)"); });
}

// The dims of `size`: [1] when None or absent.
Dims size_dims(const py::Args& a) {
  PyObject* o = a.get("size");
  if (!o || o == Py_None) return Dims{1};
  return extract_dims(o, "size");
}

// Converts the arguments first (none of them runs while the generator is borrowed), then
// fills a new array of the given dims.
template <class F>
py::Ref sample(PyObject* self, Dims dims, F fill) {
  // Allocating before the borrow means that a failed allocation leaves the generator's state where
  // it was. Nothing in this helper sets the elements, so fill must write all out.size() of them.
  NdArray out = array_uninit(array_shape_new(std::move(dims)));
  {
    // The inner block ends the borrow before wrap_ndarray creates the Python object.
    auto g = py::borrow_mut<Pcg>(self);
    fill(*g, out.data.data(), out.size());
  }
  return wrap_ndarray(std::move(out));
}

PyObject* seed_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = seed_sig.parse(args, nargs, kw);
    auto seed = a.extract<std::uint64_t>("seed");
    // The seed is already converted, so a bad argument raises without touching the state. The
    // samplers keep no spare value between calls, so resetting the state is enough to replay a
    // sequence from its start.
    py::borrow_mut<Pcg>(self)->reseed(seed);
    return py::none();
  });
}

PyObject* rand_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = rand_sig.parse(args, nargs, kw);
    // Each element takes one next_f64, which is two 32-bit steps of the state. A shape of 3 moves
    // it six steps, and rand(2) followed by rand(1) yields the same three numbers as rand(3).
    return sample(self, dims_arg(a, "shape"), [](Pcg& g, double* o, std::uint64_t n) { fill_rand(g, o, n); });
  });
}

PyObject* uniform_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = uniform_sig.parse(args, nargs, kw);
    double low = a.extract_or<double>("low", 0.0);
    double high = a.extract_or<double>("high", 1.0);
    // The lambda may capture low and high by reference because sample calls it before returning.
    // With low 2 and high 5 the span is 3, so a draw of 0.5 becomes 0.5 * 3 + 2 = 3.5.
    return sample(self, size_dims(a),
                  [&](Pcg& g, double* o, std::uint64_t n) { fill_uniform(g, low, high, o, n); });
  });
}

PyObject* normal_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = normal_sig.parse(args, nargs, kw);
    double loc = a.extract_or<double>("loc", 0.0);
    double scale = a.extract_or<double>("scale", 1.0);
    // Each value uses up a pair of uniform draws, and a pair whose first number is 0 is drawn
    // again because its logarithm is not finite.
    return sample(self, size_dims(a),
                  [&](Pcg& g, double* o, std::uint64_t n) { fill_normal(g, loc, scale, o, n); });
  });
}

PyObject* randint_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = randint_sig.parse(args, nargs, kw);
    auto low = a.extract<std::int64_t>("low");
    auto high = a.extract_optional<std::int64_t>("high");
    // With one bound, low serves as the upper end: randint(10) gives lo 0 and hi 10, while
    // randint(3, 10) gives 3 and 10.
    std::int64_t lo = high ? low : 0, hi = high ? *high : low;
    // Equal bounds pass, and fill_randint then writes lo everywhere without drawing. A lone
    // negative bound such as randint(-3) is refused, since it means 0 to -3.
    if (lo > hi) throw Error(ErrorKind::value, "low > high");
    // For -5 to 5 the span is 10, so a draw with remainder 7 gives 2. Results are stored as
    // doubles, so integers beyond 2^53 in magnitude may be rounded.
    return sample(self, size_dims(a), [&](Pcg& g, double* o, std::uint64_t n) { fill_randint(g, lo, hi, o, n); });
  });
}

PyObject* binomial_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = binomial_sig.parse(args, nargs, kw);
    auto trials = a.extract<std::uint64_t>("n");
    auto p = a.extract<double>("p");
    // The test is a negated range check because comparisons with NaN are false, so NaN is refused
    // too. Exactly 0 and 1 pass and need no draws.
    if (!(p >= 0.0 && p <= 1.0)) throw Error(ErrorKind::value, "p < 0, p > 1 or p is NaN");
    // Up to 30 trials are drawn one by one; above that a rounded normal is used. For 100 trials at
    // p 0.5 the mean is 50 and sigma 5, so a normal draw of 1.2 gives 56.
    return sample(self, size_dims(a),
                  [&](Pcg& g, double* o, std::uint64_t n) { fill_binomial(g, trials, p, o, n); });
  });
}

PyObject* poisson_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = poisson_sig.parse(args, nargs, kw);
    double lam = a.extract_or<double>("lam", 1.0);
    if (!(lam >= 0.0)) throw Error(ErrorKind::value, "lam < 0 or lam is NaN");
    // Below 30, uniform draws are multiplied until the product is no longer above exp(-lam). For
    // lam 1 the limit is about 0.368: draws 0.8, 0.5, 0.6 give 0.8, 0.4, 0.24, so the sample is 2.
    return sample(self, size_dims(a), [&](Pcg& g, double* o, std::uint64_t n) { fill_poisson(g, lam, o, n); });
  });
}

PyObject* choice_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::entry([&] {
    auto a = choice_sig.parse(args, nargs, kw);
    auto n = a.extract<std::uint64_t>("n");
    auto k = a.extract_optional<std::uint64_t>("size").value_or(1);
    bool replace = a.extract_or<bool>("replace", true);
    std::vector<std::uint64_t> picked;
    {
      auto g = py::borrow_mut<Pcg>(self);
      // Without replacement at most n indices come back, all different. With replacement, n of 0
      // raises ValueError unless no index is asked for.
      picked = choice(*g, n, k, replace);
    }
    py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(picked.size())));
    // PyList_SetItem takes over the reference it is given, hence release(). If creating a number
    // throws midway, the Ref frees the partly filled list.
    for (std::size_t i = 0; i < picked.size(); ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::unsigned_integer(picked[i]).release());
    return list;
  });
}

// M(seed) expands to {"seed", seed_method, &seed_sig}, so a method's function and signature must
// follow this naming.
#define M(name) {#name, name##_method, &name##_sig}

// The doc text opens with the class name, its arguments and a "--" line, the form from which
// CPython takes __text_signature__.
const py::ClassSpec<Pcg> random_state_spec{{
    .name = "RandomState",
    .doc = "RandomState(seed=42)\n--\n\nPython wrapper for the PCG64 random generator.\n\n"
           "Args:\n"
           "    seed: the generator's seed (0 to 2**64 - 1).",
    .new_ = random_state_new,
    .methods = {M(seed), M(rand), M(uniform), M(normal), M(randint), M(binomial), M(poisson), M(choice)},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(random_state_repr)}},
}};

}  // namespace

void add_random_state(PyObject* module) { py::module_add(module, "RandomState", py::type_object<Pcg>()); }

}  // namespace vorka::array
