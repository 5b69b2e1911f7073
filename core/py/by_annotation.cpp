// core/py/by_annotation.cpp: the reading of annotations and the conversions by it, written in
// Python (typing's introspection reads better there), behind a C++ face.
#include "core/py/by_annotation.hpp"

#include "core/py/annotations.hpp"
#include "core/py/convert.hpp"
#include "core/py/lazy.hpp"

namespace vorka::py {
namespace {

// Schema rules: a simple type goes by its __name__ ({"type": ...}); list, tuple, set and frozenset
// (bare, typing's or generic) are "array", with "items" for one element type that is simple, an
// Enum, a Literal or a dataclass; dict and Mapping are "object"; an Enum or a Literal is its JSON
// type (when every value has the same) with "enum" of its values (an Enum with values JSON cannot
// hold lists its names); a dataclass is "object" with its fields' schemas and required names (one
// met again inside itself is a bare "object"); Annotated[X, ...] is X's (the metadata dropped);
// Optional[X] and X | None are X's, and a union of more kinds is "anyOf" of theirs (None left out,
// repeats once). Anything else, or an annotation whose inspection raises, is "string".
constexpr const char* helper_source = R"PY(
import collections.abc, dataclasses, datetime, enum, inspect, pathlib, types, typing

DATETIME_FORMATS = ("%Y-%m-%d", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S")
_ARRAYS = (list, tuple, set, frozenset, collections.abc.Sequence, collections.abc.MutableSequence,
           collections.abc.Set, collections.abc.MutableSet)
_OBJECTS = (dict, collections.abc.Mapping, collections.abc.MutableMapping)
_CONTAINERS = {tuple: tuple, set: set, frozenset: frozenset, collections.abc.Set: set,
               collections.abc.MutableSet: set}
_SIMPLE = {"str": "string", "int": "integer", "float": "number", "bool": "boolean"}
_JSON_TYPES = {str: "string", int: "integer", float: "number", bool: "boolean"}


class Reading:
    __slots__ = ("kind", "optional", "type", "values", "choices", "names", "element", "container", "fields")

    def __init__(self, kind="any", optional=False):
        self.kind, self.optional, self.type = kind, optional, None
        self.values, self.choices, self.names = [], [], []
        self.element, self.container, self.fields = None, list, []


class Invalid(ValueError):
    pass


def unwrap(t):
    """Annotated[X, ...], Optional[X] and X | None as X; whether None was allowed."""
    optional = False
    for _ in range(100):
        origin = typing.get_origin(t)
        if origin is typing.Annotated:
            t = typing.get_args(t)[0]
        elif origin is typing.Union or origin is types.UnionType:
            args = typing.get_args(t)
            kept = [a for a in args if a is not type(None)]
            optional = optional or len(kept) != len(args)
            if len(kept) != 1:
                break
            t = kept[0]
        else:
            break
    return t, optional


def _is_class(t, base):
    return isinstance(t, type) and issubclass(t, base)


def _dataclass_fields(cls, seen):
    try:
        hints = typing.get_type_hints(cls, include_extras=True)
    except Exception:
        hints = {}
    fields = []
    for f in dataclasses.fields(cls):
        if not f.init:
            continue
        required = f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING
        fields.append((f.name, _read(hints.get(f.name, f.type), seen), required))
    return fields


def _read(t, seen):
    t, optional = unwrap(t)
    r = Reading(optional=optional)
    r.type = t
    origin, args = typing.get_origin(t), typing.get_args(t)
    if origin is typing.Literal:
        r.kind, r.values = "literal", list(args)
        r.choices = [str(a.value if isinstance(a, enum.Enum) else a) for a in args]
    elif _is_class(t, bool):
        r.kind = "bool"
    elif _is_class(t, enum.Enum):
        r.kind = "enum"
        for m in t:
            r.values.append(m.value)
            r.choices.append(str(m.value))
            r.names.append(m.name)
    elif _is_class(t, int):
        r.kind = "int"
    elif _is_class(t, float):
        r.kind = "float"
    elif _is_class(t, str):
        r.kind = "str"
    elif _is_class(t, pathlib.PurePath):
        r.kind = "path"
    elif _is_class(t, datetime.datetime):
        r.kind = "datetime"
    elif isinstance(t, type) and dataclasses.is_dataclass(t):
        if t in seen:  # met again inside itself: the same reading (None allowed where this place allows it)
            if not optional or seen[t].optional:
                return seen[t]
            r = Reading(optional=True)
            for name in Reading.__slots__:
                if name != "optional":
                    setattr(r, name, getattr(seen[t], name))
            return r
        r.kind = "dataclass"
        seen[t] = r
        r.fields.extend(_dataclass_fields(t, seen))  # in place: a copy made meanwhile shares the list
    else:
        base = t if origin is None else origin
        if base is tuple and args and not (len(args) == 2 and args[1] is Ellipsis):
            pass  # a fixed tuple (tuple[int, str]) is no sequence of one kind: taken as given
        elif any(base is a for a in _ARRAYS):
            r.kind, r.container = "sequence", _CONTAINERS.get(base, list)
            if base is tuple:
                r.element = _read(args[0], seen) if args else None
            elif len(args) == 1:
                r.element = _read(args[0], seen)
        elif any(base is o for o in _OBJECTS):
            r.kind = "mapping"
    return r


def read(annotation):
    if annotation is inspect.Parameter.empty:
        return Reading()
    try:
        return _read(annotation, {})
    except Exception:
        return Reading()


def describe(r):
    """What a C++ caller copies out: kind, optional, choices, names, element."""
    return r.kind, r.optional, r.choices, r.names, r.element


def member(cls, v):
    """The member whose value v is (its str() for a text), else whose name it is."""
    for m in cls:
        if type(m.value) is type(v) and m.value == v:
            return m
    if isinstance(v, str):
        for m in cls:
            if str(m.value) == v:
                return m
        for m in cls:
            if m.name == v:
                return m
    return None


def from_text(r, word):
    k = r.kind
    if k == "path":
        return r.type(word)
    if k == "enum":
        return member(r.type, word)
    if k == "literal":
        for v, c in zip(r.values, r.choices):
            if c == word:
                return v
        return None
    if k == "datetime":
        for f in DATETIME_FORMATS:
            try:
                return r.type.strptime(word, f)
            except ValueError:
                pass
        return None
    return word


def sequence_from(r, items):
    e = r.element
    return r.container(from_text(e, x) if e is not None and isinstance(x, str) else x for x in items)


def _shown(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, list):
        return "an array"
    if isinstance(v, dict):
        return "an object"
    return repr(v)


def _refuse(where, expected, v):
    raise Invalid(f"Invalid argument '{where}': expected {expected}, got {_shown(v)}")


def from_json(r, v, where):
    k = r.kind
    if v is None and (r.optional or k in ("any", "str")):
        return None
    if k in ("any", "str"):
        return v
    if k == "int":
        if type(v) is int:
            return v
        _refuse(where, "an integer", v)
    if k == "float":
        if type(v) in (int, float):
            return v
        _refuse(where, "a number", v)
    if k == "bool":
        if type(v) is bool:
            return v
        _refuse(where, "a boolean", v)
    if k == "path":
        if isinstance(v, str):
            return r.type(v)
        _refuse(where, "a path as a string", v)
    if k == "datetime":
        made = from_text(r, v) if isinstance(v, str) else None
        if made is not None:
            return made
        _refuse(where, "a date (YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS or YYYY-MM-DD HH:MM:SS)", v)
    if k in ("enum", "literal"):
        if k == "enum":
            made = member(r.type, v) if isinstance(v, (str, int, float, bool)) else None
            if made is not None:
                return made
        else:
            for value in r.values:
                if type(value) is type(v) and value == v:
                    return value
        _refuse(where, "one of " + ", ".join(repr(c) for c in r.choices), v)
    if k == "sequence":
        if type(v) is not list:
            _refuse(where, "an array", v)
        e = r.element
        if e is None:
            return r.container(v)
        return r.container(from_json(e, x, f"{where}[{i}]") for i, x in enumerate(v))
    if k == "mapping":
        if type(v) is dict:
            return v
        _refuse(where, "an object", v)
    if k == "dataclass":
        if type(v) is not dict:
            _refuse(where, "an object", v)
        made = {}
        for name, fr, required in r.fields:
            if name in v:
                made[name] = from_json(fr, v[name], f"{where}.{name}")
            elif required:
                raise Invalid(f"Invalid argument '{where}.{name}': a required field is missing")
        for name in v:
            if name not in made:
                raise Invalid(f"Invalid argument '{where}.{name}': no such field")
        return r.type(**made)
    return v


def arguments_from_json(readings, arguments):
    if type(arguments) is not dict:
        return arguments, None
    out = dict(arguments)
    try:
        for name, r in readings.items():
            if name in out:
                out[name] = from_json(r, out[name], name)
    except Invalid as e:
        return None, str(e)
    return out, None


def _simple(t):
    while typing.get_origin(t) is typing.Annotated:
        t = typing.get_args(t)[0]
    name = getattr(t, "__name__", None)
    return _SIMPLE.get(name) if isinstance(name, str) else None


def _choices(values, names):
    if not all(type(v) in _JSON_TYPES or v is None for v in values):
        return {"type": "string", "enum": list(names)}
    kinds = {_JSON_TYPES.get(type(v)) for v in values}
    schema = {"type": kinds.pop()} if len(kinds) == 1 and None not in kinds else {}
    schema["enum"] = list(values)
    return schema


def _schema(t, seen):
    while typing.get_origin(t) is typing.Annotated:
        t = typing.get_args(t)[0]
    origin, args = typing.get_origin(t), typing.get_args(t)
    if origin is typing.Union or origin is types.UnionType:
        kinds = []
        for a in args:
            if a is not type(None) and (k := _schema(a, seen)) not in kinds:
                kinds.append(k)
        return kinds[0] if len(kinds) == 1 else {"anyOf": kinds}
    if origin is typing.Literal:
        values = [a.value if isinstance(a, enum.Enum) else a for a in args]
        return _choices(values, [str(v) for v in values])
    if _is_class(t, enum.Enum):
        return _choices([m.value for m in t], [m.name for m in t])
    if isinstance(t, type) and dataclasses.is_dataclass(t):
        if t in seen:
            return {"type": "object"}
        seen = seen | {t}
        r = _read(t, {})
        try:
            hints = typing.get_type_hints(t, include_extras=True)
        except Exception:
            hints = {}
        properties = {}
        for f in dataclasses.fields(t):
            if f.init:
                properties[f.name] = _schema(hints.get(f.name, f.type), seen)
        schema = {"type": "object", "properties": properties}
        required = [name for name, _, needed in r.fields if needed]
        if required:
            schema["required"] = required
        return schema
    base = t if origin is None else origin
    if any(base is a for a in _ARRAYS):
        element = None
        if base is tuple:
            if len(args) == 2 and args[1] is Ellipsis:
                element = args[0]
        elif len(args) == 1:
            element = args[0]
        items = None
        if element is not None:
            bare = unwrap(element)[0] if typing.get_origin(element) is typing.Annotated else element
            if (typing.get_origin(bare) is typing.Literal or _is_class(bare, enum.Enum)
                    or (isinstance(bare, type) and dataclasses.is_dataclass(bare))):
                items = _schema(bare, seen)
            elif simple := _simple(element):
                items = {"type": simple}
        return {"type": "array", "items": items} if items else {"type": "array"}
    if any(base is o for o in _OBJECTS):
        return {"type": "object"}
    return {"type": _simple(t) or "string"}


def schema(annotation):
    try:
        return _schema(annotation, frozenset())
    except Exception:
        return {"type": "string"}
)PY";

struct Helpers {
  Ref read, describe, from_text, sequence_from, arguments_from_json, schema;
};

const Helpers& helpers() {
  static constinit Lazy<Helpers> made;
  return made.get([] {
    Ref m = source_module("<vorka.by_annotation>", helper_source);
    return Helpers{m.attr("read"),          m.attr("describe"),           m.attr("from_text"),
                   m.attr("sequence_from"), m.attr("arguments_from_json"), m.attr("schema")};
  });
}

constexpr ValueKind kind_named(std::string_view k) {
  if (k == "str") return ValueKind::text;
  if (k == "int") return ValueKind::integer;
  if (k == "float") return ValueKind::floating;
  if (k == "bool") return ValueKind::boolean;
  if (k == "path") return ValueKind::path;
  if (k == "enum") return ValueKind::enumeration;
  if (k == "literal") return ValueKind::literal;
  if (k == "datetime") return ValueKind::datetime;
  if (k == "sequence") return ValueKind::sequence;
  if (k == "mapping") return ValueKind::mapping;
  if (k == "dataclass") return ValueKind::dataclass;
  return ValueKind::any;
}

// The C++ copy of a Python reading; elements to the depth a command line can use (a list of a
// list is a list whose element is taken as given).
AnnotationReading copied(Ref reading, int depth) {
  AnnotationReading r;
  Ref described = helpers().describe.call(reading.get());
  r.kind = kind_named(extract<std::string>(PyTuple_GetItem(described.get(), 0)));
  r.optional = PyTuple_GetItem(described.get(), 1) == Py_True;
  r.choices = extract<std::vector<std::string>>(PyTuple_GetItem(described.get(), 2));
  r.names = extract<std::vector<std::string>>(PyTuple_GetItem(described.get(), 3));
  PyObject* element = PyTuple_GetItem(described.get(), 4);  // borrowed from the tuple
  if (element != Py_None && depth < 2)
    r.element = std::make_shared<const AnnotationReading>(copied(Ref::borrow(element), depth + 1));
  r.reading = std::move(reading);
  return r;
}

}  // namespace

AnnotationReading read_annotation(PyObject* func, PyObject* annotation) {
  Ref resolved = resolve_annotation(func, annotation);
  return copied(helpers().read.call(resolved.get()), 0);
}

Ref value_from_text(const AnnotationReading& reading, std::string_view word) {
  Ref made = helpers().from_text.call(reading.reading.get(), str(word).get());
  return made.get() == Py_None ? Ref{} : made;
}

Ref sequence_from(const AnnotationReading& reading, PyObject* items) {
  return helpers().sequence_from.call(reading.reading.get(), items);
}

std::variant<Ref, std::string> arguments_from_json(PyObject* readings, PyObject* arguments) {
  Ref pair = helpers().arguments_from_json.call(readings, arguments);
  PyObject* failure = PyTuple_GetItem(pair.get(), 1);  // borrowed from the pair
  if (failure != Py_None) return extract<std::string>(failure);
  return Ref::borrow(PyTuple_GetItem(pair.get(), 0));
}

Ref annotation_schema(PyObject* func, PyObject* annotation) {
  Ref resolved = resolve_annotation(func, annotation);
  return helpers().schema.call(resolved.get());
}

}  // namespace vorka::py
