// mongo/query/pipeline.cpp: stage documents.
#include "mongo/query/pipeline.hpp"

#include "mongo/query/ordered_doc.hpp"

namespace vorka::mongo {

namespace {

// In aggregation a leading "$" makes a string refer to a field: "price" becomes "$price", the
// value of price in each input document.
std::string field_path(std::string_view field) { return "$" + std::string(field); }

BsonValue accumulator_value(const Accumulator& a) {
  OrderedDoc inner;
  switch (a.kind) {
    case Accumulator::Kind::average: inner.insert("$avg", string_value(field_path(a.field.value_or("")))); break;
    case Accumulator::Kind::minimum: inner.insert("$min", string_value(field_path(a.field.value_or("")))); break;
    case Accumulator::Kind::maximum: inner.insert("$max", string_value(field_path(a.field.value_or("")))); break;
    case Accumulator::Kind::sum:
      // Without a field each document adds 1, so the sum is the number of documents in the group,
      // the same result as the count kind.
      if (a.field) inner.insert("$sum", string_value(field_path(*a.field)));
      else inner.insert("$sum", int32_value(1));
      break;
    case Accumulator::Kind::count: inner.insert("$sum", int32_value(1)); break;
  }
  return document_value(inner.bytes());
}

// The group's _id decides which documents fall together: null puts all of them in one group, one
// field gives a group per value, and several give a group per combination, as in {"a": "$a", "b":
// "$b"}.
BsonValue group_id(const GroupKey& key) {
  switch (key.kind) {
    case GroupKey::Kind::null: return {BsonType::null, {}};
    case GroupKey::Kind::field: return string_value(field_path(key.fields.empty() ? "" : key.fields[0]));
    case GroupKey::Kind::fields: {
      OrderedDoc d;
      for (const auto& f : key.fields) d.insert(f, string_value(field_path(f)));
      return document_value(d.bytes());
    }
    case GroupKey::Kind::expression: return document_value(key.expression);
  }
  return {BsonType::null, {}};
}

}  // namespace

AggregationPipeline pipeline_add_document_stage(AggregationPipeline pipeline, std::string document) {
  pipeline.stages.emplace_back(MatchStage{std::move(document)});
  return pipeline;
}

AggregationPipeline pipeline_add_group_stage(AggregationPipeline pipeline, std::vector<Accumulator> accumulators) {
  // The default GroupKey has kind null, so stages added here accumulate over the whole input as a
  // single group.
  pipeline.stages.emplace_back(GroupStage{GroupKey{}, std::move(accumulators)});
  return pipeline;
}

std::vector<std::string> pipeline_build(AggregationPipeline pipeline) {
  std::vector<std::string> out;
  out.reserve(pipeline.stages.size());
  for (auto& stage : pipeline.stages) {
    OrderedDoc doc;
    if (auto* m = std::get_if<MatchStage>(&stage)) {
      // The pipeline was taken by value, so the document can be moved out of the stage without
      // touching a copy the caller kept.
      doc.insert("$match", document_value(std::move(m->document)));
    } else {
      auto& g = std::get<GroupStage>(stage);
      OrderedDoc group;
      // _id goes in first and so leads the stage document; the accumulators follow in their given
      // order, and one that repeats an output name replaces the earlier value in place.
      group.insert("_id", group_id(g.key));
      for (const auto& a : g.accumulators) group.insert(a.output, accumulator_value(a));
      doc.insert("$group", document_value(group.bytes()));
    }
    out.push_back(doc.bytes());
  }
  return out;
}

}  // namespace vorka::mongo
