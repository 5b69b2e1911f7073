// agent/agents/code_agent/parser.hpp: files out of a model's reply written as file blocks.
//
//   auto files = parse_file_blocks(reply);   // vector<FileChange> or MalformedResponse
//   if (auto why = unsafe_file_path(f.path)) ...
//
// A block is `<file path="a/b.rs">` ... `</file>`; the path is taken exactly as written, the
// content loses its leading and trailing "\n" only. Plain substring scans, no backtracking:
// linear in the reply. Paths are the model's choice, so the code agent checks each one with
// unsafe_file_path before anything leaves the process.
// Threads: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/types.hpp"

namespace vorka::agent {

struct FileChange {
  std::string path;
  std::string content;
};

AgentResult<std::vector<FileChange>> parse_file_blocks(std::string_view reply);

// Why a path must not reach a repository (absolute, a ".." / ".git" / empty segment, a
// backslash or NUL), or nullopt for a plain relative path.
std::optional<std::string> unsafe_file_path(std::string_view path);

}  // namespace vorka::agent
