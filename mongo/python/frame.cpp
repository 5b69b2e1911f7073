// mongo/python/frame.cpp: the one gate in front of the driver's client pool.
#include "mongo/python/frame.hpp"

namespace vorka::mongo {

bridge::BlockingGate& driver_gate() {
  // Leaked: a job still running at exit() releases its permit after static destructors ran.
  static auto* gate = new bridge::BlockingGate(max_pool_size);
  return *gate;
}

}  // namespace vorka::mongo
