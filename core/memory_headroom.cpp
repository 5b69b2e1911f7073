// core/memory_headroom.cpp: the bytes this process could still allocate (system, limits, cgroup).
#include "core/memory_headroom.hpp"

#include "core/process_local.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vorka {

namespace {

constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

// The whole of a small kernel file (meminfo, status, cgroup files are a few KiB), or nothing.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (1u << 16)) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::uint64_t> leading_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end == s.data()) return std::nullopt;
  return v;
}

// The number after "key" at the start of a line ("MemAvailable:  123 kB", "inactive_file 4096").
std::optional<std::uint64_t> keyed_number(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.starts_with(key)) return leading_number(line.substr(key.size()));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

std::uint64_t kib(std::optional<std::uint64_t> v) {
  if (!v) return unbounded;
  return *v > unbounded / 1024 ? unbounded : *v * 1024;
}

std::uint64_t room(std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; }

// A sixteenth of the memory the kernel could still give is left to the rest of the system (and
// the group's other processes): a guard that reached the very edge would wake the OOM killer
// itself. Address-space and data limits fail an allocation cleanly instead, so they keep all.
std::uint64_t shared_room(std::uint64_t room) { return room == unbounded ? room : room - room / 16; }

// The limit's current value, or nothing.
std::optional<std::uint64_t> rlimit_of(int which) {
  rlimit lim{};
  if (getrlimit(which, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return lim.rlim_cur;
}

// The bytes free inside malloc's arenas (its heap and each thread's): part of VmSize and VmData,
// but room for our allocations all the same. A heap whose top is held by one small block keeps
// everything freed below it mapped: a frame's read, sorted and dropped left 350 MiB so, and
// counted as used it refused the same work the next time. mallinfo2 walks the free lists under
// each arena's lock (some microseconds), so it is read only under a limit it matters to.
std::uint64_t malloc_free_bytes() noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  return mallinfo2().fordblks;
#else
  return 0;
#endif
}

// Pins glibc's mmap and trim thresholds at their first values, once (see the header): raised by
// the frees of one pass (up to 32 MiB), the threshold put the next pass's pieces into the heap,
// where one small live block above them held them mapped once freed. A 1e7-row read, sort and
// group-by left 377 MiB of heap so, and under RLIMIT_AS its big blocks, mappings of their own,
// found no room for the same work again. mallopt takes only malloc's own lock.
constinit std::atomic<bool> malloc_pinned{false};  // a forked child inherits it with malloc's state
void give_malloc_blocks_back() noexcept {
#if defined(__GLIBC__)
  if (malloc_pinned.load(std::memory_order_relaxed) || malloc_pinned.exchange(true, std::memory_order_relaxed)) return;
  constexpr int fresh_process_threshold = 128 << 10;  // glibc's own first threshold
  mallopt(M_MMAP_THRESHOLD, fresh_process_threshold);
  mallopt(M_TRIM_THRESHOLD, fresh_process_threshold);
#endif
}

std::uint64_t rlimit_room(std::optional<std::uint64_t> limit, std::string_view status, std::string_view key,
                          std::uint64_t reusable) {
  if (!limit) return unbounded;
  std::uint64_t used = kib(keyed_number(status, key));
  if (used == unbounded) used = 0;
  return room(*limit, used - std::min(used, reusable));
}

struct CgroupFiles {
  std::string_view root, limit, usage, inactive_key;
};
constexpr CgroupFiles cgroup_v2{"/sys/fs/cgroup", "memory.max", "memory.current", "inactive_file "};
constexpr CgroupFiles cgroup_v1{"/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.usage_in_bytes",
                                "total_inactive_file "};

// The least room under the group at `path` and its ancestors. Usage leaves out the inactive file
// cache, which the kernel reclaims before it fails a charge.
std::uint64_t cgroup_room(const CgroupFiles& files, std::string path) {
  std::uint64_t least = unbounded;
  for (;;) {
    std::string dir = std::string(files.root) + (path == "/" ? "" : path) + "/";
    if (auto limit_text = read_small_file(dir + std::string(files.limit))) {
      auto limit = leading_number(*limit_text);  // "max" (v2) reads as none: no limit here
      auto usage_text = read_small_file(dir + std::string(files.usage));
      auto usage = usage_text ? leading_number(*usage_text) : std::nullopt;
      if (limit && usage) {
        std::uint64_t used = *usage;
        if (auto stat = read_small_file(dir + "memory.stat"))
          if (auto inactive = keyed_number(*stat, files.inactive_key)) used -= std::min(used, *inactive);
        least = std::min(least, shared_room(room(*limit, used)));
      }
    }
    if (path.empty() || path == "/") break;
    std::size_t slash = path.rfind('/');
    path.resize(slash == 0 ? 1 : slash);
  }
  return least;
}

std::uint64_t cgroups_room() {
  auto text = read_small_file("/proc/self/cgroup");
  if (!text) return unbounded;
  std::uint64_t least = unbounded;
  std::string_view t = *text;
  for (std::size_t at = 0; at < t.size();) {
    std::size_t nl = t.find('\n', at);
    std::string_view line = t.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? t.size() : nl + 1;
    // "hierarchy-id:controllers:path"; v2 is "0::path", v1 names "memory" among its controllers.
    std::size_t c1 = line.find(':'), c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path(line.substr(c2 + 1));
    if (path.empty() || path.front() != '/') continue;
    if (line.starts_with("0::")) {
      least = std::min(least, cgroup_room(cgroup_v2, path));
      continue;
    }
    for (std::size_t p = 0; p <= controllers.size();) {
      std::size_t comma = controllers.find(',', p);
      if (controllers.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p) == "memory") {
        least = std::min(least, cgroup_room(cgroup_v1, path));
        break;
      }
      if (comma == std::string_view::npos) break;
      p = comma + 1;
    }
  }
  return least;
}

MemoryRoom read_room() {
  MemoryRoom r{unbounded, unbounded, unbounded, unbounded};
  if (auto meminfo = read_small_file("/proc/meminfo"))
    r.system = shared_room(kib(keyed_number(*meminfo, "MemAvailable:")));
  auto status = read_small_file("/proc/self/status").value_or(std::string());
  const auto as_limit = rlimit_of(RLIMIT_AS), data_limit = rlimit_of(RLIMIT_DATA);
  const std::uint64_t free_in_malloc = as_limit || data_limit ? malloc_free_bytes() : 0;
  r.address_space = rlimit_room(as_limit, status, "VmSize:", free_in_malloc);
  r.data = rlimit_room(data_limit, status, "VmData:", free_in_malloc);
  r.cgroup = cgroups_room();
  // Without any of these files (not Linux, /proc not mounted): physical memory, or a terabyte.
  if (r.least() == unbounded) {
    long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    r.system = pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size)
                                     : std::uint64_t{1} << 40;
  }
  if (r.limited()) give_malloc_blocks_back();
  return r;
}

// The last reading and when it was taken (steady clock, ns; 0 before the first). Two threads
// may both refresh at once; either reading is a fair answer.
constexpr std::int64_t reading_lifetime_ns = 10'000'000;
std::atomic<std::int64_t> reading_time{0};
std::atomic<std::uint64_t> reading{0};
// What is kept for reuse now, in this process: a forked child starts from none (the parent's
// kept blocks are not mapped into it), so the count is process-local. Static storage, zeroed by
// each process's first count: counting allocates nothing and cannot fail.
constinit std::atomic<std::uint64_t> reusable_storage{0};
ProcessLocal<std::atomic<std::uint64_t>>& reusable() {
  static ProcessLocal<std::atomic<std::uint64_t>> count{[] {
    reusable_storage.store(0, std::memory_order_relaxed);
    return &reusable_storage;
  }};
  return count;
}

}  // namespace

std::uint64_t MemoryRoom::least() const noexcept { return std::min({system, address_space, data, cgroup}); }

bool MemoryRoom::limited() const noexcept { return std::min({address_space, data, cgroup}) < system; }

MemoryRoom memory_room() noexcept {
  try {
    return read_room();
  } catch (...) {  // std::string could not grow: there is no room to speak of
    return {0, 0, 0, 0};
  }
}

void count_reusable_bytes(std::int64_t delta) noexcept {
  reusable().get().fetch_add(static_cast<std::uint64_t>(delta), std::memory_order_relaxed);
}

std::uint64_t memory_headroom() noexcept {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const std::int64_t taken = reading_time.load(std::memory_order_acquire);
  std::uint64_t value;
  if (taken != 0 && now - taken < reading_lifetime_ns) {
    value = reading.load(std::memory_order_relaxed);
  } else {
    value = memory_room().least();
    reading.store(value, std::memory_order_relaxed);
    reading_time.store(now, std::memory_order_release);
  }
  // The reading counted what is kept for reuse as used; what is kept now is room.
  const std::atomic<std::uint64_t>* counted = reusable().peek();
  const std::uint64_t kept = counted ? counted->load(std::memory_order_relaxed) : 0;
  return value > ~kept ? ~std::uint64_t{0} : value + kept;
}

std::size_t out_of_memory_text(char* out, std::size_t size) noexcept {
  int n;
  try {
    const MemoryRoom r = read_room();
    struct Bound {
      std::uint64_t left;
      const char* where;
    };
    const Bound bounds[] = {{r.address_space, "under the address-space limit (RLIMIT_AS)"},
                            {r.data, "under the data-segment limit (RLIMIT_DATA)"},
                            {r.cgroup, "under the memory limit of the process's control group"},
                            {r.system, "in the system's available memory"}};
    const Bound& nearest = *std::min_element(std::begin(bounds), std::end(bounds),
                                             [](const Bound& a, const Bound& b) { return a.left < b.left; });
    const bool gib = nearest.left >= (std::uint64_t{1} << 30);
    const double amount = static_cast<double>(nearest.left) / static_cast<double>(gib ? 1u << 30 : 1u << 20);
    n = std::snprintf(out, size, "out of memory: %.1f %s left %s", amount, gib ? "GiB" : "MiB", nearest.where);
  } catch (...) {
    n = std::snprintf(out, size, "out of memory: not even the few KiB to read the memory limits");
  }
  return n < 0 || size == 0 ? 0 : std::min(static_cast<std::size_t>(n), size - 1);
}

}  // namespace vorka
