// bench/queue/queue_driver.cpp: drives the task queue's native result backend for bench_queue.py.
//
//   queue_driver <redis port> store <n> <in flight>   states written with set_state
//   queue_driver <redis port> read  <n> <in flight>   ten-field records read with get_result (parsed)
//   queue_driver <redis port> wait  <n> <in flight>   waits on finished tasks with wait_for_result
//   queue_driver <redis port> lag   <n> <waiters>     a writer finishes n tasks over one second while
//                                                       `waiters` waits run; lag from finish to return
// Prints one line of "key=value" pairs. The pool opens at most 1024 connections (more waiters
// queue for them: the server caps its clients). Built with the tests, never installed.
#include <hiredis/hiredis.h>

#include "core/awaitable.hpp"
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/process_runtime.hpp"
#include "queue/backend.hpp"

using namespace vorka;
using namespace vorka::queue;
namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

namespace {

int port = 56379;
std::string prefix;

redisContext* sync_client() {
  redisContext* c = redisConnect("127.0.0.1", port);
  if (!c || c->err) {
    std::fprintf(stderr, "redis not reachable\n");
    std::exit(2);
  }
  return c;
}

void sync_set(redisContext* c, const std::string& k, const std::string& v) {
  freeReplyObject(redisCommand(c, "SET %b %b", k.data(), k.size(), v.data(), v.size()));
}

std::string record_for(const Uuid& id) {
  return R"({"task_id":")" + id.to_string() +
         R"(","state":"SUCCESS","result":{"value":42,"items":[1,2,3]},"error":null,"traceback":null,)"
         R"("started_at":"2024-05-01T08:00:00.123Z","completed_at":"2024-05-01T08:00:01.456Z","runtime_ms":1333,)"
         R"("retries":0,"worker_id":"worker-1"})";
}

// Runs `total` operations with `in_flight` coroutines at once; returns seconds taken.
template <class Op>
double run_many(std::size_t total, std::size_t in_flight, Op op) {
  std::atomic<std::size_t> next{0};
  std::vector<std::future<void>> lanes;
  auto start = clock_type::now();
  for (std::size_t l = 0; l < in_flight; ++l)
    lanes.push_back(asio::co_spawn(
        io_threads().next(),
        [&]() -> asio::awaitable<void> {
          for (std::size_t i; (i = next.fetch_add(1)) < total;) co_await op(i);
        },
        asio::use_future));
  for (auto& f : lanes) f.get();
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

long long get_commands() {
  redisContext* c = sync_client();
  auto* r = static_cast<redisReply*>(redisCommand(c, "INFO commandstats"));
  std::string text(r->str, r->len);
  freeReplyObject(r);
  redisFree(c);
  auto at = text.find("cmdstat_get:calls=");
  return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + 18);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: queue_driver <port> store|read|wait|lag <n> <in flight>\n");
    return 2;
  }
  port = std::atoi(argv[1]);
  std::string mode = argv[2];
  std::size_t n = std::strtoull(argv[3], nullptr, 10), k = std::strtoull(argv[4], nullptr, 10);
  prefix = "bench" + std::to_string(std::random_device{}());
  auto backend = std::make_shared<RedisBackend>(parse_redis_url("redis://127.0.0.1:" + std::to_string(port)), prefix, 0,
                                                RedisPoolOptions{.max_size = std::clamp<std::size_t>(k, 1, 1024)});
  std::vector<Uuid> ids(n);
  for (auto& id : ids) id = new_uuid_v7();
  redisContext* sync = sync_client();

  if (mode == "store") {
    double s = run_many(n, k, [&](std::size_t i) { return backend->set_state(ids[i], TaskState::pending); });
    std::printf("ops_per_sec=%.0f\n", n / s);
  } else if (mode == "read" || mode == "wait") {
    for (const auto& id : ids) {
      sync_set(sync, backend->result_key(id), record_for(id));
      sync_set(sync, backend->state_key(id), "\"SUCCESS\"");
    }
    double s = mode == "read" ? run_many(n, k,
                                         [&](std::size_t i) -> asio::awaitable<void> {
                                           auto r = co_await backend->get_result(ids[i]);
                                           if (!r) std::abort();
                                         })
                              : run_many(n, k, [&](std::size_t i) -> asio::awaitable<void> {
                                  co_await backend->wait_for_result(ids[i], Span{60, 0}, result_poll_interval);
                                });
    std::printf("ops_per_sec=%.0f\n", n / s);
  } else if (mode == "lag") {
    // k waiters on the first k of n tasks; a writer finishes all n evenly over one second.
    std::vector<clock_type::time_point> finished(n), returned(n);
    long long before = get_commands();
    std::atomic<bool> go{false};
    std::thread writer([&] {
      redisContext* w = sync_client();
      while (!go) std::this_thread::yield();
      auto start = clock_type::now();
      for (std::size_t i = 0; i < n; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 * i / n));
        sync_set(w, backend->result_key(ids[i]), record_for(ids[i]));
        finished[i] = clock_type::now();
        sync_set(w, backend->state_key(ids[i]), "\"SUCCESS\"");
      }
      redisFree(w);
    });
    std::vector<std::future<void>> waits;
    for (std::size_t i = 0; i < std::min(n, k); ++i)
      waits.push_back(asio::co_spawn(
          io_threads().next(),
          [&, i]() -> asio::awaitable<void> {
            co_await backend->wait_for_result(ids[i], Span{60, 0}, result_poll_interval);
            returned[i] = clock_type::now();
          },
          asio::use_future));
    go = true;
    for (auto& f : waits) f.get();
    writer.join();
    long long gets = get_commands() - before;
    std::vector<double> lag;
    for (std::size_t i = 0; i < waits.size(); ++i)
      lag.push_back(std::chrono::duration<double, std::milli>(returned[i] - finished[i]).count());
    std::sort(lag.begin(), lag.end());
    std::printf("p50_ms=%.1f p99_ms=%.1f commands_per_wait=%.1f\n", lag[lag.size() / 2], lag[lag.size() * 99 / 100],
                static_cast<double>(gets) / static_cast<double>(waits.size()));
  }
  // Leave nothing behind.
  for (const auto& id : ids) {
    freeReplyObject(redisCommand(sync, "DEL %s %s", backend->state_key(id).c_str(), backend->result_key(id).c_str()));
  }
  redisFree(sync);
  return 0;
}
