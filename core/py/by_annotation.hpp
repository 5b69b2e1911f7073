// core/py/by_annotation.hpp: a parameter's annotation read once, and values from outside (a
// command line's words, an MCP client's or a model's JSON arguments) converted by it.
//
//   py::AnnotationReading r = py::read_annotation(func, param.attr("annotation").get());
//   if (r.kind == py::ValueKind::enumeration) ...        // r.choices, r.names for a parser's checks
//   auto made = py::value_from_text(r, "RED");           // the member, or what was expected
//
// The one reading of `_cmd`, `_typer`, MCP tools and agent tools (whose declared JSON Schema type
// names read as str, int, float, bool, list, dict and None). Optional[X], X | None,
// Annotated[X, ...], NewType("N", X) and `type N = X` are X (`optional` says None was allowed; a
// Literal holding None takes None too); a postponed annotation is evaluated
// first (annotations.hpp). Kinds: bool, int, float (by subclass), str, a pathlib class, an Enum, a
// Literal, datetime, date, UUID, Decimal, a union of several kinds (its members in order), None, a
// fixed tuple[X, Y] (its items by position), a sequence (list, tuple[X, ...], set, frozenset,
// Sequence, Set: its element read the same way), a mapping (dict[K, V]: keys by K, values by V),
// a dataclass (its init fields, by their resolved hints; a dataclass inside itself is the same
// reading); anything else (none, Any, object, an annotation whose inspection raises) is `any`.
//
// Values convert as pydantic's lax mode converts them (the oracle in tests/mcp/test_by_annotation.py):
// an int from an int, a bool, a float without a fraction or a text of digits ("1_000", " 5",
// "5.00"); a float from a number or a text of one ("inf", "1e5"); a bool from true/false, 0/1 or
// the words 1/0, true/false, yes/no, on/off, y/n, t/f in any case; a str only from text; Path,
// UUID from text; Decimal from a finite number or its text; datetime from ISO 8601 / RFC 3339 text
// (a date alone is its midnight; seconds and a fraction, after a point or a comma, optional; Z
// or an offset, +HH:MM or +HHMM, makes it aware, with that offset; a 60th second, hour 24 or year
// 0 refused); date from YYYY-MM-DD or a date-time at midnight; an Enum member by its value
// (a number equal to a numeric value, a text of an int or float Enum's value), else by its name;
// a Literal value equal and of its type (a number equal to an int or bool value); a union tries its
// members in order taking only values of their very type first, then converting; containers from
// a JSON array (a fixed tuple of exactly its length), mappings and dataclasses from an object (a
// missing required field or an unknown one refused). null only where None is allowed (and `any`).
// A command line's word is a text value by the same rules, except that an Enum or Literal takes
// the value whose text the word is (then a member's name), a bool word may have spaces around it,
// and objects, arrays and str take the word as it is. Deliberate differences from pydantic are listed in the table test.
// Threads: call with the interpreter lock held; everything here runs Python.
#pragma once

#include "core/py/ref.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorka::py {

enum class ValueKind : std::uint8_t {
  any, text, integer, floating, boolean, path, enumeration, literal, datetime, date, uuid, decimal, union_of, none,
  fixed_tuple, sequence, mapping, dataclass
};

struct AnnotationReading {
  ValueKind kind = ValueKind::any;
  bool optional = false;             // the annotation allowed None
  std::vector<std::string> choices;  // enumeration, literal: str() of each value, in order
  std::vector<std::string> names;    // enumeration: each member's name, by choice
  std::shared_ptr<const AnnotationReading> element;  // sequence: its element's reading, null when not given
  Ref reading;  // the reading as value_from_text, sequence_from and the JSON conversions take it
};

// The annotation of one of func's parameters (inspect.Parameter.empty reads as `any`); a
// postponed one is evaluated in func's globals. Raises only where Python cannot run at all.
AnnotationReading read_annotation(PyObject* func, PyObject* annotation);

// The word as the reading makes it (see above), or the text of what was expected ("an integer").
std::variant<Ref, std::string> value_from_text(const AnnotationReading& reading, std::string_view word);

// A sequence reading's container (a list, a tuple, a set) of the items, already converted.
Ref sequence_from(const AnnotationReading& reading, PyObject* items);

// The arguments object with every member that `readings` (a dict: name -> AnnotationReading::
// reading) names converted from JSON; members it does not name stay. On a value that does not
// convert: "{prefix} 'name': expected ..., got ...", the place inside a dataclass, a mapping or
// an array added as in 'point.x' or 'items[2]'. Anything but a dict comes back unchanged.
std::variant<Ref, std::string> arguments_from_json(PyObject* readings, PyObject* arguments,
                                                   std::string_view prefix = "Invalid argument");

// Readings of declared JSON Schema type names: a list of (name, type name, required) tuples ->
// a dict name -> reading for arguments_from_json ("string" str, "integer" int, "number" float,
// "boolean" bool, "array" list, "object" dict, "null" None; None allowed where not required;
// other names are left out: not checked).
Ref declared_readings(PyObject* parameters);

// The JSON schema of an annotation, as a dict: pydantic's for the same annotation without titles
// and $defs ("format": "date-time", "date", "uuid", "path"; Optional as anyOf with null; a fixed
// tuple's prefixItems, minItems and maxItems; a set's uniqueItems; a mapping's
// additionalProperties; a dataclass inline, one met again inside itself a bare object). Anything
// else, or an annotation whose inspection raises, is "string".
Ref annotation_schema(PyObject* func, PyObject* annotation);

}  // namespace vorka::py
