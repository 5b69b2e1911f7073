// core/py/args.hpp: parameters declared once by their text signature; the parser and the
// docstring both come from it.
//
//   const py::Signature get_sig{"get($self, key, /, *, default=None)", "Return the value under key.", "Client"};
//   auto a = get_sig.parse(args, nargs, kwnames);           // METH_FASTCALL | METH_KEYWORDS
//   auto key = a.extract<std::string>("key");               // TypeError "argument 'key': ..."
//   PyObject* fallback = a.get("default");                  // borrowed, nullptr when not given
//
// Grammar: `$self` (skipped), `/` (the parameters before it are positional-only), `*` (those
// after it are keyword-only), `*args`, `**kwargs`, `name=default` (optional; the default text is
// documentation only: a missing optional argument reads as nullptr). Error texts are the
// binding layer's fixed ones ("{}() missing 1 required positional argument: 'key'" ...).
#pragma once

#include "core/py/convert.hpp"

#include <array>
#include <cxxabi.h>
#include <string>
#include <string_view>

namespace vorka::py {

class Args;

class Signature {
 public:
  static constexpr std::size_t max_params = 24;

  // text: "name(params)"; doc: the docstring text after the signature; cls: the class name for
  // error texts ("Client.get()"), or nullptr for a module function.
  explicit Signature(const char* text, const char* doc = "", const char* cls = nullptr);

  Args parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;
  Args parse_tuple(PyObject* args, PyObject* kwargs) const;  // for tp_new / tp_init / tp_call

  const char* name() const noexcept { return name_.c_str(); }
  const char* doc() const noexcept { return doc_.c_str(); }  // "name(params)\n--\n\n" + doc
  std::string full_name() const;                             // "Client.get()"
  std::size_t index_of(std::string_view param) const;        // throws on an undeclared name

 private:
  enum class Kind : std::uint8_t { positional_only, positional_or_keyword, keyword_only };
  struct Param {
    std::string name;
    Kind kind;
    bool required;
  };
  friend class Args;
  void missing(const Args& a, Kind which) const;  // throws when a required one is absent

  std::string name_, cls_, doc_;
  std::vector<Param> params_;
  std::size_t positional_ = 0;      // parameters that may come by position
  std::size_t required_positional_ = 0;
  bool varargs_ = false, varkw_ = false;
};

class Args {
 public:
  // The value of a declared parameter: borrowed, nullptr when it was not given.
  PyObject* get(std::string_view name) const { return values_[sig_->index_of(name)]; }
  PyObject* operator[](std::size_t i) const { return values_[i]; }
  bool has(std::string_view name) const { return get(name) != nullptr; }
  // *args as a tuple and **kwargs as a dict (empty when none came).
  const Ref& varargs() const noexcept { return varargs_; }
  const Ref& varkw() const noexcept { return varkw_; }

  // Converted value; a TypeError of the conversion gets the "argument '{}': " prefix.
  template <class T>
  T extract(std::string_view name) const {
    PyObject* o = get(name);
    if (!o) throw Error(ErrorKind::type, fill("{} missing required argument '{}'", sig_->full_name(), name));
    try {
      return py::extract<T>(o);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      rethrow_for(name);
    }
  }
  template <class T>
  T extract_or(std::string_view name, T fallback) const {
    PyObject* o = get(name);
    if (!o) return fallback;
    try {
      return py::extract<T>(o);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      rethrow_for(name);
    }
  }
  // Like extract_or, but None also means "not given".
  template <class T>
  std::optional<T> extract_optional(std::string_view name) const {
    PyObject* o = get(name);
    if (!o || o == Py_None) return std::nullopt;
    try {
      return py::extract<T>(o);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      rethrow_for(name);
    }
  }
  [[noreturn]] static void rethrow_for(std::string_view name);  // inside a catch block

 private:
  friend class Signature;
  const Signature* sig_ = nullptr;
  std::array<PyObject*, Signature::max_params> values_{};
  Ref varargs_, varkw_;
};

}  // namespace vorka::py
