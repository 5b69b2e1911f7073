"""Every public callable of the package has a signature and a docstring naming its arguments."""
import inspect
import re
import types

import vorka

PROPERTY_TYPES = (property, types.GetSetDescriptorType, types.MemberDescriptorType)


def public(name):
    return not name.startswith("_")


def public_callables():
    """(dotted name, object, is a property) for each public callable, each object once.

    Walks the submodules in vorka.__all__ and the modules they hold, their public functions
    and classes, and each class's own public methods and properties.
    """
    seen = set()
    modules = [(name, getattr(vorka, name)) for name in vorka.__all__]
    for module_name, module in modules:
        for name in sorted(dir(module)):
            if not public(name):
                continue
            obj = getattr(module, name)
            dotted = f"{module_name}.{name}"
            if id(obj) in seen:
                continue
            if isinstance(obj, types.ModuleType):
                seen.add(id(obj))
                modules.append((dotted, obj))
            elif isinstance(obj, type):
                seen.add(id(obj))
                yield dotted, obj, False
                for attr_name, attr in vars(obj).items():
                    if not public(attr_name):
                        continue
                    if isinstance(attr, PROPERTY_TYPES):
                        yield f"{dotted}.{attr_name}", attr, True
                    elif callable(attr) or isinstance(attr, (classmethod, staticmethod)):
                        yield f"{dotted}.{attr_name}", getattr(obj, attr_name), False
            elif callable(obj):
                seen.add(id(obj))
                yield dotted, obj, False


def faults_of(obj, is_property):
    """What the object's documentation lacks, as short texts (empty when nothing)."""
    doc = obj.__doc__ if is_property else inspect.getdoc(obj)
    if not doc or not doc.strip():
        faults = ["no docstring"]
    else:
        faults = []
    if is_property:
        return faults
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return faults + ["no signature"]
    if faults:
        return faults
    unnamed = [name for name in signature.parameters
               if name not in ("self", "cls") and not re.search(rf"\b{re.escape(name)}\b", doc)]
    if unnamed:
        faults.append("docstring does not name " + ", ".join(unnamed))
    repeated = [h for h in ("Args:", "Returns:", "Raises:") if len(re.findall(rf"(?m)^{h}$", doc)) > 1]
    if repeated:
        faults.append("docstring has more than one " + ", ".join(repeated))
    return faults


def test_public_callables_found():
    names = {name for name, _, _ in public_callables()}
    assert {"_plot.Chart.add_bar", "_runtime.Handle", "_media.image.Image"} <= names


def test_every_public_callable_has_signature_and_documented_arguments():
    report = []
    for name, obj, is_property in public_callables():
        faults = faults_of(obj, is_property)
        if faults:
            report.append(f"{name}: {'; '.join(faults)}")
    assert not report, f"{len(report)} public callables lack documentation:\n" + "\n".join(report)
