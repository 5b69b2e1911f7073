// runtime/registry.cpp: the task registry and spawn_loop_task.
#include "runtime/registry.hpp"
#include "runtime/errors.hpp"
#include "runtime/loop_impl.hpp"

namespace vorka::runtime {

void TaskRegistry::insert(std::uint64_t id, std::weak_ptr<TaskRecord> record) {
  std::unique_lock lock(m_);
  tasks_[id] = std::move(record);  // an entry with the same id would be replaced
}

void TaskRegistry::remove(std::uint64_t id) {
  std::unique_lock lock(m_);
  tasks_.erase(id);
}

std::size_t TaskRegistry::size() const {
  std::shared_lock lock(m_);
  return tasks_.size();
}

bool has_send(PyObject* o) {
  static const py::Name send{"send"};
  py::Ref attr = py::Ref::steal(PyObject_GetAttr(o, send.get()));
  if (attr) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::PythonError{};
  PyErr_Clear();
  return false;
}

namespace {

py::Ref copy_context() {
  // The module as sys.modules has it (a full import per task cost more than the rest of
  // create_task); imported only when it is not there.
  static const py::Name module_name{"contextvars"}, function_name{"copy_context"};
  py::Ref module = py::Ref::steal(PyImport_GetModule(module_name.get()));
  if (!module) {
    if (PyErr_Occurred()) throw py::PythonError{};
    module = py::Ref::check(PyImport_Import(module_name.get()));
  }
  py::Ref copy = py::Ref::check(PyObject_GetAttr(module.get(), function_name.get()));
  return py::Ref::check(PyObject_CallNoArgs(copy.get()));
}

}  // namespace

TaskRecord spawn_loop_task(LoopState& loop, PyObject* coro, std::optional<std::string> name,
                           PyObject* loop_object) {
  if (loop.closed.load()) throw loop_closed_error();
  if (!has_send(coro)) fail(Errc::create_task_needs_coroutine);
  auto cells = std::make_shared<TaskCells>();
  py::Ref context = copy_context();
  py::Ref loop_ref;
  if (loop_object) loop_ref = py::Ref::check(PyWeakref_NewRef(loop_object, nullptr));
  cells->coro = py::Ref::borrow(coro);

  TaskRecord record{std::move(name), cells, next_task_id()};
  // The registry entry and its removal hook exist before the first step can finish the task.
  auto copy = std::make_shared<TaskRecord>(record);
  auto registry = loop.registry;
  registry->insert(record.id, copy);
  cells->set_on_done([registry, copy]() mutable {
    registry->remove(copy->id);
    copy.reset();  // the strong copy kept the coroutine cell alive until now
  });
  start_driver(*loop.runtime, py::Ref::borrow(coro), std::move(context), cells, std::move(loop_ref));
  return record;
}

}  // namespace vorka::runtime
