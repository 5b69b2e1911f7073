// core/bridge/deferred_releases.cpp: the drain of reference releases queued without the lock.
#include <atomic>
#include <chrono>
#include <cxxabi.h>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "core/process_local.hpp"
#include "core/process_runtime.hpp"
#include "core/py/threads.hpp"

namespace vorka::bridge {

namespace {

// Releases queued by threads without the interpreter lock are applied by the next call into the
// library; a program idle in pure Python would keep them, and what their objects own (a server,
// a child process), for good. So 20 ms after the queue fills a pool thread takes the lock and
// applies what is still queued; one drain is scheduled at a time.
struct DrainScheduled final : ForkAware {
  std::atomic<bool> flag{false};
  void forget_after_fork() noexcept override { flag.store(false); }  // the parent's timer is not ours
};
DrainScheduled& drain_scheduled() {
  static auto* d = new DrainScheduled;  // leaked: used by threads that outlive static destructors
  return *d;
}

// Any failure (no memory for the flag, the timer or the post; a full pool queue) leaves the
// releases to the next entry or drain.
void drain_deferred_releases_soon() noexcept {
  try {
    DrainScheduled& scheduled = drain_scheduled();
    if (scheduled.flag.exchange(true)) return;
    try {
      auto timer = std::make_shared<boost::asio::steady_timer>(io_threads().next(), std::chrono::milliseconds(20));
      timer->async_wait([timer, &scheduled](const boost::system::error_code&) {
        scheduled.flag.store(false);
        if (!py::releases_pending()) return;
        try {
          blocking_pool().post([] {
            if (py::releases_pending()) py::with_gil_unless_exiting([] { py::release_deferred(); });
          });
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
        }
      });
    } catch (...) {
      scheduled.flag.store(false);
    }
  } catch (...) {
  }
}

[[maybe_unused]] const bool waker_installed = (py::set_deferred_release_waker(&drain_deferred_releases_soon), true);

}  // namespace

}  // namespace vorka::bridge
