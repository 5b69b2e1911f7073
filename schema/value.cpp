// schema/value.cpp: type words, debug texts and equality of SchemaValue.
#include "schema/value.hpp"

#include "core/text/number_text.hpp"

namespace vorka::schema {

// Gives a SchemaValue its type word, its debug text and its equality, each chosen by the variant
// it holds. type_word uses the variant's index directly, so its table must keep the order of the
// alternatives; "integer" stands there twice. The debug text and the comparison call themselves
// for the contents of lists and objects, so their recursion is as deep as the value.
std::string_view type_word(const SchemaValue& value) {
  static constexpr std::string_view words[] = {"null",   "boolean", "integer", "float",
                                               "string", "bytes",   "array",   "object", "integer"};
  return words[value.v.index()];
}

namespace {

// Nested values append to the same string, so a list of 1 and null reads "List([Int(1), Null])".
void append_debug(std::string& out, const SchemaValue& value) {
  switch (value.kind()) {
    case ValueKind::null: out += "Null"; break;
    case ValueKind::bool_: out += value.as_bool() ? "Bool(true)" : "Bool(false)"; break;
    case ValueKind::int_: out += "Int(" + int_text(value.as_int()) + ")"; break;
    // Uses the same "Int(" as a 64-bit integer, so the text does not tell the two forms apart.
    case ValueKind::big_int: out += "Int(" + value.as_big_int() + ")"; break;
    case ValueKind::float_: out += "Float(" + float_debug_text(value.as_float()) + ")"; break;
    case ValueKind::string: out += "String(" + quoted_text(value.as_string()) + ")"; break;
    case ValueKind::bytes: {
      out += "Bytes([";
      bool first = true;
      // Read as unsigned, so a byte of 0xFF prints as 255 and not as -1.
      for (unsigned char b : value.as_bytes()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      out += "])";
      break;
    }
    case ValueKind::list: {
      out += "List([";
      bool first = true;
      for (const auto& item : value.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += "])";
      break;
    }
    case ValueKind::object: {
      out += "Object([";
      bool first = true;
      // Pairs print in stored order, and a repeated key appears each time.
      for (const auto& [key, item] : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += "(" + quoted_text(key) + ", ";
        append_debug(out, item);
        out += ")";
      }
      out += "])";
      break;
    }
  }
}

}  // namespace

std::string debug_text(const SchemaValue& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

bool values_equal(const SchemaValue& a, const SchemaValue& b) {
  // No conversion between kinds: integer 1 differs from float 1.0 and from true, and an int_ never
  // equals a big_int. Past this test both sides hold the same variant, so the accessors below fit
  // both.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::null: return true;
    case ValueKind::bool_: return a.as_bool() == b.as_bool();
    case ValueKind::int_: return a.as_int() == b.as_int();
    case ValueKind::big_int: return a.as_big_int() == b.as_big_int();
    // Plain floating-point equality: NaN differs even from itself, and 0.0 equals -0.0.
    case ValueKind::float_: return a.as_float() == b.as_float();
    case ValueKind::string: return a.as_string() == b.as_string();
    case ValueKind::bytes: return a.as_bytes() == b.as_bytes();
    case ValueKind::list: {
      const auto &x = a.as_list(), &y = b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!values_equal(x[i], y[i])) return false;
      return true;
    }
    case ValueKind::object: {
      const auto &x = a.as_object(), &y = b.as_object();
      if (x.size() != y.size()) return false;
      // Pairs are compared by position, so two objects with the same entries in a different order
      // are unequal.
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !values_equal(x[i].second, y[i].second)) return false;
      return true;
    }
  }
  return false;
}

}  // namespace vorka::schema
