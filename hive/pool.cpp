// hive/pool.cpp: the rules of `connect` and the HivePool.
#include "hive/pool.hpp"

#include "core/error.hpp"
#include "core/text/unicode.hpp"
#include "hive/errors.hpp"

namespace vorka::hive {

// The result is the failure reason, so nullopt means success; `out` is written only on success.
// One leading '+' is accepted, while '-' or a space counts as an invalid digit.
std::optional<std::string_view> parse_u16_decimal(std::string_view text, std::uint16_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "invalid digit found in string";
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    // Accumulation stops once the value passes 65535, so it peaks at 655359 (65535 * 10 + 9) and
    // cannot wrap 32 bits however long the text is.
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) too_large = true;  // keep scanning: a bad digit later wins
    }
  }
  if (too_large) return "number too large to fit in target type";
  out = static_cast<std::uint16_t>(value);
  return std::nullopt;
}

HostPort hive_host_port(std::string_view url) {
  constexpr std::string_view prefix = "hive://";
  if (url.starts_with(prefix)) url.remove_prefix(prefix.size());
  auto colon = url.find(':');
  // Without a colon the host is the whole remaining text and the port stays 10000. "db1:" does not
  // get that default: its empty port text throws.
  HostPort out{std::string(url.substr(0, colon)), 10000};
  if (colon == std::string_view::npos) return out;
  std::string_view rest = url.substr(colon + 1);
  std::string_view second = rest.substr(0, rest.find(':'));  // later pieces are ignored
  if (auto reason = parse_u16_decimal(second, out.port)) throw Error(ErrorKind::value, fill("Invalid port: {}", *reason));
  return out;
}

HiveAuth hive_auth_from(std::string_view auth, const std::optional<std::string>& user,
                        const std::optional<std::string>& password) {
  std::string upper = to_upper_full(auth);
  // A missing user or password becomes an empty string, not an error.
  if (upper == "PLAIN") return AuthPlain{user.value_or(""), password.value_or("")};
  if (upper == "GSSAPI" || upper == "KERBEROS") return AuthGssapi{user.value_or("")};
  return AuthNoSasl{};
}

PooledConnection HivePool::acquire() {
  {
    std::lock_guard idle_lock(idle_mutex_);
    auto now = now_();
    while (!idle_.empty()) {
      IdleEntry entry = std::move(idle_.front());
      idle_.pop_front();
      // An entry idle for exactly 300 s is already dropped; it was popped above, so the loop goes
      // on to the next oldest.
      if (now - entry.since >= idle_reuse_limit) continue;  // stale: dropped
      std::lock_guard active_lock(active_mutex_);
      ++active_;
      // A member of a local is not moved implicitly on return; without std::move the settings
      // would be copied.
      return std::move(entry.connection);
    }
  }
  std::lock_guard active_lock(active_mutex_);
  // Compare and count under one hold: concurrent acquires never pass the maximum.
  if (active_ >= max_size_) throw hive_error(HiveErrc::pool_exhausted, max_size_);
  ++active_;
  return PooledConnection{config_};
}

void HivePool::release(PooledConnection connection) {
  {
    // This scope ends before the idle lock is taken. Holding both here would reverse the order
    // used in acquire and could deadlock.
    std::lock_guard active_lock(active_mutex_);
    --active_;
  }
  auto now = now_();
  std::lock_guard idle_lock(idle_mutex_);
  idle_.push_back(IdleEntry{std::move(connection), now});
}

// Counts stale entries too, since only acquire removes them.
std::size_t HivePool::idle_count() const {
  std::lock_guard lock(idle_mutex_);
  return idle_.size();
}

std::uint64_t HivePool::active_count() const {
  std::lock_guard lock(active_mutex_);
  return active_;
}

}  // namespace vorka::hive
