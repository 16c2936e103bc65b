#include "core/session/todo.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/platform/os_error.h"
#include "core/session/lines.h"
#include "core/session/session_internal.h"
#include "core/session/scan.h"

namespace tevra::session {

namespace {

constexpr std::size_t kMaxText = 200;
constexpr std::size_t kMaxSummary = 80;

std::string unknown(std::string_view id) { return "unknown todo id: " + std::string(id); }

// Depth first through the blockers, in their order, with a stack of its own: the blockers are
// the model's, and a chain of them as long as the list must not exhaust the thread's stack.
bool search(const TodoStore& store, const std::string& from, std::string_view to,
            std::unordered_set<std::string>& visited, std::vector<std::string>& chain) {
  struct Open {
    const std::vector<std::string>* blockers;
    std::size_t next = 0;
  };
  std::vector<Open> open;  // one per id in `chain` whose blockers are being searched
  // Puts `id` on the chain; true when it is the goal. An id whose blockers need no search
  // (unknown, or searched before) leaves the chain again at once.
  auto enter = [&](const std::string& id) {
    chain.push_back(id);
    if (id == to) return true;
    auto it = store.index.find(id);
    if (it != store.index.end() && visited.insert(id).second) {
      open.push_back(Open{&store.items[it->second].blocked_by});
    } else {
      chain.pop_back();
    }
    return false;
  };
  // Say a is blocked by b and c, c by d, and the goal is d. The chain goes a; a b; a; a c; a c d,
  // and that last state is the answer.
  if (enter(from)) return true;
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next < top.blockers->size()) {
      // next advances before enter runs, because enter may push onto open and leave top dangling.
      if (enter((*top.blockers)[top.next++])) return true;
    } else {
      open.pop_back();
      chain.pop_back();
    }
  }
  return false;
}

}  // namespace

TodoResult<std::string> todo_validate_content(std::string_view text) {
  std::string_view t = base::trim_ws(text);
  if (t.empty()) return std::unexpected("content cannot be empty");
  if (t.size() > kMaxText) return std::unexpected("content too long, max 200 chars");
  return std::string(t);
}

// Absent and blank input both succeed with an empty optional; only excess length is an error.
TodoResult<std::optional<std::string>> todo_validate_active_form(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  std::string_view t = base::trim_ws(*text);
  if (t.empty()) return std::optional<std::string>();
  if (t.size() > kMaxText) return std::unexpected("activeForm too long, max 200 chars");
  return std::optional<std::string>(std::string(t));
}

TodoResult<TodoItem> todo_apply_update(TodoStore& store, std::string_view id, std::optional<TodoStatus> status,
                                       const std::optional<std::string>& content,
                                       const std::optional<std::string>& active_form, std::uint64_t now_ms) {
  auto it = store.index.find(std::string(id));
  if (it == store.index.end()) return std::unexpected(unknown(id));
  // Both texts are checked before the item is touched, so an update with one bad field changes
  // nothing, not even the status or the time.
  std::optional<std::string> new_content;
  if (content) {
    auto c = todo_validate_content(*content);
    if (!c) return std::unexpected(c.error());
    new_content = std::move(*c);
  }
  std::optional<std::string> new_form;
  if (active_form) {
    auto f = todo_validate_active_form(active_form);
    if (!f) return std::unexpected(f.error());
    new_form = std::move(*f);
  }
  TodoItem& item = store.items[it->second];
  if (status) item.status = *status;
  if (new_content) item.content = std::move(*new_content);
  // Tests active_form rather than new_form: a blank form clears the old one, while an absent form
  // leaves it.
  if (active_form) item.active_form = std::move(new_form);
  item.updated_at_ms = now_ms;
  return item;
}

TodoResult<TodoItem> todo_delete_item(TodoStore& store, std::string_view id) {
  auto it = store.index.find(std::string(id));
  if (it == store.index.end()) return std::unexpected(unknown(id));
  std::size_t pos = it->second;
  store.index.erase(it);
  TodoItem removed = std::move(store.items[pos]);
  store.items.erase(store.items.begin() + static_cast<std::ptrdiff_t>(pos));
  // The items behind the gap moved down by one. Deleting position 1 of 4 gives the old positions 2
  // and 3 the new values 1 and 2.
  for (std::size_t i = pos; i < store.items.size(); ++i) store.index[store.items[i].id] = i;
  for (TodoItem& item : store.items) {
    std::erase(item.blocked_by, removed.id);
  }
  return removed;
}

TodoResult<void> todo_add_blocked_by(TodoStore& store, std::string_view id, const std::vector<std::string>& blockers,
                                     std::uint64_t now_ms) {
  auto it = store.index.find(std::string(id));
  if (it == store.index.end()) return std::unexpected(unknown(id));
  // Checks the whole list before adding any link, so a refusal leaves the item as it was. Checking
  // against the old links is enough: each new link starts at id, so a cycle needs a path of old
  // links from some blocker back to id.
  for (const std::string& b : blockers) {
    if (!store.index.contains(b)) {
      return std::unexpected("addBlockedBy: unknown todo id in dependencies: " + b);
    }
    if (b == id) {
      return std::unexpected("addBlockedBy: dependency cycle: " + b + " cannot depend on itself");
    }
    // If 3 is blocked by 1 and 1 is now to be blocked by 3, the chain is 3, 1 and the text reads 1
    // -> 3 -> 1.
    if (auto chain = todo_blocker_path(store, b, id)) {
      std::string text(id);
      for (const std::string& c : *chain) text += " -> " + c;
      return std::unexpected("addBlockedBy: dependency cycle: " + text);
    }
  }
  TodoItem& item = store.items[it->second];
  for (const std::string& b : blockers) {
    if (std::find(item.blocked_by.begin(), item.blocked_by.end(), b) == item.blocked_by.end()) {
      item.blocked_by.push_back(b);
    }
  }
  item.updated_at_ms = now_ms;
  return {};
}

TodoResult<void> todo_remove_blocked_by(TodoStore& store, std::string_view id, const std::vector<std::string>& blockers,
                                        std::uint64_t now_ms) {
  auto it = store.index.find(std::string(id));
  if (it == store.index.end()) return std::unexpected(unknown(id));
  TodoItem& item = store.items[it->second];
  // Ids that are not among the item's blockers are ignored, even unknown ones, and the update time
  // still moves.
  std::erase_if(item.blocked_by,
                [&](const std::string& b) { return std::find(blockers.begin(), blockers.end(), b) != blockers.end(); });
  item.updated_at_ms = now_ms;
  return {};
}

void todo_reset_with_summary(TodoStore& store, const std::optional<std::string>& summary) {
  // The old summary goes even when the new one is absent or blank.
  store.summary.reset();
  if (!summary) return;
  std::string_view t = base::trim_ws(*summary);
  if (t.empty()) return;
  store.summary = std::string(base::utf8_cut(t, kMaxSummary));
}

void todo_store_clear(TodoStore& store) {
  store.items.clear();
  store.index.clear();
  store.summary.reset();
}

std::optional<std::vector<std::string>> todo_blocker_path(const TodoStore& store, std::string_view from,
                                                          std::string_view to) {
  // Comes before the index check, so equal ids give a chain of one even when the store does not
  // hold the id.
  if (from == to) return std::vector<std::string>{std::string(from)};
  if (!store.index.contains(std::string(from))) return std::nullopt;
  std::unordered_set<std::string> visited;
  std::vector<std::string> chain;
  if (search(store, std::string(from), to, visited, chain)) return chain;
  return std::nullopt;
}

// Cleared is kept because the replay starts after the last one; without it, items from before a
// clear would come back.
RecordKinds todo_record_kinds() {
  return record_kinds<rec::TodoItemAdded, rec::TodoItemUpdated, rec::TodoItemDeleted, rec::TodoListReset,
                      rec::Cleared>();
}

TodoStore load_todo_store(const std::filesystem::path& log_path) {
  ScanOptions options;
  options.keep = todo_record_kinds();
  options.report_corrupt = true;
  ScannedLog log = scan_session_log(log_path, options);
  todo_report_corrupt_lines(log.corrupt);
  // A missing log just gives an empty list. The warning is for a failure with no line parsed;
  // after a later failure the list is built from what was read.
  if (log.failure && log.failure->kind != ErrorKind::kNotFound && log.parsed == 0) {
    std::string text = platform::errno_text(log.failure->code);
    TEVRA_WARN(kSessionLogTarget, "load_todo_store: cannot open " + log_path.string() + ": " + text);
  }
  return todo_store_from_records(log.records);
}

void todo_report_corrupt_lines(const std::vector<std::string>& errors) {
  for (const std::string& error : errors)
    TEVRA_WARN(kSessionLogTarget, "load_todo_store: skipping corrupt line: " + error);
}

TodoStore todo_store_from_records(const std::vector<SessionRecord>& records) {
  std::size_t start = 0;
  // Walks from the end: with the last Cleared at index 4, start becomes 5. Without one it stays 0.
  for (std::size_t i = records.size(); i > 0; --i) {
    if (std::holds_alternative<rec::Cleared>(records[i - 1])) {
      start = i;
      break;
    }
  }
  TodoStore store;
  for (std::size_t i = start; i < records.size(); ++i) {
    // The results of the steps below are ignored: one that names an unknown id or breaks a rule
    // changes nothing, and the replay goes on.
    const SessionRecord& r = records[i];
    if (const auto* a = std::get_if<rec::TodoItemAdded>(&r)) {
      store.index[a->item.id] = store.items.size();
      store.items.push_back(a->item);
    } else if (const auto* u = std::get_if<rec::TodoItemUpdated>(&r)) {
      (void)todo_apply_update(store, u->id, u->new_status, u->new_content, u->new_active_form, u->updated_at_ms);
      // Additions come before removals, so an id in both lists ends up removed.
      if (!u->add_blocked_by.empty()) {
        (void)todo_add_blocked_by(store, u->id, u->add_blocked_by, u->updated_at_ms);
      }
      if (!u->remove_blocked_by.empty()) {
        (void)todo_remove_blocked_by(store, u->id, u->remove_blocked_by, u->updated_at_ms);
      }
    } else if (const auto* d = std::get_if<rec::TodoItemDeleted>(&r)) {
      (void)todo_delete_item(store, d->id);
    } else if (const auto* reset = std::get_if<rec::TodoListReset>(&r)) {
      // Must come first, as it also drops the summary that the next call sets.
      todo_store_clear(store);
      todo_reset_with_summary(store, reset->new_summary);
    }
  }
  return store;
}

}  // namespace tevra::session
