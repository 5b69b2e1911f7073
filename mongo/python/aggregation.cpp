// mongo/python/aggregation.cpp: execute_aggregation, one value over a collection.
//
// The pipeline is an optional $match of the filter and one $group with a null key and one
// accumulator; the first result document's value becomes None, an int, a float or a
// decimal.Decimal. A count over nothing is 0 (the server sends no group at all).
#include "core/py/convert.hpp"
#include "core/py/module.hpp"
#include "mongo/bson/debug_text.hpp"
#include "mongo/bson/fields.hpp"
#include "mongo/python/bson_to_py.hpp"
#include "mongo/python/classes.hpp"
#include "mongo/python/frame.hpp"
#include "mongo/python/py_to_bson.hpp"
#include "mongo/query/pipeline.hpp"
#include "mongo/query/safety.hpp"

#include <variant>

namespace vorka::mongo {

namespace {

// Runs one accumulator over a collection and hands back a Python scalar. The entry function first
// parses and checks the arguments and encodes the filter to BSON, so the job it passes to
// run_driver_job captures native values only. That job runs the pipeline and reduces the reply to
// a Scalar, which the Deliver callback turns into a Python object. The op table links the two
// ends: the output name written into the group stage is also the key the reply is read by.
const py::Signature execute_aggregation_sig{
    "execute_aggregation(collection_name, op, field=None, filter=None)",
    "Execute a single-value aggregation operation.\n\n"
    "Builds and executes the aggregation pipeline natively, returning a scalar result.\n"
    "This is the thin wrapper entry point for Python QueryBuilder aggregations.\n\n"
    "Args:\n"
    "    collection_name: Target collection name\n"
    "    op: Operation type - one of \"avg\", \"sum\", \"min\", \"max\", \"count\"\n"
    "    field: Field name for aggregation (ignored for count)\n"
    "    filter: Optional match filter as a Python dict\n\n"
    "Returns:\n"
    "    count: an int, 0 when no documents match. avg, sum, min, max: None if no documents\n"
    "    match, else an int, a float, or a decimal.Decimal for decimal128 results\n\n"
    "Raises:\n"
    "    ValueError: Invalid operation or field\n"
    "    RuntimeError: MongoDB execution error"};

struct OpInfo {
  std::string_view name;
  Accumulator::Kind kind;
  // Points at a string literal, so the job can keep the bare pointer after the entry function has
  // returned.
  const char* output;
};
constexpr OpInfo ops[] = {
    {"avg", Accumulator::Kind::average, "result"}, {"sum", Accumulator::Kind::sum, "result"},
    {"min", Accumulator::Kind::minimum, "result"}, {"max", Accumulator::Kind::maximum, "result"},
    {"count", Accumulator::Kind::count, "count"},
};

struct Decimal128 {
  std::string payload;  // 16 bytes, read as reads read them
};
using Scalar = std::variant<std::monostate, std::int64_t, double, Decimal128>;

// Only the first document is read, as a null group key yields one at most. No document, no such
// field and a BSON null all give the empty Scalar.
Scalar result_value(const std::vector<std::string>& docs, const char* key) {
  if (docs.empty()) return {};
  BsonElement e;
  if (!find_field(docs.front(), key, e)) return {};
  switch (e.type) {
    case BsonType::double_: return read_f64(e.payload.data());
    case BsonType::int32: return static_cast<std::int64_t>(read_i32(e.payload.data()));
    case BsonType::int64: return read_i64(e.payload.data());
    case BsonType::null: return {};
    // Copied because the payload is a view into docs, a temporary in the caller that is gone
    // before the value is delivered.
    case BsonType::decimal128: return Decimal128{std::string(e.payload)};
    // A min or max can pick a value that is no number, such as a text or a date; that ends here as
    // a RuntimeError.
    default: {
      std::string shown;
      append_debug_value(shown, e.type, e.payload);
      throw Error(ErrorKind::runtime, fill("Unexpected aggregation result type: {}", shown));
    }
  }
}

PyObject* execute_aggregation_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = execute_aggregation_sig.parse(args, n, kw);
    auto name = a.extract<std::string>("collection_name");
    auto op = a.extract<std::string>("op");
    auto field = a.extract_optional<std::string>("field");
    auto filter = a.extract_optional<py::Dict>("filter");
    std::string collection = validate_collection_name(name);

    // Matching ignores case, so "AVG" finds "avg", while the error below quotes op as the user
    // typed it. The lowered object must stay alive as long as low, which views its text.
    py::Ref lowered = py::Ref::check(PyObject_CallMethod(a.get("op"), "lower", nullptr));
    std::string_view low = py::utf8(lowered.get());
    const OpInfo* info = nullptr;
    for (const auto& o : ops)
      if (o.name == low) info = &o;
    if (!info)
      throw Error(ErrorKind::value, fill("Invalid aggregation operation '{}'. Expected: avg, sum, min, max, count", op));
    if (info->kind != Accumulator::Kind::count && !field)
      throw Error(ErrorKind::value, fill("Field is required for '{}' operation", op));

    AggregationPipeline pipeline{collection, {}};
    // The match stage goes in before the group stage, so only matching documents are accumulated.
    if (filter) {
      std::string f = py_dict_to_bson_document(filter->get());
      check_filter_safety(f);
      pipeline = pipeline_add_document_stage(std::move(pipeline), std::move(f));
    }
    ConnectionRef connection = mongo_client_get();
    std::optional<std::string> acc_field;
    // Stays empty for count, even when the caller passed a field.
    if (info->kind != Accumulator::Kind::count) acc_field = field;
    pipeline = pipeline_add_group_stage(std::move(pipeline), {{info->kind, acc_field, info->output}});
    const char* key = info->output;
    const bool is_count = info->kind == Accumulator::Kind::count;
    return run_driver_job(std::move(connection), [collection = std::move(collection),
                                                  stages = pipeline_build(std::move(pipeline)), key,
                                                  is_count](const ConnectionRef& c) {
      Scalar v = result_value(op_aggregate(c, collection, stages), key);
      if (is_count && std::holds_alternative<std::monostate>(v)) v = std::int64_t{0};
      // Holds its own copy of v, since the callback runs after the job's locals are gone.
      return bridge::Deliver([v] {
        if (auto* i = std::get_if<std::int64_t>(&v)) return py::integer(*i);
        if (auto* d = std::get_if<double>(&v)) return py::floating(*d);
        if (auto* d = std::get_if<Decimal128>(&v)) return BsonToPy{}.value(BsonType::decimal128, d->payload);
        return py::none();
      });
    });
  });
}

}  // namespace

const py::FunctionDef execute_aggregation_def{"execute_aggregation", execute_aggregation_fn, &execute_aggregation_sig};

}  // namespace vorka::mongo
