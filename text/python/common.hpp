// text/python/common.hpp: argument helpers shared by the _text bindings.
#pragma once

#include <string>
#include <vector>

#include "core/py/args.hpp"
#include "core/py/convert.hpp"
#include "core/py/python.hpp"

namespace vorka::text {

// Repr text of a float: shortest round trip, positional, no fraction when whole.
std::string float_repr(double v);

// Runs native work without the interpreter lock, stopped by Ctrl+C (py::long_work); a table too
// large or an allocation failure becomes MemoryError.
template <class F>
auto without_gil(F&& work);

// A sequence of str (a str itself refused), copied.
std::vector<std::string> extract_tokens(const py::Args& a, const char* name);
// A sequence of sequences of str.
std::vector<std::vector<std::string>> extract_corpus(const py::Args& a, const char* name);

[[noreturn]] void raise_memory_error(const char* what);

}  // namespace vorka::text

#include <new>

#include "core/py/long_work.hpp"
#include "text/diff/lcs.hpp"

namespace vorka::text {

template <class F>
auto without_gil(F&& work) {
  try {
    return py::long_work(work);
  } catch (const TableTooLarge& e) {
    raise_memory_error("diff table too large for the two inputs");
  } catch (const std::bad_alloc&) {
    raise_memory_error("out of memory");
  }
}

}  // namespace vorka::text
