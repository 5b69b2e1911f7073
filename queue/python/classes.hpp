// queue/python/classes.hpp: the native values behind the _lumbra classes.
//
// Every class holds plain native records (no Python objects, no connections) and never changes
// after construction, so no method needs an exclusive borrow. A signature's record is immutable
// and shared by the workflows built from it: a Group of 10,000 signatures takes references, not
// 10,000 deep copies of their arguments.
#pragma once

#include <memory>
#include <vector>

#include "core/py/args.hpp"
#include "core/uuid.hpp"
#include "queue/steps.hpp"

namespace vorka::queue::python {

struct TaskValue {
  TaskRecord task;
};
using SharedSignature = std::shared_ptr<const SignatureRecord>;

struct SignatureValue {
  SharedSignature sig;
};
struct AsyncResultValue {
  Uuid id;
};
struct ChainValue {
  std::vector<SharedSignature> tasks;
};
struct GroupValue {
  std::vector<SharedSignature> tasks;
};
struct ChordValue {
  std::vector<SharedSignature> header;
  SharedSignature callback;
};
struct GroupResultValue {
  std::vector<Uuid> ids;
};

// Type objects, made on first use (for the module population).
PyTypeObject* task_type();
PyTypeObject* signature_type();
PyTypeObject* async_result_type();
PyTypeObject* chain_type();
PyTypeObject* group_type();
PyTypeObject* group_result_type();
PyTypeObject* chord_type();

// Task.__new__'s fields from its arguments, and the module function doing the same.
TaskRecord task_record_from_tuple(PyObject* args, PyObject* kwargs);
extern const py::Signature create_task_sig;
PyObject* create_task(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw);

}  // namespace vorka::queue::python
