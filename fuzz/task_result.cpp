// fuzz/task_result.cpp: libFuzzer target for the task queue's record and state readers, with the
// UUID and RFC 3339 parsers they call.
//
// Input: the first byte picks the reader (state, record, UUID, date-time); the rest is the text.
// Properties: no crash, hang or unbounded recursion; every refusal is a RecordError; what reads
// back prints and reads again to the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/rfc3339.hpp"
#include "core/uuid.hpp"
#include "queue/task_result.hpp"

using namespace vorka;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      try {
        queue::TaskState s = queue::task_state_from_json(text);
        if (queue::task_state_from_json(queue::task_state_to_json(s)) != s) __builtin_trap();
      } catch (const queue::RecordError&) {
      }
      break;
    case 1:
      try {
        queue::TaskResult r = queue::task_result_from_json(text);
        if (parse_uuid(r.task_id.to_string()).value != r.task_id) __builtin_trap();
        if (r.started_at && parse_rfc3339(format_rfc3339(*r.started_at)).value != *r.started_at) __builtin_trap();
      } catch (const queue::RecordError&) {
      }
      break;
    case 2: {
      UuidParse p = parse_uuid(text);
      if (p.ok() && parse_uuid(p.value.to_string()).value != p.value) __builtin_trap();
      break;
    }
    default: {
      Rfc3339Parse p = parse_rfc3339(text);
      if (p.ok() && parse_rfc3339(format_rfc3339(p.value)).value != p.value) __builtin_trap();
      break;
    }
  }
  return 0;
}
