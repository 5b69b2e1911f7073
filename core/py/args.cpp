// core/py/args.cpp: the text-signature parser and the FASTCALL argument binder.
#include "core/py/args.hpp"

namespace vorka::py {
namespace {

// Turns a signature written as text into a parameter table once, then binds the arguments of calls
// against that table. The constructor splits the text and fixes each parameter's kind and index;
// parse fills an Args whose slots use the same indexes, with nullptr for what was not given.
// parse_tuple reshapes a tuple and a dict into the layout parse takes, so both calling styles
// share one set of rules and error texts. Args::rethrow_for comes in later, when a bound value
// fails to convert, and adds the argument's name to the error.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits "a, b=(1, 2), *, c" at the commas that are not nested in brackets or quotes.
std::vector<std::string_view> split_params(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (auto last = trim(s.substr(start)); !last.empty()) out.push_back(last);
  return out;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string name_list(const std::vector<std::string_view>& names) {
  std::string msg;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) msg += ',';
      msg += i == names.size() - 1 ? " and " : " ";
    }
    msg += '\'';
    msg += names[i];
    msg += '\'';
  }
  return msg;
}

}  // namespace

Signature::Signature(const char* text, const char* doc, const char* cls) : cls_(cls ? cls : "") {
  std::string_view t(text);
  auto open = t.find('(');
  auto close = t.rfind(')');
  name_ = std::string(t.substr(0, open));
  // CPython takes the part of a built-in's docstring before this marker as its __text_signature__
  // and shows the rest as __doc__.
  doc_ = std::string(t) + "\n--\n\n" + doc;
  bool keyword_only = false;
  for (auto p : split_params(t.substr(open + 1, close - open - 1))) {
    if (p == "$self" || p == "$cls" || p == "$type") continue;
    if (p == "/") {
      for (auto& q : params_) q.kind = Kind::positional_only;
      continue;
    }
    if (p == "*") {
      keyword_only = true;
      continue;
    }
    if (p.starts_with("**")) {
      varkw_ = true;
      continue;
    }
    if (p.starts_with("*")) {
      varargs_ = true;
      keyword_only = true;
      continue;
    }
    auto eq = p.find('=');
    // Without a default, find gives npos and substr takes the whole piece as the name;
    // "default=None" gives the name "default" and required false.
    Param param{std::string(trim(p.substr(0, eq))), keyword_only ? Kind::keyword_only : Kind::positional_or_keyword,
                eq == std::string_view::npos};
    params_.push_back(std::move(param));
  }
  for (auto& q : params_) {
    // Keyword-only parameters follow the others, so those counted here are the first entries of
    // params_ and call position i is parameter i. "f(a, b=1, *, c)" gives positional_ 2 and
    // required_positional_ 1.
    if (q.kind == Kind::keyword_only) continue;
    ++positional_;
    if (q.required) ++required_positional_;
  }
  // Args has max_params slots and parse indexes them without a bounds check, so a longer table
  // must not get past here.
  if (params_.size() > max_params) std::abort();  // a declaration error, found by any test
}

std::string Signature::full_name() const {
  return cls_.empty() ? name_ + "()" : cls_ + "." + name_ + "()";
}

std::size_t Signature::index_of(std::string_view param) const {
  for (std::size_t i = 0; i < params_.size(); ++i)
    if (params_[i].name == param) return i;
  throw Error(ErrorKind::internal, fill("{} has no parameter '{}'", full_name(), param));
}

void Signature::missing(const Args& a, Kind which) const {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    const auto& p = params_[i];
    bool positional = p.kind != Kind::keyword_only;
    if (p.required && !a.values_[i] && positional == (which != Kind::keyword_only)) names.push_back(p.name);
  }
  if (names.empty()) return;
  throw Error(ErrorKind::type, fill("{} missing {} required {} argument{}: {}", full_name(), names.size(),
                                    which == Kind::keyword_only ? "keyword" : "positional",
                                    names.size() == 1 ? "" : "s", name_list(names)));
}

Args Signature::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
  Args a;
  // The Args keeps this pointer for lookups by name and for error texts, and its values are
  // borrowed from args: both must outlive it.
  a.sig_ = this;
  std::size_t n = static_cast<std::size_t>(nargs);
  std::size_t taken = std::min(n, positional_);
  for (std::size_t i = 0; i < taken; ++i) a.values_[i] = args[i];
  if (n > positional_) {
    if (!varargs_) {
      const char* was = n == 1 ? "was" : "were";
      if (required_positional_ != positional_)
        throw Error(ErrorKind::type, fill("{} takes from {} to {} positional arguments but {} {} given", full_name(),
                                          required_positional_, positional_, n, was));
      throw Error(ErrorKind::type,
                  fill("{} takes {} positional arguments but {} {} given", full_name(), positional_, n, was));
    }
    a.varargs_ = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(n - positional_)));
    for (std::size_t i = positional_; i < n; ++i) {
      // PyTuple_SetItem takes over a reference, while args only lends its objects.
      Py_INCREF(args[i]);
      PyTuple_SetItem(a.varargs_.get(), static_cast<Py_ssize_t>(i - positional_), args[i]);
    }
  } else if (varargs_) {
    a.varargs_ = Ref::check(PyTuple_New(0));
  }
  if (varkw_) a.varkw_ = Ref::check(PyDict_New());

  if (kwnames) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    std::vector<std::string_view> positional_only_given;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);  // borrowed
      PyObject* value = args[nargs + k];
      std::string_view kname = utf8(key);
      std::size_t i = 0;
      while (i < params_.size() && params_[i].name != kname) ++i;
      // A positional-only name does not block a keyword of the same name: with "f(a, /, **kw)" the
      // call f(1, a=2) binds a to 1 and puts 2 in kw under "a".
      if (i < params_.size() && params_[i].kind != Kind::positional_only) {
        if (a.values_[i]) throw Error(ErrorKind::type, fill("{} got multiple values for argument '{}'", full_name(), kname));
        a.values_[i] = value;
      } else if (varkw_) {
        if (PyDict_SetItem(a.varkw_.get(), key, value) < 0) throw PythonError{};
      } else if (i < params_.size()) {
        // Collected, not thrown at once, so that one error can name several.
        positional_only_given.push_back(params_[i].name);
      } else {
        throw Error(ErrorKind::type, fill("{} got an unexpected keyword argument '{}'", full_name(), kname));
      }
    }
    if (!positional_only_given.empty())
      throw Error(ErrorKind::type, fill("{} got some positional-only arguments passed as keyword arguments: {}",
                                        full_name(), name_list(positional_only_given)));
  }
  // With enough positional arguments and no keywords, the slots of the required positional
  // parameters are already filled and this scan is skipped.
  if (n < required_positional_ || kwnames) missing(a, Kind::positional_or_keyword);
  missing(a, Kind::keyword_only);
  return a;
}

Args Signature::parse_tuple(PyObject* args, PyObject* kwargs) const {
  Py_ssize_t n = args ? PyTuple_Size(args) : 0;
  Py_ssize_t nkw = kwargs ? PyDict_Size(kwargs) : 0;
  std::vector<PyObject*> flat(static_cast<std::size_t>(n + nkw));
  // Positional values come first, then keyword values in the order of kwnames: (1, 2) with {"x":
  // 3} becomes the array 1, 2, 3 with kwnames ("x",).
  for (Py_ssize_t i = 0; i < n; ++i) flat[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  Ref kwnames;
  if (nkw > 0) {
    kwnames = Ref::check(PyTuple_New(nkw));
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SetItem(kwnames.get(), k, key);
      flat[static_cast<std::size_t>(n + k)] = value;
      ++k;
    }
  }
  // kwnames only lives for this call: the values stay borrowed from kwargs, the keys are
  // needed only while binding.
  return parse(flat.data(), n, kwnames.get());
}

void Args::rethrow_for(std::string_view name) {
  try {
    // Rethrown only to sort the exception in flight by type; one that matches neither handler
    // leaves as it was.
    throw;
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::type) throw;
    throw Error(ErrorKind::type, fill("argument '{}': {}", name, e.message()));
  } catch (const PythonError&) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
    // This takes ownership and clears the error indicator, so str() below runs with no error
    // pending; cause must then be released or handed on along each way out.
    PyObject* cause = PyErr_GetRaisedException();
    // str() of the cause may fail (or give lone surrogates): the argument's name still says where.
    Ref text = Ref::steal(PyObject_Str(cause));
    Py_ssize_t size = 0;
    const char* utf8_text = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    std::string message =
        utf8_text ? fill("argument '{}': {}", name, std::string_view(utf8_text, size)) : std::string(name);
    // Drops an error left by a failed str() or UTF-8 reading before the next call into Python.
    PyErr_Clear();
    // The format "N" takes over the reference that release() gives up; "O" would leak it.
    Ref wrapped = Ref::steal(PyObject_CallFunction(PyExc_TypeError, "N", str(message).release()));
    if (!wrapped) {
      Py_DECREF(cause);
      throw PythonError{};
    }
    PyException_SetCause(wrapped.get(), cause);  // steals cause
    PyErr_SetRaisedException(wrapped.release());
    throw PythonError{};
  }
}

}  // namespace vorka::py
