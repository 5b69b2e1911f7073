// agent/agents/restructure_records.hpp: the restructure agent's answer (questions or issues),
// its JSON Schema and its reader.
//
//   auto out = read_restructure_output(value);   // RestructureOutput, or the reader's text
//
// Readers follow the record rules of agent/llm/record_reader.hpp: unlisted keys skipped,
// "missing field `x`", "duplicate field `x`", a record given as an array of its fields.
// RestructureOutput is tagged by its "type" key and is always an object.
// Threads: pure functions; any thread.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "agent/llm/record_reader.hpp"
#include "core/json/value.hpp"

namespace vorka::agent {

struct Question {
  std::string id;
  std::string question;
  std::string why;
  std::vector<std::string> suggestions;
};

struct StructuredIssue {
  std::string title;
  std::string description;
  std::string issue_type;
  std::string priority;
  std::vector<std::string> labels;
  std::vector<std::string> acceptance_criteria;
  std::vector<std::string> depends_on;
  std::string scope;
};

struct NeedClarification {
  std::vector<Question> questions;
};

struct CreateIssues {
  std::vector<StructuredIssue> issues;
  std::string summary;
};

using RestructureOutput = std::variant<NeedClarification, CreateIssues>;

// A new schema value on every call; keys in the order the providers are sent them.
json::JsonValue restructure_output_schema();

// Nesting deeper than this is refused before anything is read.
inline constexpr std::size_t record_max_depth = 128;

// The reader's failure text ("missing field `summary`") when the value is not the record.
std::variant<RestructureOutput, std::string> read_restructure_output(const json::JsonValue& value);
// The same over a read tree; throws records::RecordError.
RestructureOutput read_restructure_output(const records::Node& n);

namespace records {
// Throw RecordError; shared with the change-spec input reader.
std::vector<std::string> as_strings(const Node& n);
StructuredIssue read_structured_issue(const Node& n);
}  // namespace records

}  // namespace vorka::agent
