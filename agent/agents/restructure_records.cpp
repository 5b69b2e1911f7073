// agent/agents/restructure_records.cpp: schema and reader of the restructure agent's answer.
#include "agent/agents/restructure_records.hpp"

#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace vorka::agent {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

namespace {

// Defines both sides of the restructure answer: the JSON Schema the model is held to and the
// reader that turns its value into records. Small helpers build schema fragments, which
// restructure_output_schema nests. Reading goes from a JSON value to a Node tree, then to the type
// tag, then to the fields of the chosen variant. Faults are thrown as RecordError on the way and
// become plain text in the JsonValue overload. The schema is looser than the reader, so both have
// to be kept in step.
JsonValue typed(const char* type) { return JsonValue(JsonObject{{"type", JsonValue(type)}}); }

JsonValue string_enum(std::initializer_list<const char*> values) {
  JsonArray e;
  for (const char* v : values) e.emplace_back(v);
  return JsonValue(JsonObject{{"type", JsonValue("string")}, {"enum", JsonValue(std::move(e))}});
}

JsonValue array_of(JsonValue items) {
  return JsonValue(JsonObject{{"type", JsonValue("array")}, {"items", std::move(items)}});
}

JsonValue names(std::initializer_list<const char*> keys) {
  JsonArray a;
  for (const char* k : keys) a.emplace_back(k);
  return JsonValue(std::move(a));
}

// An unlisted key makes such an object fail the schema, although the record reader by itself would
// skip it.
JsonValue closed_object(JsonValue required, JsonObject properties) {
  return JsonValue(JsonObject{{"type", JsonValue("object")},
                              {"required", std::move(required)},
                              {"properties", JsonValue(std::move(properties))},
                              {"additionalProperties", JsonValue(false)}});
}

}  // namespace

// Only type is required at the top, because questions belongs to one variant and issues with
// summary to the other. The reader enforces that pairing. The outer object is also left open,
// unlike the question and issue objects inside it.
JsonValue restructure_output_schema() {
  JsonValue question = closed_object(names({"id", "question", "why", "suggestions"}),
                                     {{"id", typed("string")},
                                      {"question", typed("string")},
                                      {"why", typed("string")},
                                      {"suggestions", array_of(typed("string"))}});
  JsonValue issue = closed_object(
      names({"title", "description", "issue_type", "priority", "labels", "acceptance_criteria", "depends_on", "scope"}),
      {{"title", typed("string")},
       {"description", typed("string")},
       {"issue_type", typed("string")},
       {"priority", string_enum({"P0", "P1", "P2", "P3"})},
       {"labels", array_of(typed("string"))},
       {"acceptance_criteria", array_of(typed("string"))},
       {"depends_on", array_of(typed("string"))},
       {"scope", string_enum({"small", "medium", "large"})}});
  return JsonValue(JsonObject{
      {"type", JsonValue("object")},
      {"required", names({"type"})},
      {"properties", JsonValue(JsonObject{{"type", string_enum({"need_clarification", "create_issues"})},
                                          {"questions", array_of(std::move(question))},
                                          {"issues", array_of(std::move(issue))},
                                          {"summary", typed("string")}})}});
}

namespace records {

// The first item that is not a string throws, so a caller gets the whole list or nothing. An empty
// array gives an empty list.
std::vector<std::string> as_strings(const Node& n) {
  std::vector<std::string> out;
  for (const Node& item : as_array(n, "strings")) out.push_back(as_string(item));
  return out;
}

StructuredIssue read_structured_issue(const Node& n) {
  // The numbers given to require below are positions in this list, so inserting or moving a name
  // means renumbering them. The order also fixes how a record given as an array is read.
  Fields f = struct_fields(n, "StructuredIssue",
                           {"title", "description", "issue_type", "priority", "labels", "acceptance_criteria",
                            "depends_on", "scope"});
  StructuredIssue s;
  s.title = as_string(require(f, 0, "title", n));
  s.description = as_string(require(f, 1, "description", n));
  s.issue_type = as_string(require(f, 2, "issue_type", n));
  // Priority and scope are read as free text. The limits to P0 through P3 and to the three sizes
  // stand in the schema alone, so a value that skipped schema validation can hold other strings.
  s.priority = as_string(require(f, 3, "priority", n));
  s.labels = as_strings(require(f, 4, "labels", n));
  s.acceptance_criteria = as_strings(require(f, 5, "acceptance_criteria", n));
  s.depends_on = as_strings(require(f, 6, "depends_on", n));
  s.scope = as_string(require(f, 7, "scope", n));
  return s;
}

}  // namespace records

namespace {

using namespace records;

Question read_question(const Node& n) {
  // Positions pair with the require calls as in read_structured_issue. All four keys must be
  // present; suggestions may be an empty array.
  Fields f = struct_fields(n, "Question", {"id", "question", "why", "suggestions"});
  Question q;
  q.id = as_string(require(f, 0, "id", n));
  q.question = as_string(require(f, 1, "question", n));
  q.why = as_string(require(f, 2, "why", n));
  q.suggestions = as_strings(require(f, 3, "suggestions", n));
  return q;
}

}  // namespace

RestructureOutput read_restructure_output(const Node& n) {
  // Tested before struct_fields, which would also accept an array as a record of positional
  // fields; a tagged answer has no such form.
  if (n.kind != json::JsonKind::object)
    fail(fill("invalid type: {}, expected internally tagged enum RestructureOutput", unexpected(n)), n.end);
  // The same node is read twice, first for the tag and then for the variant's own fields, with
  // unlisted keys skipped each time. Issues sent along with need_clarification are therefore
  // ignored, not refused.
  Fields tag = struct_fields(n, "RestructureOutput", {"type"});
  const Node& t = require(tag, 0, "type", n);
  if (t.kind != json::JsonKind::string) fail(fill("invalid type: {}, expected variant identifier", unexpected(t)), t.end);
  if (t.s == "need_clarification") {
    Fields f = struct_fields(n, "RestructureOutput", {"questions"});
    NeedClarification c;
    for (const Node& q : as_array(require(f, 0, "questions", n), "questions")) c.questions.push_back(read_question(q));
    return c;
  }
  if (t.s == "create_issues") {
    Fields f = struct_fields(n, "RestructureOutput", {"issues", "summary"});
    CreateIssues c;
    for (const Node& i : as_array(require(f, 0, "issues", n), "issues")) c.issues.push_back(read_structured_issue(i));
    c.summary = as_string(require(f, 1, "summary", n));
    return c;
  }
  // fail throws, so no return is needed after it. The match is exact: "Create_Issues" ends here.
  fail(fill("unknown variant `{}`, expected `need_clarification` or `create_issues`", t.s), t.end);
}

std::variant<RestructureOutput, std::string> read_restructure_output(const JsonValue& value) {
  try {
    // from_value sits inside the try as well, so a RecordError raised while building the tree also
    // comes back as text. Other exceptions pass through.
    return read_restructure_output(from_value(value));
  } catch (const RecordError& e) {
    return e.message;
  }
}

}  // namespace vorka::agent
