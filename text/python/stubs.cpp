// text/python/stubs.cpp: submodules whose members land in later steps.
#include "text/python/assembly.hpp"

namespace vorka::text {
void fill_segment(PyObject*) {}
}  // namespace vorka::text
