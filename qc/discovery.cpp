// qc/discovery.cpp: the file rules and the directory walk (openat/fdopendir/fstatat, never
// following a link, never opening anything but directories).
#include "qc/discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace vorka::qc {

namespace {

enum class CompKind : std::uint8_t { root, cur, parent, normal };
struct Comp {
  CompKind kind;
  std::string_view text;
};

// Components as the path reads them: repeated and trailing "/" and inner "." don't count; a
// leading "." does.
std::vector<Comp> components(std::string_view p) {
  std::vector<Comp> out;
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({CompKind::root, "/"});
    i = 1;
  }
  bool first = out.empty();
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c == ".") {
      if (first) out.push_back({CompKind::cur, c});
    } else if (c == "..") {
      out.push_back({CompKind::parent, c});
    } else if (!c.empty()) {
      out.push_back({CompKind::normal, c});
    }
    if (!c.empty()) first = false;
    i = j + 1;
  }
  return out;
}

bool utf8_ok(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string_view stem_of(std::string_view name) {
  if (name == "..") return name;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (utf8_ok(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Longest valid prefix of up to four bytes; else one replacement character for the byte.
    std::size_t taken = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (utf8_ok(bytes.substr(i, n))) {
        taken = n;
        break;
      }
    }
    if (taken) {
      out.append(bytes.substr(i, taken));
      i += taken;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string_view file_name_of(std::string_view path) noexcept {
  try {
    auto comps = components(path);
    if (comps.empty() || comps.back().kind != CompKind::normal) return {};
    std::string_view name = comps.back().text;
    return utf8_ok(name) ? name : std::string_view{};
  } catch (...) {
    return {};
  }
}

bool match_name_pattern(std::string_view name, std::string_view pattern) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return name == pattern;
  std::string_view prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  return name.starts_with(prefix) && name.ends_with(suffix);
}

bool match_file_pattern(std::string_view path, std::string_view pattern) {
  return match_name_pattern(file_name_of(path), pattern);
}

std::variant<FileRecord, std::string> classify_test_file(std::string_view path, std::string_view root) {
  auto comps = components(path);
  if (comps.empty() || comps.back().kind != CompKind::normal || !utf8_ok(comps.back().text))
    return "Invalid file name: " + lossy_utf8(path);
  std::string_view name = comps.back().text;
  FileType type;
  auto ends = [&](std::initializer_list<std::string_view> xs) {
    for (auto x : xs)
      if (name.ends_with(x)) return true;
    return false;
  };
  if (name.size() < 5) return "Unknown file type: " + std::string(name);
  if (name.starts_with("test_")) type = FileType::test;
  else if (name.size() >= 8 && ends({"_test.rs", ".test.ts", ".test.js", ".spec.ts", ".spec.js"})) type = FileType::test;
  else if (name.starts_with("bench_")) type = FileType::benchmark;
  else if (name.size() >= 9 && ends({"_bench.rs", ".bench.ts", ".bench.js"})) type = FileType::benchmark;
  else return "Unknown file type: " + std::string(name);

  auto rcomps = components(root);
  if (rcomps.size() > comps.size()) return std::string("Failed to strip prefix: prefix not found");
  for (std::size_t i = 0; i < rcomps.size(); ++i) {
    if (rcomps[i].kind != comps[i].kind || rcomps[i].text != comps[i].text)
      return std::string("Failed to strip prefix: prefix not found");
  }
  std::string module;
  for (std::size_t i = rcomps.size(); i < comps.size(); ++i) {
    std::string_view c = comps[i].text;
    if (i + 1 == comps.size()) c = stem_of(c);
    if (i > rcomps.size()) module += '.';
    module += lossy_utf8(c);
  }
  return FileRecord{std::string(path), std::move(module), type};
}

void exclude_directories(std::vector<WalkEntry>& entries, const std::vector<std::string>& exclusions) {
  std::erase_if(entries, [&](const WalkEntry& e) {
    if (e.kind != EntryKind::directory) return false;
    std::string name = lossy_utf8(e.name);
    for (const auto& x : exclusions)
      if (name.find(x) != std::string::npos) return true;
    return false;
  });
}

std::uint64_t available_processors() noexcept {
  std::uint64_t n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::uint64_t>(CPU_COUNT(&set));
  try {
    std::ifstream f("/sys/fs/cgroup/cpu.max");
    std::string quota;
    std::uint64_t period = 0;
    if (f >> quota >> period && quota != "max" && period > 0) {
      std::uint64_t q = std::stoull(quota);
      std::uint64_t cap = (q + period - 1) / period;
      if (cap == 0) cap = 1;
      if (n == 0 || cap < n) n = cap;
    }
  } catch (...) {
  }
  return n ? n : 4;
}

namespace {

struct Listing {
  std::string path;
  std::uint64_t depth;
  int fd;  // the directory, for opening its children relative to it
  std::vector<WalkEntry> entries;
  std::size_t next = 0;
};

EntryKind kind_of(int dirfd, const char* name, unsigned char d_type, int& err) {
  switch (d_type) {
    case DT_DIR: return EntryKind::directory;
    case DT_REG: return EntryKind::file;
    case DT_LNK: return EntryKind::symlink;
    case DT_UNKNOWN: break;
    default: return EntryKind::other;
  }
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return EntryKind::error;
  }
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
  return EntryKind::other;
}

// Reads one directory; false (and fd closed) when it cannot be listed.
bool read_listing(int fd, Listing& out, std::string& error) {
  int dup_fd = dup(fd);
  if (dup_fd < 0) return false;
  DIR* dir = fdopendir(dup_fd);
  if (!dir) {
    close(dup_fd);
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, closedir);
  errno = 0;
  while (dirent* d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    int err = 0;
    EntryKind k = kind_of(fd, d->d_name, d->d_type, err);
    if (k == EntryKind::error) {
      if (err == ENOENT) continue;  // gone since the listing: nothing to report
      error = "IO error for operation on " + lossy_utf8(join(out.path, d->d_name)) + ": " + os_error_text(err);
      return false;
    }
    out.entries.push_back({d->d_name, k});
    errno = 0;
  }
  return true;
}

}  // namespace

DiscoveryOutcome discover(const DiscoveryConfig& config) {
  DiscoveryOutcome out;
  auto consider = [&](const std::string& path, std::string_view name_bytes) {
    std::string name = lossy_utf8(name_bytes);
    for (const auto& p : config.patterns) {
      if (match_name_pattern(name, p)) {
        auto r = classify_test_file(path, config.root_path);
        if (auto* rec = std::get_if<FileRecord>(&r)) out.files.push_back(std::move(*rec));
        return;
      }
    }
  };
  const std::string& root = config.root_path;
  struct stat st;
  if (fstatat(AT_FDCWD, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    out.failed = true;
    out.error = "IO error for operation on " + lossy_utf8(root) + ": " + os_error_text(errno);
    return out;
  }
  std::string_view root_name = file_name_of(root);
  if (root_name.empty()) root_name = root;
  std::vector<WalkEntry> first{{std::string(root_name), S_ISDIR(st.st_mode) ? EntryKind::directory : EntryKind::file}};
  exclude_directories(first, config.exclusions);
  if (first.empty()) return out;
  if (!S_ISDIR(st.st_mode)) {
    consider(root, root_name);
    return out;
  }
  if (config.max_depth < 1) return out;
  int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return out;  // cannot be listed: no entries
  std::vector<Listing> stack;
  auto push = [&](int fd, std::string path, std::uint64_t depth) -> bool {
    Listing l{std::move(path), depth, fd, {}, 0};
    std::string error;
    bool ok = read_listing(fd, l, error);
    if (!error.empty()) {
      close(fd);
      out.failed = true;
      out.error = std::move(error);
      return false;
    }
    if (!ok) {
      close(fd);
      return true;
    }
    exclude_directories(l.entries, config.exclusions);
    stack.push_back(std::move(l));
    return true;
  };
  bool fine = push(root_fd, root, 0);
  while (fine && !stack.empty()) {
    Listing& top = stack.back();
    if (top.next >= top.entries.size()) {
      close(top.fd);
      stack.pop_back();
      continue;
    }
    const WalkEntry& e = top.entries[top.next++];
    std::string path = join(top.path, e.name);
    if (e.kind != EntryKind::directory) {
      consider(path, e.name);
      continue;
    }
    std::uint64_t depth = top.depth + 1;  // of this directory
    if (depth >= config.max_depth) continue;  // its entries would lie deeper than allowed
    int fd = openat(top.fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOMEM) {
        out.failed = true;
        out.error = "IO error for operation on " + lossy_utf8(path) + ": " + os_error_text(err);
        break;
      }
      continue;  // vanished, replaced by a link, or not readable: no entries
    }
    fine = push(fd, std::move(path), depth);
  }
  for (auto& l : stack) close(l.fd);
  if (out.failed) out.files.clear();
  return out;
}

}  // namespace vorka::qc
