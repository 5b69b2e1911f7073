// queue/task_state.hpp: the nine task states, their stored JSON form and their display names.
//
//   std::string s = task_state_to_json(TaskState::success);    // "\"SUCCESS\"" (9 bytes)
//   TaskState t = task_state_from_json(text);                   // throws RecordError
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorka::queue {

enum class TaskState : std::uint8_t { pending, received, started, offloaded, success, failure, retry, revoked, rejected };
inline constexpr std::size_t task_state_count = 9;

// Upper case, as stored and as state() shows it.
std::string_view storage_name(TaskState s) noexcept;
// "Pending" ... "Rejected", as the unexpected-state message shows it.
std::string_view display_name(TaskState s) noexcept;

// SUCCESS, FAILURE, REVOKED and REJECTED: the task is finished and its record should exist.
constexpr bool is_terminal(TaskState s) noexcept { return (0x1B0u >> static_cast<unsigned>(s)) & 1u; }

std::string task_state_to_json(TaskState s);
TaskState task_state_from_json(std::string_view text);  // throws RecordError (task_result.hpp)

}  // namespace vorka::queue
