// qc/discovery.hpp: recognising test and benchmark files by name, file-name patterns, directory
// exclusions, and the directory walk that applies them. Paths are byte strings ("/" separated).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qc/model.hpp"

namespace vorka::qc {

struct FileRecord {
  std::string path;  // bytes, as the walk formed it
  std::string module_name;
  FileType file_type = FileType::test;
};

// The record, or the failure text ("Invalid file name: {}", "Unknown file type: {}",
// "Failed to strip prefix: prefix not found").
// `unknown_as`: the kind of a file whose name says neither (discovery passes test for a file a
// configured pattern matched: the user named it a test).
std::variant<FileRecord, std::string> classify_test_file(std::string_view path, std::string_view root,
                                                         std::optional<FileType> unknown_as = std::nullopt);

// The file name of path matched against a pattern with at most one meaningful "*".
bool match_file_pattern(std::string_view path, std::string_view pattern);
bool match_name_pattern(std::string_view name, std::string_view pattern);

// The last component of path when it is an ordinary UTF-8 name, else empty.
std::string_view file_name_of(std::string_view path) noexcept;

// text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

enum class EntryKind : std::uint8_t { directory, file, symlink, other, error };
struct WalkEntry {
  std::string name;  // bytes
  EntryKind kind;
};
// Removes the directories whose name contains an exclusion; other entries keep their order.
void exclude_directories(std::vector<WalkEntry>& entries, const std::vector<std::string>& exclusions);

struct DiscoveryConfig {
  std::string root_path = "tests/";
  std::vector<std::string> patterns{"test_*.py", "bench_*.py"};
  std::vector<std::string> exclusions{"__pycache__", ".git"};
  std::uint64_t max_depth = 10;
  std::uint64_t worker_count = 4;
};

// Processors this process may use: affinity, capped by the cgroup v2 quota; 4 when unknown.
std::uint64_t available_processors() noexcept;

struct DiscoveryOutcome {
  std::vector<FileRecord> files;
  std::string error;  // "IO error for operation on {}: {}" when the walk failed
  bool failed = false;
  // A file a pattern matched that cannot be a test (a name that is not UTF-8): its path and why.
  std::string refused;
};
// Runs without Python; listings are read ahead on worker_count threads and consumed in
// depth-first order.
DiscoveryOutcome discover(const DiscoveryConfig& config);

}  // namespace vorka::qc
