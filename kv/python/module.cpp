// kv/python/module.cpp: init_qem_module, for vorka._qem and the standalone _qem.
#include "core/py/module.hpp"
#include "kv/python/classes.hpp"

namespace vorka {

// Fills a Python module with the KV classes and a doc string, one module_add per name. The steps
// run inside py::entry_status, which supplies the int result.
int init_qem_module(PyObject* module) {
  return py::entry_status([&] {
    py::module_add(module, "KvClient", kv::kv_client_type());
    py::module_add(module, "_PoolConfig", kv::pool_config_type());
    py::module_add(module, "_PoolStats", kv::pool_stats_type());
    py::module_add(module, "_KvPool", kv::kv_pool_type());
    py::module_add(module, "__doc__", py::str("KV store client for connecting to velmor via TCP"));
  });
}

}  // namespace vorka
