// agent/agents/change_spec.cpp: the change-spec input reader, its prompt and the run.
#include "agent/agents/change_spec.hpp"
#include "core/awaitable.hpp"

#include "agent/agents/review.hpp"

#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/text/unicode.hpp"

namespace vorka::agent {

namespace asio = boost::asio;

namespace {

using namespace records;

// The relevance as the prompt writes it.
const char* relevance_word(Relevance r) noexcept {
  switch (r) {
    case Relevance::high: return "high";
    case Relevance::medium: return "medium";
    case Relevance::low: return "low";
  }
  // Reached by a value that matches no case above; such a value reads as "high".
  return "high";
}

// The separator goes before each item except the first, so an empty list gives an empty text and a
// single item comes out bare. With ", " the items "a" and "b" give "a, b".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

ChangeSpecInput read_change_spec_input(const records::Node& root) {
  using namespace records;
  // The numbers passed to require below are positions in this name list, so reordering the names
  // means changing 0 and 1 with them.
  Fields f = struct_fields(root, "ChangeSpecInput", {"issue", "context"});
  ChangeSpecInput in;
  in.issue = read_structured_issue(require(f, 0, "issue", root));
  in.context = read_reference_context(require(f, 1, "context", root));
  return in;
}

// Two kinds of failure become text here. The outer try takes a JsonError, whose own message is
// returned. The inner one takes a RecordError raised while the tree is turned into the record, and
// passes it to locate together with the source text, which the overload on a tree does not have.
std::variant<ChangeSpecInput, std::string> read_change_spec_input(std::string_view text) {
  using namespace records;
  try {
    Node root = read_doc(text, record_max_depth);
    try {
      return read_change_spec_input(root);
    } catch (const RecordError& e) {
      return locate(text, e);
    }
  } catch (const json::JsonError& e) {
    return std::string(e.what());
  }
}

const char* const change_spec_system_prompt =
    "You are an expert specification author for spec-driven development (SDD).\n"
    "\n"
    "Generate formal technical specifications following these strict rules.\n"
    "\n"
    "## Format Priority (highest to lowest)\n"
    "\n"
    "1. OpenRPC JSON \xE2\x80\x94 for MCP/API tool definitions\n"
    "2. JSON Schema \xE2\x80\x94 for data models, state, payloads\n"
    "3. Mermaid diagrams \xE2\x80\x94 for structure visualization\n"
    "4. YAML \xE2\x80\x94 for config schemas, CLI command trees\n"
    "5. Markdown tables \xE2\x80\x94 for mappings, enums, checklists\n"
    "6. Prose \xE2\x80\x94 ONLY for context that cannot be expressed above\n"
    "\n"
    "## Diagram Selection\n"
    "\n"
    "| Structure                    | Diagram           |\n"
    "|------------------------------|-------------------|\n"
    "| State machine / lifecycle    | `stateDiagram-v2` |\n"
    "| Algorithm / DAG / decisions  | `flowchart`       |\n"
    "| Object relations / models    | `classDiagram`    |\n"
    "| Actor interactions / APIs    | `sequenceDiagram` |\n"
    "\n"
    "## Mandatory Section Structure (in order)\n"
    "\n"
    "1. **Overview** \xE2\x80\x94 one paragraph summary only\n"
    "2. **Requirements** \xE2\x80\x94 `R1:`, `R2:`, ... \xE2\x80\x94 one sentence each using MUST/MUST NOT/SHOULD\n"
    "3. **Scenarios** \xE2\x80\x94 WHEN/THEN format, one scenario per acceptance criterion\n"
    "4. **Diagrams** \xE2\x80\x94 at least one Mermaid diagram using correct type selection above\n"
    "5. **API Spec** \xE2\x80\x94 OpenRPC or JSON Schema if applicable; omit section if not applicable\n"
    "6. **Test Plan** \xE2\x80\x94 acceptance criteria as a Markdown checklist\n"
    "7. **Changes** \xE2\x80\x94 file-level list: `path/to/file.ext` (Create/Modify/Delete): description\n"
    "\n"
    "## Quality Gates\n"
    "\n"
    "- Natural language MUST NOT exceed 10% of total spec content\n"
    "- NEVER include real Go, Python, or TypeScript implementation code\n"
    "- Use pseudocode blocks if behavior logic must be described:\n"
    "  ```\n"
    "  FUNCTION name(param: Type) -> Result\n"
    "    INPUT: ...\n"
    "    OUTPUT: ...\n"
    "    ERRORS: ...\n"
    "  ```\n"
    "- FSMs MUST use `stateDiagram-v2` \xE2\x80\x94 NEVER use flowchart for state machines\n"
    "- No sections beyond the 7 listed above";

// Builds the user message front to back: issue, reference context, closing instruction. Labels,
// dependencies and contradictions appear only when there are some, while the acceptance criteria
// heading and the reference context heading are written in every case.
std::string change_spec_prompt(const ChangeSpecInput& input) {
  const StructuredIssue& i = input.issue;
  std::string out = fill(
      "## Structured Issue\n\n- **Title**: {}\n- **Type**: {}\n- **Priority**: {}\n- **Scope**: {}\n\n"
      "**Description**:\n{}\n\n**Acceptance Criteria**:\n",
      i.title, i.issue_type, i.priority, i.scope, i.description);
  // The index starts at 0 and the printed number at 1, so the first criterion reads "1. ...".
  for (std::size_t k = 0; k < i.acceptance_criteria.size(); ++k) out += fill("{}. {}\n", k + 1, i.acceptance_criteria[k]);
  // The text so far ends in a line break, so the leading "\n" makes the blank line that Markdown
  // needs to start a new paragraph. Labels "bug" and "ui" give "**Labels**: bug, ui".
  if (!i.labels.empty()) out += "\n**Labels**: " + joined(i.labels, ", ") + "\n";
  if (!i.depends_on.empty()) out += "\n**Depends On**: " + joined(i.depends_on, ", ") + "\n";
  out += "\n## Reference Context\n\n";
  const ReferenceContextOutput& c = input.context;
  // An empty list is stated in words, so the model is told that nothing was found instead of
  // meeting a bare heading.
  if (c.specs.empty()) {
    out += "(No relevant specs found)\n\n";
  } else {
    for (const auto& s : c.specs) {
      // Without requirements the colon is dropped too. A spec "auth" of high relevance with
      // requirements "a" and "b" gives "- `auth` (high): a; b", and without them "- `auth`
      // (high)".
      if (s.key_requirements.empty())
        out += fill("- `{}` ({})\n", s.spec_id, relevance_word(s.relevance));
      else
        out += fill("- `{}` ({}): {}\n", s.spec_id, relevance_word(s.relevance), joined(s.key_requirements, "; "));
    }
    out += "\n";
  }
  if (!c.contradictions.empty()) {
    out += "### Contradictions to Resolve\n\n";
    for (const auto& k : c.contradictions)
      out += fill("- `{}`: `{}` \xE2\x80\x94 Conflict: {} \xE2\x80\x94 Resolution: {}\n", k.spec_id, k.requirement,
                  k.conflict, k.resolution);
    out += "\n";
  }
  // Each path above leaves the text ending in a blank line, so this instruction stands as its own
  // paragraph. A new section put before it has to end the same way.
  out += "Generate a complete technical specification for this issue following all SDD format rules and the "
         "mandatory section structure.";
  return out;
}

// The provider is checked first because default_model_for dereferences it. An unset max_retries
// keeps the default of ChangeSpecConfig, and token limit and temperature always come from there,
// as the builder has no field for them.
AgentResult<std::shared_ptr<const ChangeSpecAgent>> ChangeSpecAgentBuilder::build() const {
  if (!provider) return AgentError::text(AgentErrorKind::configuration, "ChangeSpecAgent: provider is required");
  ChangeSpecConfig c;
  c.provider = provider;
  c.model = model ? *model : default_model_for(*provider);
  if (max_retries) c.max_retries = *max_retries;
  // The agent has to be owned by a shared_ptr, since run calls shared_from_this, which throws
  // std::bad_weak_ptr on an object without such an owner.
  return std::shared_ptr<const ChangeSpecAgent>(std::make_shared<ChangeSpecAgent>(std::move(c)));
}

asio::awaitable<AgentResult<std::string>> ChangeSpecAgent::run(std::string task) const {
  auto self = shared_from_this();  // the run keeps the agent and its provider alive
  // A reference into the agent's own config; it stays valid across each co_await because self
  // lives in the coroutine frame.
  const ChangeSpecConfig& cfg = self->config_;
  // Failing to read the record is not an error of the run: the reader's message is dropped and the
  // task text itself becomes the user message. The task is moved only in that branch, after the
  // reader has finished with it.
  auto parsed = read_change_spec_input(task);
  std::string user = std::holds_alternative<ChangeSpecInput>(parsed)
                         ? change_spec_prompt(std::get<ChangeSpecInput>(parsed))
                         : std::move(task);
  CompletionRequest request({Message::system(change_spec_system_prompt), Message::user(std::move(user))}, cfg.model);
  request.temperature = cfg.temperature;
  request.max_tokens = cfg.max_tokens;
  std::string last_error;
  // The loop has no condition of its own; it ends by a good answer or by the check on max_retries.
  // Attempts count from 0, so max_retries = 2 allows three calls and 0 allows one.
  for (std::uint32_t attempt = 0;; ++attempt) {
    // The call consumes its argument, so it gets a copy and the original stays whole for the next
    // attempt.
    CompletionRequest copy = request;
    auto answered = co_await cfg.provider->complete(std::move(copy));
    if (auto* e = std::get_if<AgentError>(&answered)) {
      last_error = e->display();
    } else {
      // An answer of white space alone counts as empty and is retried. The text is a view, so the
      // return makes a string of its own from it, without the outer white space.
      std::string_view text = trim_white_space(std::get<CompletionResponse>(answered).content);
      if (!text.empty()) co_return std::string(text);
      last_error = "empty response from LLM";
    }
    // Tested before the message is added, so no correction is written for a call that will not be
    // made.
    if (attempt >= cfg.max_retries) break;
    // The messages pile up: the third call carries the system prompt, the task and two failure
    // notes. The rejected answer itself is not sent back, only the reason.
    request.messages.push_back(Message::user(
        fill("The previous response was invalid ({}). Please generate the complete specification again.", last_error)));
  }
  co_return AgentError::text(AgentErrorKind::other,
                             fill("ChangeSpecAgent: failed after {} retries. Last error: {}", cfg.max_retries, last_error));
}

// The handler is left unnamed because nothing is streamed; the caller gets the whole text at the
// end, as from run.
asio::awaitable<AgentResult<std::string>> ChangeSpecAgent::run_with_handler(std::string task, StreamHandler&) const {
  auto out = co_await run(std::move(task));
  co_return out;
}

}  // namespace vorka::agent
