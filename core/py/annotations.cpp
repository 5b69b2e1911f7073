// core/py/annotations.cpp: postponed annotations evaluated in their function's globals.
#include "core/py/annotations.hpp"

#include "core/py/convert.hpp"
#include "core/py/lazy.hpp"

namespace vorka::py {

namespace {

constexpr const char* helper_source = R"(
def resolve(func, annotation):
    try:
        target = func
        for _ in range(100):  # a longer chain of __wrapped__ is a loop
            inner = getattr(target, "__wrapped__", None)
            if inner is None:
                break
            target = inner
        namespace = getattr(target, "__globals__", None)
        if not isinstance(namespace, dict):
            return annotation
        return eval(annotation, namespace)
    except Exception:
        return annotation
)";

}  // namespace

Ref resolve_annotation(PyObject* func, PyObject* annotation) {
  if (!is_str(annotation)) return Ref::borrow(annotation);
  static constinit Lazy<> resolve;
  const Ref& fn = resolve.get([] { return source_module("<vorka.annotations>", helper_source).attr("resolve"); });
  return fn.call(func, annotation);
}

}  // namespace vorka::py
