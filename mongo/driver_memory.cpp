// mongo/driver_memory.cpp: the allocation functions libbson is given, and their reserve.
#include "mongo/driver_memory.hpp"

#include "core/block_reserve.hpp"
#include "core/memory_reserve.hpp"

#include <bson/bson.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace vorka::mongo {
namespace {

std::atomic<std::uint64_t> failures{0};

// Malloc had nothing for the driver: the calls running now will say so, and the process's
// reserve makes room for what the driver still asks.
bool when_short() noexcept {
  failures.fetch_add(1, std::memory_order_relaxed);
  give_up_memory_reserve();
  return true;
}

constinit BlockReserve<4096, 256, when_short> reserve;

void* driver_malloc(std::size_t size) { return reserve.allocate(size); }
void* driver_calloc(std::size_t count, std::size_t size) { return reserve.allocate_zeroed(count, size); }
void* driver_realloc(void* p, std::size_t size) { return reserve.reallocate(p, size); }
void driver_free(void* p) { reserve.release(p); }
void* driver_aligned_alloc(std::size_t align, std::size_t size) { return reserve.allocate_aligned(align, size); }

}  // namespace

void install_driver_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    const bson_mem_vtable_t vtable = {driver_malloc, driver_calloc, driver_realloc, driver_free, driver_aligned_alloc,
                                      {}};
    bson_mem_set_vtable(&vtable);  // copied
  });
}

std::uint64_t driver_memory_failures() noexcept { return failures.load(std::memory_order_relaxed); }

}  // namespace vorka::mongo
