// schema/settings.cpp: the four sources, the merged key map and field resolution.
#include "schema/settings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "schema/dotenv.hpp"
#include "schema/errors.hpp"
#include "core/text/number_text.hpp"
#include "core/text/unicode.hpp"

extern char** environ;

namespace vorka::schema {

namespace {

// "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

Error secrets_error(const std::string& path, std::string_view message) {
  return schema_error(Errc::secrets_error, quoted_text(path), message);
}

Error dotenv_error(const std::string& path, std::string_view message) {
  return schema_error(Errc::dotenv_error, quoted_text(path), message);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the whole of an open file; returns errno on failure, 0 on success.
int read_all(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// Environment snapshot: name -> value, variables that are not UTF-8 left out.
std::vector<std::pair<std::string, std::string>> environment_snapshot() {
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (!valid_utf8(name) || !valid_utf8(value)) continue;
    vars.emplace_back(name, value);
  }
  return vars;
}

std::string read_secret(const std::string& real_dir, const std::string& path) {
  // Follow links only while they stay inside the directory: a secret named by a link must not
  // pull in a file from elsewhere on the machine.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw secrets_error(path, os_error_text(errno));
  std::string real(resolved.get());
  if (real.compare(0, real_dir.size(), real_dir) != 0 || real.size() <= real_dir.size() ||
      (real_dir != "/" && real[real_dir.size()] != '/'))
    throw secrets_error(path, "symbolic link leads outside the secrets directory");
  Fd f{::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) throw secrets_error(path, os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw secrets_error(path, os_error_text(errno));
  if (!S_ISREG(st.st_mode)) throw secrets_error(path, "not a regular file");
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  if (int err = read_all(f.fd, text)) throw secrets_error(path, os_error_text(err));
  if (!valid_utf8(text)) throw secrets_error(path, not_utf8_text);
  return std::string(trim_white_space(text));
}

// Shown in a coercion error instead of a value from the secrets directory.
constexpr std::string_view redacted_text = "[REDACTED]";

// The C calls would stop at a NUL and name a different file than the one configured.
constexpr std::string_view nul_in_path_text = "path contains a NUL byte";

void merge_secrets(const std::string& dir, MergedKeyMap& merged) {
  if (dir.find('\0') != std::string::npos) throw secrets_error(dir, nul_in_path_text);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;  // a missing directory contributes nothing
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) throw secrets_error(dir, os_error_text(errno));
  std::unique_ptr<char, decltype(&std::free)> real_dir(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real_dir) throw secrets_error(dir, os_error_text(errno));
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) throw secrets_error(dir, os_error_text(errno));
      break;
    }
    std::string_view name(entry->d_name);
    if (name.empty() || name[0] == '.' || !valid_utf8(name)) continue;
    auto path = join_path(dir, name);
    struct stat entry_st {};
    if (::stat(path.c_str(), &entry_st) == 0 && S_ISDIR(entry_st.st_mode)) continue;
    merged.set(std::string(name), read_secret(real_dir.get(), path), /*secret=*/true);
  }
}

void merge_dotenv(const std::string& path, const std::unordered_map<std::string, std::string>& env,
                  MergedKeyMap& merged) {
  if (path.find('\0') != std::string::npos) throw dotenv_error(path, nul_in_path_text);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // a missing dotenv file is not an error
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw dotenv_error(path, os_error_text(errno));
  std::string content;
  if (int err = read_all(f.fd, content)) throw dotenv_error(path, os_error_text(err));
  auto parsed = parse_dotenv(content, [&](std::string_view name) -> const std::string* {
    auto it = env.find(std::string(name));
    return it == env.end() ? nullptr : &it->second;
  });
  if (parsed.error) throw dotenv_error(path, *parsed.error);
  // The file's own map first: a key repeated in the file keeps its last value.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::string> last;
  for (auto& e : parsed.entries) {
    if (!last.count(e.key)) order.push_back(e.key);
    last[e.key] = std::move(e.value);
  }
  for (auto& key : order) merged.set(key, std::move(last[key]));
}

}  // namespace

void MergedKeyMap::reserve(std::size_t n) {
  entries_.reserve(n);
  slot_.reserve(n);
}

void MergedKeyMap::set(std::string key, std::string value, bool secret) {
  slot_[key] = entries_.size();
  entries_.push_back({std::move(key), std::move(value), secret});
  folded_ready_ = false;
}

const MergedKeyMap::Entry* MergedKeyMap::find(const std::string& key, bool case_sensitive) const {
  if (case_sensitive) {
    auto it = slot_.find(key);
    return it == slot_.end() ? nullptr : &entries_[it->second];
  }
  if (!folded_ready_) {
    folded_.clear();
    folded_.reserve(entries_.size());
    // In merge order, so the last entry of each folded key (the highest source) stays.
    for (std::size_t i = 0; i < entries_.size(); ++i) folded_[to_upper_full(entries_[i].key)] = i;
    folded_ready_ = true;
  }
  auto it = folded_.find(to_upper_full(key));
  return it == folded_.end() ? nullptr : &entries_[it->second];
}

SettingsDict resolve_settings_fields(const SettingsConfig& config, const std::vector<SettingsField>& fields,
                                     const MergedKeyMap& merged, const std::string& prefix) {
  SettingsDict result;
  for (const auto& field : fields) {
    std::optional<SettingsValue> value;
    if (field.is_nested) {
      auto sub_prefix = prefix + field.name + config.env_nested_delimiter.value_or("__");
      auto sub = resolve_settings_fields(config, field.nested_fields, merged, sub_prefix);
      if (!sub.empty()) {
        value = SettingsValue{std::move(sub)};
      } else if (const auto* found = merged.find(prefix + field.name, config.case_sensitive)) {
        value = SettingsValue{found->value};  // a nested field without sub-fields takes its text as is
      }
    } else if (const auto* found = merged.find(prefix + field.name, config.case_sensitive)) {
      auto coerced = coerce_env_string(found->value, field.field_type, found->secret ? redacted_text : found->value);
      if (!coerced.value) throw schema_error(Errc::field_coercion, field.name, coerced.error);
      value = std::move(coerced.value);
    }
    if (!value) {
      if (!field.default_) throw schema_error(Errc::missing_required_field, field.name);
      value = field.default_;
    }
    settings_dict_set(result, field.name, std::move(*value));
  }
  return result;
}

SettingsDict settings_from_env(const SettingsRequest& request) {
  const auto& config = request.config;
  // One snapshot of the environment per call: for dotenv substitution and as a source.
  auto env_vars = environment_snapshot();

  MergedKeyMap merged;
  merged.reserve(env_vars.size() + request.overrides.size());
  if (config.secrets_dir) merge_secrets(*config.secrets_dir, merged);
  if (config.env_file) {
    // Substitution looks names up; only a dotenv file needs the environment as a map.
    std::unordered_map<std::string, std::string> env(env_vars.begin(), env_vars.end());
    merge_dotenv(*config.env_file, env, merged);
  }
  for (auto& [name, value] : env_vars) merged.set(std::move(name), std::move(value));
  for (const auto& [key, value] : request.overrides) merged.set(key, value);
  return resolve_settings_fields(config, request.fields, merged, config.env_prefix);
}

}  // namespace vorka::schema
