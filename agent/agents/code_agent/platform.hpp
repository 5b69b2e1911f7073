// agent/agents/code_agent/platform.hpp: the source-hosting platform the code agent publishes
// through, and the publishing steps after a reply is approved.
//
//   auto pr = co_await publish_files(settings, approved_reply, revisions);
//
// Publishing parses the file blocks, refuses any unsafe path (nothing reaches the platform
// then), and makes one branch "{prefix}{unix seconds}" from the base, one commit with every
// file and one pull request; the pull request's second text is the result. The three calls
// are strictly sequential, and a failure ends the run without undoing the earlier calls.
// Threads: the adapter is shared and must accept concurrent calls.
#pragma once

#include "core/awaitable.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agents/code_agent/parser.hpp"

namespace vorka::agent {

using PlatformReply = std::pair<std::string, std::string>;

struct PullRequestDraft {
  std::string title;
  std::string body;
  std::string head;
  std::string base;
};

class PlatformAdapter {
 public:
  virtual ~PlatformAdapter() = default;
  virtual boost::asio::awaitable<AgentResult<PlatformReply>> create_branch(std::string branch,
                                                                          std::string base) const = 0;
  virtual boost::asio::awaitable<AgentResult<PlatformReply>> create_commit(std::string branch, std::string message,
                                                                          std::vector<FileChange> files) const = 0;
  virtual boost::asio::awaitable<AgentResult<PlatformReply>> create_pull_request(PullRequestDraft draft) const = 0;
};

using PlatformAdapterRef = std::shared_ptr<const PlatformAdapter>;

struct PublishSettings {
  std::string base_branch = "main";
  std::string branch_prefix = "feature/code-agent-";
  PlatformAdapterRef platform;
};

inline constexpr const char* code_agent_commit_message = "feat: implement spec via CodeAgent";

boost::asio::awaitable<AgentResult<std::string>> publish_files(const PublishSettings& settings, std::string reply,
                                                               std::uint32_t revisions);

}  // namespace vorka::agent
