// core/py/python.hpp: the one place that includes Python.h; the build defines Py_LIMITED_API for 3.12.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
