// qc/python/profiling.hpp: the Python classes over the profiling records, for the module's
// population and for the test-only module that builds the records no Python method makes.
//
//   py::Ref r = py::new_object<PyProfileResult>(PyProfileResult{std::move(result)});
//   const PhaseBreakdown& b = py::unwrap_checked<PyPhaseBreakdown>(obj).v;  // TypeError otherwise
#pragma once

#include "core/py/cls.hpp"
#include "qc/profile/records.hpp"

namespace vorka::qc {

struct PyGilTestConfig {
  GilTestConfig v;
};
struct PyProfileConfig {
  ProfileConfig v;
};
struct PyPhaseTiming {
  PhaseTiming v;
};
struct PyPhaseBreakdown {
  PhaseBreakdown v;
};
struct PyMemorySnapshot {
  MemorySnapshot v;
};
struct PyMemoryProfile {
  MemoryProfile v;
};
struct PyGilContentionResult {
  GilContentionResult v;
};
struct PyFlamegraphData {
  FlamegraphData v;
};
struct PyProfileResult {
  ProfileResult v;
};

// Steps 35-44 of _farsk: the profiling classes and generate_flamegraph, in their order.
void add_profiling_names(PyObject* m);

}  // namespace vorka::qc
