/* tests/test_module_shim.c: the file a test-only module loads from; its code lives in the one
   library (built with the tests), so it shares the runtime and type objects users get.
   Built once per name with -DVORKA_TEST_NAME=_vorka_bridge_test. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define VORKA_CAT2(a, b) a##b
#define VORKA_CAT(a, b) VORKA_CAT2(a, b)

extern PyObject* VORKA_CAT(vorka_test_init, VORKA_TEST_NAME)(void);

PyMODINIT_FUNC VORKA_CAT(PyInit_, VORKA_TEST_NAME)(void) { return VORKA_CAT(vorka_test_init, VORKA_TEST_NAME)(); }
