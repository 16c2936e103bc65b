/*
 * Derives hook events from finished tool calls and runs hook notifications on background threads.
 * notify wraps one hook run in a body and hands it to start, which pairs the thread with a
 * one-shot completion and stores both in tasks_. That list and created_ are touched under mu_, but
 * threads taken out by wait_all or the destructor are joined after it is released. wait_all lets
 * the runs finish, whereas destruction cancels them.
 */
#include "core/agent/hook_emitters.h"

#include <algorithm>
#include <cassert>

#include "core/agent/call_dispatch.h"
#include "core/async/wait.h"
#include "core/base/utf8.h"
#include "core/json/nlohmann_text.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::agent {
namespace {

// A non-object, a missing key and a value that is not a string all give an empty string, so odd
// tool output leaves an event field empty instead of throwing.
std::string string_member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

hooks::hook_event::TaskCreated task_created(const nlohmann::json& item) {
  hooks::hook_event::TaskCreated e;
  e.task_id = string_member(item, "id");
  e.task_subject = string_member(item, "content");
  return e;
}

}  // namespace

std::optional<std::string> removed_worktree_path(std::string_view result_text) {
  constexpr std::string_view kPhrase = "removed worktree at ";
  std::size_t at = result_text.find(kPhrase);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = result_text.substr(at + kPhrase.size());
  // The path ends at a full stop followed by a space, so dots within it survive: "removed worktree
  // at /tmp/v1.2. Done" gives /tmp/v1.2.
  if (std::size_t stop = rest.find(". "); stop != std::string_view::npos) rest = rest.substr(0, stop);
  return std::string(base::trim_ws(rest));
}

bool runs_in_background(std::string_view event_name) {
  return std::ranges::any_of(kBackgroundHookEvents, [&](const BackgroundHookEvent& e) { return e.name == event_name; });
}

std::string notification_type_for(std::string_view warning_kind) {
  // A substring match, so a kind such as "stream_error" also counts as an error.
  return warning_kind.find("error") != std::string_view::npos ? "error" : "warn";
}

std::vector<hooks::HookEvent> tool_call_hook_events(const FinishedToolCall& call,
                                                    const std::optional<ActiveWorktree>& worktree) {
  std::vector<hooks::HookEvent> out;
  if (call.is_error) {
    out.push_back(hooks::hook_event::PostToolUseFailure{call.tool_name, call.input, call.call_id, call.result_text,
                                                        call.cancelled});
    // A failed call reports only its failure; the tool-specific events below need a successful
    // result.
    return out;
  }
  const std::string& name = call.tool_name;
  // Kept as a lambda so that the result text is parsed only for the tools whose events need it.
  auto parsed = [&] { return json::parse_nlohmann_or_discarded(call.result_text); };
  if (name == tools::kDispatchTool) {
    nlohmann::json r = parsed();
    if (!r.is_discarded()) out.push_back(hooks::hook_event::SubagentStart{string_member(r, "task_id"), ""});
  } else if (name == tools::kTaskCreateTool) {
    nlohmann::json r = parsed();
    if (!r.is_discarded() && r.is_array()) {
      for (const auto& item : r) out.push_back(task_created(item));
    }
  } else if (name == tools::kEnterWorktreeTool) {
    if (worktree) out.push_back(hooks::hook_event::WorktreeCreate{worktree->name, worktree->path});
  } else if (name == tools::kExitWorktreeTool) {
    if (auto path = removed_worktree_path(call.result_text)) out.push_back(hooks::hook_event::WorktreeRemove{*path});
  }
  return out;
}

HookTasks::~HookTasks() {
  std::vector<Task> tasks;
  {
    // Only the swap happens under the lock. The local list is destroyed after it is released, so
    // slow joins do not block other users of mu_.
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  // Each JoinThread cancels its hook run and joins as it goes.
}

// The caller must hold mu_. A ready task has already returned from its body, so the join on
// erasing it is short.
void HookTasks::reap_locked() {
  std::erase_if(tasks_, [](const Task& t) { return t.done.ready(); });
}

// The returned token is cancelled when the run is over, which here means finished, not aborted.
// Passing it as the after of a later call orders the two runs.
HookTasks::Done HookTasks::notify(std::shared_ptr<const hooks::HookRunner> runner, hooks::HookInvocation common,
                                  hooks::HookEvent event, std::shared_ptr<session::SharedSessionWriter> writer,
                                  EventSender events, std::optional<Done> after) {
  // A front end bounds its wait for an ending agent by the events of that list.
  assert(runs_in_background(hooks::hook_event_name(event)));
  Done done;
  // Both run in the background: a quick TaskCompleted must not overtake its item's TaskCreated.
  if (const auto* created = std::get_if<hooks::hook_event::TaskCreated>(&event)) {
    std::lock_guard lock(mu_);
    // Recorded before the thread starts, so a TaskCompleted notified after this call finds the
    // token. A repeated task id replaces the earlier one.
    created_.insert_or_assign(created->task_id, done);
  } else if (const auto* completed = std::get_if<hooks::hook_event::TaskCompleted>(&event); completed && !after) {
    std::lock_guard lock(mu_);
    // An after given by the caller takes precedence over this lookup; with no recorded creation
    // the event runs without waiting.
    if (auto it = created_.find(completed->task_id); it != created_.end()) after = it->second;
  }
  start("hook-notify",
        [runner = std::move(runner), common = std::move(common), event = std::move(event), writer = std::move(writer),
         events = std::move(events), after = std::move(after), done](const async::CancelToken& stop) {
          // Fires done on every way out of the body, early returns included. Without it a run
          // waiting on this one would stay blocked until stopped.
          struct Finish {
            const Done& done;
            ~Finish() { done.cancel(); }
          } finish{done};
          if (!runner) return;
          if (after && !async::select({*after}, stop)) return;  // abandoned while waiting
          auto results = hooks::hooks_run_event(runner, common, event, stop);
          const std::string* tool = hooks::hook_event_tool_name(event);
          report_hook_outcomes(hooks::hook_event_name(event), tool != nullptr ? *tool : std::string(), results,
                               writer.get(), events);
        });
  return done;
}

void HookTasks::start(std::string name, std::move_only_function<void(const async::CancelToken& stop)> body) {
  auto [done_tx, done_rx] = async::OneShot<bool>();
  async::JoinThread thread(std::move(name), async::CancelToken(),
                           [body = std::move(body), done = std::move(done_tx)](const async::CancelToken& stop) mutable {
                             body(stop);
                             (void)done.send(true);
                           });
  std::lock_guard lock(mu_);
  // Reaping comes before the push, so a task that ends at once stays listed until a later start,
  // wait_all or the destructor.
  reap_locked();
  tasks_.push_back(Task{std::move(done_rx), std::move(thread)});
}

void HookTasks::wait_all() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    // Covers the tasks listed at this moment; one started afterwards is not waited for.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    // Wait without abandoning the run: joining first would cancel it.
    (void)t.done.recv();
    t.thread.join();
  }
}

}  // namespace tevra::agent
