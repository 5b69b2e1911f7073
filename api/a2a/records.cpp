// api/a2a/records.cpp: A2A record helpers, timestamps, ids and JSON shapes.
#include "api/a2a/records.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/json/writer.hpp"

namespace vorka::api::a2a {
namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

// Builds JSON trees from the A2A records and supplies their state texts, timestamps and ids. The
// converters nest the way the records do: a task goes through its status, messages and artifacts
// down to single parts, and a card through its skills and schemes. Objects are filled by
// appending, so the order of the calls is the order of the keys. The functions share no mutable
// state; the clock and the kernel's random source are the only outside inputs.
void put_opt(JsonObject& o, const char* key, const std::optional<std::string>& v) {
  if (v) o.emplace_back(key, *v);
}

JsonValue strings(const std::vector<std::string>& list) {
  JsonArray a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

JsonValue part_to_json(const MessagePart& part) {
  JsonObject o;
  if (const auto* t = std::get_if<TextPart>(&part)) {
    o.emplace_back("type", "text");
    o.emplace_back("text", t->text);
  } else if (const auto* f = std::get_if<FilePart>(&part)) {
    JsonObject file;
    put_opt(file, "name", f->file.name);
    put_opt(file, "mimeType", f->file.mime_type);
    put_opt(file, "bytes", f->file.bytes);
    put_opt(file, "uri", f->file.uri);
    o.emplace_back("type", "file");
    o.emplace_back("file", std::move(file));
  } else {
    // Whatever is neither text nor file is taken as data. A further alternative in MessagePart
    // needs its own branch above, or std::get throws std::bad_variant_access here.
    o.emplace_back("type", "data");
    o.emplace_back("data", std::get<DataPart>(part).data);
  }
  return o;
}

JsonValue status_to_json(const TaskStatus& s) {
  JsonObject o;
  o.emplace_back("state", task_state_json_text(s.state));
  if (s.message) o.emplace_back("message", message_to_json(*s.message));
  o.emplace_back("timestamp", rfc3339_text(s.timestamp));
  return o;
}

}  // namespace

// The cast fixes the tick to nanoseconds, because system_clock's own tick differs between standard
// libraries.
Timestamp now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The state's number is the index, so the texts must stand in TaskState's declaration order:
// input_required is 2 and picks the third. A new state needs an entry in this table and the two
// below, or the lookup reads past the end.
const char* task_state_python_text(TaskState s) {
  static constexpr const char* texts[] = {"submitted", "working", "input_required", "completed", "canceled", "failed"};
  return texts[static_cast<int>(s)];
}
const char* task_state_json_text(TaskState s) {
  static constexpr const char* texts[] = {"submitted", "working", "inputRequired", "completed", "canceled", "failed"};
  return texts[static_cast<int>(s)];
}
const char* task_state_name(TaskState s) {
  static constexpr const char* texts[] = {"Submitted", "Working", "InputRequired", "Completed", "Canceled", "Failed"};
  return texts[static_cast<int>(s)];
}

MessageRecord text_message(MessageRole role, std::string text) {
  MessageRecord m;
  m.role = role;
  m.parts.emplace_back(TextPart{std::move(text)});
  return m;
}

// The pointer leads into m, so it holds only while m lives and its parts are unchanged. An empty
// text part still counts as found; null means there is no text part.
const std::string* first_text(const MessageRecord& m) {
  for (const auto& p : m.parts)
    if (const auto* t = std::get_if<TextPart>(&p)) return &t->text;
  return nullptr;
}

std::string rfc3339_text(Timestamp t) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day non-negative before 1970 too: one
  // nanosecond before the epoch gives 1969-12-31 and 23:59:59 with 999999999 ns, where truncation
  // would give 1970-01-01 and a negative time.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> time{t - day};
  auto ns = time.subseconds().count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                        static_cast<long long>(time.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (ns != 0) {
    // The coarsest unit that loses nothing wins, so the tests run from milliseconds down.
    // 120'000'000 ns gives ".120"; 1'500'000 ns is no whole number of milliseconds and gives
    // ".001500". The padding zeros keep the fraction's value right.
    if (ns % 1'000'000 == 0) n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ns / 1'000'000));
    else if (ns % 1'000 == 0) n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(ns / 1'000));
    else n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

std::string new_uuid_v4_string() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
  // for the rest until all 16 are filled. Any other error throws, so no id is made from unfilled
  // bytes.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and forces the top two to 10: 0xFF becomes 0xBF, so the first digit of
  // the fourth group is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens, the 36 reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

JsonValue parts_to_json(const std::vector<MessagePart>& parts) {
  JsonArray a;
  a.reserve(parts.size());
  for (const auto& p : parts) a.push_back(part_to_json(p));
  return a;
}

JsonValue message_to_json(const MessageRecord& m) {
  JsonObject o;
  o.emplace_back("role", m.role == MessageRole::agent ? "agent" : "user");
  o.emplace_back("parts", parts_to_json(m.parts));
  if (m.metadata) o.emplace_back("metadata", *m.metadata);
  return o;
}

JsonValue artifacts_to_json(const std::vector<Artifact>& artifacts) {
  JsonArray a;
  a.reserve(artifacts.size());
  for (const auto& art : artifacts) {
    JsonObject o;
    put_opt(o, "name", art.name);
    put_opt(o, "description", art.description);
    o.emplace_back("parts", parts_to_json(art.parts));
    // Widening from 32 unsigned to 64 signed bits keeps every index positive, up to 4294967295.
    if (art.index) o.emplace_back("index", static_cast<std::int64_t>(*art.index));
    // Tests whether the flag is present, not its value: a stored false is written as false, and
    // only an absent flag loses its key.
    if (art.append) o.emplace_back("append", *art.append);
    if (art.last_chunk) o.emplace_back("lastChunk", *art.last_chunk);
    a.push_back(std::move(o));
  }
  return a;
}

JsonValue task_to_json(const TaskRecord& t) {
  JsonObject o;
  o.emplace_back("id", t.id);
  put_opt(o, "sessionId", t.session_id);
  o.emplace_back("status", status_to_json(t.status));
  JsonArray history;
  history.reserve(t.history.size());
  for (const auto& m : t.history) history.push_back(message_to_json(m));
  o.emplace_back("history", std::move(history));
  o.emplace_back("artifacts", artifacts_to_json(t.artifacts));
  o.emplace_back("metadata", t.metadata ? *t.metadata : JsonValue());
  return o;
}

JsonValue card_to_json(const AgentCardRecord& c) {
  JsonObject o;
  o.emplace_back("name", c.name);
  put_opt(o, "description", c.description);
  o.emplace_back("url", c.url);
  put_opt(o, "version", c.version);
  if (c.provider) {
    JsonObject p;
    p.emplace_back("organization", c.provider->organization);
    put_opt(p, "url", c.provider->url);
    o.emplace_back("provider", std::move(p));
  }
  JsonObject caps;
  caps.emplace_back("streaming", c.capabilities.streaming);
  caps.emplace_back("pushNotifications", c.capabilities.push_notifications);
  caps.emplace_back("stateTransitionHistory", c.capabilities.state_transition_history);
  o.emplace_back("capabilities", std::move(caps));
  JsonArray skills;
  for (const auto& s : c.skills) {
    JsonObject k;
    k.emplace_back("id", s.id);
    k.emplace_back("name", s.name);
    put_opt(k, "description", s.description);
    k.emplace_back("tags", strings(s.tags));
    k.emplace_back("examples", strings(s.examples));
    k.emplace_back("inputModes", strings(s.input_modes));
    k.emplace_back("outputModes", strings(s.output_modes));
    skills.push_back(std::move(k));
  }
  o.emplace_back("skills", std::move(skills));
  o.emplace_back("defaultInputModes", strings(c.default_input_modes));
  o.emplace_back("defaultOutputModes", strings(c.default_output_modes));
  // Present authentication with no schemes still writes an empty "schemes" array, which keeps it
  // distinct from a card without authentication.
  if (c.authentication) {
    JsonArray schemes;
    for (const auto& s : c.authentication->schemes) {
      JsonObject k;
      k.emplace_back("type", s.type);
      put_opt(k, "description", s.description);
      schemes.push_back(std::move(k));
    }
    JsonObject auth;
    auth.emplace_back("schemes", std::move(schemes));
    o.emplace_back("authentication", std::move(auth));
  }
  return o;
}

std::string card_to_json_text(const AgentCardRecord& c) { return json::write_json(card_to_json(c), json::Layout::pretty); }

}  // namespace vorka::api::a2a
