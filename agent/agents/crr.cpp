// agent/agents/crr.cpp: building and running the create-review-revise cycle.
#include "agent/agents/crr.hpp"
#include "core/awaitable.hpp"

#include "core/error.hpp"

namespace vorka::agent {

namespace asio = boost::asio;

// Checks that the three participants of a cycle are set, then drives an artifact through them
// until the reviewer settles it or the budget runs out. The running loop holds just the current
// artifact and a revision count, so the reviewer and reviser see no earlier versions from it. An
// error from any participant ends the run unchanged.
AgentResult<CrrCycle> crr_cycle_build(CrrCycleBuilder builder) {
  if (!builder.creator) return AgentError::text(AgentErrorKind::configuration, "CRRCycle: creator is required");
  if (!builder.reviewer) return AgentError::text(AgentErrorKind::configuration, "CRRCycle: reviewer is required");
  if (!builder.reviser) return AgentError::text(AgentErrorKind::configuration, "CRRCycle: reviser is required");
  return CrrCycle{std::move(builder.creator), std::move(builder.reviewer), std::move(builder.reviser),
                  builder.max_revisions};
}

// Only the issues and the artifact go in; the original input is not repeated to the reviser.
std::string crr_revision_prompt(const std::string& artifact, const std::vector<ReviewIssue>& issues) {
  std::string out = "Revise the following artifact based on the review issues listed below.\n\n## Original Artifact\n\n";
  out += artifact;
  out += "\n\n## Review Issues\n";
  append_issues(out, issues);
  out += "\nPlease address every issue above and return the fully revised artifact.";
  return out;
}

asio::awaitable<AgentResult<CrrOutcome>> crr_cycle_run(CrrCycle cycle, std::string input) {
  auto created = co_await cycle.creator->run(std::move(input));
  if (auto* e = std::get_if<AgentError>(&created)) co_return std::move(*e);
  std::string artifact = std::get<std::string>(std::move(created));
  std::uint32_t revisions = 0;
  for (;;) {
    auto judged = co_await cycle.reviewer->review(artifact);
    if (auto* e = std::get_if<AgentError>(&judged)) co_return std::move(*e);
    // Refers into judged, which lives until the end of this pass, so the issues are still valid
    // when the prompt is built.
    auto& verdict = std::get<ReviewVerdict>(judged);
    switch (verdict.kind) {
      case ReviewVerdict::Kind::approved:
        co_return CrrOutcome{std::move(verdict), std::move(artifact), revisions};
      case ReviewVerdict::Kind::rejected:
        co_return AgentError::text(AgentErrorKind::other,
                                   fill("CRR cycle rejected after {} revision(s): {}", revisions, verdict.reason));
      case ReviewVerdict::Kind::needs_revision:
        // Leaves only the switch; the loop body goes on to the budget check.
        break;
    }
    // Checked after the review, so the last revision is judged too: a budget of 3 allows 3
    // revisions and 4 reviews, and a budget of 0 still accepts a first version that is approved.
    if (revisions >= cycle.max_revisions)
      co_return AgentError::count(AgentErrorKind::max_revisions_exceeded, cycle.max_revisions);
    std::string prompt = crr_revision_prompt(artifact, verdict.issues);  // named: see generate_structured
    auto revised = co_await cycle.reviser->run(std::move(prompt));
    if (auto* e = std::get_if<AgentError>(&revised)) co_return std::move(*e);
    artifact = std::get<std::string>(std::move(revised));
    ++revisions;
  }
}

}  // namespace vorka::agent
