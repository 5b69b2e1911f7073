// core/py/gc_pause.hpp: the cyclic collector held off while new objects are built.
//
//   {
//     py::GcPause pause;   // lock held; no Python code of the user's runs inside
//     for (...) PyList_Append(rows, make_row());
//   }                      // on again, unless it was off before
//
// Containers built from values cannot form cycles while they are built: a collection then only
// walks them again and again (a list of 200k new dicts with lists paid three full collections,
// most of its time). The count of new objects stays, so the next allocation after the pause
// collects once. No collection runs inside, so no finalizer of a cycle does either (a copy that
// must not run user code while it reads the original holds one for that). Keep the pause short
// and to work of its own: other code run inside would see the collector off.
#pragma once

#include "core/py/python.hpp"

namespace vorka::py {

class GcPause {
 public:
  GcPause() noexcept : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

}  // namespace vorka::py
