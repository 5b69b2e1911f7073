// agent/agents/crr.hpp: the create-review-revise cycle.
//
//   CrrCycleBuilder b;
//   b.creator = writer; b.reviewer = reviewer; b.reviser = writer; b.max_revisions = 3;
//   auto cycle = std::get<CrrCycle>(crr_cycle_build(std::move(b)));
//   AgentResult<CrrOutcome> out = co_await crr_cycle_run(cycle, "input");
//
// The creator writes once, the reviewer judges each version, the reviser rewrites from the
// issues until an approval (the outcome), a rejection ("CRR cycle rejected after N
// revision(s): reason") or a revision wanted with the budget spent ("Maximum revisions
// exceeded: N"). Calls are strictly one after another; the participants are shared and may
// serve other runs at the same time. The cycle itself calls no model.
#pragma once

#include "core/awaitable.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "agent/agents/coding.hpp"
#include "agent/agents/review.hpp"

namespace vorka::agent {

struct CrrCycle {
  TaskAgentRef creator;
  ReviewerRef reviewer;
  TaskAgentRef reviser;
  std::uint32_t max_revisions = 3;
};

struct CrrCycleBuilder {
  TaskAgentRef creator;
  ReviewerRef reviewer;
  TaskAgentRef reviser;
  std::uint32_t max_revisions = 3;
};

struct CrrOutcome {
  ReviewVerdict verdict;  // always approved
  std::string artifact;
  std::uint32_t revision_count = 0;
};

AgentResult<CrrCycle> crr_cycle_build(CrrCycleBuilder builder);

// The reviser's task: the artifact, then the numbered issues, then the closing request.
std::string crr_revision_prompt(const std::string& artifact, const std::vector<ReviewIssue>& issues);

// Takes the cycle by value: a run owns its shares of the participants.
boost::asio::awaitable<AgentResult<CrrOutcome>> crr_cycle_run(CrrCycle cycle, std::string input);

}  // namespace vorka::agent
