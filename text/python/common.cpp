// text/python/common.cpp: argument helpers shared by the _text bindings.
#include "text/python/common.hpp"

#include "core/py/entry.hpp"
#include "core/text/number_text.hpp"

namespace vorka::text {

// Turns float formatting, memory failure and argument conversion into small calls the bindings
// share; conversion errors come from Args::extract.
std::string float_repr(double v) { return float_plain_text(v); }

// Throws a C++ exception carrying the Python type, so nothing after a call runs.
void raise_memory_error(const char* what) { throw py::Raise(PyExc_MemoryError, what); }

std::vector<std::string> extract_tokens(const py::Args& a, const char* name) {
  return a.extract<std::vector<std::string>>(name);
}

std::vector<std::vector<std::string>> extract_corpus(const py::Args& a, const char* name) {
  return a.extract<std::vector<std::vector<std::string>>>(name);
}

}  // namespace vorka::text
