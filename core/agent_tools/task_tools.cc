#include "core/agent_tools/task_tools.h"

#include <algorithm>
#include <set>
#include <variant>

#include "core/base/ids.h"
#include "core/base/strings.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/agent_tools/common.h"
#include "core/tools/todo_store.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {
namespace {

// The long form of a new task. An entry may also be a bare string, which then has no active form.
struct ContentObject {
  std::string content;
  std::optional<std::string> active_form;
};
// A struct rather than an alias for the variant, so that Describe can be specialised for it. The
// inherited constructors let it be built from either alternative.
struct ContentEntry : std::variant<std::string, ContentObject> {
  using variant::variant;
};
struct TaskCreateInput {
  std::vector<ContentEntry> contents;
  std::optional<std::string> summary;
  // Ids of items to delete before the new ones are added. Read only when the list is kept, since a
  // reset drops the old items anyway.
  std::optional<std::vector<std::string>> replace;
};

enum class UpdateStatus : std::uint8_t { kPending, kInProgress, kCompleted };
struct UpdateItem {
  std::string id;
  std::optional<UpdateStatus> status;
  std::optional<std::string> content;
  std::optional<std::string> active_form;
  std::optional<std::vector<std::string>> add_blocked_by;
  std::optional<std::vector<std::string>> remove_blocked_by;
  // The JSON key is `delete`, which is a C++ keyword and cannot name a member.
  std::optional<bool> del;
  // Goes into the session record of the update, not into the item, so the returned list does not
  // show it.
  std::optional<std::string> evidence;
};
struct TaskUpdateInput {
  std::vector<UpdateItem> updates;
};

}  // namespace
}  // namespace tevra::tools

namespace tt = tevra::tools;

template <>
struct tevra::json::Describe<tt::ContentObject> {
  static constexpr std::string_view name = "ContentObject";
  static inline const auto fields = std::tuple{field("content", &tt::ContentObject::content),
                                               field("activeForm", &tt::ContentObject::active_form)};
};
template <>
struct tevra::json::Describe<tt::ContentEntry> {
  static constexpr std::string_view name = "ContentEntry";
  static constexpr Tagging tagging = Tagging::kUntagged;
};
template <>
struct tevra::json::Describe<tt::TaskCreateInput> {
  static constexpr std::string_view name = "Input";
  static inline const auto fields = std::tuple{field("contents", &tt::TaskCreateInput::contents),
                                               field("summary", &tt::TaskCreateInput::summary),
                                               field("replace", &tt::TaskCreateInput::replace)};
};
template <>
struct tevra::json::Describe<tt::UpdateStatus> {
  static constexpr std::string_view name = "TodoStatus";
  // Listed in the order of the enumerators. The same words are spelled out in status_text for
  // output, so a change to one needs the other.
  static constexpr std::array<std::string_view, 3> names{"pending", "in_progress", "completed"};
};
template <>
struct tevra::json::Describe<tt::UpdateItem> {
  static constexpr std::string_view name = "UpdateItem";
  static inline const auto fields = std::tuple{field("id", &tt::UpdateItem::id),
                                               field("status", &tt::UpdateItem::status),
                                               field("content", &tt::UpdateItem::content),
                                               field("activeForm", &tt::UpdateItem::active_form),
                                               field("addBlockedBy", &tt::UpdateItem::add_blocked_by),
                                               field("removeBlockedBy", &tt::UpdateItem::remove_blocked_by),
                                               field("delete", &tt::UpdateItem::del),
                                               field("evidence", &tt::UpdateItem::evidence)};
};
template <>
struct tevra::json::Describe<tt::TaskUpdateInput> {
  static constexpr std::string_view name = "Input";
  static inline const auto fields = std::tuple{field("updates", &tt::TaskUpdateInput::updates)};
};

namespace tevra::tools {
namespace {

using nlohmann::ordered_json;
using session::TodoItem;
using session::TodoStatus;

std::string_view status_text(TodoStatus s) {
  switch (s) {
    case TodoStatus::kPending: return "pending";
    case TodoStatus::kInProgress: return "in_progress";
    case TodoStatus::kCompleted: return "completed";
  }
  // Reached only by a value outside the enum, for instance one made by a cast.
  return "pending";
}

// A clock set before 1970 gives a negative count, which is raised to 0. Cast directly, -1 would
// become 18446744073709551615.
std::uint64_t now_ms() {
  std::int64_t ms = base::unix_millis(base::now());
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

protocol::TodoCounts counts_of(const std::vector<TodoItem>& items) {
  protocol::TodoCounts c;
  for (const auto& i : items) {
    if (i.status == TodoStatus::kPending) ++c.pending;
    if (i.status == TodoStatus::kInProgress) ++c.in_progress;
    if (i.status == TodoStatus::kCompleted) ++c.completed;
  }
  return c;
}

// The tool context's store, or a fresh one when the context carries none.
std::shared_ptr<TodoStore> store_of(const ToolContext& ctx) {
  return ctx.shared.todo_store ? ctx.shared.todo_store : std::make_shared<TodoStore>();
}

// Without a session writer this succeeds and writes nothing. With one, the records go out in order
// and the first failure ends the loop, so the ones before it have already been handed over.
std::expected<void, std::string> append_records(const ToolContext& ctx, std::vector<session::SessionRecord> records) {
  if (!ctx.session_writer) return {};
  for (auto& r : records) {
    if (auto st = ctx.session_writer->append(r); !st)
      return std::unexpected("session write failed: " + st.error().to_string());
  }
  return {};
}

void send_changed(const ToolContext& ctx, protocol::TodoChangeKind kind, std::vector<TodoItem> items,
                  std::optional<protocol::TodoChangeRef> last, std::optional<std::string> summary) {
  protocol::ev::TodoListChanged ev;
  ev.kind = kind;
  // Must come before the move on the next line, after which `items` can no longer be counted.
  ev.counts = counts_of(items);
  ev.items = std::move(items);
  ev.last_change = std::move(last);
  ev.summary = std::move(summary);
  // A closed channel means no front end is listening; the list itself is already stored.
  (void)ctx.events.send(protocol::AgentEvent{std::move(ev)}, ctx.cancel);
}

// An item is blocked while at least one dependency is still in the store and not completed. A
// dependency whose id is no longer in the index does not count, so deleting a task frees the items
// that waited on it just as completing it does.
bool blocked(const session::TodoStore& store, const TodoItem& item) {
  return std::any_of(item.blocked_by.begin(), item.blocked_by.end(), [&](const std::string& dep) {
    auto it = store.index.find(dep);
    return it != store.index.end() && store.items[it->second].status != TodoStatus::kCompleted;
  });
}

// Draws random short ids until one is free. It sees only ids already in the index, so a caller
// adding several items must index each one before asking for the next.
std::string new_item_id(const session::TodoStore& store) {
  for (;;) {
    std::string id = "t-" + base::uuid_v4().short_hex();
    if (!store.index.contains(id)) return id;
  }
}

// Gives a count as text when `member` is an array: `1 item` for one element, `3 items` for three,
// `0 items` for none. Otherwise it returns null, which tells the caller to use the general
// summary. It works on raw input that has not been checked, hence the tests of each type.
nlohmann::json count_summary(const nlohmann::json& input, std::string_view member, std::string_view one,
                             std::string_view many) {
  if (input.is_object()) {
    auto it = input.find(member);
    if (it != input.end() && it->is_array()) {
      if (it->size() == 1) return std::string(one);
      return std::to_string(it->size()) + " " + std::string(many);
    }
  }
  return nullptr;
}

class TaskCreateTool final : public BuiltinTool {
 public:
  TaskCreateTool() : BuiltinTool(BuiltinToolId::kTaskCreate) {}
  std::string input_summary(const nlohmann::json& input) const override {
    nlohmann::json s = count_summary(input, "contents", "1 item", "items");
    return s.is_string() ? s.get<std::string>() : tool_input_summary(input);
  }
  ToolCallText call(nlohmann::json input, const ToolContext& ctx) const override;
};

class TaskUpdateTool final : public BuiltinTool {
 public:
  TaskUpdateTool() : BuiltinTool(BuiltinToolId::kTaskUpdate) {}
  std::string input_summary(const nlohmann::json& input) const override {
    nlohmann::json s = count_summary(input, "updates", "1 update", "updates");
    return s.is_string() ? s.get<std::string>() : tool_input_summary(input);
  }
  ToolCallText call(nlohmann::json input, const ToolContext& ctx) const override;
};

ToolCallText TaskCreateTool::call(nlohmann::json input, const ToolContext& ctx) const {
  auto in = tevra::json::read_json_value<TaskCreateInput>(input);
  if (!in) return std::unexpected(agent_tool_error("invalid task_create input: " + in.error().to_string()));
  if (in->contents.empty()) return std::unexpected(agent_tool_error("contents must be non-empty"));
  // A missing summary becomes an empty view and gets the same error as a blank one. The view
  // points into `in`, so that string must stay unchanged until the last use below.
  std::string_view summary = in->summary ? base::trim_ws(*in->summary) : std::string_view();
  if (summary.empty()) return std::unexpected(agent_tool_error("summary must be non-empty"));
  struct Entry {
    std::string content;
    std::optional<std::string> active_form;
  };
  std::vector<Entry> entries;
  // All entries are checked before the lock is taken, so one bad entry refuses the whole call and
  // the list is not touched.
  for (const auto& c : in->contents) {
    const std::string* text = std::get_if<std::string>(&c);
    const ContentObject* obj = std::get_if<ContentObject>(&c);
    auto content = session::todo_validate_content(text ? *text : obj->content);
    if (!content) return std::unexpected(agent_tool_error(std::move(content.error())));
    auto active = session::todo_validate_active_form(obj ? obj->active_form : std::nullopt);
    if (!active) return std::unexpected(agent_tool_error(std::move(active.error())));
    entries.push_back(Entry{std::move(*content), std::move(*active)});
  }

  // One timestamp serves the whole call, so its items and records agree.
  const std::uint64_t now = now_ms();
  auto shared = store_of(ctx);
  std::vector<session::SessionRecord> records;
  // These hold copies of the result, so that the work after the locked block does not read the
  // shared store.
  std::vector<TodoItem> items;
  std::optional<std::string> stored_summary;
  std::string last_id;
  {
    std::lock_guard lock(shared->mu);
    // Work on a copy so that an unknown `replace` id leaves the list as it was.
    session::TodoStore work = shared->store;
    // The stored summary is cut to 80 bytes, so compare after the same cut: otherwise a long
    // summary never equals itself and every repeat would wipe the list.
    std::string_view cut = base::utf8_cut(summary, 80);
    // A different summary means a new list. With items stored under `Fix login`, a call with `Add
    // tests` discards them, while a second `Fix login` appends. An empty list has nothing to
    // discard and so writes no reset record, and a list with items but no summary is always reset.
    bool reset = !work.items.empty() && (!work.summary || *work.summary != cut);
    if (reset) {
      session::todo_store_clear(work);
      session::todo_reset_with_summary(work, std::string(summary));
      // Takes the summary back from the store, so the record holds the text as it was kept, not as
      // it was given.
      records.push_back(session::rec::TodoListReset{now, work.summary});
    } else {
      session::todo_reset_with_summary(work, std::string(summary));
      for (const auto& id : in->replace.value_or(std::vector<std::string>{})) {
        auto removed = session::todo_delete_item(work, id);
        if (!removed) return std::unexpected(agent_tool_error(std::move(removed.error())));
        records.push_back(session::rec::TodoItemDeleted{id, now});
      }
    }
    for (auto& e : entries) {
      // New items start pending, with no dependencies and with equal created and updated times.
      TodoItem item{
          new_item_id(work), std::move(e.content), std::move(e.active_form), {}, TodoStatus::kPending, now, now};
      // The size before the push is the position the item is about to get: with three items
      // stored, the fourth is indexed at 3.
      work.index[item.id] = work.items.size();
      work.items.push_back(item);
      // Must be read before `item` is moved into the record below.
      last_id = item.id;
      records.push_back(session::rec::TodoItemAdded{std::move(item)});
    }
    shared->store = std::move(work);
    items = shared->store.items;
    stored_summary = shared->store.summary;
  }
  if (auto st = append_records(ctx, std::move(records)); !st)
    return std::unexpected(agent_tool_error(std::move(st.error())));
  // Built before `items` is moved into the event. It covers the whole list, including the tasks
  // from earlier calls.
  std::string result = todo_items_json(items);
  // `last_id` is set by now, because empty `contents` were refused at the start and each entry
  // yields an item.
  send_changed(ctx, protocol::TodoChangeKind::kAdded, std::move(items), protocol::TodoChangeRef{last_id, std::nullopt},
               std::move(stored_summary));
  return result;
}

// Extends an unknown-id error with what the model can do next; other messages pass through
// unchanged. It recognises the error by its opening words, so these must match the text the store
// functions produce. `work` already holds the earlier updates of the same call, so ids deleted by
// them are not offered.
std::string unknown_id_message(std::string message, const session::TodoStore& work, std::string_view id) {
  if (!message.starts_with("unknown todo id")) return message;
  if (work.items.empty()) {
    return message +
           ". The TODO list is empty -- call `task_create` (with `contents` and `summary`) to create tasks first. "
           "`task_update` only mutates ids that `task_create` returned (format `t-xxxxxxxx`); it cannot create tasks "
           "and ids must not be invented like `" +
           std::string(id) + "`.";
  }
  std::vector<std::string> ids;
  // At most 20 ids are listed. With 23 items the text ends in `...(+3 more)`.
  for (std::size_t i = 0; i < work.items.size() && i < 20; ++i) ids.push_back(work.items[i].id);
  std::string list = base::join(ids, ", ");
  if (work.items.size() > 20) list += ", ...(+" + std::to_string(work.items.size() - 20) + " more)";
  return message + ". Current valid task ids: " + list +
         ". Use one of these, or call `task_create` to add new tasks. Ids are assigned by `task_create` (format "
         "`t-xxxxxxxx`) -- do not invent ids like `" +
         std::string(id) + "`.";
}

ToolCallText TaskUpdateTool::call(nlohmann::json input, const ToolContext& ctx) const {
  auto in = tevra::json::read_json_value<TaskUpdateInput>(input);
  if (!in) return std::unexpected(agent_tool_error("invalid task_update input: " + in.error().to_string()));
  if (in->updates.empty()) return std::unexpected(agent_tool_error("`updates` must be a non-empty array"));
  for (std::size_t i = 0; i < in->updates.size(); ++i) {
    const UpdateItem& u = in->updates[i];
    // `delete:false`, empty dependency lists and `evidence` alone do not count as a change. An
    // update holding just an id and evidence is therefore refused, with its zero-based position in
    // the message.
    bool any = u.del.value_or(false) || u.status || u.content || u.active_form ||
               (u.add_blocked_by && !u.add_blocked_by->empty()) ||
               (u.remove_blocked_by && !u.remove_blocked_by->empty());
    if (!any) {
      return std::unexpected(agent_tool_error(
          "updates[" + std::to_string(i) + "] (id=" + u.id +
          "): must specify at least one of `status`, `content`, `activeForm`, `addBlockedBy`, `removeBlockedBy`, or "
          "`delete:true`"));
    }
  }

  const std::uint64_t now = now_ms();
  auto shared = store_of(ctx);
  std::vector<session::SessionRecord> records;
  std::vector<std::string> missing_evidence;
  std::vector<std::string> unblocked;
  std::vector<TodoItem> items;
  std::optional<std::string> stored_summary;
  std::vector<std::pair<std::string, std::string>> became_completed;  // id, content
  {
    std::lock_guard lock(shared->mu);
    // The updates succeed or fail together: if the third names an unknown id, the first two are
    // dropped with this copy.
    session::TodoStore work = shared->store;
    // This set and the list of blocked ids must be taken before the updates run, since the later
    // loops report only what changed against them.
    std::set<std::string> completed_before;
    for (const auto& item : work.items) {
      if (item.status == TodoStatus::kCompleted) completed_before.insert(item.id);
    }
    // Kept by id because an update may delete the item in the meantime.
    std::vector<std::string> blocked_before;
    for (const auto& item : work.items) {
      if (blocked(work, item)) blocked_before.push_back(item.id);
    }
    for (const auto& u : in->updates) {
      // Delete wins over everything else in the same update, whose other fields are ignored.
      if (u.del.value_or(false)) {
        auto removed = session::todo_delete_item(work, u.id);
        if (!removed)
          return std::unexpected(agent_tool_error(unknown_id_message(std::move(removed.error()), work, u.id)));
        records.push_back(session::rec::TodoItemDeleted{u.id, now});
        continue;
      }
      std::optional<TodoStatus> status;
      if (u.status) status = static_cast<TodoStatus>(*u.status);
      auto updated = session::todo_apply_update(work, u.id, status, u.content, u.active_form, now);
      if (!updated)
        return std::unexpected(agent_tool_error(unknown_id_message(std::move(updated.error()), work, u.id)));
      const auto& add = u.add_blocked_by.value_or(std::vector<std::string>{});
      const auto& remove = u.remove_blocked_by.value_or(std::vector<std::string>{});
      // Additions run before removals, so an id named in both lists is added and then taken out.
      if (!add.empty()) {
        if (auto st = session::todo_add_blocked_by(work, u.id, add, now); !st) {
          return std::unexpected(agent_tool_error(std::move(st.error())));
        }
      }
      if (!remove.empty()) {
        if (auto st = session::todo_remove_blocked_by(work, u.id, remove, now); !st) {
          return std::unexpected(agent_tool_error(std::move(st.error())));
        }
      }
      std::optional<std::string> evidence;
      if (u.evidence && !base::trim_ws(*u.evidence).empty()) evidence = std::string(base::trim_ws(*u.evidence));
      // Looks at the requested status, so repeating `completed` on a finished item without
      // evidence is noted too. Blank evidence counts as none. The update still goes through.
      if (status == TodoStatus::kCompleted && !evidence) missing_evidence.push_back(u.id);
      // Looked up after the edits, so that the record takes its texts from the stored item and not
      // from the raw request.
      const TodoItem& item = work.items[work.index.at(u.id)];
      session::rec::TodoItemUpdated rec;
      rec.id = u.id;
      rec.new_status = status;
      if (u.content) rec.new_content = item.content;
      // An update that gives an active form but leaves the item without one is recorded as an
      // empty string, which differs from an unset field, the sign that the update did not mention
      // it.
      if (u.active_form) rec.new_active_form = item.active_form.value_or(std::string());
      rec.add_blocked_by = add;
      rec.remove_blocked_by = remove;
      rec.updated_at_ms = now;
      rec.evidence = std::move(evidence);
      records.push_back(std::move(rec));
    }
    // Reports items that were blocked before the call and can be started now, whether a dependency
    // was completed, deleted or removed. Deleted and completed items are left out. Judging after
    // the last update matters, as a later one may block an item again.
    for (const auto& id : blocked_before) {
      auto it = work.index.find(id);
      if (it == work.index.end()) continue;
      const TodoItem& item = work.items[it->second];
      if (item.status == TodoStatus::kCompleted || blocked(work, item)) continue;
      // Positions are shown from 1 and are those of the final list: the item at index 2 appears as
      // `3. ` and its content.
      unblocked.push_back(std::to_string(it->second + 1) + ". " + item.content);
    }
    // Each item this call made completed, once, in the order the updates name it.
    std::set<std::string> named;
    for (const auto& u : in->updates) {
      // A repeated id is skipped here, and so is an item that was already completed. The final
      // status decides, so a task completed and then reopened within the same call is not
      // reported.
      if (!named.insert(u.id).second || completed_before.contains(u.id)) continue;
      auto it = work.index.find(u.id);
      if (it == work.index.end()) continue;
      const TodoItem& item = work.items[it->second];
      if (item.status == TodoStatus::kCompleted) became_completed.emplace_back(item.id, item.content);
    }
    shared->store = std::move(work);
    items = shared->store.items;
    stored_summary = shared->store.summary;
  }
  if (auto st = append_records(ctx, std::move(records)); !st)
    return std::unexpected(agent_tool_error(std::move(st.error())));
  // Runs after the lock is released, so a callback that takes the store's mutex does not wait on
  // this call. It is reached only when the records were appended without error.
  if (ctx.task_completed) {
    for (const auto& [id, content] : became_completed) ctx.task_completed(id, content);
  }
  std::string result = todo_items_json(items);
  send_changed(ctx, protocol::TodoChangeKind::kUpdated, std::move(items), std::nullopt, std::move(stored_summary));
  // The notes follow the JSON array as plain text, so a reply that carries them is not a single
  // JSON document.
  if (!unblocked.empty()) result += "\nUnblocked: " + base::join(unblocked, ", ");
  // A reminder that names the ids; the call has still succeeded.
  if (!missing_evidence.empty()) {
    result +=
        "\n\u26a0\ufe0f \u6807\u8bb0 completed \u672a\u63d0\u4f9b evidence\uff08" + base::join(missing_evidence, ", ") +
        "\uff09\uff1b\u8bc4\u4f30/\u8c03\u7814/\u9a8c\u8bc1\u7c7b\u4efb\u52a1\u8bf7\u8865\u5145\u5b8c\u6210\u4f9d\u636e"
        "\uff08\u5916\u90e8\u8bc1\u636e\uff09\uff0c\u7eaf\u6267\u884c\u7c7b\u7b80\u8ff0\u4ea7\u51fa\u5373\u53ef\u3002";
  }
  return result;
}

}  // namespace

// Keeps the members in the order they are set here. An item with no active form or no dependencies
// lacks that member, rather than having a null or an empty array.
std::string todo_items_json(const std::vector<TodoItem>& items) {
  ordered_json arr = ordered_json::array();
  for (const auto& i : items) {
    ordered_json o;
    o["id"] = i.id;
    o["content"] = i.content;
    if (i.active_form) o["active_form"] = *i.active_form;
    if (!i.blocked_by.empty()) o["blocked_by"] = i.blocked_by;
    o["status"] = status_text(i.status);
    o["created_at_ms"] = i.created_at_ms;
    o["updated_at_ms"] = i.updated_at_ms;
    arr.push_back(std::move(o));
  }
  // Writes compact JSON with non-ASCII text unescaped. The replace handler puts U+FFFD in place of
  // invalid UTF-8, where the default handler would throw.
  return arr.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ToolHandle make_task_create_tool() { return std::make_shared<TaskCreateTool>(); }
ToolHandle make_task_update_tool() { return std::make_shared<TaskUpdateTool>(); }

}  // namespace tevra::tools
