// mongo/bson/debug_text.cpp: the debug renderer.
#include "mongo/bson/debug_text.hpp"

#include "mongo/bson/object_id.hpp"
#include "mongo/bson/reader.hpp"

#include <bson/bson.h>

#include <charconv>
#include <cmath>

namespace vorka::mongo {

namespace {

// Renders a BSON document as readable text, appending to one string passed down by reference.
// Containers walk their elements and hand each to the value renderer, which calls back into the
// container code for nested documents, arrays and code scopes; a depth counter carried along ends
// that recursion. When the walk reports corruption, a marker follows the elements already written.
template <class N>
void append_number(std::string& out, N n) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  // On failure the range is empty, so nothing is appended.
  out.append(buf, ec == std::errc{} ? end : buf);
}

void append_double(std::string& out, double v) {
  // NaN and infinity are handled first because the check for a missing ".0" below would otherwise
  // add one to them.
  if (std::isnan(v)) return out.append("NaN"), void();
  if (std::isinf(v)) return out.append(v > 0 ? "inf" : "-inf"), void();
  std::size_t start = out.size();
  append_number(out, v);
  // Keeps whole doubles distinct from integers: 5 becomes 5.0, while 1e+30 stays. Searching from
  // start ignores dots in earlier text.
  if (out.find_first_of(".e", start) == std::string::npos) out.append(".0");
}

void append_hex(std::string& out, std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  // Read as unsigned, since a negative char would index outside digits; byte AF gives "af".
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
}

void append_container(std::string& out, std::string_view doc, bool array, int depth) {
  out.append(array ? "Array([" : "Document({");
  // At the limit the contents become "..." but the brackets still close, which bounds the
  // recursion for deeply nested input.
  if (depth >= debug_depth_limit) {
    out.append("...");
  } else {
    BsonIter it(doc);
    BsonElement e;
    bool first = true;
    while (it.next(e)) {
      if (!first) out.append(", ");
      first = false;
      if (!array) {
        append_quoted(out, e.key);
        out.append(": ");
      }
      append_debug_value(out, e.type, e.payload, depth + 1);
    }
    // Checked after the loop because next also ends on damage; first decides whether a separator
    // is needed after earlier elements.
    if (it.corrupt()) out.append(first ? "<corrupt>" : ", <corrupt>");
  }
  out.append(array ? "])" : "})");
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out.append("\\u{");
          static constexpr char digits[] = "0123456789abcdef";
          if (u >= 16) out.push_back(digits[u >> 4]);
          out.push_back(digits[u & 15]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// p must hold the complete payload for type, because fixed offsets are read straight from it. A
// type without a case appends nothing.
void append_debug_value(std::string& out, BsonType type, std::string_view p, int depth) {
  switch (type) {
    case BsonType::double_: out.append("Double("); append_double(out, read_f64(p.data())); out.push_back(')'); break;
    case BsonType::string: out.append("String("); append_quoted(out, string_payload(p)); out.push_back(')'); break;
    case BsonType::document: append_container(out, p, false, depth); break;
    case BsonType::array: append_container(out, p, true, depth); break;
    case BsonType::binary: {
      auto b = binary_payload(p);
      out.append("Binary { subtype: ");
      append_number(out, unsigned{b.subtype});
      out.append(", bytes: 0x");
      append_hex(out, b.data);
      out.append(" }");
      break;
    }
    case BsonType::undefined: out.append("Undefined"); break;
    case BsonType::object_id:
      out.append("ObjectId(\"");
      out.append(ObjectId::from_bytes(p).hex());
      out.append("\")");
      break;
    case BsonType::boolean: out.append(p[0] ? "Boolean(true)" : "Boolean(false)"); break;
    case BsonType::date_time: out.append("DateTime("); append_number(out, read_i64(p.data())); out.push_back(')'); break;
    case BsonType::null: out.append("Null"); break;
    case BsonType::regex: {
      auto r = regex_payload(p);
      out.append("RegularExpression(/");
      // Pattern and options are copied without escaping, so a slash inside the pattern looks like
      // the closing one.
      out.append(r.pattern);
      out.push_back('/');
      out.append(r.options);
      out.push_back(')');
      break;
    }
    case BsonType::db_pointer: {
      auto d = db_pointer_payload(p);
      out.append("DbPointer(");
      append_quoted(out, d.ns);
      out.append(", ");
      out.append(ObjectId::from_bytes(d.oid).hex());
      out.push_back(')');
      break;
    }
    case BsonType::code: out.append("JavaScriptCode("); append_quoted(out, string_payload(p)); out.push_back(')'); break;
    case BsonType::symbol: out.append("Symbol("); append_quoted(out, string_payload(p)); out.push_back(')'); break;
    case BsonType::code_with_scope: {
      auto c = code_with_scope_payload(p);
      out.append("JavaScriptCodeWithScope { code: ");
      append_quoted(out, c.code);
      out.append(", scope: ");
      // Uses depth, not depth + 1: append_container already added one for this value, so a scope
      // counts as one level, like a nested document.
      append_container(out, c.scope, false, depth);
      out.append(" }");
      break;
    }
    case BsonType::int32: out.append("Int32("); append_number(out, read_i32(p.data())); out.push_back(')'); break;
    case BsonType::timestamp:
      out.append("Timestamp { time: ");
      // The increment occupies the first four bytes and the time the next four, the reverse of the
      // printed order.
      append_number(out, read_u32(p.data() + 4));
      out.append(", increment: ");
      append_number(out, read_u32(p.data()));
      out.append(" }");
      break;
    case BsonType::int64: out.append("Int64("); append_number(out, read_i64(p.data())); out.push_back(')'); break;
    case BsonType::decimal128: {
      bson_decimal128_t d;
      // The low half comes first in BSON's little-endian layout; copying the bytes directly relies
      // on a little-endian host.
      std::memcpy(&d.low, p.data(), 8);
      std::memcpy(&d.high, p.data() + 8, 8);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&d, text);
      out.append("Decimal128(");
      out.append(text);
      out.push_back(')');
      break;
    }
    case BsonType::min_key: out.append("MinKey"); break;
    case BsonType::max_key: out.append("MaxKey"); break;
  }
}

// Starts at depth 0, so the outermost document counts towards the limit too.
std::string debug_document(std::string_view doc) {
  std::string out;
  append_container(out, doc, false, 0);
  return out;
}

}  // namespace vorka::mongo
