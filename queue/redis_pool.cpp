// queue/redis_pool.cpp: hiredis framing over Asio sockets, and the pool's slots, idle list and checks.
#include "queue/redis_pool.hpp"

#include <cxxabi.h>
#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include "core/awaitable.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "core/deadline.hpp"
#include "core/process_local.hpp"
#include "core/redact.hpp"

namespace vorka::queue {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Talks to Redis over coroutine sockets and shares a bounded number of connections between
// callers. Commands are encoded by hiredis, written to the socket, and the bytes that come back
// are fed to its reader until a reply is complete. An acquire first tries an idle connection and
// checks it, otherwise reserves a slot and opens a new one, otherwise waits in line. A slot is
// counted from before a connection is opened until after it is closed, and the mutex guards the
// count, the idle list and the waiters. It is not held across any network wait.
constexpr std::size_t read_chunk = 16 * 1024;

// Passes lengths beside the pointers, so arguments may hold zero bytes. The pointers refer into
// argv, which must stay unchanged until the call returns.
std::string format_command(const std::vector<std::string>& argv) {
  std::vector<const char*> ptrs;
  std::vector<std::size_t> lens;
  ptrs.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) ptrs.push_back(a.data()), lens.push_back(a.size());
  char* out = nullptr;
  long long n = redisFormatCommandArgv(&out, static_cast<int>(argv.size()), ptrs.data(), lens.data());
  if (n < 0 || !out) throw RedisFailure("out of memory while formatting a command");
  std::string cmd(out, static_cast<std::size_t>(n));
  // The buffer was allocated by hiredis, so it goes back through its own free function once
  // copied.
  redisFreeCommand(out);
  return cmd;
}

RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING: out.type = RedisReply::string; break;
    // Only the type is kept for an array; its elements are not carried over.
    case REDIS_REPLY_ARRAY: out.type = RedisReply::array; return out;
    case REDIS_REPLY_INTEGER: out.type = RedisReply::integer; out.number = r->integer; return out;
    case REDIS_REPLY_NIL: out.type = RedisReply::nil; return out;
    case REDIS_REPLY_STATUS: out.type = RedisReply::status; break;
    // Server errors land here, and so does any reply type not listed above.
    default: out.type = RedisReply::error; break;
  }
  out.text.assign(r->str ? r->str : "", r->str ? r->len : 0);
  return out;
}

}  // namespace

struct RedisConnection::Impl {
  explicit Impl(tcp::socket s) : socket(std::move(s)), reader(redisReaderCreate()) {
    // A throwing constructor means the destructor does not run, but the reader is null in this
    // case and there is nothing to free.
    if (!reader) throw RedisFailure("out of memory while creating a reply reader");
  }
  ~Impl() { redisReaderFree(reader); }

  // Asks the reader before the socket, because one network read can bring several replies: the
  // later ones of a pipeline may already be buffered. A null reply with REDIS_OK means the bytes
  // so far end mid-reply, so more are read. Calls on one connection must not overlap, since they
  // share the buffer and the reader.
  asio::awaitable<RedisReply> read_reply() {
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader, &raw) != REDIS_OK)
        throw RedisFailure(std::string("Protocol error: ") + reader->errstr);
      if (raw) {
        RedisReply r = convert(static_cast<redisReply*>(raw));
        freeReplyObject(raw);
        co_return r;
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf, read_chunk), asio::as_tuple(asio::use_awaitable));
      // Cancellation keeps its own exception type, so handlers for RedisFailure in recycle and
      // open do not mistake it for a broken connection.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) throw RedisFailure(ec == asio::error::eof ? "Connection reset by peer" : "IO error: " + ec.message());
      if (redisReaderFeed(reader, buf, n) != REDIS_OK)
        throw RedisFailure(std::string("Protocol error: ") + reader->errstr);
    }
  }

  // Takes the bytes by reference, so the caller must keep them alive until the write completes.
  asio::awaitable<void> send(const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) throw RedisFailure("IO error: " + ec.message());
  }

  tcp::socket socket;
  redisReader* reader;
  char buf[read_chunk];
};

RedisConnection::RedisConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedisConnection::~RedisConnection() = default;

asio::awaitable<RedisReply> RedisConnection::command(const std::vector<std::string>& argv) {
  co_await impl_->send(format_command(argv));
  co_return co_await impl_->read_reply();
}

// Sends the commands in one write and then reads as many replies, in the same order. A server
// error is returned as an element and does not throw, so callers must check the types.
asio::awaitable<std::vector<RedisReply>> RedisConnection::pipeline(const std::vector<std::vector<std::string>>& commands) {
  std::string bytes;
  for (const auto& c : commands) bytes += format_command(c);
  co_await impl_->send(bytes);
  std::vector<RedisReply> replies;
  for (std::size_t i = 0; i < commands.size(); ++i) replies.push_back(co_await impl_->read_reply());
  co_return replies;
}

// --- pool --------------------------------------------------------------------------------

// An acquire waiting for a slot: woken by cancelling its timer once a slot is granted to it.
struct RedisPool::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool granted = false;  // a slot passed to it (under the pool's mutex)
  bool retry = false;    // a connection came back idle: look at the idle list again
};

PooledConnection::PooledConnection(RedisPool* pool, std::unique_ptr<RedisConnection> c) : pool_(pool), conn_(std::move(c)) {}
// Leaves the source without a connection, so its destructor gives nothing back.
PooledConnection::PooledConnection(PooledConnection&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {}
PooledConnection::~PooledConnection() {
  // The connection returns to the idle list in whatever state it is in; the check comes when it is
  // next acquired. The pool must outlive this object.
  if (conn_) pool_->give_back(std::move(conn_));
}

RedisPool::RedisPool(RedisAddress address, RedisPoolOptions options)
    : address_(std::move(address)), options_(options) {
  // With a limit of 0 no slot could ever be taken and acquire would wait without end.
  if (options_.max_size == 0) options_.max_size = 1;
}
RedisPool::~RedisPool() = default;

std::size_t RedisPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}
// Counts idle connections, those handed out, and slots whose connection is still being opened.
std::size_t RedisPool::open_count() const {
  std::lock_guard lock(mu_);
  return open_;
}

// The oldest waiter, told that a slot passed to it (grant) or that a connection came back, is
// woken on its own thread; the flag is read under the mutex once it wakes.
bool RedisPool::wake_first_locked(bool grant) noexcept {
  if (waiters_.empty()) return false;
  const std::shared_ptr<Waiter>& next = waiters_.front();
  try {
    // The cancel is posted because the caller may be on another thread and a timer must not be
    // used from two at once. The lambda holds its own shared_ptr, so the waiter survives its
    // removal from the list.
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  } catch (...) {
    return false;
  }
  (grant ? next->granted : next->retry) = true;
  // Comes after the flag is set, because next is a reference to the entry removed here.
  waiters_.pop_front();
  return true;
}

// The count does not change, as an idle connection still holds its slot. The woken waiter is told
// only to look again, and if another acquire gets there first it goes back to waiting.
void RedisPool::give_back(std::unique_ptr<RedisConnection> c) noexcept {
  std::lock_guard lock(mu_);
  try {
    idle_.push_back(std::move(c));
  } catch (...) {
    c.reset();  // no room to keep it: closed, and its slot passes on
    if (!wake_first_locked(true)) --open_;
    return;
  }
  wake_first_locked(false);
}

void RedisPool::release_slot() noexcept {
  std::lock_guard lock(mu_);
  // The slot passes straight to the oldest waiter; open_ stays as it is.
  if (!wake_first_locked(true)) --open_;
}

// True means a slot now belongs to the caller, who must fill it or release it; false means a
// connection may be idle and the list should be looked at again.
asio::awaitable<bool> RedisPool::take_slot() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    // The mutex was released since acquire looked, and a connection may have come back in between.
    // Without this second look the caller could wait while one sat idle.
    if (!idle_.empty()) co_return false;
    if (open_ < options_.max_size) {
      // With a limit of 2 and one open, this caller makes it two and the next has to wait.
      ++open_;
      co_return true;
    }
    waiters_.push_back(waiter);
  }
  if (options_.wait_timeout)
    waiter->timer.expires_after(*options_.wait_timeout);
  else
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
  // No error code means the time ran out; an error means the timer was cancelled, either by a wake
  // or because the whole operation was. The flags tell these apart.
  auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  // Granted or told to retry just as the wait ran out or was cancelled: taken all the same (a
  // cancelled operation drops what it took at its next step).
  if (waiter->granted) co_return true;
  if (waiter->retry) co_return false;
  // Nobody woke this waiter, so it is still in line; left there, a later slot would be granted to
  // an acquire that has gone.
  std::erase(waiters_, waiter);
  if (!ec) throw PoolError("Timeout occurred while waiting for a slot to become available");
  throw boost::system::system_error(asio::error::operation_aborted);  // the operation was cancelled
}

// The caller must already hold a slot and releases it if this throws.
asio::awaitable<std::unique_ptr<RedisConnection>> RedisPool::open() {
  auto ex = co_await asio::this_coro::executor;
  // Kept in a named local because the coroutine reaches its captures through the lambda object,
  // which has to live until the await ends.
  auto attempt = [this, ex]() -> asio::awaitable<std::unique_ptr<RedisConnection>> {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(address_.host, std::to_string(address_.port),
                                                            asio::as_tuple(asio::use_awaitable));
    if (rec) throw RedisFailure("failed to resolve the host: " + rec.message());
    tcp::socket socket(ex);
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) throw RedisFailure(cec.message());
    // Sends small commands at once and does not let the system hold them back to merge with later
    // ones.
    socket.set_option(tcp::no_delay(true));
    std::unique_ptr<RedisConnection> c(new RedisConnection(std::make_unique<RedisConnection::Impl>(std::move(socket))));
    std::vector<std::vector<std::string>> hello;
    if (!address_.password.empty()) {
      if (address_.user.empty())
        hello.push_back({"AUTH", address_.password});
      else
        hello.push_back({"AUTH", address_.user, address_.password});
    }
    // Goes after AUTH, since a server that requires a password refuses SELECT before it. A new
    // connection starts in database 0, so that one needs no command.
    if (address_.db != 0) hello.push_back({"SELECT", std::to_string(address_.db)});
    if (!hello.empty()) {
      auto replies = co_await c->pipeline(hello);
      for (const auto& r : replies)
        if (r.type == RedisReply::error) throw RedisFailure(r.text);
    }
    co_return c;
  };
  try {
    auto opened = co_await within(attempt(), options_.create_timeout);
    if (opened) co_return std::move(*opened);
  } catch (const RedisFailure& e) {
    throw PoolError("Error occurred while creating a new object: " + redact_error_message(e.message()));
  }
  throw PoolError("Timeout occurred while creating a new object");
}

// UNWATCH drops watches left by the previous user. The PING carries a fresh number, so a stale
// reply still unread on the connection shifts the answers and fails the comparison.
asio::awaitable<bool> RedisPool::recycle(RedisConnection& c) {
  std::string n = std::to_string(ping_counter_.fetch_add(1) + 1);
  try {
    // A named local, because pipeline takes the list by reference and reads it across its waits.
    const std::vector<std::vector<std::string>> check{{"UNWATCH"}, {"PING", n}};
    auto answered = co_await within(c.pipeline(check), options_.recycle_timeout);
    if (!answered) co_return false;  // "Timeout occurred while recycling an object": drop it
    const auto& replies = *answered;
    // "Invalid PING response" unless PING echoes the counter.
    co_return replies.size() == 2 && replies[1].type == RedisReply::string && replies[1].text == n;
  } catch (const RedisFailure&) {
    co_return false;
  }
}

asio::awaitable<PooledConnection> RedisPool::acquire() {
  // Its connections are the parent's too, their sockets on the parent's io threads.
  if (made_in_.from_parent()) throw PoolError(made_before_fork("this Redis pool"));
  for (;;) {
    std::unique_ptr<RedisConnection> c;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        // Taken from the front while give_back adds at the back, so the connection idle the
        // longest is used first.
        c = std::move(idle_.front());
        idle_.pop_front();
      }
    }
    if (c) {
      // The connection holds a slot whatever happens: a dropped one gives it up through release_slot.
      bool ok = false;
      try {
        ok = co_await recycle(*c);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // Closed before the slot is released, so a waiter cannot open its connection while this
        // one still counts against the limit.
        c.reset();
        release_slot();
        throw;
      }
      if (ok) co_return PooledConnection(this, std::move(c));
      // A connection that failed its check is replaced by going round again, not by an error: the
      // next round tries another idle one or a new slot.
      c.reset();
      release_slot();
      continue;
    }
    if (!co_await take_slot()) continue;
    try {
      co_return PooledConnection(this, co_await open());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // The slot was reserved before opening, so a failed attempt must hand it on or the pool
      // would shrink by one.
      release_slot();
      throw;
    }
  }
}

}  // namespace vorka::queue
