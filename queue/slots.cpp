// queue/slots.cpp: the two slots.
#include "queue/slots.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/error.hpp"

namespace vorka::queue {
namespace {

template <class T>
struct Slot {
  std::shared_mutex mu;
  std::shared_ptr<T> value;

  std::shared_ptr<T> read() {
    std::shared_lock lock(mu);
    if (!value) throw Error(ErrorKind::runtime, not_initialized);
    return value;
  }
  void write(std::shared_ptr<T> v) {
    std::unique_lock lock(mu);
    value = std::move(v);
  }
};

// Leaked on purpose: a runtime thread may read a slot while static destructors run.
Slot<Broker>& broker_slot() {
  static auto* s = new Slot<Broker>();
  return *s;
}
Slot<RedisBackend>& backend_slot() {
  static auto* s = new Slot<RedisBackend>();
  return *s;
}

}  // namespace

std::shared_ptr<Broker> current_broker() { return broker_slot().read(); }
std::shared_ptr<RedisBackend> current_backend() { return backend_slot().read(); }

void slots_detail::fill_slots(std::shared_ptr<Broker> broker, std::shared_ptr<RedisBackend> backend) {
  broker_slot().write(std::move(broker));
  backend_slot().write(std::move(backend));
}

}  // namespace vorka::queue
