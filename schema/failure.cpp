// schema/failure.cpp: building failure records from the location path.
#include "schema/failure.hpp"

namespace vorka::schema {

std::string_view failure_type_text(FailureKind kind) {
  static constexpr std::string_view texts[] = {"type_error", "value_error", "missing", "extra_forbidden",
                                               "format_error"};
  return texts[static_cast<std::size_t>(kind)];
}

void record_failure(FailureList& failures, const PathLink& at, FailureKind kind, std::string msg) {
  // The links from the innermost out; only a failure pays for walking them.
  std::vector<const PathLink*> chain;
  for (const PathLink* link = &at; link->parent_; link = link->parent_) chain.push_back(link);
  const PathLink& root = chain.empty() ? at : *chain.back()->parent_;
  // The same record as record_failure(path) with the path's elements followed by the links'.
  ValidationFailure f;
  std::size_t count = 0;
  auto add = [&](std::string_view element) {
    if (count == 0) {
      f.loc_root = element;
    } else {
      if (count > 1) f.loc_path += '.';
      f.loc_path += element;
    }
    ++count;
  };
  for (const auto& element : *root.base_) add(element);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const PathLink& link = **it;
    if (link.is_index_)
      add("[" + std::to_string(link.index_) + "]");
    else
      add(link.field_);
  }
  f.msg = std::move(msg);
  f.kind = kind;
  failures.push_back(std::move(f));
}

void record_failure(FailureList& failures, const LocationPath& path, FailureKind kind, std::string msg) {
  ValidationFailure f;
  if (!path.empty()) f.loc_root = path.front();
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (i > 1) f.loc_path += '.';
    f.loc_path += path[i];
  }
  f.msg = std::move(msg);
  f.kind = kind;
  failures.push_back(std::move(f));
}

}  // namespace vorka::schema
