// The main loop of an agent task: its start (hooks, session span, resume, index sync), the loop
// over its commands and its finish; with the state it lends the turn driver.
#include "core/agent/loop/agent_loop.h"

#include <charconv>

#include "core/agent/loop/main_loop_internal.h"
#include "core/provider/conversation_ops.h"

namespace tevra::agent {

// Accepts a whole number from 1 to 100000 with blanks around it. The parse must end exactly at the
// end of the text, so "12x" gives nothing, and neither do "", "0", "-3" or "+5". A number too
// large for 32 bits is reported through ec and refused as well.
std::optional<std::uint32_t> max_answers_of(std::string_view value) {
  const std::string_view text = base::trim_ws(value);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n < 1 || n > 100'000) return std::nullopt;
  return n;
}

namespace {

// The scope as the InstructionsLoaded hook input names it.
std::string_view instructions_memory_type(prompt::MemoryScope scope) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new scope here; the return after the switch covers values outside the four.
  switch (scope) {
    case prompt::MemoryScope::kManaged: return "Managed";
    case prompt::MemoryScope::kUser: return "User";
    case prompt::MemoryScope::kProject: return "Project";
    case prompt::MemoryScope::kLocal: return "Local";
  }
  return "Project";
}

}  // namespace

// Counts the user messages that hold at least one text block. Tool results also travel in user
// messages, and one with nothing else is no turn: text, tool results, text gives 2. The message's
// origin is not looked at, so a hook's context message counts like typed text.
std::uint32_t count_user_turns(const std::vector<provider::Message>& history) {
  std::uint64_t n = 0;
  for (const auto& m : history) {
    if (m.role != provider::Role::kUser) continue;
    const bool has_text = std::any_of(m.content.begin(), m.content.end(), [](const provider::ContentBlock& b) {
      return std::holds_alternative<provider::block::Text>(b);
    });
    if (has_text) ++n;
  }
  // Counted in 64 bits and capped, so a huge count stays at the maximum instead of wrapping round
  // to a small one.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

namespace loop {

// A failed append is only logged and the caller goes on; `what` is the log message, so it should
// say which record was lost.
void append_record(session::SharedSessionWriter& writer, session::SessionRecord record, std::string_view what) {
  auto r = writer.append(record);
  if (!r) TEVRA_WARN(kTarget, what, log::field("e", r.error().to_string()));
}

// Builds the full list rather than a change to it: the working directory first, then the added
// folders in their own order, marked kListed.
ev::RootsChanged listed_roots(const AgentConfig& config) {
  ev::RootsChanged event;
  event.roots.push_back(config.working_dir);
  for (const auto& d : config.added_dirs->snapshot()) event.roots.emplace_back(d);
  event.change = RootChange{RootChange::Kind::kListed, {}};
  return event;
}

// For events whose loss must not stop the loop: when the receiving side is gone, the event is
// dropped and a warning logged.
void forward(const EventSender& events, AgentEvent event, std::string_view what) {
  if (!agent_event_send(events, std::move(event))) {
    TEVRA_WARN(kTarget, what, log::str("e", "channel closed"));
  }
}

AgentState::AgentState(AgentLoopSettings s, AgentTaskState& t) : settings(std::move(s)), task(t) {
  // The body reads `settings`, not `s`, which has been moved from by now. The clear that follows
  // puts the moved-from list into a known empty state, so the conversation lives in `history`
  // alone.
  history = std::move(settings.restored_messages);
  settings.restored_messages.clear();
  governance = settings.governance;
  // NoCompaction stands in when none is configured, so `compaction` is set either way.
  compaction = settings.compaction ? settings.compaction : std::make_shared<NoCompaction>();
  background = settings.background;
  read_tracker = std::make_shared<tools::ReadTracker>();
  index_switches.skeleton_injection = settings.index_skeleton_injection;
  // Created here when the caller shares none, because after_resume dereferences it without a
  // check.
  if (!task.config.shared.loaded_skills) task.config.shared.loaded_skills = std::make_shared<skills::LoadedSkills>();
  if (task.recorder) task_log = std::make_unique<task_log::TaskLogContext>(task.recorder);
  if (task.config.hooks) {
    tool_hooks = make_tool_hook_runner(task.config.hooks, hook_common(), task.session_writer, task.events);
  }
}

// Built anew on each call, since plan mode and accept-edits are flags that can change while the
// agent runs; the log path is likewise asked of the writer each time.
hooks::HookInvocation AgentState::hook_common() const {
  const auto& c = task.config;
  return hooks::hook_invocation_new(task.session_writer->path(), c.working_dir, settings.subagent_id,
                                    c.bypass_permissions, c.plan_mode->load(), c.accept_edits->load());
}

// Runs the handlers on the caller's thread and returns their results once they have been reported,
// so the caller can act on them. Without hooks the result is empty. The task's own token applies
// unless `cancel` gives another, as finish does.
std::vector<hooks::HookRunResult> AgentState::run_hooks(const hooks::HookEvent& event, std::string_view label,
                                                        std::string_view tool_name, const async::CancelToken* cancel) {
  if (!task.config.hooks) return {};
  auto results = hooks::hooks_run_event(task.config.hooks, hook_common(), event, cancel ? *cancel : task.cancel);
  report_hook_outcomes(label, tool_name, results, task.session_writer.get(), task.events);
  return results;
}

otel::AnalyticsParams AgentState::analytics_params() {
  return otel::analytics_params_from_env(settings.project_key, task.session_writer->path(), settings.host_task_id);
}

// Warns only when a failure count has grown since the last warning, and names the total. With
// counts of 2, 2 and 5 on successive calls it warns twice, first with 2 and then with 5.
void AgentState::report_record_failures() {
  auto [failed, text] = task.session_writer->failures();
  // A count below the remembered one belongs to a different log, so the memory restarts at zero;
  // otherwise going from 3 to 1 would keep that log's first loss silent.
  if (failed < session_failures_reported) session_failures_reported = 0;  // another log since
  if (failed > session_failures_reported) {
    session_failures_reported = failed;
    forward(task.events,
            ev::Warning{std::string(ev::kSessionLogWriteFailed),
                        fmt::format("the session log could not be written ({} record(s) lost): {}; this session "
                                    "cannot be resumed as it went",
                                    failed, text.value_or(""))},
            "forward session log failure");
  }
  if (task.recorder) {
    auto [lost, why] = task.recorder->failures();
    if (lost > task_log_failures_reported) {
      task_log_failures_reported = lost;
      forward(task.events,
              ev::Warning{"task_log_write_failed",
                          fmt::format("the task log could not be written ({} event(s) lost): {}", lost, why)},
              "forward task log failure");
    }
  }
}

// Unlike run_hooks this returns at once and gives the caller no results. The completion token is
// dropped, so nothing can be ordered after the event through this method.
void AgentState::notify_hooks(hooks::HookEvent event) {
  if (!task.config.hooks) return;
  hook_tasks.notify(task.config.hooks, hook_common(), std::move(event), task.session_writer, task.events);
}

}  // namespace loop

void MainLoop::run() {
  start();
  for (;;) {
    auto next = next_command();
    if (!next) break;
    // Read after next_command returns, so a stop set in the meantime still counts; the command
    // just taken is then dropped unserved.
    if (a_.settings.supervisor_stop && a_.settings.supervisor_stop->load()) {
      TEVRA_DEBUG(loop::kTarget, "supervised agent exiting before processing next input");
      break;
    }
    if (!serve(std::move(*next))) break;
  }
  // Each way out of the loop leads here. The session span is closed only afterwards, so it also
  // covers the end hooks and the wait for background tasks.
  finish();
  if (auto stats = guard_.take()) session_span_finish(*stats, otel::Status::ok());
}

// ---- start ----------------------------------------------------------------------------------

void MainLoop::start() {
  // A non-empty history is what marks a resumed session. A new one needs a header in its log, and
  // a background agent gets one even when it starts with a history.
  const bool resumed = !a_.history.empty();
  if (!resumed || a_.settings.background_agent) {
    const session::HeaderInfo info = session_header_info();
    auto header = session::session_header(a_.writer().path(), base::now(), info);
    if (!a_.writer().locked([](session::SessionWriter& w) { return w.disabled(); })) {
      loop::append_record(a_.writer(), header, "failed to write session header");
    }
  }
  if (resumed) rebuild_activated_tools();
  // The prompt was built at start-up with these roots (a resumed session's included).
  prompt_roots_ = a_.config().added_dirs->snapshot();
  if (a_.governance) a_.governance->restore_from_log(a_.writer().path());
  if (a_.settings.read_repo_head) a_.repo_head = a_.settings.read_repo_head(a_.config().working_dir);
  // Counted before the session-start hooks run, because their context is appended as a user
  // message with text and would count as a turn.
  a_.user_turn_count = count_user_turns(a_.history);
  if (otel::otel_installed()) start_session_span();
  // Comes after start_session_span, which fills a_.stats; armed earlier, the guard would be given
  // the value from before the span existed.
  guard_.arm(a_.stats);

  if (auto todos = a_.config().shared.todo_store) {
    ev::TodoListChanged event;
    {
      // The lock covers only the copy; the event is counted and sent after the block, so sending
      // never holds up other users of the store.
      std::lock_guard lock(todos->mu);
      event.items = todos->store.items;
      event.summary = todos->store.summary;
    }
    // An empty list is not announced. Otherwise the counts are tallied from zero: one pending and
    // two completed items give 1, 0 and 2.
    if (!event.items.empty()) {
      event.kind = TodoChangeKind::kResumed;
      for (const auto& item : event.items) {
        switch (item.status) {
          case session::TodoStatus::kPending: ++event.counts.pending; break;
          case session::TodoStatus::kInProgress: ++event.counts.in_progress; break;
          case session::TodoStatus::kCompleted: ++event.counts.completed; break;
        }
      }
      agent_event_forward(a_.events(), std::move(event), "todo list changed event", loop::kTarget);
    }
  }
  if (!a_.config().added_dirs->snapshot().empty()) {
    agent_event_forward(a_.events(), loop::listed_roots(a_.config()), "roots changed event", loop::kTarget);
  }
  if (a_.hooks_configured()) run_session_start_hooks(resumed);
  if (a_.settings.announce_subagent_start && a_.settings.subagent_id) {
    a_.notify_hooks(hooks::hook_event::SubagentStart{*a_.settings.subagent_id, ""});
  }
}

// SessionStart handlers are waited for, since their context must be in the history before the
// first command is served. The InstructionsLoaded notifications, one per memory file, go to the
// background because nothing depends on their answer.
void MainLoop::run_session_start_hooks(bool resumed) {
  hooks::hook_event::SessionStart start;
  // A conversation handed to this agent also arrives as history, but it is announced as "startup";
  // only a resumed one that was not handed over is "resume".
  start.source = resumed && !a_.settings.handed_conversation ? "resume" : "startup";
  start.model = a_.settings.model_id;
  auto results = hooks::hooks_run_event(a_.config().hooks, a_.hook_common(), start, a_.task.cancel);
  const auto texts = hooks::collect_hook_additional_context(results);
  report_hook_outcomes("SessionStart", "", results, a_.task.session_writer.get(), a_.events());
  if (!texts.empty()) {
    // The texts of all handlers share one message at the end of the history, after any restored
    // ones. Its origin tells it apart from what the user typed, though the role is the same.
    provider::Message m;
    m.role = provider::Role::kUser;
    m.origin = provider::MessageOrigin::kHookFeedback;
    m.content.push_back(
        provider::block::Text{"<session-start-context>\n" + hook_context_block(texts) + "\n</session-start-context>"});
    a_.history.push_back(std::move(m));
  }
  for (const auto& file : a_.settings.memory_files) {
    hooks::hook_event::InstructionsLoaded loaded;
    loaded.file_path = file.path.string();
    loaded.memory_type = std::string(instructions_memory_type(file.scope));
    loaded.load_reason = "session_start";
    a_.notify_hooks(std::move(loaded));
  }
}

// ---- telemetry ------------------------------------------------------------------------------

session::HeaderInfo MainLoop::session_header_info() const {
  session::HeaderInfo info;
  info.cwd = a_.config().working_dir;
  info.profile = a_.settings.profile_name;
  info.provider = a_.settings.provider_name;
  info.model = a_.settings.model_id;
  info.tevra_version = a_.settings.version;
  info.project_key = a_.settings.project_key;
  info.background_agent = a_.settings.background_agent;
  return info;
}

void MainLoop::start_session_span() {
  auto stats = std::make_shared<SessionStats>();
  stats->session_id = a_.writer().locked([](session::SessionWriter& w) { return w.session_id(); }).value_or("");
  std::vector<otel::SpanLink> links;
  const auto& parent = a_.settings.parent_link;
  // The parent session is attached as a link, while the span itself starts with no parent, so this
  // session forms a trace of its own and still points back to the one that started it.
  if (parent) {
    otel::SpanLink link;
    link.context = otel::SpanContext{parent->trace_id, parent->span_id, true, true};
    links.push_back(link);  // dropped by the tracer when either id is all zeros
  }
  auto span = otel::otel_agent_tracer().start_span_with_parent("tevra.session", std::nullopt, std::move(links));
  otel::Attributes attrs{
      {"vimbrast.span_type", std::string("run")},
      {"tevra.session_id", stats->session_id},
      {"tevra.session_path", a_.writer().path().string()},
      {"tevra.profile", a_.settings.profile_name},
      {"tevra.tevra_version", std::string(base::product_version_string())},
      {"tevra.cwd", a_.config().working_dir.string()},
      {"tevra.supervised_mode", a_.settings.supervisor_stop != nullptr},
      {"gen_ai.system", otel::otel_gen_ai_system(a_.settings.provider_name)},
      {"gen_ai.request.model", a_.settings.model_id},
  };
  if (parent) attrs.push_back({"tevra.parent_session_id", parent->parent_session_id});
  // Must come before the span is moved into the stats, as `span` is empty after that.
  span->set_attributes(std::move(attrs));
  stats->context = std::move(span);
  a_.stats = std::move(stats);
}

// A resumed session starts with empty per-conversation stores.
void MainLoop::after_resume() {
  // The stores below are read from the writer's path or rebuilt from a_.history, so both must
  // already be those of the resumed session when this is called.
  if (a_.governance) a_.governance->restore_from_log(a_.writer().path());
  // The resumed session's roots, as a start with --session takes them: those the session added,
  // then the folders the settings add.
  auto& roots = *a_.config().added_dirs;
  // Kept to compare with the rebuilt list, order included: the same folders in the same order send
  // no event, while a mere swap of two does.
  const std::vector<std::string> before = roots.snapshot();
  roots.clear();
  for (const auto& d : session::load_session_added_roots(a_.writer().path())) roots.add(d.string());
  for (std::string& d : a_.config().settings_dirs->snapshot()) roots.add(std::move(d));
  if (roots.snapshot() != before) {
    agent_event_forward(a_.events(), loop::listed_roots(a_.config()), "roots changed event", loop::kTarget);
  }
  follow_roots();
  a_.announced_names.clear();
  forget_files_seen();
  rebuild_activated_tools();
  auto& loaded = *a_.config().shared.loaded_skills;
  skills::rebuild_loaded_skills(a_.history, loaded);
  (void)loaded.pending.take();
  if (auto todos = a_.config().shared.todo_store) {
    // Loaded before the lock is taken, so other users of the store do not wait for the file to be
    // read.
    auto loaded = session::load_todo_store(a_.writer().path());
    std::lock_guard lock(todos->mu);
    todos->store = std::move(loaded);
  }
  reload_guard_reports();
  a_.user_turn_count = count_user_turns(a_.history);
}

// Brings the code index up to date beside the loop: `/index sync` (which reports its end) or
// the re-sync after a HEAD move (which only logs a failure).
void MainLoop::start_index_sync(bool command) {
  // Uses the engine the agent already shares and opens one only when there is none, whether the
  // shared holder or the index in it is missing.
  std::shared_ptr<const index::CodeIndex> engine;
  if (const auto& shared = a_.config().shared.code_index) engine = shared->index;
  if (!engine) engine = index::code_index_open();
  prompt::IndexSyncInput in;
  in.workspace_root = a_.config().working_dir.string();
  // Each callback captures the engine pointer by value, which keeps the index alive for as long as
  // the background task needs it.
  in.sync = [engine](const std::string& root) { return engine->build(root); };
  in.skeleton = [engine](const std::string&, std::uint64_t setting, const std::vector<std::string>& paths) {
    return engine->skeleton(setting, paths);
  };
  in.skeleton_setting = a_.index_switches.skeleton_injection ? a_.settings.index_budget_tokens : 0;
  if (command) {
    // The captured sender lets the task report without touching the loop's state; false means that
    // the channel no longer takes events.
    in.report = [events = a_.events()](std::string text) {
      return agent_event_send(events, ev::MemoryReport{std::move(text)}).has_value();
    };
  }
  // The files in context now are the skeleton's focus.
  std::set<std::string> paths;
  // Copied on the loop's thread, so the task works on its own set even if forget_files_seen
  // replaces the tracker meanwhile.
  for (const auto& [path, size] : a_.read_tracker->snapshot()) paths.insert(path);
  a_.hook_tasks.start("index-sync", [in = std::move(in), paths = std::move(paths), live = a_.live_skeleton,
                                     command](const async::CancelToken&) mutable {
    std::mutex paths_lock;
    // These addresses are taken inside the body because `paths` has moved into the closure by
    // then; pointers set before the start would refer to the emptied local. The mutex lives on the
    // task's stack, so the sync has to finish with it before it returns.
    in.recorded_paths = &paths;
    in.recorded_paths_lock = &paths_lock;
    in.live_skeleton = &live->text;
    in.live_skeleton_lock = &live->mu;
    if (command) {
      prompt::index_sync_command(std::move(in));
    } else {
      prompt::index_background_resync(std::move(in));
    }
  });
}

// The files the model has seen belong to its conversation: after a resume or a rewind the
// read-before-write check and the "files in context" reminder start afresh, as after /clear.
void MainLoop::forget_files_seen() {
  // A new tracker replaces the old one, so code still holding the old pointer keeps its contents.
  // The window cache is shared and is therefore emptied in place.
  a_.read_tracker = std::make_shared<tools::ReadTracker>();
  if (auto cache = a_.config().shared.read_window_cache) cache->clear();
}

// The deferred tools a conversation activated are those its tool results reference (the select
// answers of tool_search, read back as such from a log): a resumed or reloaded conversation
// offers exactly those, and a later compaction keeps those its kept messages reference.
void MainLoop::rebuild_activated_tools() {
  // The set is replaced, not merged, so tools activated by the previous conversation drop out. The
  // history is searched before the lock is taken, and the ordered list is filled only because the
  // collecting function asks for it.
  const auto& discovered = a_.config().tools.discovered;
  if (!discovered) return;
  std::set<std::string> names;
  std::vector<std::string> in_order;
  provider::collect_referenced_tool_names(a_.history, names, in_order);
  std::lock_guard lock(discovered->mu);
  discovered->names = std::move(names);
}

// The guard's verdicts of the conversation the session log now holds.
void MainLoop::reload_guard_reports() {
  if (auto reports = a_.config().shared.guard_reports) {
    reports->replace(session::load_tool_guard_store(a_.writer().path()));
  }
}

void MainLoop::finish() {
  if (a_.hooks_configured()) {
    // A front end ends the session by cancelling the agent, so the end hooks get a token of
    // their own: each handler is still bounded by its time limit.
    const async::CancelToken session_end;
    (void)a_.run_hooks(hooks::hook_event::SessionEnd{"other"}, "SessionEnd", {}, &session_end);
  }
  // HookTasks abandons whatever still runs when it is destroyed, so without this wait the last
  // notifications or an index sync could be cut off.
  a_.hook_tasks.wait_all();
}

// Closes the pending checkpoint and returns its id once the record is in the session log. Nothing
// comes back when there is no checkpoint store, nothing is pending, finalizing yields no
// checkpoint or the append fails. take() removes the pending state first, so a failed attempt is
// not repeated by the next call.
std::optional<std::string> MainLoop::finalize_pending_checkpoint(loop::AgentState& a) {
  auto checkpoints = a.config().shared.checkpoints;
  if (!checkpoints) return std::nullopt;
  auto state = checkpoints->take();
  if (!state) return std::nullopt;
  // Reported before finalizing, so the user hears of files that cannot be rewound even if no
  // checkpoint comes of it.
  if (state->store_failures > 0) {
    agent_event_forward(a.events(),
                        ev::Warning{"checkpoint_write_failed",
                                    fmt::format("checkpoint: {} file(s) could not be saved for rewinding: {}",
                                                state->store_failures, state->last_store_failure)},
                        "checkpoint warning", loop::kTarget);
  }
  auto finalized = tools::checkpoint_finalize(*state);
  if (!finalized) return std::nullopt;
  const auto id_time = base::now();
  const auto created = base::now();
  // The turn index the pending checkpoint belongs to is the turn that opened it.
  auto record = checkpoint_record(*finalized, a.user_turn_count, id_time, created);
  auto r = a.writer().append(record);
  if (!r) {
    agent_event_forward(a.events(),
                        ev::Warning{"checkpoint_finalize", "failed to append checkpoint: " + r.error().to_string()},
                        "checkpoint warning", loop::kTarget);
    return std::nullopt;
  }
  return std::move(record.id);
}

namespace loop {
// Lets code that holds only the AgentState close a checkpoint without having a MainLoop.
std::optional<std::string> finalize_turn_checkpoint(AgentState& agent) {
  return MainLoop::finalize_pending_checkpoint(agent);
}
}  // namespace loop

// The returned callable can be run once: it moves the settings into its MainLoop, and a second
// call would start from what the move left behind.
AgentMainLoop make_agent_main_loop(AgentLoopSettings settings) {
  return [settings = std::move(settings)](AgentTaskState& task) mutable {
    MainLoop loop(std::move(settings), task);
    loop.run();
  };
}

}  // namespace tevra::agent
