// mongo/connection.cpp: the client slot, the driver's client pool, and the blocking operations.
#include "mongo/connection.hpp"
#include "core/process_local.hpp"

#include "core/db_error.hpp"
#include "core/error.hpp"
#include "core/memory_reserve.hpp"
#include "core/redact.hpp"
#include "mongo/bson/debug_text.hpp"
#include "mongo/bson/reader.hpp"
#include "mongo/bson/writer.hpp"
#include "mongo/driver_memory.hpp"
#include "mongo/query/settings.hpp"

#include <cxxabi.h>
#include <mongoc/mongoc.h>

#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>

namespace vorka::mongo {

namespace {

thread_local bool may_block_here = false;
thread_local const std::atomic<bool>* job_cancelled = nullptr;  // borrowed for the job's span
thread_local std::uint64_t memory_failures_at_mark = 0;

// Leaked: a static destructor at exit would destroy the pool and join its monitor. A forked child
// starts with an empty slot ("not initialized"): the parent's pool, its monitor thread and its
// sockets are not the child's, and it is never destroyed there.
struct Slot {
  std::shared_mutex lock;
  ConnectionRef ref;
};
Slot& slot() {
  static ProcessLocal<Slot> made{[] { return new Slot; }};
  return made.get();
}

std::string maybe_redact(std::string text) {
  if (security_settings().redact_errors) return redact_error_message(text);
  return text;
}

// ---- driver errors in the frame "Kind: {}, labels: {}, source: {}, server response: {}" ----

std::string_view view_of(const bson_t* b) {
  return {reinterpret_cast<const char*>(bson_get_data(b)), b->len};
}

std::vector<std::string> error_labels(std::string_view reply) {
  std::vector<std::string> labels;
  BsonIter it(reply);
  BsonElement e;
  while (it.next(e)) {
    if (e.key != "errorLabels" || e.type != BsonType::array) continue;
    BsonIter items(e.payload);
    BsonElement label;
    while (items.next(label))
      if (label.type == BsonType::string) labels.emplace_back(string_payload(label.payload));
  }
  return labels;
}

// The first write error of a reply, as "Error code {code}: {errmsg}".
std::optional<std::string> first_write_error(std::string_view reply) {
  BsonIter it(reply);
  BsonElement e;
  while (it.next(e)) {
    if (e.key != "writeErrors" || e.type != BsonType::array) continue;
    BsonIter items(e.payload);
    BsonElement item;
    if (!items.next(item) || item.type != BsonType::document) return std::nullopt;
    std::int64_t code = 0;
    std::string message;
    BsonIter fields(item.payload);
    BsonElement f;
    while (fields.next(f)) {
      if (f.key == "code" && f.type == BsonType::int32) code = read_i32(f.payload.data());
      else if (f.key == "code" && f.type == BsonType::int64) code = read_i64(f.payload.data());
      else if (f.key == "errmsg" && f.type == BsonType::string) message = string_payload(f.payload);
    }
    return fill("Error code {}: {}", code, message);
  }
  return std::nullopt;
}

std::string kind_text(const bson_error_t& error, std::string_view reply) {
  std::string_view message = error.message;
  if (auto write = first_write_error(reply)) return "Write failure: " + *write;
  switch (error.domain) {
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_QUERY: return fill("Command failed: Error code {}: {}", error.code, message);
    case MONGOC_ERROR_WRITE_CONCERN: return fill("Write concern failure: Error code {}: {}", error.code, message);
    case MONGOC_ERROR_SERVER_SELECTION: return fill("Server selection failed: {}", message);
    case MONGOC_ERROR_STREAM: return fill("I/O error: {}", message);
    case MONGOC_ERROR_PROTOCOL: return fill("Invalid response: {}", message);
    case MONGOC_ERROR_SASL:
    case MONGOC_ERROR_SCRAM: return fill("Authentication error: {}", message);
    case MONGOC_ERROR_CLIENT:
      if (error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) return fill("Authentication error: {}", message);
      return fill("Client error: {}", message);
    case MONGOC_ERROR_COMMAND:
      if (error.code == MONGOC_ERROR_COMMAND_INVALID_ARG) return fill("Invalid argument: {}", message);
      return fill("Command error: {}", message);
    case MONGOC_ERROR_BSON:
    case MONGOC_ERROR_NAMESPACE:
    case MONGOC_ERROR_COLLECTION: return fill("Invalid argument: {}", message);
    case MONGOC_ERROR_CURSOR: return fill("Cursor error: {}", message);
    default: return fill("Driver error: {}", message);
  }
}

std::string driver_error_text(const bson_error_t& error, const bson_t* reply) {
  std::string_view r = reply && reply->len > 5 ? view_of(reply) : std::string_view{};
  std::optional<std::string> response;
  if (!r.empty()) response = debug_document(r);
  auto labels = r.empty() ? std::vector<std::string>{} : error_labels(r);
  std::optional<std::string_view> resp_view;
  if (response) resp_view = *response;
  return db::mongo_driver_error_text(kind_text(error, r), labels, std::nullopt, resp_view);
}

std::int32_t server_code(const bson_error_t& error) {
  switch (error.domain) {
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_WRITE_CONCERN: return static_cast<std::int32_t>(error.code);
    default: return 0;
  }
}

[[noreturn]] void throw_driver_error(const bson_error_t& error, const bson_t* reply) {
  std::string_view r = reply && reply->len > 5 ? view_of(reply) : std::string_view{};
  bool command_failed = (error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_QUERY) &&
                        !first_write_error(r);
  throw DriverFailure(maybe_redact(driver_error_text(error, reply)), server_code(error),
                      r.empty() ? std::vector<std::string>{} : error_labels(r), command_failed);
}

// A failure of init: "MongoDB error: {}" around the driver's text, or a Connection error.
[[noreturn]] void throw_init_error(const db::DbError& e) {
  throw Error(ErrorKind::runtime, maybe_redact(db::fmt_db_error(e)));
}

// ---- RAII over driver handles ----

struct Uri {
  mongoc_uri_t* p = nullptr;
  ~Uri() { mongoc_uri_destroy(p); }
};
struct Pool {
  mongoc_client_pool_t* p = nullptr;
  ~Pool() {
    if (p) mongoc_client_pool_destroy(p);
  }
};
struct Bson {
  bson_t b = BSON_INITIALIZER;
  ~Bson() { bson_destroy(&b); }
};

class PooledClient {
 public:
  explicit PooledClient(const MongoConnection& c) : pool_(c.pool), client_(mongoc_client_pool_pop(c.pool)) {}
  ~PooledClient() { mongoc_client_pool_push(pool_, client_); }
  mongoc_client_t* get() const noexcept { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

class CollectionHandle {
 public:
  CollectionHandle(const MongoConnection& c, const std::string& name)
      : client_(c), coll_(mongoc_client_get_collection(client_.get(), c.database.c_str(), name.c_str())) {}
  ~CollectionHandle() { mongoc_collection_destroy(coll_); }
  mongoc_collection_t* get() const noexcept { return coll_; }

 private:
  PooledClient client_;
  mongoc_collection_t* coll_;
};

// A read-only bson_t over bytes we own; they outlive it.
struct StaticBson {
  bson_t b;
  explicit StaticBson(const std::string& bytes) {
    if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
      throw Error(ErrorKind::internal, "malformed document");
  }
};

std::vector<std::string> drain(mongoc_cursor_t* cursor);

void silent_log(mongoc_log_level_t, const char*, const char*, void*) {}

void driver_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The driver's default handler prints warnings and monitor lines to stdout and stderr.
    mongoc_log_set_handler(silent_log, nullptr);
    mongoc_init();
  });
}

std::int64_t reply_count(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply, key)) return 0;
  return bson_iter_as_int64(&it);
}

void release(MongoConnection* c) {
  if (may_block_here) {
    delete c;
    return;
  }
  // Destroying a pool joins the driver's monitor and may wait on the network.
  try {
    std::thread([c] { delete c; }).detach();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    delete c;  // no thread to be had: block here rather than leak or end the process
  }
}

}  // namespace

MayBlockHere::MayBlockHere(const std::atomic<bool>* cancelled) noexcept {
  may_block_here = true;
  job_cancelled = cancelled;
  memory_failures_at_mark = driver_memory_failures();
  // The driver's failures give up the process's reserve (driver_memory.hpp); a process that only
  // uses MongoDB may run no io thread to take it again.
  retake_memory_reserve();
}
MayBlockHere::~MayBlockHere() {
  may_block_here = false;
  job_cancelled = nullptr;
}

MongoConnection::~MongoConnection() {
  if (pool) mongoc_client_pool_destroy(pool);
}

void raise_if_driver_ran_short() {
  if (driver_memory_failures() != memory_failures_at_mark) throw std::bad_alloc();
}

void throw_frame_error(std::string_view kind, std::string_view text) {
  std::string k = std::string(kind) + ": " + std::string(text);
  throw Error(ErrorKind::runtime, maybe_redact(db::mongo_driver_error_text(k, {}, std::nullopt, std::nullopt)));
}

std::string validate_collection_name(std::string_view name) {
  if (name.empty()) throw Error(ErrorKind::value, "Collection name cannot be empty");
  if (name.find('$') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    throw Error(ErrorKind::value, "Collection name cannot contain '$' or null characters");
  if (name.starts_with("system.")) throw Error(ErrorKind::value, "Collection name cannot start with 'system.'");
  if (name.size() > 100) throw Error(ErrorKind::value, "Collection name exceeds maximum length (100 characters)");
  return std::string(name);
}

void init_connection(std::string_view connection_string) {
  driver_init();
  take_memory_reserve();  // room for the driver where malloc has none: no io thread may take it
  bson_error_t error{};
  if (connection_string.find('\0') != std::string_view::npos) {
    // The driver reads a C string: a NUL would silently cut the string short.
    throw_init_error({db::DbErrorKind::mongo,
                      db::mongo_driver_error_text("Invalid argument: connection string contains a NUL character", {},
                                                  std::nullopt, std::nullopt)});
  }
  std::string text(connection_string);
  Uri uri{mongoc_uri_new_with_error(text.c_str(), &error)};
  if (!uri.p) throw_init_error({db::DbErrorKind::mongo, driver_error_text(error, nullptr)});

  mongoc_uri_set_appname(uri.p, app_name);
  mongoc_uri_set_option_as_int32(uri.p, MONGOC_URI_MAXPOOLSIZE, max_pool_size);
  // The driver's minPoolSize only caps idle clients and churns connections; keep it off.
  mongoc_uri_set_option_as_int32(uri.p, MONGOC_URI_MINPOOLSIZE, 0);
  mongoc_uri_set_option_as_int32(uri.p, MONGOC_URI_CONNECTTIMEOUTMS, connect_timeout_ms);
  mongoc_uri_set_option_as_int32(uri.p, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, server_selection_timeout_ms);

  Pool pool{mongoc_client_pool_new_with_error(uri.p, &error)};
  if (!pool.p) throw_init_error({db::DbErrorKind::mongo, driver_error_text(error, nullptr)});
  mongoc_client_pool_set_error_api(pool.p, MONGOC_ERROR_API_VERSION_2);
  mongoc_server_api_t* api = mongoc_server_api_new(MONGOC_SERVER_API_V1);
  bool api_set = mongoc_client_pool_set_server_api(pool.p, api, &error);
  mongoc_server_api_destroy(api);
  if (!api_set) throw_init_error({db::DbErrorKind::mongo, driver_error_text(error, nullptr)});

  const char* database = mongoc_uri_get_database(uri.p);
  if (!database || !*database)
    throw_init_error({db::DbErrorKind::connection, "No default database specified in connection string"});

  auto* made = new MongoConnection{database, std::exchange(pool.p, nullptr)};
  ConnectionRef connection(made, release);
  raise_if_driver_ran_short();  // the new pool is destroyed on the way out; the slot is left as it was
  {
    std::shared_lock lock(slot().lock);
    if (slot().ref) throw Error(ErrorKind::runtime, "MongoDB already initialized. Call close() first to reinitialize.");
  }
  std::unique_lock lock(slot().lock);
  // Two inits finishing together both pass the first check: only one may store.
  if (slot().ref) {
    lock.unlock();
    throw Error(ErrorKind::runtime, "MongoDB already initialized. Call close() first to reinitialize.");
  }
  slot().ref = std::move(connection);
}

void close_connection() {
  ConnectionRef taken;
  {
    std::unique_lock lock(slot().lock);
    if (!slot().ref) throw Error(ErrorKind::runtime, "No active connection to close");
    taken = std::move(slot().ref);
  }
}  // the last reference may go here, on the blocking pool

void reset_connection() {
  ConnectionRef taken;
  std::unique_lock lock(slot().lock);
  taken = std::move(slot().ref);
  lock.unlock();
}  // released off this thread when it is the last (see release)

bool is_connected() noexcept {
  std::shared_lock lock(slot().lock);
  return slot().ref != nullptr;
}

ConnectionRef mongo_client_get() {
  std::shared_lock lock(slot().lock);
  if (!slot().ref) throw Error(ErrorKind::runtime, "MongoDB not initialized. Call init() first.");
  return slot().ref;
}

namespace {

void check_skip(const FindOptions& options) {
  if (options.skip && *options.skip > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw_frame_error("Invalid argument", fill("skip {} exceeds the largest signed 64-bit integer", *options.skip));
}

}  // namespace

std::vector<std::string> op_find(const ConnectionRef& c, const std::string& collection, const std::string& filter,
                                 const FindOptions& options) {
  check_skip(options);
  if (options.batch_size && *options.batch_size > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    throw_frame_error("Invalid argument",
                      fill("batchSize {} does not fit a signed 32-bit integer", *options.batch_size));
  BsonWriter w;
  if (options.sort) w.embed("sort", BsonType::document, *options.sort);
  if (options.projection) w.embed("projection", BsonType::document, *options.projection);
  if (options.skip) w.int64("skip", static_cast<std::int64_t>(*options.skip));
  if (options.limit) w.int64("limit", *options.limit);
  if (options.batch_size) w.int64("batchSize", static_cast<std::int64_t>(*options.batch_size));
  std::string opts_bytes = std::move(w).finish();

  StaticBson query(filter), opts(opts_bytes);
  CollectionHandle coll(*c, collection);
  return drain(mongoc_collection_find_with_opts(coll.get(), &query.b, &opts.b, nullptr));
}

// The driver counts with $skip and $limit stages after the match; a limit of 0 is none, as a
// find's is.
std::int64_t op_count(const ConnectionRef& c, const std::string& collection, const std::string& filter,
                      const FindOptions& options) {
  check_skip(options);
  BsonWriter w;
  if (options.skip && *options.skip > 0) w.int64("skip", static_cast<std::int64_t>(*options.skip));
  if (options.limit && *options.limit > 0) w.int64("limit", *options.limit);
  std::string opts_bytes = std::move(w).finish();
  StaticBson query(filter), opts(opts_bytes);
  CollectionHandle coll(*c, collection);
  Bson reply;
  bson_error_t error{};
  std::int64_t n = mongoc_collection_count_documents(coll.get(), &query.b, &opts.b, nullptr, &reply.b, &error);
  if (n < 0) throw_driver_error(error, &reply.b);
  return n;
}

// A limit cannot hide the first match: only the skip counts.
bool op_exists(const ConnectionRef& c, const std::string& collection, const std::string& filter,
               const FindOptions& window) {
  FindOptions options;
  BsonWriter projection;
  projection.int32("_id", 1);
  options.projection = std::move(projection).finish();
  options.skip = window.skip;
  options.limit = 1;
  return !op_find(c, collection, filter, options).empty();
}

std::int64_t op_delete_many(const ConnectionRef& c, const std::string& collection, const std::string& filter) {
  StaticBson query(filter);
  CollectionHandle coll(*c, collection);
  Bson reply;
  bson_error_t error{};
  if (!mongoc_collection_delete_many(coll.get(), &query.b, nullptr, &reply.b, &error))
    throw_driver_error(error, &reply.b);
  return reply_count(&reply.b, "deletedCount");
}

namespace {

// The reply's "upsertedId", whatever its kind (a text or number _id as much as an ObjectId).
std::optional<BsonValue> upserted_id(const bson_t* reply) {
  BsonIter it(view_of(reply));
  BsonElement e;
  while (it.next(e))
    if (e.key == "upsertedId") return BsonValue{e.type, std::string(e.payload)};
  return std::nullopt;
}

UpdateResult do_update(mongoc_collection_t* coll, const std::string& filter, const std::string& update, bool upsert,
                       bool many) {
  // The driver would send an empty update, and refuses a replacement with a text of its own.
  BsonIter first(update);
  BsonElement e;
  if (!first.next(e)) throw_frame_error("Invalid argument", "update document must not be empty");
  if (!e.key.starts_with("$")) throw_frame_error("Invalid argument", "update document must only contain update modifiers");

  BsonWriter w;
  w.boolean("upsert", upsert);
  std::string opts_bytes = std::move(w).finish();
  StaticBson query(filter), change(update), opts(opts_bytes);
  Bson reply;
  bson_error_t error{};
  bool ok = many ? mongoc_collection_update_many(coll, &query.b, &change.b, &opts.b, &reply.b, &error)
                 : mongoc_collection_update_one(coll, &query.b, &change.b, &opts.b, &reply.b, &error);
  if (!ok) throw_driver_error(error, &reply.b);
  UpdateResult r;
  r.matched = reply_count(&reply.b, "matchedCount");
  r.modified = reply_count(&reply.b, "modifiedCount");
  r.upserted_id = upserted_id(&reply.b);
  return r;
}

UpdateResult do_replace(mongoc_collection_t* coll, const std::string& filter, const std::string& replacement,
                        bool upsert) {
  BsonWriter w;
  w.boolean("upsert", upsert);
  std::string opts_bytes = std::move(w).finish();
  StaticBson query(filter), doc(replacement), opts(opts_bytes);
  Bson reply;
  bson_error_t error{};
  if (!mongoc_collection_replace_one(coll, &query.b, &doc.b, &opts.b, &reply.b, &error))
    throw_driver_error(error, &reply.b);
  UpdateResult r;
  r.matched = reply_count(&reply.b, "matchedCount");
  r.modified = reply_count(&reply.b, "modifiedCount");
  r.upserted_id = upserted_id(&reply.b);
  return r;
}

void do_insert_one(mongoc_collection_t* coll, const std::string& document) {
  StaticBson doc(document);
  Bson reply;
  bson_error_t error{};
  if (!mongoc_collection_insert_one(coll, &doc.b, nullptr, &reply.b, &error)) throw_driver_error(error, &reply.b);
}

std::int64_t do_delete(mongoc_collection_t* coll, const std::string& filter, bool many) {
  StaticBson query(filter);
  Bson reply;
  bson_error_t error{};
  bool ok = many ? mongoc_collection_delete_many(coll, &query.b, nullptr, &reply.b, &error)
                 : mongoc_collection_delete_one(coll, &query.b, nullptr, &reply.b, &error);
  if (!ok) throw_driver_error(error, &reply.b);
  return reply_count(&reply.b, "deletedCount");
}

// Every document of the cursor, or the driver's failure (no partial list); the cursor is freed
// on every way out, a document that could not be kept included. A cancelled job stops reading:
// destroying a live cursor sends killCursors, so the server stops too, and the job's permit
// comes back instead of waiting for a cursor that may not end.
std::vector<std::string> drain(mongoc_cursor_t* opened) {
  struct Cursor {
    mongoc_cursor_t* p;
    ~Cursor() { mongoc_cursor_destroy(p); }
  } cursor{opened};
  std::vector<std::string> docs;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.p, &doc)) {
    docs.emplace_back(view_of(doc));
    if (job_cancelled && job_cancelled->load(std::memory_order_relaxed))
      throw Error(ErrorKind::runtime, "Operation cancelled");
  }
  bson_error_t error{};
  const bson_t* reply = nullptr;  // the cursor's: read into the error before the cursor goes
  if (mongoc_cursor_error_document(cursor.p, &error, &reply)) throw_driver_error(error, reply);
  return docs;
}

}  // namespace

UpdateResult op_update(const ConnectionRef& c, const std::string& collection, const std::string& filter,
                       const std::string& update, bool upsert, bool many) {
  CollectionHandle coll(*c, collection);
  return do_update(coll.get(), filter, update, upsert, many);
}

std::vector<std::string> op_aggregate(const ConnectionRef& c, const std::string& collection,
                                      const std::vector<std::string>& stages) {
  BsonWriter w;
  char key[24];
  for (std::size_t i = 0; i < stages.size(); ++i) w.embed(index_key(i, key), BsonType::document, stages[i]);
  std::string pipeline_bytes = std::move(w).finish();
  StaticBson pipeline(pipeline_bytes);
  CollectionHandle coll(*c, collection);
  return drain(mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE, &pipeline.b, nullptr, nullptr));
}

void op_insert_one(const ConnectionRef& c, const std::string& collection, const std::string& document) {
  CollectionHandle coll(*c, collection);
  do_insert_one(coll.get(), document);
}

void op_insert_many(const ConnectionRef& c, const std::string& collection, const std::vector<std::string>& documents) {
  // libmongoc's own text for this differs; the caller expects this one.
  if (documents.empty()) throw_frame_error("Invalid argument", "No documents provided to insert_many");
  std::deque<StaticBson> docs;  // a bson_t over static bytes points into itself: never moved
  for (const auto& d : documents) docs.emplace_back(d);
  // bson_t is over-aligned: a vector of pointers to it warns; an array does not.
  auto ptrs = std::make_unique<const bson_t*[]>(docs.size());
  std::size_t i = 0;
  for (const auto& d : docs) ptrs[i++] = &d.b;
  CollectionHandle coll(*c, collection);
  Bson reply;
  bson_error_t error{};
  if (!mongoc_collection_insert_many(coll.get(), ptrs.get(), docs.size(), nullptr, &reply.b, &error))
    throw_driver_error(error, &reply.b);
}

std::int64_t op_delete_one(const ConnectionRef& c, const std::string& collection, const std::string& filter) {
  CollectionHandle coll(*c, collection);
  return do_delete(coll.get(), filter, false);
}

BulkTally op_bulk(const ConnectionRef& c, const std::string& collection, const std::vector<BulkOperation>& ops,
                  bool ordered) {
  BulkTally tally;
  if (ops.empty()) return tally;
  CollectionHandle coll(*c, collection);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const BulkOperation& op = ops[i];
    try {
      using K = BulkOperation::Kind;
      switch (op.kind) {
        case K::insert_one:
          do_insert_one(coll.get(), op.document);
          ++tally.inserted;
          break;
        case K::update_one:
        case K::update_many:
        case K::replace_one: {
          UpdateResult r = op.kind == K::replace_one
                               ? do_replace(coll.get(), op.filter, op.document, op.upsert)
                               : do_update(coll.get(), op.filter, op.document, op.upsert, op.kind == K::update_many);
          tally.matched += static_cast<std::uint64_t>(r.matched);
          tally.modified += static_cast<std::uint64_t>(r.modified);
          if (r.upserted_id) {
            ++tally.upserted;
            tally.upserted_ids.emplace_back(i, std::move(*r.upserted_id));
          }
          break;
        }
        case K::delete_one:
        case K::delete_many:
          tally.deleted += static_cast<std::uint64_t>(do_delete(coll.get(), op.filter, op.kind == K::delete_many));
          break;
      }
    } catch (const Error& e) {
      // The caller's index and what was applied before it: the server's text names the index
      // inside a one-write command, always 0.
      if (ordered)
        throw Error(ErrorKind::runtime,
                    fill("Bulk write failed at operation {} (applied before it: inserted {}, matched {}, modified {}, "
                         "deleted {}, upserted {}): {}",
                         i, tally.inserted, tally.matched, tally.modified, tally.deleted, tally.upserted, e.message()));
      std::optional<std::int32_t> code;
      if (auto* d = dynamic_cast<const DriverFailure*>(&e); d && d->command_failed()) code = d->code();
      tally.errors.push_back({i, code, e.message()});
    }
  }
  return tally;
}

}  // namespace vorka::mongo
