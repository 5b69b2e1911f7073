// core/py/by_annotation.cpp: the reading of annotations and the conversions by it, written in
// Python (typing's introspection reads better there), behind a C++ face.
#include "core/py/by_annotation.hpp"

#include "core/py/annotations.hpp"
#include "core/py/convert.hpp"
#include "core/py/lazy.hpp"

namespace vorka::py {
namespace {

// Reads a Python type annotation into linked Reading nodes and works from them: it converts
// command-line words and JSON arguments, and writes a JSON Schema. The Python half does the
// introspection and the converting. The C++ half resolves postponed texts first, calls the Python
// functions, and copies the outer levels of a reading into an AnnotationReading. The Python node
// stays attached to that copy, because value_from_text and sequence_from hand it back to Python. A
// value that does not fit raises Invalid inside Python and reaches the C++ caller as a text in a
// variant, not as an exception.
constexpr const char* helper_source = R"PY(
import collections.abc, dataclasses, datetime, decimal, enum, inspect, math, pathlib, re, types, typing, uuid

_ARRAYS = (list, tuple, set, frozenset, collections.abc.Sequence, collections.abc.MutableSequence,
           collections.abc.Set, collections.abc.MutableSet, collections.abc.Iterable, collections.abc.Collection)
_OBJECTS = (dict, collections.abc.Mapping, collections.abc.MutableMapping)
_CONTAINERS = {tuple: tuple, set: set, frozenset: frozenset, collections.abc.Set: set,
               collections.abc.MutableSet: set}
_JSON_TYPES = {str: "string", int: "integer", float: "number", bool: "boolean"}
_DECLARED = {"string": str, "integer": int, "number": float, "boolean": bool, "array": list, "object": dict,
             "null": type(None)}
_INT_TEXT = re.compile(r"[+-]?[0-9]+(?:_[0-9]+)*(?:\.0+)?", re.ASCII)
_FLOAT_TEXT = re.compile(r"[+-]?(?:inf|infinity|nan|(?:[0-9]+(?:_[0-9]+)*(?:\.(?:[0-9]+(?:_[0-9]+)*)?)?"
                         r"|\.[0-9]+(?:_[0-9]+)*)(?:e[+-]?[0-9]+)?)", re.ASCII | re.IGNORECASE)
_DATETIME_TEXT = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[Tt ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:[.,]([0-9]+))?)?"
                            r"(?:([Zz])|([+-])([0-9]{2}):?([0-9]{2}))?)?", re.ASCII)
_TRUE = frozenset(("1", "on", "t", "true", "y", "yes"))
_FALSE = frozenset(("0", "off", "f", "false", "n", "no"))
_MISS = object()
_EXPECTED = {
    "str": "a string", "int": "an integer", "float": "a number",
    "bool": "a boolean (true/false, yes/no, on/off, y/n, t/f, 1/0)",
    "path": "a path as a string", "uuid": "a UUID", "decimal": "a decimal number",
    "datetime": "a date-time (ISO 8601: YYYY-MM-DD[THH:MM[:SS[.ffffff]]][Z|+HH:MM])",
    "date": "a date (YYYY-MM-DD)", "sequence": "an array", "mapping": "an object", "dataclass": "an object",
    "none": "null",
}


class Reading:
    __slots__ = ("kind", "optional", "type", "values", "choices", "names", "element", "key", "container",
                 "fields", "members")

    def __init__(self, kind="any", optional=False):
        self.kind, self.optional, self.type = kind, optional, None
        self.values, self.choices, self.names = [], [], []
        self.element = self.key = None
        self.container, self.fields, self.members = list, [], []


class Invalid(ValueError):
    def __init__(self, where, expected, value=_MISS, text=None):
        super().__init__(where)
        self.where, self.expected, self.value, self.text = where, expected, value, text


def unwrap(t, seen):
    """Annotated[X, ...], Optional[X], X | None, NewType("N", X) and `type N = X` as X; whether None
    was allowed; the aliases gone through. An alias met again inside itself (in `seen`, being read)
    is Any there: `type Json = dict[str, Json] | list[Json] | str | ...` reads one level deep."""
    optional = False
    aliases = []
    for _ in range(100):
        origin = typing.get_origin(t)
        if isinstance(t, typing.NewType):
            t = t.__supertype__
        elif isinstance(t, typing.TypeAliasType):
            if t in seen:
                return typing.Any, optional, aliases
            aliases.append(t)
            t = t.__value__
        elif origin is typing.Annotated:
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
    return t, optional, aliases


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
    t, optional, aliases = unwrap(t, seen)
    for a in aliases:  # being read: met again below, each is Any
        seen[a] = None
    try:
        return _read_unwrapped(t, optional, seen)
    finally:
        for a in aliases:
            del seen[a]


def _read_unwrapped(t, optional, seen):
    r = Reading(optional=optional)
    r.type = t
    origin, args = typing.get_origin(t), typing.get_args(t)
    if origin is typing.Union or origin is types.UnionType:
        r.kind = "union"
        r.members = [_read(a, seen) for a in args if a is not type(None)]
    elif t is None or t is type(None):
        r.kind, r.optional = "none", True
    elif t is typing.Any or t is object:
        pass
    elif origin is typing.Literal:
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
    elif _is_class(t, datetime.date):
        r.kind = "date"
    elif _is_class(t, uuid.UUID):
        r.kind = "uuid"
    elif _is_class(t, decimal.Decimal):
        r.kind = "decimal"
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
        if base is tuple and (args or t == tuple[()]) and not (len(args) == 2 and args[1] is Ellipsis):
            r.kind = "tuple"  # a fixed tuple: its items by position (tuple[()] none)
            r.members = [] if args in ((), ((),)) else [_read(a, seen) for a in args]
        elif any(base is a for a in _ARRAYS):
            r.kind, r.container = "sequence", _CONTAINERS.get(base, list)
            if base is tuple:
                r.element = _read(args[0], seen) if args else None
            elif len(args) == 1:
                r.element = _read(args[0], seen)
        elif any(base is o for o in _OBJECTS):
            r.kind = "mapping"
            if len(args) == 2:
                r.key, r.element = _read(args[0], seen), _read(args[1], seen)
    return r


def read(annotation):
    if annotation is inspect.Parameter.empty:
        return Reading()
    try:
        return _read(annotation, {})
    except Exception:
        return Reading()


def declared(parameters):
    """Readings of declared JSON Schema type names: [(name, type name, required)] -> {name: reading}."""
    out = {}
    for name, type_name, required in parameters:
        t = _DECLARED.get(type_name)
        if t is not None:
            out[name] = _read(t if required else typing.Optional[t], {})
    return out


def describe(r):
    """What a C++ caller copies out: kind, optional, choices, names, element."""
    return r.kind, r.optional, r.choices, r.names, r.element


def expected(r):
    k = r.kind
    if k in ("enum", "literal"):
        return "one of " + ", ".join(repr(c) for c in r.choices)
    if k == "union":
        return " or ".join(dict.fromkeys(expected(m) for m in r.members))
    if k == "tuple":
        return f"an array of {len(r.members)} items"
    return _EXPECTED.get(k, "a value")


# ---- the lax readings of one value (pydantic's lax mode: text and numbers where they mean the same) ----

def _int(v):
    t = type(v)
    if t is int:
        return v
    if t is bool:
        return int(v)
    if t is float:
        return int(v) if math.isfinite(v) and v.is_integer() else _MISS
    if t is str:
        s = v.strip()
        if _INT_TEXT.fullmatch(s):
            try:
                return int(s.partition(".")[0])
            except ValueError:  # past the interpreter's limit on digits
                return _MISS
    return _MISS


def _float(v):
    t = type(v)
    if t is float:
        return v
    if t is int or t is bool:
        try:
            return float(v)
        except OverflowError:
            return _MISS
    if t is str:
        s = v.strip()
        if _FLOAT_TEXT.fullmatch(s):
            return float(s)
    return _MISS


def _bool(v):
    t = type(v)
    if t is bool:
        return v
    if (t is int or t is float) and v in (0, 1):
        return v == 1
    if t is str:
        s = v.lower()
        if s in _TRUE:
            return True
        if s in _FALSE:
            return False
    return _MISS


def _decimal(v):
    t = type(v)
    try:
        if t is int:
            return decimal.Decimal(v)
        if t is float:
            d = decimal.Decimal(repr(v)) if math.isfinite(v) else None
        elif t is str:
            d = decimal.Decimal(v.strip())
        else:
            return _MISS
    except (decimal.InvalidOperation, ValueError):
        return _MISS
    return d if d is not None and d.is_finite() else _MISS


def datetime_from_text(cls, s):
    """An ISO 8601 / RFC 3339 date-time: a date alone is its midnight; seconds and a fraction (after a
    point or a comma, past six digits cut) may be left out; Z or an offset (+HH:MM or +HHMM) makes it
    aware, without one it is naive. None when the text is none, or names no time a datetime holds
    (a 60th second, hour 24, year 0, an offset of a day)."""
    m = _DATETIME_TEXT.fullmatch(s)
    if m is None:
        return None
    year, month, day, hour, minute, second, fraction, z, sign, oh, om = m.groups()
    try:
        zone = None
        if z is not None:
            zone = datetime.timezone.utc
        elif sign is not None:
            if int(om) > 59:
                return None
            minutes = (-1 if sign == "-" else 1) * (int(oh) * 60 + int(om))
            zone = datetime.timezone.utc if minutes == 0 else datetime.timezone(datetime.timedelta(minutes=minutes))
        micro = int((fraction or "")[:6].ljust(6, "0"))
        return cls(int(year), int(month), int(day), int(hour or 0), int(minute or 0), int(second or 0), micro, zone)
    except (OverflowError, ValueError):
        return None


def _date(cls, s):
    d = datetime_from_text(datetime.datetime, s)
    if d is None or d.time() != datetime.time(0):  # a date-time is a date only at its midnight
        return _MISS
    return cls(d.year, d.month, d.day)


def _member(r, v, strict, words):
    cls = r.type
    if words and type(v) is str:  # a command line's word: the member whose value's text it is, else whose name
        for m in cls:
            if str(m.value) == v:
                return m
        for m in cls:
            if m.name == v:
                return m
        return _MISS
    for m in cls:
        if type(m.value) is type(v) and m.value == v:
            return m
    if strict:
        return _MISS
    if type(v) in (bool, int, float):  # a number equal to a numeric value (true is 1)
        for m in cls:
            if type(m.value) in (int, float) and m.value == v:
                return m
    for base, lax in ((int, _int), (float, _float), (str, None)):
        if issubclass(cls, base):
            if lax is not None and (x := lax(v)) is not _MISS:
                for m in cls:
                    if m.value == x:
                        return m
            break
    if type(v) is str:  # a member's name
        for m in cls:
            if m.name == v:
                return m
    return _MISS


def _literal(r, v, strict, words):
    if words and type(v) is str:
        for value, c in zip(r.values, r.choices):
            if c == v:
                return value
        return _MISS
    for value in r.values:
        if type(value) is type(v) and value == v:
            return value
    if not strict and type(v) in (bool, int, float):  # a number equal to an int or bool value (1 is True)
        for value in r.values:
            if type(value) in (int, bool) and value == v:
                return value
    return _MISS


def convert(r, v, where, strict=False, words=False):
    """The value v (from JSON, or a command line's word when `words`) as the reading makes it;
    raises Invalid. `strict`: only a value of the very type (a union's first pass)."""
    k = r.kind
    if v is None:
        if r.optional or k in ("any", "none") or (k == "literal" and any(x is None for x in r.values)):
            return None
        raise Invalid(where, expected(r), v)
    if k == "any":
        return v
    if words and k in ("mapping", "dataclass", "tuple", "sequence", "str"):
        return v  # a word is no object or array: taken as given
    made = _MISS
    t = type(v)
    if k == "str":
        made = v if t is str else _MISS
    elif k == "int":
        made = v if t is int else _MISS if strict else _int(v)
    elif k == "float":
        made = v if t is float else _MISS if strict else _float(v)
    elif k == "bool":  # a word may have spaces around it (typer strips it; pydantic's JSON text may not)
        made = v if t is bool else _MISS if strict else _bool(v.strip() if words else v)
    elif k == "enum":
        made = _member(r, v, strict, words)
    elif k == "literal":
        made = _literal(r, v, strict, words)
    elif k == "none":
        made = _MISS
    elif k == "union":
        for strict_pass in (True,) if strict else (True, False):
            for m in r.members:
                try:
                    return convert(m, v, where, strict_pass, words)
                except Invalid:
                    pass
    elif strict and k in ("path", "uuid", "decimal", "datetime", "date"):
        made = v if isinstance(v, r.type) else _MISS  # text is read only in the lax pass
    elif k == "path":
        made = r.type(v) if t is str else _MISS
    elif k == "uuid":
        if t is str:
            try:
                made = r.type(v)
            except ValueError:
                pass
    elif k == "decimal":
        made = _decimal(v)
        if made is not _MISS and r.type is not decimal.Decimal:
            made = r.type(made)
    elif k == "datetime":
        if t is str:
            made = datetime_from_text(r.type, v)
            if made is None:
                made = _MISS
    elif k == "date":
        made = _date(r.type, v) if t is str else _MISS
    elif k == "sequence":
        if t is list or t is tuple:
            e = r.element
            items = v if e is None else [convert(e, x, f"{where}[{i}]", strict, words) for i, x in enumerate(v)]
            try:
                return r.container(items)
            except TypeError as error:  # a set of items that cannot be hashed
                raise Invalid(where, expected(r), v, f"Invalid argument '{where}': {error}") from None
    elif k == "tuple":
        if (t is list or t is tuple) and len(v) == len(r.members):
            return tuple(convert(m, x, f"{where}[{i}]", strict, words) for i, (m, x) in enumerate(zip(r.members, v)))
        if t is list or t is tuple:
            raise Invalid(where, expected(r), v, f"Invalid argument '{where}': expected an array of "
                                                   f"{len(r.members)} items, got {len(v)}")
    elif k == "mapping":
        if t is dict:
            if r.key is None:
                return dict(v)
            return {convert(r.key, key, f"{where}.{key}", strict, words):
                    convert(r.element, value, f"{where}.{key}", strict, words) for key, value in v.items()}
    elif k == "dataclass":
        if t is dict:
            made = {}
            for name, fr, required in r.fields:
                if name in v:
                    made[name] = convert(fr, v[name], f"{where}.{name}", strict, words)
                elif required:
                    raise Invalid(where, "", v, f"Invalid argument '{where}.{name}': a required field is missing")
            for name in v:
                if name not in made:
                    raise Invalid(where, "", v, f"Invalid argument '{where}.{name}': no such field")
            try:
                return r.type(**made)
            except (ValueError, TypeError) as error:  # its __post_init__ refusing the values (pydantic's rule)
                raise Invalid(where, "", v, f"Invalid argument '{where}': {error}") from None
    else:
        return v
    if made is _MISS:
        raise Invalid(where, expected(r), v)
    return made


def shown(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, list):
        return "an array"
    if isinstance(v, dict):
        return "an object"
    try:
        text = repr(v)
    except Exception:  # an int past the interpreter's limit on digits, an object whose repr raises
        return f"<unprintable {type(v).__name__} object>"
    return text if len(text) <= 50 else text[:25] + "..." + text[-24:]  # a long value cut as pydantic cuts it


def message(e, prefix="Invalid argument"):
    if e.text is not None:
        return e.text if prefix == "Invalid argument" else prefix + e.text[len("Invalid argument"):]
    return f"{prefix} '{e.where}': expected {e.expected}, got {shown(e.value)}"


def from_text(r, word):
    """(the value, None), or (None, what was expected) when the word does not convert."""
    try:
        return convert(r, word, "", words=True), None
    except Invalid as e:
        return None, e.expected or expected(r)


def sequence_from(r, items):
    """A sequence reading's container of already converted items."""
    return r.container(items)


def arguments_from_json(readings, arguments, prefix):
    if type(arguments) is not dict:
        return arguments, None
    out = dict(arguments)
    try:
        for name, r in readings.items():
            if name in out:
                out[name] = convert(r, out[name], name)
    except Invalid as e:
        return None, message(e, prefix)
    return out, None


# ---- schemas (the JSON Schema pydantic writes for the same annotation, without titles and $defs) ----

def _choices(values, names):
    if not all(type(v) in _JSON_TYPES or v is None for v in values):
        return {"type": "string", "enum": list(names)}
    kinds = {_JSON_TYPES.get(type(v)) for v in values}
    schema = {"type": kinds.pop()} if len(kinds) == 1 and None not in kinds else {}
    schema["enum"] = list(values)
    return schema


_FORMATS = {"datetime": "date-time", "date": "date", "uuid": "uuid", "path": "path"}


def _schema(r, seen):
    k = r.kind
    if k == "union":
        kinds = []
        for m in r.members:
            if (s := _schema(m, seen)) not in kinds:
                kinds.append(s)
        schema = kinds[0] if len(kinds) == 1 else {"anyOf": kinds}
    elif k == "none":
        return {"type": "null"}
    elif k in ("str", "int", "float", "bool"):
        schema = {"type": {"str": "string", "int": "integer", "float": "number", "bool": "boolean"}[k]}
    elif k in _FORMATS:
        schema = {"type": "string", "format": _FORMATS[k]}
    elif k == "decimal":
        schema = {"anyOf": [{"type": "number"}, {"type": "string"}]}
    elif k == "literal":
        values = [a.value if isinstance(a, enum.Enum) else a for a in r.values]
        schema = _choices(values, [str(v) for v in values])
    elif k == "enum":
        schema = _choices(r.values, r.names)
    elif k == "dataclass":
        if r.type in seen:
            schema = {"type": "object"}
        else:
            inner = seen | {r.type}
            schema = {"type": "object", "properties": {name: _schema(fr, inner) for name, fr, _ in r.fields}}
            required = [name for name, _, needed in r.fields if needed]
            if required:
                schema["required"] = required
    elif k == "tuple":
        n = len(r.members)
        schema = {"type": "array", "prefixItems": [_schema(m, seen) for m in r.members], "minItems": n, "maxItems": n}
        if n == 0:  # tuple[()]: no items at all
            del schema["prefixItems"]
    elif k == "sequence":
        schema = {"type": "array"}
        if r.element is not None:  # list[Any]: items of any schema, {}
            schema["items"] = {} if r.element.kind == "any" else _schema(r.element, seen)
        if r.container in (set, frozenset):
            schema["uniqueItems"] = True
    elif k == "mapping":
        schema = {"type": "object"}
        if r.element is not None:
            schema["additionalProperties"] = True if r.element.kind == "any" else _schema(r.element, seen)
    else:
        schema = {"type": "string"}
    if r.optional and k != "none" and schema != {}:
        return {"anyOf": (schema["anyOf"] if list(schema) == ["anyOf"] else [schema]) + [{"type": "null"}]}
    return schema


def schema(annotation):
    try:
        return _schema(_read(annotation, {}), frozenset())
    except Exception:
        return {"type": "string"}
)PY";

// The entry points of the Python module. C++ reaches the rest of it, such as _read, convert and
// _schema, through them, so a change to what one of them takes or returns has to be matched in the
// C++ function that calls it.
struct Helpers {
  Ref read, describe, from_text, sequence_from, arguments_from_json, schema, declared;
};

// Builds the Python module inside the callback given to Lazy, which puts off its imports until
// something here is first used; the functions below share the one result.
const Helpers& helpers() {
  static constinit Lazy<Helpers> made;
  return made.get([] {
    // The module object itself may go once its functions are taken out: a Python function holds
    // the globals it was defined in, and with them _read, convert and the tables.
    Ref m = source_module("<vorka.by_annotation>", helper_source);
    // Filled by position, so the order has to follow the fields of Helpers. They all have the type
    // Ref, and a swapped pair would compile and call the wrong function.
    return Helpers{m.attr("read"),          m.attr("describe"),           m.attr("from_text"),
                   m.attr("sequence_from"), m.attr("arguments_from_json"), m.attr("schema"),
                   m.attr("declared")};
  });
}

// Translates the kind set by _read_unwrapped; the spellings are a contract between the two
// languages. A kind added in Python without a line here can still convert there, but C++ callers
// would see it as any.
constexpr ValueKind kind_named(std::string_view k) {
  if (k == "str") return ValueKind::text;
  if (k == "int") return ValueKind::integer;
  if (k == "float") return ValueKind::floating;
  // bool is a subclass of int, so _read_unwrapped tests for it first; in the other order a flag
  // would be read as an integer.
  if (k == "bool") return ValueKind::boolean;
  if (k == "path") return ValueKind::path;
  // Enum classes are also tested before int and str, so an IntEnum arrives here with its choices
  // and not as a plain integer.
  if (k == "enum") return ValueKind::enumeration;
  // Literal["a", 1] keeps its values in Python and sends their texts "a" and "1" as choices; the
  // command-line word "1" matches the second text and gives the integer 1.
  if (k == "literal") return ValueKind::literal;
  // datetime is a subclass of date and is tested first; read as a date, it would refuse a text
  // whose time is not midnight.
  if (k == "datetime") return ValueKind::datetime;
  if (k == "date") return ValueKind::date;
  if (k == "uuid") return ValueKind::uuid;
  if (k == "decimal") return ValueKind::decimal;
  // Optional[int] does not come here: unwrap takes None out, finds one member left, and the result
  // is an integer with optional set. "int | str | None" keeps two members, so it is a union with
  // optional set.
  if (k == "union") return ValueKind::union_of;
  if (k == "none") return ValueKind::none;
  // tuple[int, str] has a fixed length and is read by position. tuple[int, ...] and a bare tuple
  // have no fixed length and arrive as sequences whose container is tuple.
  if (k == "tuple") return ValueKind::fixed_tuple;
  if (k == "sequence") return ValueKind::sequence;
  if (k == "mapping") return ValueKind::mapping;
  // A dataclass's node is recorded in seen before its fields are read, so a field of the same
  // class refers back to that node, or to a copy that allows None and shares the field list, and
  // the reading ends. The fields stay in Python: describe does not pass them on.
  if (k == "dataclass") return ValueKind::dataclass;
  // Also the kind of a parameter without an annotation, of Any and object, of a class the reader
  // does not know, and of an annotation whose reading raised. convert hands such a value back
  // unchanged.
  return ValueKind::any;
}

// The C++ copy of a Python reading; elements to the depth a command line can use (a list of a
// list is a list whose element is taken as given).
AnnotationReading copied(Ref reading, int depth) {
  AnnotationReading r;
  // describe gives a tuple of kind, optional, choices, names and element, read by position below;
  // both sides have to change together.
  Ref described = helpers().describe.call(reading.get());
  r.kind = kind_named(extract<std::string>(PyTuple_GetItem(described.get(), 0)));
  // An identity test is enough because the Python side stores a real bool in optional; another
  // truthy object would read as false here.
  r.optional = PyTuple_GetItem(described.get(), 1) == Py_True;
  // For an enum, choices holds the texts of the values and names the member names at the same
  // indexes: a member RED = 1 gives "1" and "RED". A literal fills choices only.
  r.choices = extract<std::vector<std::string>>(PyTuple_GetItem(described.get(), 2));
  r.names = extract<std::vector<std::string>>(PyTuple_GetItem(described.get(), 3));
  PyObject* element = PyTuple_GetItem(described.get(), 4);  // borrowed from the tuple
  // Depth starts at 0 in read_annotation and grows by one per element. For list[list[list[int]]]
  // the three lists are copied at depths 0, 1 and 2; at depth 2 the test fails, so the innermost
  // copy has its element left unset. The attached Python reading still knows the int.
  if (element != Py_None && depth < 2)
    r.element = std::make_shared<const AnnotationReading>(copied(Ref::borrow(element), depth + 1));
  // Moved last, since describe needs the reading above; the copy keeps it for later conversions.
  r.reading = std::move(reading);
  return r;
}

}  // namespace

AnnotationReading read_annotation(PyObject* func, PyObject* annotation) {
  // Texts have to be evaluated before read sees them. A text that could not be evaluated comes
  // through as a str object, which matches none of the reader's cases and ends as any, so a
  // misspelled annotation turns conversion off for that parameter and raises nothing.
  Ref resolved = resolve_annotation(func, annotation);
  // For Optional[list[int]], unwrap takes off the None, the list is read as a sequence, and its
  // element is read in turn: the copy has the kind sequence, optional true and an integer element.
  return copied(helpers().read.call(resolved.get()), 0);
}

// Gives the converted value, or a text saying what was expected. For an integer, "1_000" gives
// 1000 and "7.0" gives 7, while "7.5" gives the text "an integer". A sequence, tuple, mapping or
// dataclass takes the word as it stands, so a caller that wants list items has to convert them one
// by one with the element's reading and join them with sequence_from.
std::variant<Ref, std::string> value_from_text(const AnnotationReading& reading, std::string_view word) {
  // A union tries its members strictly first, then laxly, in the order written. With "int | float"
  // the word "5" fails both strict tries and the lax pass gives the integer 5; with "int | str"
  // the strict pass already accepts it as the text "5". The temporary made by str(word) lives
  // until the end of this statement, which covers the call.
  Ref pair = helpers().from_text.call(reading.reading.get(), str(word).get());
  // The second item decides, not the first, because None can be a converted value: for
  // Literal["a", None] the word "None" gives the pair (None, None), which is a success.
  PyObject* expected = PyTuple_GetItem(pair.get(), 1);  // borrowed from the pair
  if (expected != Py_None) return extract<std::string>(expected);
  // The item belongs to the pair, so the returned Ref needs its own hold on it before the pair
  // goes at the end of this function.
  return Ref::borrow(PyTuple_GetItem(pair.get(), 0));
}

// Calls the container type chosen when the annotation was read, so for set[int] the items 1, 2, 2
// become {1, 2}. The items must be converted beforehand, as nothing here looks at the element's
// reading. A set of items that cannot be hashed raises TypeError, which this helper, unlike
// convert, does not turn into a message.
Ref sequence_from(const AnnotationReading& reading, PyObject* items) {
  return helpers().sequence_from.call(reading.reading.get(), items);
}

// Converts the arguments that have a reading and leaves the others as they are; an absent one is
// not reported here. With an integer reading for "n", {"n": "3", "x": true} becomes {"n": 3, "x":
// true}. The work is done on a copy of the dict, so the caller's dict keeps its entries when a
// later argument fails. The values of readings must be Python Reading objects, such as
// declared_readings gives, not C++ copies.
std::variant<Ref, std::string> arguments_from_json(PyObject* readings, PyObject* arguments, std::string_view prefix) {
  // The prefix opens the error text: "Invalid argument" with "3.5" for an integer n gives "Invalid
  // argument 'n': expected an integer, got '3.5'". Messages composed inside convert begin with
  // "Invalid argument" themselves, and message cuts exactly that wording off to put another prefix
  // there, so the two have to stay in step.
  Ref pair = helpers().arguments_from_json.call(readings, arguments, str(prefix).get());
  // Arguments that are not a dict, None among them, come back unchanged with no failure, so only
  // this item tells success from error.
  PyObject* failure = PyTuple_GetItem(pair.get(), 1);  // borrowed from the pair
  if (failure != Py_None) return extract<std::string>(failure);
  return Ref::borrow(PyTuple_GetItem(pair.get(), 0));
}

// Writes the JSON Schema straight from the Python reading, with no C++ copy in between.
// Optional[int] gives an anyOf of integer and null; "int | str | None" already has an anyOf, so
// null is added to that list and not wrapped around it. A dataclass met again inside itself is
// written as a bare object, which ends the recursion.
Ref annotation_schema(PyObject* func, PyObject* annotation) {
  Ref resolved = resolve_annotation(func, annotation);
  // The helper answers an Exception with {"type": "string"}, the same schema an annotation of kind
  // any gets at the top level, so a caller cannot tell the two apart from the result.
  return helpers().schema.call(resolved.get());
}

// Takes (name, type name, required) entries and needs no function, since the type names are looked
// up in a fixed table and not evaluated. ("n", "integer", False) is read as Optional[int], so "3"
// converts to 3 and null is accepted. An entry with a type name outside the table gets no reading,
// and arguments_from_json then passes that argument through unconverted.
Ref declared_readings(PyObject* parameters) { return helpers().declared.call(parameters); }

}  // namespace vorka::py
