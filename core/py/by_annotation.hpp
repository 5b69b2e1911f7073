// core/py/by_annotation.hpp: a parameter's annotation read once, and values from outside (a
// command line's words, an MCP client's JSON arguments) converted by it.
//
//   py::AnnotationReading r = py::read_annotation(func, param.attr("annotation").get());
//   if (r.kind == py::ValueKind::enumeration) ...      // r.choices, r.names for a parser's checks
//   py::Ref member = py::value_from_text(r, "RED");    // the member whose value, else name, it is
//
// The one reading of `_cmd`, `_typer` and MCP tools. Optional[X], X | None and Annotated[X, ...]
// are X (`optional` says None was allowed); a postponed annotation is evaluated first
// (annotations.hpp). Kinds: bool, int, float (by subclass), a pathlib class, an Enum, a Literal,
// datetime, a sequence (list, tuple, set, frozenset, Sequence, Set; its element read the same way
// for list[X], Sequence[X], set[X] and tuple[X, ...]), a mapping, a dataclass (its init fields, by
// their resolved hints, each read the same way; a dataclass inside itself is the same reading);
// str is text; anything else (none, object, a union of several kinds, a fixed tuple[X, Y], an
// annotation whose inspection raises) is `any`, taken as given.
//
// A word becomes: Path(word) of the annotation's class; the Enum member whose value is it (its
// str() for a word), else whose name is; the Literal value whose str() is it; a datetime from
// YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS or YYYY-MM-DD HH:MM:SS. int, float and bool words are the
// callers' own grammar (cmd/resolve.hpp).
// A JSON value becomes, by the same reading: an int for int (not a bool), an int or float for
// float (an int stays an int), a bool for bool, Path(text), the Enum member (value, else name),
// the Literal value (equal and of its type), a datetime from a text in the formats above, the
// container of the converted elements for a sequence (a JSON array), a dict for a mapping, the
// dataclass called with its converted fields (a JSON object; a missing required field or an
// unknown one is refused). null is taken where the annotation allows None, and by text and any.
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
  any, text, integer, floating, boolean, path, enumeration, literal, datetime, sequence, mapping, dataclass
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

// The word as the reading makes it (see above); the word itself for the kinds that make nothing
// of text; null when no Enum member or Literal value is the word, or no format reads it.
Ref value_from_text(const AnnotationReading& reading, std::string_view word);

// A sequence reading's container of the items, each text item made by the element's reading.
Ref sequence_from(const AnnotationReading& reading, PyObject* items);

// The arguments object with every member that `readings` (a dict: name -> AnnotationReading::
// reading) names converted from JSON; members it does not name stay. On a value that does not
// convert: "Invalid argument 'name': expected ..., got ...", the place inside a dataclass or a
// list added as in 'point.x' or 'items[2]'. Anything but a dict comes back unchanged.
std::variant<Ref, std::string> arguments_from_json(PyObject* readings, PyObject* arguments);

// The JSON schema of an annotation, as a dict (see by_annotation.cpp for the rules).
Ref annotation_schema(PyObject* func, PyObject* annotation);

}  // namespace vorka::py
