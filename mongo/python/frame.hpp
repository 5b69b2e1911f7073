// mongo/python/frame.hpp: the task half of every asynchronous operation of the documents classes.
//
//   ConnectionRef c = mongo_client_get();               // at the call, after the checks
//   return run_driver_job(std::move(c), [=](const ConnectionRef& c) -> bridge::Deliver {
//     auto docs = op_find(c, name, filter, {});          // blocking, no interpreter lock
//     return [docs = std::move(docs)] { ... };           // builds the result on the loop thread
//   });
//
// One gate of the driver pool's size admits the jobs of every operation: more would only wait
// for a pooled client while holding a blocking-pool thread. The connection reference is
// dropped on the blocking thread, where destroying a client pool may block.
#pragma once

#include "core/bridge/bridge.hpp"
#include "core/py/convert.hpp"
#include "mongo/connection.hpp"

namespace vorka::mongo {

bridge::BlockingGate& driver_gate();

template <class Job>
py::Ref run_driver_job(ConnectionRef connection, Job job) {
  return bridge::spawn_blocking(
      driver_gate(), [connection = std::move(connection), job = std::move(job)](const std::atomic<bool>& cancelled) mutable {
        struct Scope {
          MayBlockHere mark;
          ConnectionRef& connection;
          ~Scope() { connection.reset(); }
        } scope{MayBlockHere(&cancelled), connection};
        // Cancelled while it waited for a client: nothing has been sent, and nothing will be.
        if (cancelled) return bridge::Deliver([] { return py::none(); });
        bridge::Deliver deliver(job(connection));
        raise_if_driver_ran_short();
        return deliver;
      });
}

}  // namespace vorka::mongo
