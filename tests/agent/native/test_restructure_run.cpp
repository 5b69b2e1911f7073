// tests/agent/native/test_restructure_run.cpp: the restructure run with a store that finds
// specifications (the Python class only ever has the empty one), and the change-spec retry
// budget, with a scripted provider.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/agents/change_spec.hpp"
#include "core/awaitable.hpp"
#include "agent/agents/restructure.hpp"
#include "tests/agent/native/scripted.hpp"

using namespace vorka;
using namespace vorka::agent;
using namespace vorka::agent::testing;

namespace {

// A store that ignores what is asked: it records the query, then returns the set error or, without
// one, the whole hit list. Limiting the hits is therefore left to the agent under test.
class HitsStore final : public SpecStore {
 public:
  asio::awaitable<AgentResult<std::vector<SpecSearchHit>>> search(std::string query) const override {
    // The body has no co_await, so the lock is never held across a suspension.
    std::lock_guard lock(m_);
    // Recorded before the error check, so a failing search is counted too.
    queries.push_back(query);
    if (error) co_return *error;
    co_return hits;
  }
  asio::awaitable<AgentResult<std::string>> load(std::string) const override { co_return std::string(); }
  std::vector<SpecSearchHit> hits;
  std::optional<AgentError> error;
  // Mutable because search() is const in the interface yet has to record its calls; the same holds
  // for the mutex.
  mutable std::vector<std::string> queries;

 private:
  mutable std::mutex m_;
};

// The smallest reply the reader accepts: an empty question list is valid.
const char* clarify = R"({"type":"need_clarification","questions":[]})";

// The tests keep their own pointers to the provider and store, so they can inspect both after the
// run. If build() returns an error, std::get throws and the test fails there.
std::shared_ptr<const RestructureAgent> agent_on(std::shared_ptr<ScriptedProvider> p, std::shared_ptr<HitsStore> s,
                                                 std::size_t max_specs = 10) {
  RestructureAgentBuilder b;
  b.provider = p;
  b.spec_store = s;
  b.max_specs = max_specs;
  return std::get<std::shared_ptr<const RestructureAgent>>(b.build());
}

}  // namespace

TEST(RestructureRun, KeepsTheFirstMaxSpecsInStoreOrder) {
  for (std::size_t max_specs : {std::size_t{10}, std::size_t{0}}) {
    auto p = std::make_shared<ScriptedProvider>();
    auto s = std::make_shared<HitsStore>();
    // Fifteen hits exceed the limit of 10, and the equal scores mean that only the store's order
    // can decide which ones stay.
    for (int i = 0; i < 15; ++i) s->hits.push_back({fill("spec{}", i), fill("body {}", i), 0.5f});
    p->call("__structured_output", clarify);
    RestructureInput in{"add login\n", "p", {}};
    auto out = drive(agent_on(p, s, max_specs)->run(in));
    ASSERT_TRUE(std::holds_alternative<RestructureOutput>(out));
    // The intent reaches the store unchanged, line break included, in a single search, even when
    // the limit is 0.
    ASSERT_EQ(s->queries, std::vector<std::string>{"add login\n"});
    const std::string& user = p->requests.at(0).messages.at(1).content;
    // A limit of 0 drops all fifteen hits, and the prompt then reads as if nothing had matched.
    if (max_specs == 0) {
      EXPECT_NE(user.find("## Spec Context\n\n(No matching specs found)\n\n"), std::string::npos);
      continue;
    }
    // Of the three line breaks after "add login", the first is the intent's own and the other two
    // come from the template.
    std::string expected = "## Intent\n\nadd login\n\n\n## Relevant Spec Context\n\n";
    for (int i = 0; i < 10; ++i) expected += fill("### `spec{}`\n\n```\nbody {}\n```\n\n", i, i);
    expected += "Based on the above, produce a structured JSON output.";
    EXPECT_EQ(user, expected);
  }
}

TEST(RestructureRun, StoreErrorEndsTheRunBeforeAnyCall) {
  auto p = std::make_shared<ScriptedProvider>();
  auto s = std::make_shared<HitsStore>();
  s->error = AgentError::text(AgentErrorKind::io, "index gone");
  auto out = drive(agent_on(p, s)->run(RestructureInput{"x", "p", {}}));
  ASSERT_TRUE(std::holds_alternative<AgentError>(out));
  EXPECT_EQ(std::get<AgentError>(out).display(), "IO error: index gone");
  // The search runs before the provider is asked, so its error leaves no request behind.
  EXPECT_TRUE(p->requests.empty());
}

TEST(RestructureRun, UnknownProviderReadsTheTextAndSendsNoSchema) {
  auto p = std::make_shared<ScriptedProvider>("local");
  // The space and line break around the JSON check that the text reply may carry outer whitespace.
  p->text(std::string(" ") + clarify + "\n");
  auto out = drive(agent_on(p, std::make_shared<HitsStore>())->run(RestructureInput{"x", "p", {}}));
  ASSERT_TRUE(std::holds_alternative<RestructureOutput>(out));
  const auto& sent = p->requests.at(0);
  EXPECT_FALSE(sent.tools.has_value());
  EXPECT_TRUE(sent.extra_params.empty());
  EXPECT_EQ(sent.model, "");  // not Claude: the provider's own default
}

TEST(ChangeSpecRun, NoRetriesEndsAtTheFirstFailure) {
  auto p = std::make_shared<ScriptedProvider>("openai");
  p->error(AgentError::text(AgentErrorKind::api, "HTTP 500: down"));
  ChangeSpecAgentBuilder b;
  b.provider = p;
  // The budget counts retries after the first attempt, so 0 still allows one request.
  b.max_retries = 0;
  auto agent = std::get<std::shared_ptr<const ChangeSpecAgent>>(b.build());
  auto out = drive(agent->run("spec this"));
  ASSERT_TRUE(std::holds_alternative<AgentError>(out));
  // The final error has its own kind; the provider's api error survives only inside the message.
  EXPECT_EQ(std::get<AgentError>(out).kind, AgentErrorKind::other);
  EXPECT_EQ(std::get<AgentError>(out).display(),
            "ChangeSpecAgent: failed after 0 retries. Last error: API error: HTTP 500: down");
  ASSERT_EQ(p->requests.size(), 1u);
  EXPECT_EQ(p->requests[0].messages.size(), 2u);
  EXPECT_EQ(p->requests[0].model, "");
}

TEST(ChangeSpecRun, BuildingWithoutProvider) {
  // A missing provider is returned as an error value by build(), before there is an agent to run.
  auto out = ChangeSpecAgentBuilder{}.build();
  ASSERT_TRUE(std::holds_alternative<AgentError>(out));
  EXPECT_EQ(std::get<AgentError>(out).display(), "Configuration error: ChangeSpecAgent: provider is required");
}
