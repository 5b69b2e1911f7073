// schema/failure.hpp: ValidationFailure records and the location path they are built from.
//
// The caller owns the path and the failure list. Inside a value (a field name, or "[i]" for an
// element) the validator links a PathLink per level on its own stack; the texts of a location
// are made only when a failure is recorded there, and the caller's path is never changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::schema {

enum class FailureKind : std::uint8_t { type_error, value_error, missing, extra_forbidden, format_error };

// "type_error", "value_error", "missing", "extra_forbidden", "format_error".
std::string_view failure_type_text(FailureKind kind);

struct ValidationFailure {
  std::string loc_root;  // the path's first element, or empty
  std::string loc_path;  // the later elements joined with "."
  std::string msg;
  FailureKind kind;
};

using LocationPath = std::vector<std::string>;
using FailureList = std::vector<ValidationFailure>;

inline void string_vec_push_copy(LocationPath& path, std::string_view text) { path.emplace_back(text); }

// Appends one record located at the current path.
void record_failure(FailureList& failures, const LocationPath& path, FailureKind kind, std::string msg);

class PathLink;

// Appends one record located at the link: the path's elements, then each link's ("[i]" for an
// element index).
void record_failure(FailureList& failures, const PathLink& at, FailureKind kind, std::string msg);

// A location below a LocationPath: the root link refers to the path, each further link to its
// parent and one element. Links live on the stack of the walk that made them.
class PathLink {
 public:
  explicit PathLink(const LocationPath& base) noexcept : base_(&base) {}
  PathLink(const PathLink& parent, std::string_view field) noexcept : parent_(&parent), field_(field) {}
  PathLink(const PathLink& parent, std::size_t index) noexcept : parent_(&parent), index_(index), is_index_(true) {}
  PathLink(const PathLink&) = delete;
  PathLink& operator=(const PathLink&) = delete;

 private:
  friend void record_failure(FailureList& failures, const PathLink& at, FailureKind kind, std::string msg);

  const LocationPath* base_ = nullptr;  // the root only
  const PathLink* parent_ = nullptr;
  std::string_view field_;  // lives as long as the descriptor or value it names
  std::size_t index_ = 0;
  bool is_index_ = false;
};

}  // namespace vorka::schema
