// tests/test_module.hpp: the entry of a test-only module built into the library.
//
//   VORKA_TEST_MODULE_INIT(_vorka_bridge_test) { return py::entry(...); }
//
// The shim (tests/test_module_shim.c) calls it from the module's own file.
#pragma once

#include "core/py/python.hpp"

#define VORKA_TEST_MODULE_INIT(name) extern "C" Py_EXPORTED_SYMBOL PyObject* vorka_test_init##name(void)
