// queue/python/lib.cpp: init, the broker choice it makes, and the _lumbra module.
//
// init examines the broker settings on an io thread and always ends in an exception: no broker
// transport exists in this build, so neither slot (queue/slots.hpp) is ever filled. The Redis
// URL is taken as given and never opened.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/awaitable.hpp"

#include <cstdlib>
#include <optional>

#include "core/bridge/spawn.hpp"
#include "core/json/utf8.hpp"
#include "core/py/module.hpp"
#include "queue/errors.hpp"
#include "queue/python/classes.hpp"

namespace vorka {
namespace queue::python {
namespace {

namespace asio = boost::asio;
using bridge::Deliver;

// Full Unicode lower-casing in the root locale ("İ" becomes "i̇"), not ASCII folding.
std::string lower_case(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// An environment variable, none when unset or not UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !json::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The NATS settings the environment route builds; nothing reads the last three in this build.
struct NatsSettings {
  std::string url;
  std::string stream;
  std::string worker = "task-worker";
  std::chrono::seconds ack_wait{30};
  std::int64_t max_deliver = 1000;
  std::int64_t batch = 5;
};

struct InitArgs {
  std::optional<std::string> broker_type;
  std::optional<std::string> nats_url;
};

constexpr const char* nats_missing = "NATS support not compiled. Enable 'nats' feature.";
constexpr const char* pubsub_missing = "Pub/Sub support not compiled. Enable 'pubsub' feature.";

[[noreturn]] void queue_broker_init(const InitArgs& args) {
  if (args.broker_type) {
    std::string type = lower_case(*args.broker_type);
    if (type == "nats") throw Error(ErrorKind::value, nats_missing);
    if (type == "pubsub" || type == "gcp") throw Error(ErrorKind::value, pubsub_missing);
    throw Error(ErrorKind::value, fill("Unknown broker type: '{}'. Available: {}", type, "[\"nats\"]"));
  }
  if (args.nats_url) throw Error(ErrorKind::value, nats_missing);
  std::string type = lower_case(env_text("BROKER_TYPE").value_or("nats"));
  if (type == "nats") {
    NatsSettings settings{env_text("NATS_URL").value_or("nats://localhost:4222"), env_text("NATS_STREAM").value_or("TASKS")};
    (void)settings;
    throw Error(ErrorKind::runtime, "Broker type not supported in this build. Check feature flags.");
  }
  QueueError config(QueueErrc::configuration, fill("Unknown broker type: '{}'. Available types: {}", type, "nats"));
  throw Error(ErrorKind::value, config.message());  // init raises the configuration error as ValueError
}

asio::awaitable<Deliver> init_body(InitArgs args) {
  queue_broker_init(args);
  co_return Deliver{};
}

const py::Signature init_sig{
    "init(redis_url, broker_type=None, nats_url=None, pubsub_project_id=None, pubsub_topic=None, "
    "pubsub_subscription=None)",
    "Initialize the task queue system.\n\n"
    "# Arguments\n"
    "* `redis_url` - Redis URL for result backend\n"
    "* `broker_type` - Optional broker type: \"nats\" (default) or \"pubsub\"\n"
    "* `nats_url` - NATS URL (used when broker_type is \"nats\")\n"
    "* `pubsub_project_id` - GCP project ID (used when broker_type is \"pubsub\")\n"
    "* `pubsub_topic` - Pub/Sub topic name (default: \"tasks\")\n"
    "* `pubsub_subscription` - Pub/Sub subscription (default: \"task-worker\")"};

PyObject* init_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = init_sig.parse(args, n, kw);
    // Converted so their types are enforced; the URL is never opened in this build.
    auto redis_url = a.extract<std::string>("redis_url");
    InitArgs init{a.extract_optional<std::string>("broker_type"), a.extract_optional<std::string>("nats_url")};
    a.extract_optional<std::string>("pubsub_project_id");
    a.extract_optional<std::string>("pubsub_topic");
    a.extract_optional<std::string>("pubsub_subscription");
    (void)redis_url;
    return bridge::spawn_awaitable(init_body(std::move(init)));
  });
}

const py::FunctionDef init_def{"init", init_fn, &init_sig};
const py::FunctionDef create_task_def{"create_task", create_task, &create_task_sig};

}  // namespace
}  // namespace queue::python

int init_lumbra_module(PyObject* m) {
  using namespace queue::python;
  return py::entry_status([&] {
    py::module_add(m, "Task", task_type());
    py::module_add(m, "AsyncResult", async_result_type());
    py::module_add(m, "TaskSignature", signature_type());
    py::module_add(m, "Chain", chain_type());
    py::module_add(m, "Group", group_type());
    py::module_add(m, "GroupResult", group_result_type());
    py::module_add(m, "Chord", chord_type());
    py::module_add(m, "init", py::function(m, init_def));
    py::module_add(m, "create_task", py::function(m, create_task_def));
    py::module_add(m, "__doc__", py::str("High-performance distributed task queue with native backend"));
  });
}

}  // namespace vorka
