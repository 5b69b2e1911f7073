// core/thread_storage.cpp: the probe that takes a thread's lazy thread-local storage, and the ends
// of its ThreadLocal objects.
#include "core/thread_storage.hpp"

#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

// glibc's entry that makes a module's thread-local block for the calling thread (ld.so exports it
// for the general-dynamic access sequence).
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex* index);

namespace vorka {

// Below malloc's mmap threshold (128 KiB), so that it comes from the thread's arena, and far
// more than libstdc++'s storage and a grown table of the thread's blocks need.
constexpr std::size_t probe_bytes = std::size_t{64} << 10;

namespace {
constexpr unsigned most_ends = 8;
std::atomic<void (*)() noexcept> ends[most_ends] = {};
std::atomic<unsigned> end_count{0};

// An end may use another object again (a thread state given back releases references): a few
// rounds end what was built anew.
constexpr int end_rounds = 4;

void run_ends() noexcept {
  for (int round = 0; round < end_rounds && thread_storage_detail::live > 0; ++round)
    for (unsigned i = most_ends; i-- > 0;)
      if (auto* end = ends[i].load(std::memory_order_acquire)) end();
}

// A thread not of ours ends its objects through glibc's one registration.
struct EndsAtExit {
  ~EndsAtExit() { run_ends(); }
};
thread_local EndsAtExit ends_at_exit;

// Every loaded library's lazily made block (RE2's, libjpeg's, GnuTLS's ...) for this thread, so
// that none is made at a later first use with the process out of memory.
int take_module_storage(dl_phdr_info* info, std::size_t, void*) noexcept {
  if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data == nullptr) {
    TlsIndex index{info->dlpi_tls_modid, 0};
    (void)__tls_get_addr(&index);
  }
  return 0;
}
}  // namespace

bool end_with_thread(void (*end)() noexcept) noexcept {
  const unsigned at = end_count.fetch_add(1, std::memory_order_relaxed);
  if (at < most_ends) ends[at].store(end, std::memory_order_release);
  else {
    std::fputs("vorka: more thread-local ends than end_with_thread holds\n", stderr);
    std::abort();  // found by any test run: raise most_ends
  }
  return true;
}

bool thread_storage_detail::take() noexcept {
  void* probe = std::malloc(probe_bytes);
  if (!probe) return false;
  // What follows takes a little of the room the probe leaves in the thread's arena.
  std::free(probe);
  dl_iterate_phdr(take_module_storage, nullptr);
  if (!ends_with_scope) {
    const void* volatile seen = &ends_at_exit;  // glibc registers its destructor now
    (void)seen;
  }
  return true;
}

ThreadStorageScope::~ThreadStorageScope() { run_ends(); }

}  // namespace vorka
