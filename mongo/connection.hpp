// mongo/connection.hpp: the one process-wide client slot and the operations that run on it.
//
// Threads: init_connection, close_connection and every op_* block (driver calls) and run on the
// bridge's blocking pool, never with the interpreter lock. mongo_client_get, reset_connection
// and is_connected only take the slot's lock for a check, a clone or a take.
// Lifetime: a ConnectionRef keeps its client pool alive; the last one destroys the pool, which
// joins the driver's monitor and may send endSessions. That never happens on a thread that
// must not block: a release elsewhere hands the pool to a short-lived thread of its own.
// Errors: vorka::Error, RuntimeError with the operation frame's texts ("Kind: ..."), redacted.
#pragma once

#include "core/error.hpp"
#include "mongo/bson/object_id.hpp"
#include "mongo/query/expr.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _mongoc_client_pool_t;

namespace vorka::mongo {

// The client settings laid over every connection string.
inline constexpr const char* app_name = "vorka";
inline constexpr std::int32_t max_pool_size = 20;
inline constexpr std::int32_t connect_timeout_ms = 10'000;
inline constexpr std::int32_t server_selection_timeout_ms = 30'000;

struct MongoConnection {
  std::string database;
  _mongoc_client_pool_t* pool = nullptr;
  ~MongoConnection();
};
using ConnectionRef = std::shared_ptr<const MongoConnection>;

// Marks the current thread as one that may block (a blocking-pool job) for its span. Given the
// job's cancel flag, a cursor read on this thread stops once the flag turns true (the caller's
// future was cancelled): the server's cursor is killed and the read throws instead of reading on.
struct MayBlockHere {
  explicit MayBlockHere(const std::atomic<bool>* cancelled = nullptr) noexcept;
  ~MayBlockHere();
};

// Throws std::bad_alloc (MemoryError) where malloc had nothing for the driver, on any thread,
// since this thread's MayBlockHere began (mongo/driver_memory.hpp): the driver went on with the
// reserve, and the call ends with MemoryError instead of its answer. Called where a call's
// driver work has ended well; a write may then have been applied, as after a lost connection.
void raise_if_driver_ran_short();

// ValueError with the first broken rule; the name otherwise.
std::string validate_collection_name(std::string_view name);

void init_connection(std::string_view connection_string);  // blocking
void close_connection();                                   // blocking
void reset_connection();                                   // caller's thread; never blocks on the driver
bool is_connected() noexcept;
ConnectionRef mongo_client_get();  // RuntimeError "MongoDB not initialized. Call init() first."

// Operations (blocking). Documents come back as their bytes.
std::vector<std::string> op_find(const ConnectionRef& c, const std::string& collection, const std::string& filter,
                                 const FindOptions& options);
// count and exists take the window of `options` (skip, and a limit above 0 for count, as the
// find they stand for would apply them); its other fields are not used.
std::int64_t op_count(const ConnectionRef& c, const std::string& collection, const std::string& filter,
                      const FindOptions& options = {});
bool op_exists(const ConnectionRef& c, const std::string& collection, const std::string& filter,
               const FindOptions& options = {});
std::int64_t op_delete_many(const ConnectionRef& c, const std::string& collection, const std::string& filter);

struct UpdateResult {
  std::int64_t matched = 0;
  std::int64_t modified = 0;
  std::optional<BsonValue> upserted_id;  // the new document's _id, of any kind
};
UpdateResult op_update(const ConnectionRef& c, const std::string& collection, const std::string& filter,
                       const std::string& update, bool upsert, bool many);

std::vector<std::string> op_aggregate(const ConnectionRef& c, const std::string& collection,
                                      const std::vector<std::string>& stages);
void op_insert_one(const ConnectionRef& c, const std::string& collection, const std::string& document);
void op_insert_many(const ConnectionRef& c, const std::string& collection, const std::vector<std::string>& documents);
std::int64_t op_delete_one(const ConnectionRef& c, const std::string& collection, const std::string& filter);

// One write of a bulk call; documents are BSON bytes.
struct BulkOperation {
  enum class Kind : std::uint8_t { insert_one, update_one, update_many, replace_one, delete_one, delete_many };
  Kind kind;
  std::string filter;    // all but insert_one
  std::string document;  // insert_one's document, the update or the replacement
  bool upsert = false;
};
struct BulkError {
  std::size_t index;
  std::optional<std::int32_t> code;  // only when the server refused the command as a whole
  std::string message;               // the frame's text, redacted
};
struct BulkTally {
  std::uint64_t inserted = 0, matched = 0, modified = 0, deleted = 0, upserted = 0;
  std::vector<std::pair<std::size_t, BsonValue>> upserted_ids;  // by operation index, in order
  std::vector<BulkError> errors;
};
// The operations one at a time, in order, on one pooled client. Ordered: the first failure is
// thrown as RuntimeError "Bulk write failed at operation {i} (applied before it: inserted {n},
// matched {n}, modified {n}, deleted {n}, upserted {n}): {the failure's text}"; unordered:
// failures are collected and the rest still run.
BulkTally op_bulk(const ConnectionRef& c, const std::string& collection, const std::vector<BulkOperation>& ops,
                  bool ordered);

// A failed driver call: RuntimeError with the frame's text (redacted), plus what a caller that
// collects failures instead of raising them (bulk writes) reads: the server's code (0 when the
// failure was not the server's) and the error's labels.
class DriverFailure : public Error {
 public:
  DriverFailure(std::string text, std::int32_t code, std::vector<std::string> labels, bool command_failed = false)
      : Error(ErrorKind::runtime, std::move(text)), code_(code), labels_(std::move(labels)),
        command_failed_(command_failed) {}
  std::int32_t code() const noexcept { return code_; }
  // The server refused the command as a whole (ok: 0), not one of its writes.
  bool command_failed() const noexcept { return command_failed_; }
  const std::vector<std::string>& labels() const noexcept { return labels_; }

 private:
  std::int32_t code_;
  std::vector<std::string> labels_;
  bool command_failed_;
};

// An error of the operation frame made by us rather than the driver: "Kind: {kind}: {text}, ...".
[[noreturn]] void throw_frame_error(std::string_view kind, std::string_view text);

}  // namespace vorka::mongo
