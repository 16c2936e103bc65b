// The session's task list: tasks in order, an optional short summary and an index by id, with
// the checked operations the task tools apply and the rebuild from a session log. Used by the
// task tools, the request attachments, the front ends and start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/session/record.h"
#include "core/session/scan.h"

namespace tevra::session {

// Failed operations give the message text and leave the store unchanged.
template <class T>
using TodoResult = std::expected<T, std::string>;

struct TodoStore {
  std::vector<TodoItem> items;
  std::optional<std::string> summary;  // trimmed, never empty, at most 80 bytes
  std::unordered_map<std::string, std::size_t> index;
};

// Trimmed content: "content cannot be empty", "content too long, max 200 chars" (bytes).
TodoResult<std::string> todo_validate_content(std::string_view text);
// None stays none, blank gives none; "activeForm too long, max 200 chars".
TodoResult<std::optional<std::string>> todo_validate_active_form(const std::optional<std::string>& text);

// Sets what is given (a blank active form removes it), then updated_at_ms = now.
TodoResult<TodoItem> todo_apply_update(TodoStore& store, std::string_view id, std::optional<TodoStatus> status,
                                       const std::optional<std::string>& content,
                                       const std::optional<std::string>& active_form, std::uint64_t now_ms);
// Removes the task and every reference to it; returns it.
TodoResult<TodoItem> todo_delete_item(TodoStore& store, std::string_view id);
// Adds blockers after checking all of them (unknown ids, self, cycles).
TodoResult<void> todo_add_blocked_by(TodoStore& store, std::string_view id, const std::vector<std::string>& blockers,
                                     std::uint64_t now_ms);
TodoResult<void> todo_remove_blocked_by(TodoStore& store, std::string_view id, const std::vector<std::string>& blockers,
                                        std::uint64_t now_ms);
// Trimmed, blank gives none, cut to at most 80 bytes on a character boundary.
void todo_reset_with_summary(TodoStore& store, const std::optional<std::string>& summary);
void todo_store_clear(TodoStore& store);
// The chain of ids by which `from` is blocked, directly or through other tasks, by `to`. Ids
// already visited are not followed again, so a loop in a hand-edited log cannot hang the search.
std::optional<std::vector<std::string>> todo_blocker_path(const TodoStore& store, std::string_view from,
                                                          std::string_view to);
// Rebuilds the store from the task records after the last `cleared`; never fails.
TodoStore load_todo_store(const std::filesystem::path& log_path);
// The kinds load_todo_store reads: the todo records and `cleared`.
RecordKinds todo_record_kinds();
// Logs load_todo_store's warning for each line that did not parse (errors in file order).
void todo_report_corrupt_lines(const std::vector<std::string>& errors);
// The store rebuilt from records already read: the todo records after the last `cleared` one.
TodoStore todo_store_from_records(const std::vector<SessionRecord>& records);

}  // namespace tevra::session
