// api/a2a/records.hpp: the A2A records (tasks, statuses, messages, parts, artifacts, agent
// cards) and their JSON shapes.
//
// Plain values: a copy is deep. Fields stand in declaration order, which is the order of their
// JSON keys; an absent optional is left out, except TaskRecord::metadata (written as null).
// Threads: pure functions; any thread, no Python.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/value.hpp"

namespace vorka::api::a2a {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;
Timestamp now_utc();

enum class TaskState : std::uint8_t { submitted, working, input_required, completed, canceled, failed };
const char* task_state_python_text(TaskState s);  // "input_required"
const char* task_state_json_text(TaskState s);    // "inputRequired"
const char* task_state_name(TaskState s);         // "InputRequired"

enum class MessageRole : std::uint8_t { user, agent };

struct FileContent {
  std::optional<std::string> name, mime_type, bytes, uri;
};
struct TextPart {
  std::string text;
};
struct FilePart {
  FileContent file;
};
struct DataPart {
  json::JsonValue data;
};
using MessagePart = std::variant<TextPart, FilePart, DataPart>;

struct MessageRecord {
  MessageRole role = MessageRole::user;
  std::vector<MessagePart> parts;
  std::optional<json::JsonValue> metadata;
};
MessageRecord text_message(MessageRole role, std::string text);
// The text of the first Text part, if any.
const std::string* first_text(const MessageRecord& m);

struct TaskStatus {
  TaskState state = TaskState::submitted;
  std::optional<MessageRecord> message;
  Timestamp timestamp;
};

struct Artifact {
  std::optional<std::string> name, description;
  std::vector<MessagePart> parts;
  std::optional<std::uint32_t> index;
  std::optional<bool> append, last_chunk;
};

struct TaskRecord {
  std::string id;
  std::optional<std::string> session_id;
  TaskStatus status;
  std::vector<MessageRecord> history;
  std::vector<Artifact> artifacts;
  std::optional<json::JsonValue> metadata;
};

struct AgentProvider {
  std::string organization;
  std::optional<std::string> url;
};
struct AgentCapabilities {
  bool streaming = true;
  bool push_notifications = false;
  bool state_transition_history = true;
};
struct AuthScheme {
  std::string type;
  std::optional<std::string> description;
};
struct AgentAuthentication {
  std::vector<AuthScheme> schemes;
};
struct AgentSkill {
  std::string id, name;
  std::optional<std::string> description;
  std::vector<std::string> tags, examples, input_modes, output_modes;
};
struct AgentCardRecord {
  std::string name;
  std::optional<std::string> description;
  std::string url;
  std::optional<std::string> version;
  std::optional<AgentProvider> provider;
  AgentCapabilities capabilities;
  std::vector<AgentSkill> skills;
  std::vector<std::string> default_input_modes{"text/plain"};
  std::vector<std::string> default_output_modes{"text/plain"};
  std::optional<AgentAuthentication> authentication;
};

// RFC 3339 in UTC: seconds, then .mmm, .uuuuuu or .nnnnnnnnn only as far as needed, then "Z".
std::string rfc3339_text(Timestamp t);
// A random version-4 UUID, 36 lower-case characters.
std::string new_uuid_v4_string();

json::JsonValue message_to_json(const MessageRecord& m);
json::JsonValue parts_to_json(const std::vector<MessagePart>& parts);
json::JsonValue artifacts_to_json(const std::vector<Artifact>& artifacts);
json::JsonValue task_to_json(const TaskRecord& t);
json::JsonValue card_to_json(const AgentCardRecord& c);
std::string card_to_json_text(const AgentCardRecord& c);  // the writer's pretty layout

}  // namespace vorka::api::a2a
