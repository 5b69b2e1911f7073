// mongo/query/pipeline.hpp: an aggregation pipeline as typed stages, built into stage documents.
//
//   auto stages = pipeline_build(pipeline_add_group_stage(
//       pipeline_add_document_stage(AggregationPipeline{"orders"}, filter),
//       {{Accumulator::Kind::average, "price", "result"}}));
//
// A plain value: each step consumes the pipeline and hands it back.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorka::mongo {

struct Accumulator {
  enum class Kind : std::uint8_t { average, sum, minimum, maximum, count };
  Kind kind;
  std::optional<std::string> field;  // none for count (and for a sum of ones)
  std::string output;
};

struct GroupKey {
  enum class Kind : std::uint8_t { null, field, fields, expression };
  Kind kind = Kind::null;
  std::vector<std::string> fields;  // one for field, several for fields
  std::string expression;           // a document, for expression
};

struct MatchStage {
  std::string document;
};
struct GroupStage {
  GroupKey key;
  std::vector<Accumulator> accumulators;
};
using PipelineStage = std::variant<MatchStage, GroupStage>;

struct AggregationPipeline {
  std::string collection;  // carried along; never part of a stage
  std::vector<PipelineStage> stages;
};

AggregationPipeline pipeline_add_document_stage(AggregationPipeline pipeline, std::string document);
AggregationPipeline pipeline_add_group_stage(AggregationPipeline pipeline, std::vector<Accumulator> accumulators);
std::vector<std::string> pipeline_build(AggregationPipeline pipeline);

}  // namespace vorka::mongo
