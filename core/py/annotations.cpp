// core/py/annotations.cpp: postponed annotations evaluated in their function's globals.
#include "core/py/annotations.hpp"

#include "core/py/convert.hpp"
#include "core/py/lazy.hpp"

namespace vorka::py {

namespace {

// Gives an annotation left as source text back as the object it names, by way of a small Python
// module held in this string. namespace_of peels wrappers off the callable until it reaches a
// dictionary of globals, and resolve evaluates text after text there. An error on the way ends the
// loop and gives back the last text reached, so a caller has to expect a text as a result.
constexpr const char* helper_source = R"(
import functools

def namespace_of(func):
    """The globals a callable's annotations were written in: a function's (under functools.wraps
    layers, a partial's function, a bound method's function), else its class's __call__'s."""
    target = func
    for _ in range(100):  # a longer chain is a loop
        if isinstance(target, functools.partial):
            target = target.func
            continue
        inner = getattr(target, "__wrapped__", None)
        if inner is None:
            inner = getattr(target, "__func__", None)
        if inner is None:
            break
        target = inner
    namespace = getattr(target, "__globals__", None)
    if not isinstance(namespace, dict):
        owner = target if isinstance(target, type) else type(target)
        call = getattr(owner, "__init__" if isinstance(target, type) else "__call__", None)
        namespace = getattr(getattr(call, "__func__", call), "__globals__", None)
    return namespace if isinstance(namespace, dict) else None

def resolve(func, annotation):
    try:
        namespace = namespace_of(func)
        if namespace is None:
            return annotation
        # A text may give another text (a quoted annotation under postponed evaluation: "'int'"
        # gives "int"): evaluated until it gives something else. A text seen before is a loop
        # (a global x = "x"), and so is a hundredth one; the text reached then comes back.
        seen = set()
        while isinstance(annotation, str) and annotation not in seen and len(seen) < 100:
            seen.add(annotation)
            annotation = eval(annotation, namespace)
        return annotation
    except Exception:
        return annotation  # the last text reached: the one that did not evaluate
)";

}  // namespace

Ref resolve_annotation(PyObject* func, PyObject* annotation) {
  // An annotation that is already an object goes back as it came, without a call into the helper
  // module.
  if (!is_str(annotation)) return Ref::borrow(annotation);
  static constinit Lazy<> resolve;
  const Ref& fn = resolve.get([] { return source_module("<vorka.annotations>", helper_source).attr("resolve"); });
  // The helper catches Exception only, so a KeyboardInterrupt or SystemExit raised while the
  // annotation's code runs is not turned into a text.
  return fn.call(func, annotation);
}

}  // namespace vorka::py
