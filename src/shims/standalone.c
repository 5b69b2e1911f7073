/* src/shims/standalone.c: a standalone module file (_agent.abi3.so ...) that forwards to the
   one vorka library, so the module shares its state and classes with the package.
   Built once per name with -DVORKA_SHIM_NAME=_agent. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define VORKA_CAT(a, b) a##b
#define VORKA_INIT(name) VORKA_CAT(PyInit_, name)
#define VORKA_STR2(x) #x
#define VORKA_STR(x) VORKA_STR2(x)

extern PyObject* vorka_init_standalone(const char* name);

PyMODINIT_FUNC VORKA_INIT(VORKA_SHIM_NAME)(void) { return vorka_init_standalone(VORKA_STR(VORKA_SHIM_NAME)); }
