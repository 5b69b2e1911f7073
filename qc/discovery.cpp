// qc/discovery.cpp: the file rules and the directory walk (openat/fdopendir/fstatat, never
// following a link below the root, never opening anything but directories).
#include "qc/discovery.hpp"

#include "core/native_thread.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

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

std::variant<FileRecord, std::string> classify_test_file(std::string_view path, std::string_view root,
                                                         std::optional<FileType> unknown_as) {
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
  if (name.size() < 5 && !unknown_as) return "Unknown file type: " + std::string(name);
  if (name.size() < 5) type = *unknown_as;
  else if (name.starts_with("test_")) type = FileType::test;
  else if (name.size() >= 8 && ends({"_test.rs", ".test.ts", ".test.js", ".spec.ts", ".spec.js"})) type = FileType::test;
  else if (name.starts_with("bench_")) type = FileType::benchmark;
  else if (name.size() >= 9 && ends({"_bench.rs", ".bench.ts", ".bench.js"})) type = FileType::benchmark;
  else if (unknown_as) type = *unknown_as;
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

// A directory's entries, read on a worker thread ahead of the depth-first consumer.
struct Listing {
  std::string path;
  std::uint64_t depth = 0;
  int fd = -1;  // kept open while its subdirectories are opened relative to it
  std::vector<WalkEntry> entries;
  std::size_t next = 0;
  std::size_t ahead = 0;  // entries up to here have had their read-ahead requested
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

// Reads one directory into out.entries; false when it cannot be listed (error set when that is
// a failure to report rather than a directory to pass over).
bool read_listing(int fd, Listing& out, std::string& error) {
  int dup_fd = dup(fd);
  if (dup_fd < 0) return false;
  DIR* dir = fdopendir(dup_fd);
  if (!dir) {
    close(dup_fd);
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, closedir);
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
  }
  return true;
}

bool fatal_open_error(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// How many subdirectories of one listing are read ahead at a time (bounds the open descriptors).
constexpr std::size_t read_ahead_window = 16;

// One subdirectory to open and list.
struct Job {
  enum class State : std::uint8_t { queued, running, done } state = State::queued;
  int parent_fd;
  std::string name;
  Listing listing;
  int open_errno = 0;
  bool listed = false;
  std::string error;
  std::deque<std::shared_ptr<Job>> children;  // read ahead by the worker that listed this one
};

void run_job(Job& job, const std::vector<std::string>& exclusions) {
  int fd = openat(job.parent_fd, job.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    job.open_errno = errno;
    return;
  }
  job.listing.fd = fd;
  job.listed = read_listing(fd, job.listing, job.error);
  if (job.listed) exclude_directories(job.listing.entries, exclusions);
}

// worker_count threads for one walk; the consumer runs a job itself when no worker took it yet.
class ReadAhead {
 public:
  ReadAhead(std::size_t workers, const std::vector<std::string>& exclusions, std::uint64_t max_depth)
      : exclusions_(exclusions), max_depth_(max_depth) {
    try {
      threads_.reserve(workers);
      // Each has taken its thread-local storage before it counts (core/native_thread.hpp).
      for (std::size_t i = 0; i < workers; ++i) threads_.push_back(start_native_thread("a discovery walker", [this] { work(); }));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // fewer helpers; the consumer does the rest itself
    }
  }
  ~ReadAhead() {
    {
      std::lock_guard g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Job> submit(int parent_fd, std::string name, std::string path, std::uint64_t depth) {
    auto job = make_job(parent_fd, std::move(name), std::move(path), depth);
    if (!threads_.empty()) {
      std::lock_guard g(m_);
      ++outstanding_;
      queue_.push_back(job);
      cv_.notify_one();
    }
    return job;
  }

  // The consumer took a listed directory over (its descriptor now belongs to the walk).
  void taken(const Job& job) {
    if (threads_.empty()) return;
    std::lock_guard g(m_);
    --outstanding_;
    (void)job;
  }

  // The job's outcome, running it here when nobody has started it.
  void finish(Job& job) {
    std::unique_lock g(m_);
    if (job.state == Job::State::queued) {
      job.state = Job::State::running;
      g.unlock();
      run_job(job, exclusions_);
      g.lock();
      job.state = Job::State::done;
      done_cv_.notify_all();
      return;
    }
    done_cv_.wait(g, [&] { return job.state == Job::State::done; });
  }

 private:
  void work() {
    std::unique_lock g(m_);
    for (;;) {
      cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      if (job->state != Job::State::queued) continue;
      job->state = Job::State::running;
      g.unlock();
      // Read the subdirectories ahead too while the budget of open directories allows: the
      // consumer then finds deeper levels listed when it gets there.
      std::deque<std::shared_ptr<Job>> children;
      Listing& l = job->listing;
      try {
        run_job(*job, exclusions_);
        if (job->listed && l.depth + 1 < max_depth_) {
          for (; l.ahead < l.entries.size(); ++l.ahead) {
            const WalkEntry& e = l.entries[l.ahead];
            if (e.kind != EntryKind::directory) continue;
            if (children.size() >= read_ahead_window) break;
            children.push_back(make_job(l.fd, e.name, join(l.path, e.name), l.depth + 1));
          }
        }
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // No memory for the listing: the walk fails where it takes this directory, as on a
        // failed open. A thrown exception would leave the consumer waiting for the job.
        children.clear();
        job->listed = false;
        job->open_errno = ENOMEM;
        if (l.fd >= 0) ::close(std::exchange(l.fd, -1));
      }
      g.lock();
      const std::size_t room = outstanding_ < budget ? budget - outstanding_ : 0;
      std::size_t queued = 0;
      try {
        for (; queued < std::min(children.size(), room); ++queued) queue_.push_back(children[queued]);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // No memory to queue more: the rest are handed back, as those over the budget are.
      }
      outstanding_ += queued;
      if (children.size() > queued) {
        // Over budget: hand back the entries not queued, the consumer requests them later.
        children.resize(queued);
        // Recompute how far the read-ahead reached so the consumer continues from there.
        l.ahead = 0;
        std::size_t seen = 0;
        while (l.ahead < l.entries.size() && seen < children.size()) {
          if (l.entries[l.ahead].kind == EntryKind::directory) ++seen;
          ++l.ahead;
        }
      }
      job->children = std::move(children);
      job->state = Job::State::done;
      done_cv_.notify_all();
      for (std::size_t i = 0; i < job->children.size(); ++i) cv_.notify_one();
    }
  }

  static std::shared_ptr<Job> make_job(int parent_fd, std::string name, std::string path, std::uint64_t depth) {
    auto job = std::make_shared<Job>();
    job->parent_fd = parent_fd;
    job->name = std::move(name);
    job->listing.path = std::move(path);
    job->listing.depth = depth;
    return job;
  }

  // Directories listed ahead and not yet taken over by the consumer (each holds a descriptor).
  static constexpr std::size_t budget = 256;

  const std::vector<std::string>& exclusions_;
  const std::uint64_t max_depth_;
  std::size_t outstanding_ = 0;
  std::mutex m_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

DiscoveryOutcome discover(const DiscoveryConfig& config) {
  DiscoveryOutcome out;
  auto consider = [&](const std::string& path, std::string_view name_bytes) {
    std::string name = lossy_utf8(name_bytes);
    for (const auto& p : config.patterns) {
      if (match_name_pattern(name, p)) {
        // A file the caller's pattern matched is a test unless its name says benchmark; one
        // that cannot be collected stops the walk with its reason, never silently left out.
        auto r = classify_test_file(path, config.root_path, FileType::test);
        if (auto* rec = std::get_if<FileRecord>(&r)) out.files.push_back(std::move(*rec));
        else if (out.refused.empty()) out.refused = std::get<std::string>(r);
        return;
      }
    }
  };
  auto fail = [&](std::string text) {
    out.failed = true;
    out.error = std::move(text);
  };
  const std::string& root = config.root_path;
  struct stat st;
  // The root itself is followed (a link the user named is meant); links below it never are.
  if (fstatat(AT_FDCWD, root.c_str(), &st, 0) != 0) {
    fail("IO error for operation on " + lossy_utf8(root) + ": " + os_error_text(errno));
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
  int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return out;  // cannot be listed: no entries
  Listing root_listing{root, 0, root_fd, {}, 0, 0};
  std::string error;
  if (!read_listing(root_fd, root_listing, error)) {
    close(root_fd);
    if (!error.empty()) fail(std::move(error));
    return out;
  }
  exclude_directories(root_listing.entries, config.exclusions);

  std::size_t helpers = config.worker_count >= 2 ? static_cast<std::size_t>(std::min<std::uint64_t>(config.worker_count, 64)) : 0;
  ReadAhead pool(helpers, config.exclusions, config.max_depth);
  struct Level {
    Listing listing;
    std::deque<std::shared_ptr<Job>> pending;  // read-ahead of its subdirectories, in order
  };
  std::vector<Level> stack;
  // Requests read-ahead of the level's next subdirectories, up to the window.
  auto top_up = [&](Level& level) {
    Listing& l = level.listing;
    if (l.depth + 1 >= config.max_depth) return;  // their entries would lie too deep
    while (level.pending.size() < read_ahead_window && l.ahead < l.entries.size()) {
      const WalkEntry& e = l.entries[l.ahead++];
      if (e.kind != EntryKind::directory) continue;
      level.pending.push_back(pool.submit(l.fd, e.name, join(l.path, e.name), l.depth + 1));
    }
  };
  // Waits for read-ahead still in flight, children first, before closing the directories it
  // opens relative to.
  auto drain = [&](std::deque<std::shared_ptr<Job>>& jobs) {
    std::vector<std::shared_ptr<Job>> order(jobs.begin(), jobs.end());
    jobs.clear();
    for (std::size_t i = 0; i < order.size(); ++i) {
      pool.finish(*order[i]);
      pool.taken(*order[i]);
      for (auto& c : order[i]->children) order.push_back(c);
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      if ((*it)->listing.fd >= 0) close((*it)->listing.fd);
  };
  stack.push_back(Level{std::move(root_listing), {}});
  top_up(stack.back());
  while (!out.failed && !stack.empty()) {
    Level& top = stack.back();
    Listing& l = top.listing;
    if (l.next >= l.entries.size()) {
      close(l.fd);
      stack.pop_back();
      continue;
    }
    const WalkEntry& e = l.entries[l.next++];
    if (e.kind != EntryKind::directory) {
      consider(join(l.path, e.name), e.name);
      continue;
    }
    if (l.depth + 1 >= config.max_depth) continue;
    if (top.pending.empty()) top_up(top);
    std::shared_ptr<Job> job = std::move(top.pending.front());
    top.pending.pop_front();
    top_up(top);
    pool.finish(*job);
    pool.taken(*job);
    if (job->listing.fd < 0) {
      if (fatal_open_error(job->open_errno))
        fail("IO error for operation on " + lossy_utf8(job->listing.path) + ": " + os_error_text(job->open_errno));
      continue;  // vanished, replaced by a link, or not readable: no entries
    }
    if (!job->listed) {
      drain(job->children);
      close(job->listing.fd);
      if (!job->error.empty()) fail(std::move(job->error));
      continue;
    }
    stack.push_back(Level{std::move(job->listing), std::move(job->children)});
    top_up(stack.back());
  }
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    drain(it->pending);
    close(it->listing.fd);
  }
  if (out.failed) out.files.clear();
  return out;
}

}  // namespace vorka::qc
