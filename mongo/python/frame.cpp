// mongo/python/frame.cpp: the one gate in front of the driver's client pool.
#include "mongo/python/frame.hpp"

namespace vorka::mongo {

bridge::BlockingGate& driver_gate() {
  static bridge::BlockingGate gate(max_pool_size);
  return gate;
}

}  // namespace vorka::mongo
