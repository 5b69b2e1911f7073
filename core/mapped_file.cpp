// core/mapped_file.cpp: the mappings' slot table and the SIGBUS handler that reads zeros where a
// mapped file was cut short.
#include "core/mapped_file.hpp"

#include "core/process_local.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace vorka {

namespace {

// One live mapping. The handler reads a slot with no lock: begin and end change only inside an
// odd sequence number, and a reading that saw the number change is dropped (a seqlock).
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uint64_t> seq{0};
  std::atomic<std::uintptr_t> begin{0}, end{0};  // whole pages; empty while the slot is free
  std::atomic<bool> cut{false};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uintptr_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// Constant-initialised, so the handler can search it from the first signal on.
Slot slots[mapped_file_slots];
std::uintptr_t page_bytes = 4096;  // set before the handler is installed
struct sigaction previous_action {};  // SIGBUS's action before ours, set before ours is installed

void publish(Slot& s, std::uintptr_t begin, std::uintptr_t end) noexcept {
  const std::uint64_t seq = s.seq.load(std::memory_order_relaxed);
  s.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  s.begin.store(begin, std::memory_order_relaxed);
  s.end.store(end, std::memory_order_relaxed);
  s.seq.store(seq + 2, std::memory_order_release);
}

// The slot whose live mapping holds address a, or null.
Slot* slot_holding(std::uintptr_t a) noexcept {
  for (Slot& s : slots) {
    const std::uint64_t seq = s.seq.load(std::memory_order_acquire);
    if (seq & 1) continue;
    const std::uintptr_t begin = s.begin.load(std::memory_order_relaxed), end = s.end.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.seq.load(std::memory_order_relaxed) == seq && begin <= a && a < end) return &s;
  }
  return nullptr;
}

// A SIGBUS not ours, as if our handler were not there.
void pass_on(int sig, siginfo_t* info, void* context) noexcept {
  const bool sent = info->si_code <= 0;  // by kill() or raise(), not a fault
  const auto handler = previous_action.sa_handler;  // SIG_DFL and SIG_IGN whatever the flags
  if (handler == SIG_IGN && sent) return;
  if (handler != SIG_DFL && handler != SIG_IGN) {
    if (previous_action.sa_flags & SA_SIGINFO)
      previous_action.sa_sigaction(sig, info, context);
    else
      handler(sig);
    return;
  }
  // The default action: a fault happens again when this returns and ends the process; a sent
  // signal is sent again (blocked in here, it arrives as this returns).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  if (sent) ::raise(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (Slot* s = info->si_code > 0 ? slot_holding(at) : nullptr) {
    // Everything from the faulting page on is past the file's end now: one mapping of zero pages
    // over it spares a signal per page. Threads faulting on the same mapping at once each map
    // zeros over their own rest; the pages they share read zeros either way.
    const std::uintptr_t from = at & ~(page_bytes - 1), end = s->end.load(std::memory_order_relaxed);
    void* zeros = ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      s->cut.store(true, std::memory_order_release);
      errno = saved_errno;
      return;
    }
  }
  errno = saved_errno;
  pass_on(sig, info, context);
}

// A forked child's only thread reads none of the parent's mappings: their slots go free.
struct ForgetSlotsInChild final : ForkAware {
  void forget_after_fork() noexcept override {
    for (Slot& s : slots) {
      // A parent thread may have been inside publish(): the number is made even again.
      s.begin.store(0, std::memory_order_relaxed);
      s.end.store(0, std::memory_order_relaxed);
      s.seq.store((s.seq.load(std::memory_order_relaxed) | 1) + 1, std::memory_order_relaxed);
      s.taken.store(false, std::memory_order_relaxed);
    }
  }
};

bool install_handler() {
  new ForgetSlotsInChild;  // leaked: the fork list keeps it
  page_bytes = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (::sigaction(SIGBUS, nullptr, &previous_action) != 0) return false;
  struct sigaction ours {};
  ours.sa_sigaction = &on_sigbus;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  return ::sigaction(SIGBUS, &ours, nullptr) == 0;
}

// Whether the handler is installed and still the one SIGBUS runs.
bool guarded() noexcept {
  try {
    static const bool installed = install_handler();  // tried again after a throw
    struct sigaction now {};
    return installed && ::sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
           now.sa_sigaction == &on_sigbus;
  } catch (...) {
    return false;  // no memory for the fork hook: the file is read instead
  }
}

}  // namespace

MappedFile::MappedFile(int fd, std::size_t size) noexcept : fd_(fd) {
  if (size == 0 || !guarded()) return;
  for (int i = 0; i < mapped_file_slots && slot_ < 0; ++i) {
    bool free = false;
    if (slots[i].taken.compare_exchange_strong(free, true, std::memory_order_acquire)) slot_ = i;
  }
  if (slot_ < 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    slots[slot_].taken.store(false, std::memory_order_release);
    slot_ = -1;
    return;
  }
  Slot& s = slots[slot_];
  s.cut.store(false, std::memory_order_relaxed);
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  publish(s, begin, (begin + size + page_bytes - 1) & ~(page_bytes - 1));
  generation_ = fork_generation();
  data_ = static_cast<char*>(p);
  size_ = size;
}

MappedFile::~MappedFile() {
  if (!data_) return;
  // The slot goes before the pages do: another mapping may take these addresses at once.
  if (generation_ == fork_generation()) {
    Slot& s = slots[slot_];
    publish(s, 0, 0);
    s.taken.store(false, std::memory_order_release);
  }
  ::munmap(data_, size_);
}

bool MappedFile::cut() const noexcept {
  return data_ && generation_ == fork_generation() && slots[slot_].cut.load(std::memory_order_acquire);
}

bool MappedFile::changed() const noexcept {
  if (!data_) return false;
  struct stat st {};
  return cut() || (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < size_);
}

}  // namespace vorka
