// mongo/query/expr.cpp: filter translation, debug text and find options.
#include "mongo/query/expr.hpp"

#include "mongo/bson/debug_text.hpp"
#include "mongo/bson/writer.hpp"
#include "mongo/query/ordered_doc.hpp"

namespace vorka::mongo {

namespace {

// raw has no operator; write_entries deals with it before asking for one. The return after the
// switch is reached only for a value outside the enum.
constexpr std::string_view operator_of(QueryExpr::Kind k) {
  switch (k) {
    case QueryExpr::Kind::eq: return "$eq";
    case QueryExpr::Kind::ne: return "$ne";
    case QueryExpr::Kind::gt: return "$gt";
    case QueryExpr::Kind::gte: return "$gte";
    case QueryExpr::Kind::lt: return "$lt";
    case QueryExpr::Kind::lte: return "$lte";
    case QueryExpr::Kind::in: return "$in";
    case QueryExpr::Kind::nin: return "$nin";
    case QueryExpr::Kind::exists: return "$exists";
    case QueryExpr::Kind::regex: return "$regex";
    case QueryExpr::Kind::and_: return "$and";
    case QueryExpr::Kind::or_: return "$or";
    case QueryExpr::Kind::raw: return "";
  }
  return "";
}

// Indexed by the enum's number, so the names must stay in the order of Kind: gte is 3 and finds
// "Gte". A kind added in the middle of the enum needs its name at the same place here.
constexpr std::string_view name_of(QueryExpr::Kind k) {
  constexpr std::string_view names[] = {"Eq", "Ne",     "Gt",    "Gte", "Lt", "Lte", "In",
                                        "Nin", "Exists", "Regex", "And", "Or", "Raw"};
  return names[static_cast<std::size_t>(k)];
}

void write_array(BsonWriter& w, std::string_view key, const std::vector<BsonValue>& values) {
  // BSON stores an array as a document keyed "0", "1", "2" and so on, which is why each value
  // needs an index key. buf is reused, so a key is good only until the next round.
  auto at = w.open(BsonType::array, key);
  char buf[24];
  for (std::size_t i = 0; i < values.size(); ++i) w.value(index_key(i, buf), values[i]);
  w.close(at);
}

// The entries of expr's document into w (w's current document is the expression's own).
void write_entries(BsonWriter& w, const QueryExpr& e) {
  using K = QueryExpr::Kind;
  switch (e.kind) {
    case K::and_:
    case K::or_: {
      // Each child gets a document of its own inside the array, so two conditions on the same
      // field do not become repeated keys in one document.
      auto at = w.open(BsonType::array, operator_of(e.kind));
      char buf[24];
      for (std::size_t i = 0; i < e.children.size(); ++i) {
        auto child = w.open(BsonType::document, index_key(i, buf));
        write_entries(w, e.children[i]);
        w.close(child);
      }
      w.close(at);
      return;
    }
    case K::raw: {
      // The raw document's elements, copied as they stand.
      std::string_view d = e.document;
      // A BSON document is a 4-byte length, its elements and a closing zero byte; only the
      // elements are wanted here, because w writes its own frame. For a 25-byte document that is
      // 20 bytes from offset 4; an empty one has 5 bytes and adds nothing. The document must be
      // whole, at least 5 bytes.
      w.bytes().append(d.substr(4, d.size() - 5));
      return;
    }
    default: break;
  }
  // The remaining kinds become {field: {operator: operand}}, such as {"age": {"$gt": 30}}.
  // Equality also spells out $eq, so a document given as the value is compared as a value and its
  // keys are not read as operators.
  auto at = w.open(BsonType::document, e.field);
  switch (e.kind) {
    case K::in:
    case K::nin: write_array(w, operator_of(e.kind), e.values); break;
    case K::exists: w.boolean("$exists", e.exists); break;
    case K::regex: w.string("$regex", e.pattern); break;
    default: w.value(operator_of(e.kind), e.value); break;
  }
  w.close(at);
}

void append_values(std::string& out, const std::vector<BsonValue>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.append(", ");
    append_debug_value(out, values[i].type, values[i].payload);
  }
  out.push_back(']');
}

void append_expr(std::string& out, const QueryExpr& e) {
  using K = QueryExpr::Kind;
  out.append(name_of(e.kind));
  switch (e.kind) {
    case K::and_:
    case K::or_:
      out.append("([");
      for (std::size_t i = 0; i < e.children.size(); ++i) {
        if (i) out.append(", ");
        append_expr(out, e.children[i]);
      }
      out.append("])");
      return;
    case K::raw:
      out.push_back('(');
      append_debug_value(out, BsonType::document, e.document);
      out.push_back(')');
      return;
    default: break;
  }
  out.append(" { field: ");
  append_quoted(out, e.field);
  switch (e.kind) {
    case K::in:
    case K::nin: out.append(", values: "); append_values(out, e.values); break;
    case K::exists: out.append(e.exists ? ", exists: true" : ", exists: false"); break;
    case K::regex: out.append(", pattern: "); append_quoted(out, e.pattern); break;
    default: out.append(", value: "); append_debug_value(out, e.value.type, e.value.payload); break;
  }
  out.append(" }");
}

}  // namespace

std::string expr_to_document(const QueryExpr& expr) {
  // A raw expression is already a whole document, so it is returned byte for byte without going
  // through a writer.
  if (expr.kind == QueryExpr::Kind::raw) return expr.document;
  BsonWriter w;
  write_entries(w, expr);
  return std::move(w).finish();
}

std::string exprs_to_filter(const std::vector<QueryExpr>& exprs) {
  if (exprs.empty()) return empty_document();
  if (exprs.size() == 1) return expr_to_document(exprs[0]);
  BsonWriter w;
  // Several filters go under $and rather than being merged into one document: age > 18 and age <
  // 65 would both need the key "age".
  auto at = w.open(BsonType::array, "$and");
  char buf[24];
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    auto child = w.open(BsonType::document, index_key(i, buf));
    write_entries(w, exprs[i]);
    w.close(child);
  }
  w.close(at);
  return std::move(w).finish();
}

std::string query_expr_debug_text(const QueryExpr& expr) {
  std::string out;
  append_expr(out, expr);
  return out;
}

FindOptions build_find_options(const QueryRecord& r) {
  FindOptions o;
  if (r.sort) {
    OrderedDoc d;
    // Order matters, as the server sorts by the first field first. For a, b, a with directions 1,
    // 1, -1 the result is {a: -1, b: 1}. A sort that is set but empty still sends an empty
    // document, unlike one that is unset.
    for (const auto& [field, direction] : *r.sort) d.insert(field, int32_value(direction));
    o.sort = d.bytes();
  }
  o.skip = r.skip;
  if (r.limit) {
    o.limit = r.limit;
    // The mask keeps the low 32 bits: a limit of 10 gives a batch size of 10, while 5000000000
    // gives 705032704.
    o.batch_size = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*r.limit) & 0xFFFFFFFFu);
  }
  if (r.projection) {
    OrderedDoc d;
    for (const auto& name : *r.projection) d.insert(name, int32_value(1));
    o.projection = d.bytes();
  }
  return o;
}

}  // namespace vorka::mongo
