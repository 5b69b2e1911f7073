// qc/python/expect.cpp: expect() and Expectation: checks on the JSON form of a value.
#include <charconv>
#include <cmath>

#include "core/json/reader.hpp"
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "core/py_json.hpp"
#include "core/text/number_text.hpp"
#include "qc/python/records.hpp"

namespace vorka::qc {

namespace {

using json::JsonKind;
using json::JsonValue;

// Implements expect(): a Python value is turned into JSON text by json.dumps, parsed into a
// JsonValue and kept in an Expectation. Each check that takes a value to compare sends it through
// the same conversion, so both sides are compared as JSON: a tuple equals a list with the same
// items. The helpers for equality, ordering and truthiness work on JsonValue alone, and a failed
// check throws AssertionError with both values written out by dbg(). The macros wrap the plain
// check functions as Python methods, which expectation_spec then lists.
struct PyExpectation {
  JsonValue actual;
};

// Shortest digits; positional from 1e-5 up to 1e16 with at least one fractional digit.
std::string number_debug_text(double d) {
  // NaN and the infinities are handled first, because the steps below expect digits, and an
  // exponent in the scientific form.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  double a = std::fabs(d);
  char buf[400];
  // Zero is named apart since it lies below 1e-5 but must still print positionally; -0.0 keeps its
  // sign and gives "-0.0".
  if (a == 0 || (a >= 1e-5 && a < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // to_chars writes a whole number without a point, so 3.0 arrives as "3" and leaves as "3.0",
    // which tells it apart from the integer 3 in messages.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // Reached only below 1e-5 or from 1e16 up, so the text has an exponent and the search for 'e'
  // succeeds.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16"
  auto e = s.find('e');
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  bool neg = exp[0] == '-';
  // Steps over the sign, then over leading zeros, but always leaves one digit. For 2e-06 the
  // exponent is "-06": i starts at 1, moves to 2, and the result is "2e-6".
  std::size_t i = (exp[0] == '-' || exp[0] == '+') ? 1 : 0;
  while (i + 1 < exp.size() && exp[i] == '0') ++i;
  return mant + "e" + (neg ? "-" : "") + exp.substr(i);
}

// Appends to out instead of returning a string, so nested values build one text. The list [1, 2.5,
// null] gives "Array [Number(1), Number(2.5), Null]", and an empty one gives "Array []". The
// recursion goes as deep as the value is nested.
void debug_text(const JsonValue& v, std::string& out) {
  switch (v.kind()) {
    case JsonKind::null: out += "Null"; return;
    case JsonKind::boolean: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case JsonKind::integer: out += "Number(" + std::to_string(v.as_int()) + ")"; return;
    case JsonKind::unsigned_: out += "Number(" + std::to_string(v.as_unsigned()) + ")"; return;
    case JsonKind::float_: out += "Number(" + number_debug_text(v.as_float()) + ")"; return;
    case JsonKind::big_integer: out += "Number(" + v.as_big_integer() + ")"; return;
    case JsonKind::string: out += "String(" + quoted_text(v.as_string()) + ")"; return;
    case JsonKind::array: {
      out += "Array [";
      bool first = true;
      for (const auto& x : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug_text(x, out);
      }
      out += "]";
      return;
    }
    case JsonKind::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, x] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += quoted_text(k) + ": ";
        debug_text(x, out);
      }
      out += "}";
      return;
    }
  }
}

std::string dbg(const JsonValue& v) {
  std::string out;
  debug_text(v, out);
  return out;
}

bool is_integer(JsonKind k) { return k == JsonKind::integer || k == JsonKind::unsigned_ || k == JsonKind::big_integer; }
// Booleans are left out, so the ordering checks reject true and false, although Python itself
// would order them as 1 and 0.
bool is_number(const JsonValue& v) { return is_integer(v.kind()) || v.kind() == JsonKind::float_; }

// Ordered as Python orders the numbers: integers exactly, whatever their size (through a double,
// 2**60 + 1 and 2**60 would be one number), an integer and a float by their exact values.
bool number_compare(const JsonValue& a, const JsonValue& b, int op) {
  py::Ref x = py_json::to_python(a), y = py_json::to_python(b);
  // The result is 1, 0 or -1; -1 means that the comparison raised, and PythonError carries that
  // pending exception out.
  int r = PyObject_RichCompareBool(x.get(), y.get(), op);
  if (r < 0) throw py::PythonError{};
  return r == 1;
}
// For integer, unsigned and float kinds only. truthy() handles the other kinds, big integers among
// them, before it calls this.
double as_double(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::integer: return static_cast<double>(v.as_int());
    case JsonKind::unsigned_: return static_cast<double>(v.as_unsigned());
    default: return v.as_float();
  }
}

// Numbers are equal by their exact values, as Python's == has them: 0 == 0.0, 2**53 + 1 is not
// 2.0**53 (a bool is no number here: JSON keeps true apart from 1). The reader keeps each
// integer in one form by its range (signed below 2^63, unsigned below 2^64, the exact digits
// beyond), so integers of two forms differ.
bool json_equal(const JsonValue& a, const JsonValue& b) {
  auto ka = a.kind(), kb = b.kind();
  if (is_integer(ka) && is_integer(kb)) {
    if (ka != kb) return false;
    if (ka == JsonKind::integer) return a.as_int() == b.as_int();
    if (ka == JsonKind::unsigned_) return a.as_unsigned() == b.as_unsigned();
    // Compares the digits as text, which is enough because equal numbers of this form have the
    // same digits.
    return a.as_big_integer() == b.as_big_integer();
  }
  // Different kinds can be equal only as an integer against a float: 1 and 1.0 pass both is_number
  // tests and compare equal, while true and 1 stop at the first test.
  if (ka != kb) return is_number(a) && is_number(b) && number_compare(a, b, Py_EQ);
  switch (ka) {
    case JsonKind::null: return true;
    case JsonKind::boolean: return a.as_bool() == b.as_bool();
    case JsonKind::float_: return a.as_float() == b.as_float();
    case JsonKind::string: return a.as_string() == b.as_string();
    case JsonKind::array: {
      const auto &x = a.as_array(), &y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    // Key order doesn't matter: {"a": 1, "b": 2} equals {"b": 2, "a": 1}. The sizes are compared
    // first, then each key of x is searched for in y from the start, so the cost grows with the
    // product of the sizes.
    case JsonKind::object: {
      const auto &x = a.as_object(), &y = b.as_object();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const JsonValue* found = nullptr;
        for (const auto& [k2, v2] : y)
          if (k2 == k) {
            found = &v2;
            break;
          }
        if (!found || !json_equal(v, *found)) return false;
      }
      return true;
    }
    // Two integers have already returned above, so no integer kind gets here.
    default: return false;
  }
}

// Follows Python's own truth rules on the JSON form: null, false, zero and empty strings, arrays
// and objects are false. An array holding only a zero is true, since its items aren't looked at.
bool truthy(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::null: return false;
    case JsonKind::boolean: return v.as_bool();
    case JsonKind::string: return !v.as_string().empty();
    case JsonKind::array: return !v.as_array().empty();
    case JsonKind::object: return !v.as_object().empty();
    case JsonKind::big_integer: return true;  // beyond 64 bits: never zero
    // Converting to double may round a large integer, but never turns a non-zero one into zero.
    default: return as_double(v) != 0;
  }
}

// Characters, as Python's len counts them, of valid UTF-8: every byte that starts one.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 and they add
  // nothing. "é" is the bytes C3 A9: C3 counts, A9 doesn't, giving 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Being noreturn lets to_have_length call it in a switch branch that sets no length.
[[noreturn]] void fail(const std::string& message) { throw py::Raise(PyExc_AssertionError, message); }

// The reference points into the Python object, so it must not be kept longer than self.
const JsonValue& actual_of(PyObject* self) { return py::unwrap<PyExpectation>(self).actual; }

}  // namespace

// Goes through Python's json module, so whatever json.dumps does by default applies here: integer
// dict keys become strings, and a value it can't encode raises its own error rather than
// AssertionError. It stands outside the unnamed namespaces, which gives it external linkage.
json::JsonValue py_to_json_value(PyObject* value) {
  py::Ref mod = py::Ref::check(PyImport_ImportModule("json"));
  py::Ref dumps = mod.attr("dumps");
  py::Ref text = dumps.call(value);
  // A view, not a copy: text has to stay alive until parse_json has finished.
  std::string_view s = py::extract<std::string_view>(text.get());
  json::ReadOptions opts;
  opts.excerpt = false;
  opts.big_integers = true;  // 2**70 stays 2**70, not the nearest float
  return json::parse_json(s, opts);
}

namespace {

// Defines a Signature named fn_sig and the Python entry point fn. The entry point parses the
// arguments, converts expected and passes both values to check_fn, which must be declared before
// the macro is used. A check reports failure only by throwing; returning normally makes the method
// return None.
#define QC_CHECK(fn, text)                                                             \
  const py::Signature fn##_sig{#fn "($self, expected)", text, "Expectation"};           \
  PyObject* fn(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {           \
    return py::entry([&] {                                                             \
      auto args = fn##_sig.parse(a, n, kw);                                            \
      auto self = py::borrow<PyExpectation>(s);                                        \
      JsonValue expected = py_to_json_value(args.get("expected"));                     \
      check_##fn(self->actual, expected);                                              \
      return py::none();                                                               \
    });                                                                                \
  }

void check_to_equal(const JsonValue& a, const JsonValue& e) {
  if (!json_equal(a, e)) fail("Expected " + dbg(a) + " to equal " + dbg(e));
}
void check_to_not_equal(const JsonValue& a, const JsonValue& e) {
  if (json_equal(a, e)) fail("Expected " + dbg(a) + " not to equal " + dbg(e));
}
// A value that isn't a number fails the check like a smaller number does, so comparing "5" with 3
// raises AssertionError, not TypeError. The kind tests must come first, because number_compare is
// meant for numbers. Equal values fail too.
void check_to_be_greater_than(const JsonValue& a, const JsonValue& e) {
  if (!is_number(a) || !is_number(e) || !number_compare(a, e, Py_GT))
    fail("Expected " + dbg(a) + " to be greater than " + dbg(e));
}
// Strict like its counterpart: 3 against 3.0 fails because the two are equal. Non-numbers on
// either side also fail before any comparison.
void check_to_be_less_than(const JsonValue& a, const JsonValue& e) {
  if (!is_number(a) || !is_number(e) || !number_compare(a, e, Py_LT))
    fail("Expected " + dbg(a) + " to be less than " + dbg(e));
}
// What counts as containing depends on the actual value: an equal item for an array, a substring
// for a string, a key for an object. Null, booleans and numbers contain nothing, so the check
// fails for them.
void check_to_contain(const JsonValue& a, const JsonValue& e) {
  bool ok = false;
  switch (a.kind()) {
    case JsonKind::array:
      // Items are matched by json_equal, so [1, 2] contains 2.0, and a nested array or object can
      // be found as a whole item.
      for (const auto& x : a.as_array())
        if (json_equal(x, e)) {
          ok = true;
          break;
        }
      break;
    // A non-string expected value is never found in a string: "a1" doesn't contain the number 1.
    // An empty string is found in every string.
    case JsonKind::string: ok = e.kind() == JsonKind::string && a.as_string().find(e.as_string()) != std::string::npos; break;
    case JsonKind::object:
      // Only keys are searched: {"a": "b"} contains "a" but not "b".
      if (e.kind() == JsonKind::string)
        for (const auto& [k, v] : a.as_object())
          if (k == e.as_string()) {
            ok = true;
            break;
          }
      break;
    default: break;
  }
  if (!ok) fail("Expected " + dbg(a) + " to contain " + dbg(e));
}

QC_CHECK(to_equal, "Assert equality\n\nArgs:\n    expected: the value the actual one must equal.\n\n"
                   "Raises:\n    AssertionError: the values differ.")
QC_CHECK(to_not_equal, "Assert not equal\n\nArgs:\n    expected: the value the actual one must differ from.\n\n"
                       "Raises:\n    AssertionError: the values are equal.")
QC_CHECK(to_be_greater_than, "Assert greater than\n\nArgs:\n    expected: the number the actual one must exceed.\n\n"
                             "Raises:\n    AssertionError: the actual value is not greater.")
QC_CHECK(to_be_less_than, "Assert less than\n\nArgs:\n    expected: the number the actual one must be below.\n\n"
                          "Raises:\n    AssertionError: the actual value is not less.")
QC_CHECK(to_contain, "Assert contains\n\nArgs:\n    expected: the item (or substring) the actual value must contain.\n\n"
                     "Raises:\n    AssertionError: it is not contained.")
#undef QC_CHECK

#define QC_UNARY(fn, text, body)                                                 \
  const py::Signature fn##_sig{#fn "($self)", text, "Expectation"};               \
  PyObject* fn(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {     \
    return py::entry([&] {                                                       \
      fn##_sig.parse(a, n, kw);                                                  \
      auto self = py::borrow<PyExpectation>(s);                                  \
      const JsonValue& v = self->actual;                                         \
      body;                                                                      \
      return py::none();                                                         \
    });                                                                          \
  }

QC_UNARY(to_be_truthy, "Assert truthy (non-null, non-empty, non-false)",
         if (!truthy(v)) fail("Expected " + dbg(v) + " to be truthy"))
QC_UNARY(to_be_falsy, "Assert falsy (null, empty, false, zero)",
         if (truthy(v)) fail("Expected " + dbg(v) + " to be falsy"))
QC_UNARY(to_be_none, "Assert None/null", if (!v.is_null()) fail("Expected " + dbg(v) + " to be None/null"))
QC_UNARY(to_not_be_none, "Assert not None/null", if (v.is_null()) fail("Expected value to not be None/null"))
#undef QC_UNARY

const py::Signature to_have_length_sig{"to_have_length($self, expected)",
                                       "Assert has length\n\n"
                                       "Args:\n"
                                       "    expected: the length the value must have.\n\n"
                                       "Raises:\n"
                                       "    AssertionError: the length differs.",
                                       "Expectation"};
// Strings are measured in code points, arrays in items and objects in keys. A two-letter string
// such as "né" takes three bytes in UTF-8 but has length 2.
PyObject* to_have_length(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = to_have_length_sig.parse(a, n, kw);
    auto self = py::borrow<PyExpectation>(s);
    auto expected = args.extract<std::size_t>("expected");
    const JsonValue& v = self->actual;
    std::size_t len;
    switch (v.kind()) {
      case JsonKind::string: len = code_points(v.as_string()); break;
      case JsonKind::array: len = v.as_array().size(); break;
      case JsonKind::object: len = v.as_object().size(); break;
      // Null, booleans and numbers end here. fail() doesn't return, so len is set whenever the
      // comparison below is reached.
      default: fail(dbg(v) + " does not have a length");
    }
    if (len != expected)
      fail("Expected " + dbg(v) + " to have length " + std::to_string(expected) + ", but was " + std::to_string(len));
    return py::none();
  });
}

// Uses the same text as the failure messages: expect(5) prints as "Expectation(Number(5))".
PyObject* expectation_repr(PyObject* s) {
  return py::entry([&] { return py::str("Expectation(" + dbg(actual_of(s)) + ")"); });
}

// No .new_ is given, so objects come from expect_fn or new_expectation_object, and each one holds
// a converted value from the start.
const py::ClassSpec<PyExpectation> expectation_spec{{
    .name = "Expectation",
    .doc = "Python Expectation class for fluent assertions\n\n"
        "Made by expect(actual); calling the class raises TypeError. A failed check raises AssertionError.",
    .methods = {{"to_equal", to_equal, &to_equal_sig},
                {"to_not_equal", to_not_equal, &to_not_equal_sig},
                {"to_be_truthy", to_be_truthy, &to_be_truthy_sig},
                {"to_be_falsy", to_be_falsy, &to_be_falsy_sig},
                {"to_be_none", to_be_none, &to_be_none_sig},
                {"to_not_be_none", to_not_be_none, &to_not_be_none_sig},
                {"to_be_greater_than", to_be_greater_than, &to_be_greater_than_sig},
                {"to_be_less_than", to_be_less_than, &to_be_less_than_sig},
                {"to_contain", to_contain, &to_contain_sig},
                {"to_have_length", to_have_length, &to_have_length_sig}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(&expectation_repr)}},
}};

const py::Signature expect_sig{"expect(actual)",
                               "Create an expectation from a Python value\n\n"
                               "Args:\n"
                               "    actual: the value to check.\n\n"
                               "Returns:\n"
                               "    An Expectation whose methods raise AssertionError when a check fails."};
// The conversion happens here, once, so the Expectation is a snapshot. After x = [1] and e =
// expect(x), appending to x leaves e.to_equal([1]) passing. A value that can't be converted raises
// at this point, before any check.
PyObject* expect_fn(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto args = expect_sig.parse(a, n, kw);
    return py::new_object<PyExpectation>(PyExpectation{py_to_json_value(args.get("actual"))});
  });
}

}  // namespace

PyTypeObject* expectation_type() { return py::type_object<PyExpectation>(); }
// For a value that is already a JsonValue; it skips the trip through json.dumps.
py::Ref new_expectation_object(json::JsonValue value) { return py::new_object<PyExpectation>(PyExpectation{std::move(value)}); }
// A const object at namespace scope has internal linkage by default; this declaration makes it
// visible to other source files.
extern const py::FunctionDef expect_def;
const py::FunctionDef expect_def{"expect", expect_fn, &expect_sig};

}  // namespace vorka::qc
