// src/populate.hpp: the module-population functions the package entry calls.
//
// Each fills the module it is given and returns 0, or -1 with the Python exception of its first
// failed addition set (the additions before it stay). The declarations are weak: a component
// that has not landed yet leaves its function null, and its module stays empty.
#pragma once

#include "core/py/python.hpp"

namespace vorka {

using Populate = int (*)(PyObject* module);

#define VORKA_POPULATE(name) [[gnu::weak]] int name(PyObject* module)
VORKA_POPULATE(init_zardin_module);
VORKA_POPULATE(init_qem_module);
VORKA_POPULATE(init_fetch_module);
VORKA_POPULATE(init_farsk_module);
VORKA_POPULATE(init_lumbra_module);
VORKA_POPULATE(init_tqdm_module);
VORKA_POPULATE(init_hive_module);
VORKA_POPULATE(init_log_module);
VORKA_POPULATE(init_typer_module);
VORKA_POPULATE(init_agent_module);
VORKA_POPULATE(add_agent_classes);  // _agent's classes without its docstring, for the alias
VORKA_POPULATE(init_array_module);
VORKA_POPULATE(init_frame_module);
VORKA_POPULATE(init_plot_module);
VORKA_POPULATE(init_media_module);
VORKA_POPULATE(init_text_module);
VORKA_POPULATE(init_cmd_module);
VORKA_POPULATE(init_util_module);
VORKA_POPULATE(init_pg_module);
VORKA_POPULATE(init_schema_module);
VORKA_POPULATE(init_runtime_module);
VORKA_POPULATE(init_api_module);
#undef VORKA_POPULATE

}  // namespace vorka
