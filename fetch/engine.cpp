// fetch/engine.cpp: the libcurl multi handle on its io thread, and one Transfer per exchange.
//
// Threads: an Engine and all its Transfers live on one io thread (the client's executor):
// every curl call, callback, socket wait and timer runs there, so none of it takes a lock.
// Coroutines on other threads talk to a Transfer only by posting to that thread; results come
// back by posting the awaiting coroutine's completion to its own executor, with the payload
// moved into a WaitResult first. Every reference to a Transfer or an Engine is released on
// the io thread (handles post their release there), so curl handles are freed where they live.
// Sockets: curl opens and closes them through our callbacks, and each open socket that curl
// wants watched has an Asio descriptor; it lets go of the fd (release, never close) before
// curl closes it, so a reused fd number never meets a stale registration.
#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include "core/awaitable.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <limits>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>
#include <cxxabi.h>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/json/utf8.hpp"
#include "core/memory_reserve.hpp"
#include "core/native_thread.hpp"
#include "core/process_local.hpp"
#include "core/text/number_text.hpp"
#include "core/reserved_post.hpp"
#include "fetch/curl_memory.hpp"
#include "fetch/exchange.hpp"

// The io threads of the async bridge (core/bridge/spawn.hpp), declared here so that this
// native core does not pull in the binding layer's headers.
namespace vorka::bridge {
boost::asio::any_io_executor io_executor();
}

namespace vorka::fetch {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

// "timed out after 0.3 s": the limit that ran out (the whole exchange's, or a stream's stall limit).
std::string timed_out_after(std::chrono::milliseconds limit) {
  return "timed out after " + float_plain_text(static_cast<double>(limit.count()) / 1000.0) + " s";
}

// What lay under a failed transfer, in a few words that hold no URL or credential.
std::string transport_reason(CURL* easy, CURLcode rc, bool timed_out, std::chrono::milliseconds limit) {
  if (timed_out || rc == CURLE_OPERATION_TIMEDOUT) return timed_out_after(limit);
  long os_error = 0;
  if (easy) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return "DNS lookup failed";
    case CURLE_COULDNT_RESOLVE_PROXY: return "DNS lookup of the proxy failed";
    case CURLE_COULDNT_CONNECT: return os_error == ECONNREFUSED ? "connection refused" : "could not connect";
    case CURLE_SSL_CONNECT_ERROR: return "TLS handshake failed";
    case CURLE_PEER_FAILED_VERIFICATION: return "TLS certificate not trusted";
    case CURLE_SSL_CERTPROBLEM: case CURLE_SSL_CIPHER: case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND: case CURLE_SSL_ENGINE_SETFAILED: case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED: case CURLE_SSL_CRL_BADFILE: case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: case CURLE_SSL_INVALIDCERTSTATUS: case CURLE_SSL_CLIENTCERT:
      return "TLS error";
    default: return curl_easy_strerror(rc);  // curl's fixed text for the code
  }
}

long clamp_ms(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  if (ms > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
  return static_cast<long>(ms);
}

// Room for one posted operation, taken before it is needed (core/reserved_post.hpp): a wait takes
// two (its post to the engine's thread and its result's post back), so handing a transfer's
// failure to its waiter allocates nothing, also where memory ran out.
using PostRoom = vorka::PostRoom<256>;

bool is_redirect(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Headers a hop to another origin must not carry.
bool origin_bound(std::string_view lower) {
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower.find("key") != std::string_view::npos || lower.find("token") != std::string_view::npos ||
         lower.find("secret") != std::string_view::npos || lower.find("auth") != std::string_view::npos;
}

std::string version_text(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2.0";
    case CURL_HTTP_VERSION_3: return "HTTP/3.0";
    case 9: return "HTTP/0.9";
    default: return "HTTP/1.1";
  }
}

}  // namespace

// ---- Engine: the multi handle and its sockets and timer ----

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(asio::any_io_executor ex, long idle_cap) : ex_(std::move(ex)), timer_(ex_), idle_cap_(idle_cap) {}
  ~Engine() {
    for (CURL* e : spare_) curl_easy_cleanup(e);
    if (multi_) curl_multi_cleanup(multi_);  // may close sockets through close_socket
    for (auto& [fd, s] : socks_) s->d.release();
  }

  bool init() {
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Above 100 so a thousand HTTP/2 requests share one connection instead of opening more.
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    update_max_connects();
    return true;
  }

  const asio::any_io_executor& executor() const noexcept { return ex_; }
  bool keeps_idle() const noexcept { return idle_cap_ > 0; }
  // Made before os.fork(): its thread and connections are the parent's, never touched here.
  bool from_parent() const noexcept { return made_in_.from_parent(); }

  // Easy handles are kept for the next transfer: init and cleanup cost more than a reset.
  CURL* fresh_easy() {
    if (spare_.empty()) return curl_easy_init();
    CURL* e = spare_.back();
    spare_.pop_back();
    curl_easy_reset(e);
    return e;
  }
  void recycle(CURL* e) noexcept {  // from a destructor
    if (spare_.size() < max_spare_easy) {
      try {
        spare_.push_back(e);
        return;
      } catch (...) {  // no room to keep it
      }
    }
    curl_easy_cleanup(e);
  }

  // False when curl could not take the transfer (no memory): nothing changed then.
  bool add(const std::shared_ptr<Transfer>& t, CURL* easy) {
    if (!multi_ && !init()) return false;  // the last one was let go of, out of memory
    live_[t.get()] = t;
    ++active_;
    update_max_connects();
    if (curl_multi_add_handle(multi_, easy) == CURLM_OK) return true;
    live_.erase(t.get());
    --active_;
    update_max_connects();
    return false;
  }
  // Returns the engine's reference, so the caller decides when the transfer may go.
  std::shared_ptr<Transfer> remove(Transfer* t, CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
    --active_;
    update_max_connects();
    auto it = live_.find(t);
    if (it == live_.end()) return nullptr;
    auto keep = std::move(it->second);
    live_.erase(it);
    return keep;
  }

  // Runs the engine's part of an Asio handler. What `work` throws (no memory for a wait, a post
  // or a text) fails `t`, the transfer it was for, with MemoryError; without one, or once curl's
  // timer or a socket could not be watched or curl itself ran out of memory (`broken_`), every
  // transfer of the engine fails so: none of them would be woken again. Each lets go of what it
  // holds, and the engine serves the next request (on a new multi handle where curl's was left
  // unsure, `renew_`).
  template <class Work>
  void guarded(Transfer* t, Work&& work) noexcept {
    try {
      work();
    } catch (...) {
      if (t) fail_for_memory(*t);
      else broken_ = true;
    }
    if (broken_) fail_all();
    if (renew_) renew();
  }

  static curl_socket_t open_socket(void* engine, curlsocktype, curl_sockaddr* addr) {
    (void)engine;
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }
  static int close_socket(void* engine, curl_socket_t fd) {
    static_cast<Engine*>(engine)->forget(fd);
    return ::close(fd);
  }

 private:
  struct Sock {
    explicit Sock(const asio::any_io_executor& ex) : d(ex) {}
    asio::posix::stream_descriptor d;
    int want = 0;
    bool reading = false, writing = false;
    std::uint64_t generation = 0;
  };

  void update_max_connects() {
    // MAXCONNECTS caps busy and idle connections together: in flight plus the idle cap. Its
    // 0 means "libcurl's default", so an idle cap of 0 is kept by forbidding reuse instead.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(1L, static_cast<long>(active_) + idle_cap_));
  }

  void forget(curl_socket_t fd) {
    auto it = socks_.find(fd);
    if (it == socks_.end()) return;
    it->second->d.release();  // deregisters and cancels the waits; the fd stays open
    socks_.erase(it);
  }

  // Called inside curl, which nothing may unwind through: a socket that cannot be watched (no
  // memory for its registration or its wait) marks the engine broken instead; the handler that
  // called curl then fails every transfer (`guarded`).
  static int socket_cb(CURL*, curl_socket_t fd, int what, void* engine, void*) {
    auto* e = static_cast<Engine*>(engine);
    if (what == CURL_POLL_REMOVE) {
      e->forget(fd);
      return 0;
    }
    try {
      auto& s = e->socks_[fd];
      if (!s) {
        try {
          s = std::make_unique<Sock>(e->ex_);
          ErrorCode ec;
          s->d.assign(fd, ec);
          if (ec) throw std::system_error(ec);
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          e->socks_.erase(fd);  // never opened: the fd stays curl's
          throw;
        }
        s->generation = ++e->generations_;
      }
      s->want = what;
      e->arm(fd, *s);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      e->broken_ = true;
    }
    return 0;
  }

  // curl moves its deadline on almost every socket event, mostly later. Re-arming the Asio
  // timer each time costs a timerfd_settime system call, so the timer is moved only when the
  // new deadline is earlier; a wake-up before the wanted time just waits again.
  // Called inside curl: a timer that cannot be armed marks the engine broken (see socket_cb).
  static int timer_cb(CURLM*, long ms, void* engine) {
    auto* e = static_cast<Engine*>(engine);
    if (ms < 0) {
      e->want_.reset();
      return 0;
    }
    e->want_ = Clock::now() + std::chrono::milliseconds(ms);
    if (!e->armed_ || *e->want_ < e->armed_at_) {
      try {
        e->arm_timer(*e->want_);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        e->broken_ = true;
      }
    }
    return 0;
  }

  // Armed only once the wait is queued: a wait that could not be queued leaves it unarmed.
  void arm_timer(Clock::time_point at) {
    armed_ = false;
    timer_.expires_at(at);
    timer_.async_wait([w = weak_from_this(), gen = ++timer_generation_](ErrorCode ec) {
      auto self = w.lock();
      if (!self || ec || gen != self->timer_generation_) return;
      self->armed_ = false;
      self->guarded(nullptr, [&] {
        if (!self->want_) return;
        if (Clock::now() < *self->want_) {
          self->arm_timer(*self->want_);
          return;
        }
        self->want_.reset();
        self->action(CURL_SOCKET_TIMEOUT, 0);
      });
    });
    armed_ = true;
    armed_at_ = at;
  }

  void arm(curl_socket_t fd, Sock& s) {
    auto waiter = [w = weak_from_this(), fd, gen = s.generation](int event) {
      return [w, fd, gen, event](ErrorCode ec) {
        if (auto self = w.lock()) self->guarded(nullptr, [&] { self->ready(fd, gen, event, ec); });
      };
    };
    // Each flag is set once its wait is queued: a wait that could not be queued is not counted.
    if ((s.want & CURL_POLL_IN) && !s.reading) {
      s.d.async_wait(asio::posix::descriptor_base::wait_read, waiter(CURL_CSELECT_IN));
      s.reading = true;
    }
    if ((s.want & CURL_POLL_OUT) && !s.writing) {
      s.d.async_wait(asio::posix::descriptor_base::wait_write, waiter(CURL_CSELECT_OUT));
      s.writing = true;
    }
  }

  void ready(curl_socket_t fd, std::uint64_t gen, int event, ErrorCode ec) {
    auto it = socks_.find(fd);
    if (it == socks_.end() || it->second->generation != gen) return;
    if (event == CURL_CSELECT_IN) it->second->reading = false;
    else it->second->writing = false;
    if (ec) return;
    action(fd, event);
    it = socks_.find(fd);
    if (it != socks_.end() && it->second->generation == gen) arm(fd, *it->second);
  }

  void action(curl_socket_t fd, int event);
  static void fail_for_memory(Transfer& t) noexcept;
  void fail_all() noexcept;

  // The multi handle goes, with its connections, once it holds no transfer; the next transfer
  // makes a new one (add). Waits and the timer of the old one are not followed any more.
  void renew() noexcept {
    renew_ = false;
    if (!live_.empty()) return;  // not after a failed fail_all: those transfers still use it
    CURLM* old = std::exchange(multi_, nullptr);
    curl_multi_cleanup(old);  // closes its connections through close_socket
    for (auto& [fd, s] : socks_) s->d.release();
    socks_.clear();
    want_.reset();
    ++timer_generation_;
    armed_ = false;
  }

  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> want_;  // curl's deadline
  Clock::time_point armed_at_;
  bool armed_ = false;
  bool broken_ = false;  // curl's timer or a socket it wants watched could not be armed
  bool renew_ = false;   // curl ran out of memory part-way through its work: its state is unsure
  std::uint64_t timer_generation_ = 0;
  const ForkStamp made_in_;
  CURLM* multi_ = nullptr;
  long idle_cap_;
  std::size_t active_ = 0;
  std::uint64_t generations_ = 0;
  std::unordered_map<curl_socket_t, std::unique_ptr<Sock>> socks_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> live_;  // transfers inside the multi handle
  static constexpr std::size_t max_spare_easy = 256;
  std::vector<CURL*> spare_;

 public:
  // Where its closing could not be posted to its thread: never destroyed off it.
  std::shared_ptr<Engine> kept_for_good;
};

// ---- Transfer: one exchange, with its hops ----

enum class Want : std::uint8_t { whole, head, body, chunk };

struct WaitResult {
  std::optional<FetchError> error;
  bool out_of_memory = false;  // the waiter raises MemoryError
  FetchResponse response;  // whole: everything; head: the head fields
  Body body;               // body
  std::deque<std::string> chunks;
  bool ended = false;      // chunk: the body has ended
  PostRoom to_engine, to_waiter;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  enum class Mode : std::uint8_t { whole, head_first };

  Transfer(FetchClientRef client, PreparedRequest request, Clock::time_point started, Mode mode)
      : client_(std::move(client)),
        engine_(client_->engine()),
        req_(std::move(request)),
        url_(req_.url),
        shown_url_(req_.url),
        started_(started),
        mode_(mode),
        collecting_(mode == Mode::whole),
        timer_(engine_->executor()) {}

  ~Transfer() {
    if (easy_) engine_->recycle(easy_);
    curl_slist_free_all(slist_);
  }

  const asio::any_io_executor& executor() const noexcept { return engine_->executor(); }
  const std::shared_ptr<Engine>& engine() const noexcept { return engine_; }

  // ---- on the io thread ----

  void start() {
    std::optional<std::uint64_t> ms = req_.timeout_ms;
    if (!ms) ms = static_cast<std::uint64_t>(clamp_ms(client_->config().timeout));
    if (*ms == 0) {  // a zero time-out fails at once, before anything is sent
      timed_out_ = true;
      FetchError e = FetchError::http(sending_text(), FetchCause::timeout);
      e.reason = timed_out_after(std::chrono::milliseconds(0));
      fail(std::move(e));
      return;
    }
    limit_ = std::chrono::milliseconds(std::min<std::uint64_t>(*ms, 1ull << 40));
    deadline_ = started_ + limit_;
    // A whole exchange is bounded by curl's own time-out, set per hop to what is left; a
    // head-first one by our timer, which turns into a stall limit once the head is in.
    if (mode_ == Mode::head_first) arm_timer(limit_);
    begin_hop();
  }

  void abandon() {
    if (easy_ && in_multi_) {
      in_multi_ = false;
      auto keep = engine_->remove(this, easy_);
    }
    timer_.cancel();
    if (!finished_ && !error_) error_ = FetchError::http("request abandoned");
    complete_waiter(asio::error::operation_aborted);
  }

  void set_waiter(Want want, asio::any_completion_handler<void(ErrorCode)> handler, asio::any_io_executor resume_on,
                  std::shared_ptr<WaitResult> out) {
    want_ = want;
    waiter_.emplace(std::move(handler));
    resume_on_ = std::move(resume_on);
    out_ = std::move(out);
    if (want == Want::body && !collecting_) {
      collecting_ = true;
      for (auto& c : chunks_) {
        if (!resp_.body.append(c.data(), c.size())) {
          fail_for_memory();  // wakes the waiter just set
          return;
        }
      }
      chunks_.clear();
      queued_ = 0;
      resume_if_paused();
    }
    wake();
  }

  void cancel_wait() { complete_waiter(asio::error::operation_aborted); }

  // No memory for this transfer's next step: it leaves curl, lets go of what it holds, and its
  // waiter (now or the next one) gets MemoryError. Allocates nothing.
  void fail_for_memory() noexcept {
    give_up_memory_reserve();  // the failing transfers' ends and the next calls get its room
    auto self = shared_from_this();
    if (easy_ && in_multi_) {
      in_multi_ = false;
      auto keep = engine_->remove(this, easy_);
    }
    timer_.cancel();
    out_of_memory_ = true;
    if (!finished_ && !error_) error_.emplace();
    resp_ = FetchResponse{};
    chunks_.clear();
    queued_ = 0;
    head_.reset();
    wake();
  }

  void on_done(CURLcode rc) {
    auto self = shared_from_this();
    in_multi_ = false;
    auto keep = engine_->remove(this, easy_);
    if (out_of_memory_ || rc == CURLE_OUT_OF_MEMORY) {
      fail_for_memory();
      return;
    }
    if (error_ || finished_) return;
    if (rc == CURLE_OK && redirecting_) {
      next_hop();
      return;
    }
    if (rc != CURLE_OK) {
      fail(failure(rc));
      return;
    }
    if (!head_ready_) head_arrived();  // a head without a final blank line still counts
    finished_ = true;
    timer_.cancel();
    wake();
  }

  // ---- curl callbacks (io thread, inside curl calls) ----

  // Nothing unwinds through curl: what the callbacks throw (no memory) aborts the transfer, which
  // then fails with MemoryError (on_done).
  static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    try {
      return t->header(std::string_view(data, size * n));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      t->out_of_memory_ = true;
      return 0;
    }
  }

  static std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    try {
      return t->write(data, size * n);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      t->out_of_memory_ = true;
      return 0;
    }
  }

  std::size_t header(std::string_view line) {
    if (!head_.line(line)) return 0;  // malformed or endless: abort
    if (head_.complete() && !head_ready_ && !redirecting_) {
      const std::string* location = head_.find("location");
      if (client_->config().follow_redirects && is_redirect(head_.status()) && location) {
        redirecting_ = true;
        location_ = *location;
      } else {
        head_arrived();
      }
    }
    return line.size();
  }

  std::size_t write(char* data, std::size_t len) {
    if (redirecting_) return len;  // the body of a redirect is dropped
    if (!head_ready_) head_arrived();
    if (collecting_) {
      if (!resp_.body.append(data, len)) {
        out_of_memory_ = true;  // curl ends the transfer: MemoryError (on_done)
        return 0;
      }
      last_piece_ = Clock::now();  // the stall limit counts from the latest piece
      return len;
    }
    if (queued_ >= BodyStream::stream_window) {
      paused_ = true;
      timer_.cancel();  // a reader that stops is not a stalled peer
      return CURL_WRITEFUNC_PAUSE;
    }
    chunks_.emplace_back(data, len);
    queued_ += len;
    last_piece_ = Clock::now();  // the stall limit counts from the latest piece
    wake();
    return len;
  }

  static std::size_t read_cb(char* out, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t got = t->req_.body.read(t->upload_offset_, out, size * n);
    t->upload_offset_ += got;
    return got;
  }

  // curl rewinds to send the body again (a reused connection that turned out closed).
  static int seek_cb(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->req_.body.size())
      return CURL_SEEKFUNC_CANTSEEK;
    t->upload_offset_ = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int prereq_cb(void* self, char*, char*, int, int) {
    static_cast<Transfer*>(self)->connected_ = true;
    return CURL_PREREQFUNC_OK;
  }

 private:
  std::string sending_text() const { return "error sending request for url (" + mask_url(url_) + ")"; }

  FetchError failure(CURLcode rc) const {
    FetchError e = failure_text(rc);
    e.reason = transport_reason(easy_, rc, timed_out_, limit_);
    return e;
  }

  FetchError failure_text(CURLcode rc) const {
    bool timeout = timed_out_ || rc == CURLE_OPERATION_TIMEDOUT;
    // A time-out is one whether or not the connection was made (TimeoutError, as httpx's
    // ConnectTimeout is one).
    if (!head_ready_)
      return FetchError::http(sending_text(),
                              timeout ? FetchCause::timeout : !connected_ ? FetchCause::connect : FetchCause::none);
    std::string u = mask_url(url_);
    if (rc == CURLE_BAD_CONTENT_ENCODING) return FetchError::http("error decoding response body for url (" + u + ")");
    return FetchError::http("request or response body error for url (" + u + ")",
                            timeout ? FetchCause::timeout : FetchCause::none);
  }

  void fail(FetchError e) {
    if (easy_ && in_multi_) {
      in_multi_ = false;
      auto keep = engine_->remove(this, easy_);
    }
    timer_.cancel();
    if (!error_ && !finished_) error_ = std::move(e);
    wake();
  }

  void arm_timer(std::chrono::milliseconds after) {
    timer_.expires_after(after);
    timer_.async_wait([w = weak_from_this()](ErrorCode ec) {
      if (ec) return;
      if (auto t = w.lock()) t->engine_->guarded(t.get(), [&] { t->on_deadline(); });
    });
  }

  void on_deadline() {
    if (finished_ || error_) return;
    if (mode_ == Mode::head_first && head_ready_) {
      // Re-armed lazily: a piece that came since the timer was set pushes the limit on.
      auto due = last_piece_ + limit_;
      if (Clock::now() < due) {
        arm_timer(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()) + std::chrono::milliseconds(1));
        return;
      }
    }
    timed_out_ = true;
    fail(failure(CURLE_OPERATION_TIMEDOUT));
  }

  void head_arrived() {
    head_ready_ = true;
    auto elapsed = Clock::now() - started_;
    resp_.latency_ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(
                                                     std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    resp_.status = head_.status();
    long version = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
    resp_.http_version = version_text(version);
    resp_.headers = head_.take_headers();
    resp_.url = shown_url_;
    if (const auto* length = find_header(resp_.headers, "content-length"); length && collecting_) {
      std::uint64_t declared = 0;
      auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec == std::errc{} && p == length->data() + length->size())
        resp_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, Body::reserve_cap)));
    }
    if (mode_ == Mode::head_first) {  // from here on a stall limit
      last_piece_ = Clock::now();
      arm_timer(limit_);
    }
    wake();
  }

  static const std::string* find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
      if (n == name) return &v;
    return nullptr;
  }

  void next_hop() {
    auto target = resolve_redirect(url_, location_);
    if (hops_ >= client_->config().max_redirects || !target) {
      // A Location that does not resolve is not quoted: userinfo is dropped reliably only from
      // a URL the parser wrote, so the text names the URL that answered.
      FetchError e = FetchError::http("error following redirect for url (" + mask_url(target ? *target : url_) + ")");
      e.reason = !target ? std::string("the Location is no http or https URL")
                         : fill("more than {} redirects", client_->config().max_redirects);
      fail(std::move(e));
      return;
    }
    bool host_less = false;
    auto shown = parse_target(*target, host_less);  // a resolved http(s) URL: it parses
    std::uint16_t status = head_.status();
    if ((status == 301 || status == 302 || status == 303) && req_.method != HttpMethod::head) {
      req_.method = HttpMethod::get;
      req_.body = {};
      req_.has_body = false;
      std::erase_if(req_.headers, [](const auto& h) {
        auto n = ascii_lower(h.first);
        return n == "content-type" || n == "content-length" || n == "content-encoding" || n == "transfer-encoding";
      });
    }
    if (!same_origin(url_, *target))
      std::erase_if(req_.headers, [](const auto& h) { return origin_bound(ascii_lower(h.first)); });
    url_ = std::move(*target);
    shown_url_ = shown ? std::move(shown->url) : mask_url(url_);
    ++hops_;
    head_.reset();
    redirecting_ = false;
    connected_ = false;
    begin_hop();
  }

  void begin_hop() {
    if (mode_ == Mode::whole && Clock::now() >= deadline_) {
      timed_out_ = true;
      fail(failure(CURLE_OPERATION_TIMEDOUT));
      return;
    }
    if (!easy_) easy_ = engine_->fresh_easy();
    else curl_easy_reset(easy_);
    if (!easy_) throw std::bad_alloc();  // curl_easy_init's one failure
    if (!configure()) {
      fail(FetchError::http("builder error"));
      return;
    }
    if (!engine_->add(shared_from_this(), easy_)) throw std::bad_alloc();
    in_multi_ = true;
  }

  // False when curl refuses the URL; no memory for the header lines or the options throws.
  bool configure() {
    const auto& cfg = client_->config();
    CURL* e = easy_;
    curl_slist_free_all(slist_);
    slist_ = nullptr;
    bool ok = true;
    auto line = [&](const std::string& text) {
      curl_slist* next = curl_slist_append(slist_, text.c_str());
      if (!next) ok = false;
      else slist_ = next;
    };
    auto named = [&](std::string_view lower) {
      for (const auto& [n, v] : req_.headers)
        if (ascii_lower(n) == lower) return true;
      return false;
    };
    auto header = [&](const std::string& name, const std::string& value) {
      // "name;" is curl's way to send a header with an empty value.
      line(value.empty() ? ascii_lower(name) + ";" : ascii_lower(name) + ": " + value);
    };
    if (!named("user-agent")) header("user-agent", cfg.user_agent);
    for (const auto& [n, v] : cfg.default_headers)
      if (!named(ascii_lower(n))) header(n, v);
    for (const auto& [n, v] : req_.headers) header(n, v);
    line("Expect:");  // no 100-continue round trip: bodies over 1 MiB would stall a second
    bool posts = req_.has_body || req_.method == HttpMethod::post;
    if (posts && !named("content-type")) line("Content-Type:");  // curl would add a form type
    if (!ok) throw std::bad_alloc();

    // The options curl copies a text of: one it could not copy would be left at its default
    // (any protocol, the system's CAs).
    auto copied = [e](CURLoption option, const char* text) {
      if (curl_easy_setopt(e, option, text) == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    };
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    switch (curl_easy_setopt(e, CURLOPT_URL, url_.c_str())) {
      case CURLE_OK: break;
      case CURLE_OUT_OF_MEMORY: throw std::bad_alloc();
      default: return false;  // over libcurl's 8 MB limit
    }
    copied(CURLOPT_PROTOCOLS_STR, "http,https");  // never file:, ftp: ...
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);
    copied(CURLOPT_ACCEPT_ENCODING, "gzip, br");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, clamp_ms(cfg.connect_timeout)));
    if (mode_ == Mode::whole) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::clamp<std::int64_t>(left, 1, 1ll << 40)));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::prereq_cb);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, engine_.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, engine_.get());
    // Wait for a connection that may multiplex only where one can: HTTP/2 is offered over
    // TLS alone, and on plain HTTP the wait would queue a request behind a busy connection.
    if (url_.starts_with("https:")) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    if (!engine_->keeps_idle()) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, cfg.tcp_nodelay ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, cfg.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (cfg.pool_idle_timeout) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*cfg.pool_idle_timeout).count();
      curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(std::clamp<std::int64_t>(seconds, 0, 1 << 30)));
    }
    if (cfg.accept_invalid_certs) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (cfg.accept_invalid_hostnames) curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    if (cfg.ca_file) copied(CURLOPT_CAINFO, cfg.ca_file->c_str());
    if (cfg.ca_dir) copied(CURLOPT_CAPATH, cfg.ca_dir->c_str());

    switch (req_.method) {
      case HttpMethod::get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
      case HttpMethod::head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;  // or curl waits for a body
      case HttpMethod::post: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
      default: copied(CURLOPT_CUSTOMREQUEST, std::string(method_name(req_.method)).c_str()); break;
    }
    if (req_.has_body || req_.method == HttpMethod::post) {
      // Null fields: a POST (or the custom method) whose body comes from read_cb, piece by
      // piece from where the callers keep it; nothing is copied up front.
      upload_offset_ = 0;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::read_cb);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::seek_cb);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      if (req_.method == HttpMethod::get) copied(CURLOPT_CUSTOMREQUEST, "GET");
      if (req_.method == HttpMethod::head) copied(CURLOPT_CUSTOMREQUEST, "HEAD");
    }
    return true;
  }

  void resume_if_paused() {
    if (!paused_ || !easy_ || !in_multi_) return;
    paused_ = false;
    last_piece_ = Clock::now();
    arm_timer(limit_);
    // May hand over the held data at once. A failure leaves the transfer unwatched by curl (no
    // memory to watch its socket again, or for the data): it fails now, not at its time-out.
    CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT);
    if (rc == CURLE_OK) return;
    if (rc == CURLE_OUT_OF_MEMORY || out_of_memory_) fail_for_memory();
    else fail(failure(rc));
  }

  bool ready_for(Want w) const {
    if (w == Want::chunk && !chunks_.empty()) return true;  // pieces first, then any failure
    if (error_) return true;
    switch (w) {
      case Want::whole: return finished_;
      case Want::head: return head_ready_;
      case Want::body: return finished_;
      case Want::chunk: return !chunks_.empty() || finished_;
    }
    return false;
  }

  void wake() {
    if (!waiter_ || !ready_for(want_)) return;
    auto& out = *out_;
    if (out_of_memory_) {
      out.out_of_memory = true;
    } else if (want_ == Want::chunk && !chunks_.empty()) {
      out.chunks.swap(chunks_);
      queued_ = 0;
    } else if (error_) {
      out.error = error_;
    } else {
      switch (want_) {
        case Want::whole: out.response = std::move(resp_); break;
        case Want::head:
          out.response.status = resp_.status;
          out.response.http_version = resp_.http_version;
          out.response.headers = resp_.headers;
          out.response.url = resp_.url;
          out.response.latency_ms = resp_.latency_ms;
          break;
        case Want::body: out.body = std::move(resp_.body); break;
        case Want::chunk:
          out.chunks.swap(chunks_);
          queued_ = 0;
          out.ended = finished_ && out.chunks.empty();
          break;
      }
    }
    complete_waiter({});
    if (want_ == Want::chunk) resume_if_paused();
  }

  // Allocates nothing where the waiter's executor is an io thread's (post_in): a failure reaches
  // its waiter however little memory is left.
  void complete_waiter(ErrorCode ec) noexcept {
    if (!waiter_) return;
    asio::any_completion_handler<void(ErrorCode)> handler(std::move(*waiter_));
    waiter_.reset();
    std::shared_ptr<WaitResult> out = std::move(out_);
    PostRoom& room = out->to_waiter;
    try {
      post_in(resume_on_, &room, [handler = std::move(handler), ec, out = std::move(out)]() mutable {
        std::move(handler)(ec);
      });
    } catch (...) {
      report_escaped("handing an HTTP transfer's result to its waiter");
    }
  }

  FetchClientRef client_;
  std::shared_ptr<Engine> engine_;
  PreparedRequest req_;
  std::size_t upload_offset_ = 0;  // how much of the body read_cb has handed to curl
  std::string url_;  // of the current hop
  std::string shown_url_;  // url_ as HttpResponse.url gives it: a Location's userinfo is sent, never shown
  std::string location_;
  std::uint64_t hops_ = 0;
  CURL* easy_ = nullptr;
  curl_slist* slist_ = nullptr;
  bool in_multi_ = false;

  HeadCollector head_;
  bool connected_ = false, redirecting_ = false, timed_out_ = false;
  Clock::time_point started_;
  std::chrono::milliseconds limit_{0};
  Clock::time_point deadline_;
  Clock::time_point last_piece_;  // head-first: when the latest body piece (or the head) came
  Mode mode_;
  bool collecting_;
  asio::steady_timer timer_;

  bool head_ready_ = false, finished_ = false, paused_ = false;
  bool out_of_memory_ = false;  // a step or the body found no memory: the transfer fails with MemoryError
  FetchResponse resp_;
  std::optional<FetchError> error_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;

  Want want_ = Want::whole;
  // In an optional: Boost 1.81's assignment of any_completion_handler recurses without end.
  std::optional<asio::any_completion_handler<void(ErrorCode)>> waiter_;
  asio::any_io_executor resume_on_;  // the awaiting coroutine's executor
  std::shared_ptr<WaitResult> out_;

 public:
  // Until its thread has abandoned it (release): never destroyed off that thread.
  std::shared_ptr<Transfer> kept_for_good;
  PostRoom release_room;  // for that one post
};

void Engine::action(curl_socket_t fd, int event) {
  auto self = shared_from_this();
  int running = 0;
  // Out of memory, curl stops where it is: the transfers it did not get to keep their expired
  // timers, the one it was at may be left with a socket nobody watches, its next deadline is not
  // set, and a table of its own may be left without slots (its next use divides by zero).
  // Nothing would wake those transfers but their time-out: every transfer fails now, and the
  // next request gets a new multi handle.
  if (curl_multi_socket_action(multi_, fd, event, &running) == CURLM_OUT_OF_MEMORY) broken_ = renew_ = true;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    CURLcode rc = msg->data.result;
    if (!t) continue;
    try {
      t->on_done(rc);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      fail_for_memory(*t);
    }
  }
}

void Engine::fail_for_memory(Transfer& t) noexcept { t.fail_for_memory(); }

void Engine::fail_all() noexcept {
  while (std::exchange(broken_, false)) {
    while (!live_.empty()) {
      std::shared_ptr<Transfer> t = live_.begin()->second;
      t->fail_for_memory();  // leaves live_ through remove
      live_.erase(t.get());
    }
  }
}

namespace {

// Releases a transfer on its io thread, abandoning it if it still runs.
// Runs in destructors. The transfer holds itself until its thread has abandoned it, so that it is
// never destroyed off that thread. The post takes the transfer's own room (post_in), so it needs
// no memory; were it refused all the same, the transfer would run to its end (or stay paused)
// unread, kept for good, and standard error would say so.
void release(std::shared_ptr<Transfer>& t) noexcept {
  if (!t) return;
  Transfer& held = *t;
  held.kept_for_good = std::move(t);
  if (held.engine()->from_parent()) return;  // kept for good: the parent's thread is not here
  try {
    post_in(held.executor(), &held.release_room, [&held] {
      std::shared_ptr<Transfer> t(std::move(held.kept_for_good));
      t->engine()->guarded(t.get(), [&] { t->abandon(); });
    });
  } catch (...) {
    report_escaped("abandoning an HTTP transfer");
  }
}

struct TransferGuard {
  std::shared_ptr<Transfer> t;
  ~TransferGuard() { release(t); }
};

// `start` begins the transfer in the same hop to its thread as the wait: one wake-up, not two.
// A client made before os.fork() is the parent's: its engine's thread does not run in a child,
// so a wait there would never end. It fails at once instead.
FetchError parent_client_error() { return FetchError::http(made_before_fork("this HTTP client")); }

asio::awaitable<std::shared_ptr<WaitResult>> wait_for(const std::shared_ptr<Transfer>& t, Want want, bool start = false) {
  auto out = std::make_shared<WaitResult>();
  if (t->engine()->from_parent()) {
    out->error = parent_client_error();
    co_return out;
  }
  auto initiate = [t, want, out, start](auto handler) {
    // Runs inside the coroutine's suspension. The coroutine is resumed, never dropped: dropping
    // its handler posts the coroutine's destruction, an allocation made while this unwinds, where
    // a throw ends the process. So a hand-over that cannot be made for want of memory resumes it
    // here at once, out of memory.
    std::optional<asio::any_completion_handler<void(ErrorCode)>> h;
    try {
      asio::any_io_executor resume_on = asio::get_associated_executor(handler, t->executor());
      h.emplace(std::move(handler));  // the handler is left as it was when this throws
      // The type-erased handler forwards the coroutine's cancellation to a slot of its own:
      // listen there (a handler put in the original slot would be replaced by the forwarder).
      auto slot = asio::get_associated_cancellation_slot(*h);
      if (slot.is_connected()) {
        // Emitted on the coroutine's thread: hand the cancellation to the transfer's. A weak
        // reference: the slot's handler may outlive the coroutine's own.
        slot.assign([w = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
          if (auto t = w.lock()) {
            auto ex = t->executor();
            try {
              asio::post(ex, [t = std::move(t)] { t->cancel_wait(); });
            } catch (abi::__forced_unwind&) {
              throw;
            } catch (...) {
              // No memory for the hand-over: the wait ends with the transfer's own end or deadline.
            }
          }
        });
      }
      // The waiter is taken first (that allocates nothing), so that a start or a wake that fails
      // for want of memory still reaches it. The post goes into the wait's own room: it cannot
      // fail once the handler is in it.
      post_in(t->executor(), &out->to_engine, [t, want, out, start, h = std::move(*h), resume_on]() mutable {
        t->engine()->guarded(t.get(), [&] {
          t->set_waiter(want, std::move(h), std::move(resume_on), out);
          if (start) t->start();
        });
      });
      return;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      out->out_of_memory = true;
    }
    if (h) std::move(*h)(ErrorCode{});
    else std::move(handler)(ErrorCode{});
  };
  // The initiation is a named object: GCC 12 destroys some temporaries of a co_await
  // expression twice, which would drop a reference too many.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(initiate, asio::use_awaitable);
  if (out->out_of_memory) throw std::bad_alloc();
  co_return out;
}

}  // namespace

// ---- public operations ----

// The engine holds itself until its thread lets go of it: the multi handle is closed there.
// Without memory for the post it is kept for good, and standard error says so.
FetchClient::~FetchClient() {
  if (!engine_) return;
  Engine& held = *engine_;
  held.kept_for_good = std::move(engine_);
  if (held.from_parent()) return;  // the parent's: kept for good in a forked child
  try {
    asio::post(held.executor(), [&held] { held.kept_for_good.reset(); });
  } catch (...) {
    report_escaped("closing an HTTP client");
  }
}

bool FetchClient::from_parent() const noexcept { return engine_->from_parent(); }

std::variant<FetchClientRef, FetchError> fetch_client_new(FetchClientConfig config) {
  if (!valid_header_value(config.user_agent)) return FetchError::http("builder error");
  for (const auto& [n, v] : config.default_headers)
    if (!valid_header_name(n) || !valid_header_value(v)) return FetchError::http("builder error");
  auto from_env = [](std::optional<std::string>& field, const char* name) {
    const char* value = std::getenv(name);
    if (!field && value && *value) field = value;
  };
  from_env(config.ca_file, "SSL_CERT_FILE");
  from_env(config.ca_dir, "SSL_CERT_DIR");
  if (!init_curl()) return FetchError::http("builder error");
  long idle_cap = static_cast<long>(std::min<std::uint64_t>(config.pool_max_idle_per_host, 1u << 20));
  auto engine = std::make_shared<Engine>(bridge::io_executor(), idle_cap);
  if (!engine->init()) return FetchError::http("builder error");
  return std::make_shared<const FetchClient>(std::move(config), std::move(engine));
}

asio::awaitable<Outcome<FetchResponse>> fetch_execute(FetchClientRef client, FetchRequest request) {
  auto started = Clock::now();
  if (client->engine()->from_parent()) co_return parent_client_error();
  auto built = fetch_build_request(request, client->base_url());
  if (auto* e = std::get_if<FetchError>(&built)) co_return std::move(*e);
  auto& prepared = std::get<PreparedRequest>(built);
  if (prepared.deferred) co_return std::move(*prepared.deferred);
  TransferGuard guard{std::make_shared<Transfer>(client, std::move(prepared), started, Transfer::Mode::whole)};
  auto result = co_await wait_for(guard.t, Want::whole, true);
  if (result->error) co_return std::move(*result->error);
  co_return std::move(result->response);
}

asio::awaitable<Outcome<FetchResponse>> fetch_send_json(FetchClientRef client, FetchRequestBuilder request) {
  co_return co_await fetch_execute(std::move(client), to_fetch_request(std::move(request)));
}

asio::awaitable<Outcome<ReceivedResponse>> fetch_send_request(FetchClientRef client, PreparedRequest request,
                                                              Clock::time_point started) {
  if (request.deferred) co_return std::move(*request.deferred);
  if (client->engine()->from_parent()) co_return parent_client_error();
  TransferGuard guard{std::make_shared<Transfer>(client, std::move(request), started, Transfer::Mode::head_first)};
  auto result = co_await wait_for(guard.t, Want::head, true);
  if (result->error) co_return std::move(*result->error);
  ReceivedResponse response(std::move(guard.t), std::move(result->response));
  co_return std::move(response);
}

ReceivedResponse::ReceivedResponse(std::shared_ptr<Transfer> transfer, FetchResponse head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}
ReceivedResponse::ReceivedResponse(ReceivedResponse&&) noexcept = default;
ReceivedResponse& ReceivedResponse::operator=(ReceivedResponse&& o) noexcept {
  release(transfer_);
  transfer_ = std::move(o.transfer_);
  head_ = std::move(o.head_);
  return *this;
}
ReceivedResponse::~ReceivedResponse() { release(transfer_); }

asio::awaitable<Outcome<Body>> fetch_execute_request(ReceivedResponse& response) {
  if (!response.transfer_) co_return FetchError::http("request or response body error");
  auto result = co_await wait_for(response.transfer_, Want::body);
  if (result->error) co_return std::move(*result->error);
  co_return std::move(result->body);
}

BodyStream::BodyStream(ReceivedResponse response) : transfer_(std::move(response.transfer_)) {}
BodyStream::BodyStream(BodyStream&& o) noexcept : transfer_(std::move(o.transfer_)), ended_(o.ended_) {}
BodyStream::~BodyStream() { release(transfer_); }

asio::awaitable<std::optional<Outcome<std::string>>> BodyStream::next() {
  if (ended_ || !transfer_) co_return std::nullopt;
  if (pending_.empty()) {
    auto result = co_await wait_for(transfer_, Want::chunk);
    if (result->error) {
      ended_ = true;
      co_return Outcome<std::string>(FetchError::of(FetchErrorKind::network, result->error->text));
    }
    if (result->ended) {
      ended_ = true;
      co_return std::nullopt;
    }
    pending_ = std::move(result->chunks);
  }
  std::string piece = std::move(pending_.front());
  pending_.pop_front();
  co_return Outcome<std::string>(std::move(piece));
}

BodyStream fetch_body_chunk_stream(ReceivedResponse response) { return BodyStream(std::move(response)); }

std::string utf8_fault_text(std::string_view bytes, std::size_t& start, std::size_t& end) {
  auto fault = json::first_utf8_fault(bytes);
  if (!fault) {
    start = end = bytes.size();
    return {};
  }
  start = fault->index;
  if (fault->length) {
    end = start + *fault->length;
    return fill("invalid utf-8 sequence of {} bytes from index {}", *fault->length, fault->index);
  }
  end = bytes.size();
  return fill("incomplete utf-8 byte sequence from index {}", fault->index);
}

Outcome<std::string> fetch_response_text(std::string_view body) {
  if (json::is_valid_utf8(body)) return std::string(body);
  std::size_t start = 0, end = 0;
  return FetchError::of(FetchErrorKind::response, "Invalid UTF-8 in response: " + utf8_fault_text(body, start, end));
}

}  // namespace vorka::fetch
