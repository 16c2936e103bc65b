/*
 * Executes slash commands against a SlashContext, which holds the session log, the history, the
 * settings of the session and a set of optional callbacks. A typed line is parsed into a variant
 * and visited by Runner, whose handlers send events, change the context, or fill a SlashOutcome
 * that tells the caller what to do next. Resuming only queues a swap in that outcome;
 * run_swap_session is the step that performs one. Side questions run on threads of their own,
 * which their runner cancels and joins when it is destroyed. Many handlers test a callback before
 * using it and otherwise fall back to defaults or an error text.
 */
#include "core/agent/slash/slash.h"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>

#include "core/agent/slash/export_command.h"
#include "core/agent/slash/slash_git.h"
#include "core/agent/slash/session_commands.h"
#include "core/async/oneshot.h"
#include "core/log/log.h"
#include "core/permissions/engine.h"
#include "core/permissions/settings.h"
#include "core/platform/paths.h"
#include "core/prompt/file_readers.h"
#include "core/prompt/memory.h"
#include "core/session/checkpoint.h"
#include "core/session/replay.h"

namespace tevra::agent::slash {
namespace {

using Next = SlashOutcome::Next;

// The shared way out for events the handlers send. The side-question callback calls
// agent_event_forward itself, through its own copy of the sender, so that it does not need ctx.
void forward(SlashContext& ctx, AgentEvent event, std::string_view what) {
  agent_event_forward(ctx.events, std::move(event), what, kLogTarget);
}

// Despite the event's name, this carries any plain text answer: effort, diff, doctor, hooks and
// index reports as well as memory.
void report(SlashContext& ctx, std::string text, std::string_view what) {
  forward(ctx, ev::MemoryReport{std::move(text)}, what);
}

// Tells the front end only. A handler that also wants the failure kept in the session log calls
// record_error first, as rewind and compact do.
void error(SlashContext& ctx, std::string text, std::string_view what) {
  forward(ctx, ev::Error{std::move(text)}, what);
}

// Appends an `error` record to the session log; a failed append is only logged.
void record_error(SlashContext& ctx, const std::string& message) {
  auto st = ctx.session.append(session::SessionRecord(session::rec::Error{base::now(), message}));
  if (!st) TEVRA_WARN(kLogTarget, "failed to write error record", log::str("e", st.error().message));
}

// Gives failures raised here the tool kind, so that their to_string text is built the same way as
// that of other agent errors.
provider::AgentError tool_error(std::string message) {
  provider::AgentError e;
  e.kind = provider::AgentError::Kind::kTool;
  e.message = std::move(message);
  return e;
}

// ---- rewind ---------------------------------------------------------------------------------------

// Two rewinds of one agent never interleave: the loop serves one command at a time and a rewind
// runs to its end inside its command, so no lock is held across the wait for the picker.
std::expected<std::string, provider::AgentError> rewind_session(SlashContext& ctx, bool& cancelled) {
  // Lists the checkpoints, waits for the user's choice, rewinds, and reloads the conversation if
  // it was part of the choice. Returns the summary text. When the user backs out, it returns an
  // empty string and sets cancelled, so the caller can tell that from a summary and stay silent.
  fs::path log_path = ctx.session.path();
  auto listed = session::list_checkpoints(log_path);
  if (!listed) return std::unexpected(tool_error("list checkpoints: " + listed.error().message));

  // One-time reply channel: the sending half travels inside the picker event, and this function
  // blocks on the receiving half. Passing ctx.cancel lets a cancel end the wait.
  async::OneShot<std::optional<RewindPick>> reply;
  forward(ctx, ev::RewindPicker{std::move(*listed), std::move(reply.sender)}, "rewind picker");
  auto answer = reply.receiver.recv(ctx.cancel);
  // There are two levels of result. A failed receive is an error; a reply that arrives but holds
  // no pick means the user closed the picker.
  if (!answer) return std::unexpected(tool_error("rewind picker: " + std::string(async::to_string(answer.error()))));
  if (!*answer) {
    cancelled = true;
    return std::string();
  }
  const RewindPick& pick = **answer;
  auto outcome = session::rewind_to_checkpoint(log_path, ctx.working_dir, pick.checkpoint_id, pick.mode, &ctx.session);
  if (!outcome) return std::unexpected(tool_error("rewind to checkpoint: " + outcome.error().message));
  // Called once the rewind itself has worked, before the log is reopened, so it runs even if one
  // of the following steps fails.
  if (ctx.on_rewound) ctx.on_rewound();

  // A code-only rewind leaves the conversation alone, so the writer and the history stay as they
  // are.
  if (pick.mode != session::RewindMode::kCode) {
    // The log was cut under the writer's lock; a fresh writer is opened so its view of the file
    // starts at the new end.
    auto reopened = session::session_writer_open_append(log_path);
    if (!reopened) return std::unexpected(tool_error("reopen session: " + reopened.error().message));
    // The writer is swapped inside locked, so that no other user of the session can append through
    // it halfway.
    ctx.session.locked([&](session::SessionWriter& w) { w = std::move(*reopened); });
    auto messages = session::session_load_messages(log_path, session::UnansweredCalls::kMarkInterrupted);
    if (!messages) return std::unexpected(tool_error("reload session messages: " + messages.error().message));
    // The history in memory is replaced only after the cut log has loaded, and the callback comes
    // after that, so it finds the new messages in place.
    ctx.history = std::move(*messages);
    if (ctx.on_conversation_reloaded) ctx.on_conversation_reloaded();
  }
  // Only now is the rewind whole: a front end takes the later turns off its screen on this, never
  // on the pick alone (a rewind that fails leaves the turns standing).
  forward(ctx, ev::Rewound{pick.checkpoint_id, pick.mode}, "rewound");
  return rewind_summary_text(pick.mode, pick.checkpoint_id, outcome->restored_files, outcome->skipped_files,
                             outcome->truncated_jsonl);
}

// ---- permissions ------------------------------------------------------------------------------------

std::expected<PermissionsSnapshot, std::string> permissions_snapshot(SlashContext& ctx) {
  // Gathers the rules for the permissions picker, with the layer each came from. Entries are
  // appended in the order user, shared project, local project, then session. Nothing is merged: a
  // rule found in two layers appears twice, with different scopes.
  fs::path user_folder = ctx.home ? permissions::user_settings_folder(*ctx.home)
                                  : platform::dir_from_env("TEVRA_HOME", fs::path("/"));
  const fs::path project_file = ctx.working_dir / ".pavix" / "settings.json";
  const std::pair<fs::path, PermissionScope> layers[] = {
      {user_folder / "settings.json", PermissionScope::kUserGlobal},
      {project_file, PermissionScope::kProjectShared},
      {ctx.working_dir / ".pavix" / "settings.local.json", PermissionScope::kProjectLocal}};
  PermissionsSnapshot snap;
  snap.settings_path = project_file;
  auto add_rules = [](std::vector<LayeredRule>& to, const std::vector<std::string>& from, PermissionScope scope) {
    for (const std::string& r : from) to.push_back(LayeredRule{r, scope});
  };
  for (const auto& [file, scope] : layers) {
    // Running in the home folder, the project file is the user file: it is one layer, not two.
    if (scope == PermissionScope::kProjectShared && file == layers[0].first) continue;
    auto loaded = prompt::load_permission_lists(file);
    // One layer that fails to load fails the whole snapshot, so the picker is not opened with a
    // partial set of rules.
    if (!loaded) return std::unexpected(loaded.error().to_string());
    const permissions::PermissionsConfig& p = *loaded;
    add_rules(snap.allow, p.allow, scope);
    add_rules(snap.ask, p.ask, scope);
    add_rules(snap.deny, p.deny, scope);
    for (const std::string& d : p.additional_directories) snap.dirs.push_back(LayeredDir{fs::path(d), scope});
  }
  if (ctx.session_allow_entries) add_rules(snap.allow, ctx.session_allow_entries(), PermissionScope::kSession);
  if (ctx.session_dirs) {
    for (std::string& d : ctx.session_dirs())
      snap.dirs.push_back(LayeredDir{fs::path(std::move(d)), PermissionScope::kSession});
  }
  // Built-in denials go into a list of their own, without a scope, apart from the rules that come
  // from settings and the session.
  for (std::string_view r : permissions::builtin_deny_rule_texts()) snap.builtin_deny.emplace_back(r);
  if (ctx.recent_denials) snap.recent_denials = ctx.recent_denials();
  return snap;
}

// The hook configuration as the settings files hold it now; the user layer is skipped without a
// home folder.
std::expected<hook_config::HooksConfig, std::string> load_hooks(SlashContext& ctx) {
  // With a home folder the layered loader does all the merging. Otherwise the two project files
  // are merged here, the shared one first and the local one on top of it.
  if (ctx.home) {
    auto merged = permissions::permissions_load_layered_settings(*ctx.home, ctx.working_dir);
    if (!merged) return std::unexpected(merged.error().to_string());
    return merged->hooks;
  }
  hook_config::HooksConfig out;
  for (const fs::path& file :
       {ctx.working_dir / ".pavix" / "settings.json", ctx.working_dir / ".pavix" / "settings.local.json"}) {
    auto loaded = permissions::settings_json_load(file);
    if (!loaded) return std::unexpected(loaded.error().to_string());
    out = hook_config::hooks_config_merge(std::move(out), loaded->hooks);
  }
  return out;
}

// ---- the handlers -------------------------------------------------------------------------------------

struct Runner {
  SlashContext& ctx;
  SlashOutcome out;

  // Exit and clear do nothing themselves; the caller acts on the value in out.next.
  void operator()(const parsed::Exit&) { out.next = Next::kExit; }
  void operator()(const parsed::Clear&) { out.next = Next::kClear; }

  void operator()(const parsed::Rewind&) {
    bool cancelled = false;
    auto summary = rewind_session(ctx, cancelled);
    if (!summary) {
      std::string text = "rewind: " + summary.error().to_string();
      // Recorded before it is sent, because the send moves the text away.
      record_error(ctx, text);
      error(ctx, std::move(text), "rewind error");
      return;
    }
    if (!cancelled) report(ctx, std::move(*summary), "rewind report");
  }

  void operator()(const parsed::ResumePicker&) {
    forward(ctx, resume_picker_request(ctx.session.path(), ctx.working_dir, ctx.home, ctx.project_key),
            "resume picker request");
  }

  // Checks the target here but leaves the current session open; the swap is handed back in the
  // outcome. Both kinds of refusal are sent as error events and differ in the label alone.
  void operator()(const parsed::ResumeSession& c) {
    auto target = resume_target(ctx.session.path(), c.id, ctx.project_key);
    if (!target) {
      error(ctx, target.error().message, target.error().space_guard ? "resume guard notice" : "resume error");
      return;
    }
    out.queued_swap = cmd::SwapSession{*target, SessionSwapKind::kResume};
  }

  void operator()(const parsed::SpacePicker&) {
    ProjectList list = space_load_project_list();
    // The session's own project key takes priority; the host list's idea of the current project is
    // used when the session has none.
    std::optional<std::string> current = ctx.project_key ? ctx.project_key : std::move(list.current);
    forward(ctx, ev::SpacePickerRequest{std::move(list.spaces), std::move(current)}, "space picker request");
  }
  void operator()(const parsed::SpaceSwitchTo& c) { run_switch_space(ctx, c.project_key); }

  void operator()(const parsed::BranchSession& c) {
    auto ready = branch_session(ctx.session.path(), c.name, base::now());
    if (!ready) {
      // A failed branch is sent as a report, not as an error event, and is not written to the log.
      report(ctx, "branch failed: " + ready.error(), "branch failure");
      return;
    }
    forward(ctx, std::move(*ready), "branch ready");
  }

  void operator()(const parsed::EffortSet& c) {
    // Kept in the context, from which later side questions take their effort as well.
    ctx.effort = c.effort;
    report(ctx, "effort: " + std::string(provider::to_string(ctx.effort)), "effort report");
  }
  void operator()(const parsed::EffortShow&) {
    report(ctx, "effort: " + std::string(provider::to_string(ctx.effort)), "effort report");
  }

  // Fills in a question and hands it to the runner, whose thread answers it while the command
  // returns at once. It needs both a base input and a runner; without either, the user gets the
  // error event for side questions.
  void operator()(const parsed::SideQuestion& c) {
    std::optional<prompt::SideQuestionInput> base = ctx.side_question_base ? ctx.side_question_base() : std::nullopt;
    if (!base || !ctx.side_questions) {
      forward(ctx, ev::BtwSideQuestionError{"side questions are not available: no model provider"},
              "btw side question error");
      return;
    }
    base->question = c.question;
    base->conversation = ctx.history;
    base->effort = ctx.effort;
    // The callback runs on the question's thread, so it captures a copy of the sender and not a
    // reference to ctx, which belongs to the command's caller.
    EventSender events = ctx.events;
    base->send = [events](prompt::SideQuestionEvent e) {
      AgentEvent out = std::visit(
          [](auto&& v) -> AgentEvent {
            using T = std::decay_t<decltype(v)>;
            // Maps each side event to its front-end event by type. The last branch takes whatever
            // remains and reads its message, so a new kind of event needs a branch of its own or
            // it will be shown as an error or fail to compile.
            if constexpr (std::is_same_v<T, prompt::side_event::Started>) {
              return ev::BtwSideQuestionStarted{std::move(v.question)};
            } else if constexpr (std::is_same_v<T, prompt::side_event::Delta>) {
              return ev::BtwSideQuestionDelta{std::move(v.text)};
            } else if constexpr (std::is_same_v<T, prompt::side_event::Finished>) {
              return ev::BtwSideQuestionFinished{};
            } else {
              return ev::BtwSideQuestionError{std::move(v.message)};
            }
          },
          std::move(e));
      return agent_event_forward(events, std::move(out), "btw side question event", kLogTarget);
    };
    ctx.side_questions->start(std::move(*base));
  }
  void operator()(const parsed::SideQuestionUsage&) { report(ctx, "Usage: /btw <your question>", "btw usage hint"); }

  void operator()(const parsed::Cost&) {
    forward(ctx, ev::CostReport{ctx.input_tokens, ctx.output_tokens, 0.0}, "cost report");
  }

  void operator()(const parsed::Export& c) {
    ExportRequest req{ctx.session.path(), ctx.working_dir, ctx.home, c.path, c.include_tools, base::now()};
    auto done = export_session(req);
    if (!done) {
      error(ctx, "export: " + done.error().to_string(), "export error");
      return;
    }
    forward(ctx, ev::ExportComplete{done->path, done->bytes, done->message_count}, "export report");
  }

  void operator()(const parsed::Context&) {
    // The callback may supply the rest of the inputs, but the history is set from the context
    // regardless, and the working folder is filled in if it is empty.
    ContextReportInputs in = ctx.context_inputs ? ctx.context_inputs() : ContextReportInputs{};
    in.history = ctx.history;
    if (in.working_dir.empty()) in.working_dir = ctx.working_dir;
    forward(ctx, ev::ContextReport{build_context_report(in)}, "context report");
  }

  // A reset only clears the custom prompt through its callback: it compacts nothing and sends no
  // event from here. Otherwise the compaction runs inside this call, and its result decides what
  // is sent.
  void operator()(const parsed::Compact& c) {
    if (c.reset) {
      if (ctx.reset_compaction_prompt) ctx.reset_compaction_prompt();
      return;
    }
    if (!ctx.compact_now) {
      std::string text = "compact: " + tool_error("compaction is not available").to_string();
      record_error(ctx, text);
      error(ctx, std::move(text), "compaction error");
      return;
    }
    CompactResult r = ctx.compact_now();
    switch (r.kind) {
      case CompactResult::Kind::kCancelled:
        // A cancelled compaction ends with a Done event carrying the cancelled reason, and no
        // error is recorded.
        forward(ctx, ev::Done{StopReason{StopReason::Kind::kCancelled, {}}}, "compact cancellation");
        break;
      case CompactResult::Kind::kFailed: {
        std::string text = "compact: " + r.error.to_string();
        record_error(ctx, text);
        error(ctx, std::move(text), "compaction error");
        break;
      }
      case CompactResult::Kind::kApplied:
        // Success is passed on through the callback alone; this handler sends no text. A result of
        // kNotApplied is silent too.
        if (ctx.on_compaction_applied) ctx.on_compaction_applied();
        break;
      case CompactResult::Kind::kNotApplied: break;
    }
  }

  void operator()(const parsed::MemoryPicker&) {
    // Without a home folder the user path is built from the current directory, giving
    // ./.pavix/AGENTS.md.
    fs::path user = (ctx.home ? *ctx.home : fs::path(".")) / ".pavix";
    forward(ctx,
            ev::MemoryPickerRequest{user / "AGENTS.md", ctx.working_dir / "AGENTS.md",
                                    ctx.working_dir / ".pavix" / "memory"},
            "memory picker request");
  }
  void operator()(const parsed::MemoryShow&) {
    // Prints the files held in the context, which may be older than those on disk until a reload
    // replaces them.
    report(ctx, memory_show_text(ctx.memory_files, ctx.working_dir), "memory contents");
  }
  void operator()(const parsed::MemoryReload&) {
    auto files = prompt::memory_reload(ctx.memory_off, ctx.working_dir, ctx.home);
    if (!files) {
      // Built by hand because tool_error would mark it as a tool failure, while this one is of the
      // I/O kind.
      provider::AgentError e;
      e.kind = provider::AgentError::Kind::kIo;
      e.message = files.error();
      error(ctx, e.to_string(), "memory reload error");
      return;
    }
    // Assigned only after a successful reload, so a failure leaves the previously loaded files in
    // use.
    ctx.memory_files = std::move(*files);
    report(ctx, memory_reload_text(ctx.memory_files, ctx.working_dir), "memory reload report");
  }
  void operator()(const parsed::MemoryValidate&) {
    // Looks up the candidate files anew and does not change ctx.memory_files, so validating has no
    // effect on what the session uses.
    auto candidates = prompt::memory_load_default(ctx.working_dir, ctx.home);
    report(ctx, memory_validate_text(memory_discovery_rows(candidates), ctx.working_dir), "memory validate report");
  }
  void operator()(const parsed::Skills&) { report(ctx, skills_text(ctx.skills), "skills list"); }

  // A bare /hooks means "list". Settings are loaded inside the branches that need them, so a usage
  // hint or an unknown subcommand still gets its answer when a settings file is broken.
  void operator()(const parsed::Hooks& c) {
    std::string sub = c.subcommand.value_or("list");
    if (sub == "list") {
      auto config = load_hooks(ctx);
      if (!config) return error(ctx, "hooks: " + config.error(), "hooks error");
      return report(ctx, hooks_list_text(*config), "hooks list");
    }
    if (sub == "show") {
      if (!c.rest || c.rest->empty()) return report(ctx, std::string(kHooksShowUsage), "hooks show usage");
      auto config = load_hooks(ctx);
      if (!config) return error(ctx, "hooks: " + config.error(), "hooks show error");
      return report(ctx, hooks_show_text(*config, *c.rest), "hooks show");
    }
    report(ctx, hooks_unknown_subcommand_text(sub), "hooks unknown subcommand");
  }

  void operator()(const parsed::AddDirPrompt&) { forward(ctx, ev::AddDirInputRequested{}, "add-dir input request"); }
  void operator()(const parsed::AddDir& c) {
    if (!ctx.add_dir) return error(ctx, unavailable_text("/add-dir"), "add-dir error");
    // The callback takes over from here; this handler sends nothing after it.
    ctx.add_dir(c.action);
  }

  // On, off and sync-mode change switches in the context, which last for this session. An action
  // that matches none of the named ones falls through to the status report. The sync branch sends
  // its own messages and returns early, while the others share the report at the end.
  void operator()(const parsed::Index& c) {
    std::string text;
    if (c.action == "off") {
      ctx.index.skeleton_injection = false;
      text = "Code index skeleton injection disabled for this session.";
    } else if (c.action == "on") {
      ctx.index.skeleton_injection = true;
      text = "Code index skeleton injection enabled for this session.";
    } else if (c.action == "sync") {
      if (!ctx.start_index_sync) return report(ctx, "Code index sync failed: no code index.", "index report");
      // Said before the sync starts: its own report may come at once, and must come after this.
      report(ctx, "Code index sync started.", "index report");
      ctx.start_index_sync();
      return;
    } else if (c.action.starts_with("sync-mode ")) {
      text = index_sync_mode(c.action, ctx.index);
    } else {
      fs::path db = index_db_path(ctx.working_dir);
      std::error_code ec;
      // With an error code, exists does not throw; a path that cannot be checked is reported as
      // not built.
      bool built = fs::exists(db, ec);
      text = index_status_text(db, built, ctx.index, ctx.live_skeleton_loaded && ctx.live_skeleton_loaded());
    }
    report(ctx, std::move(text), "index report");
  }

  void operator()(const parsed::Diff& c) { report(ctx, git_diff_text(ctx.working_dir, c.args), "git diff output"); }
  void operator()(const parsed::Help&) { forward(ctx, ev::HelpRequested{help_text()}, "help"); }
  void operator()(const parsed::Doctor&) {
    DoctorFacts facts = ctx.doctor_facts ? ctx.doctor_facts() : DoctorFacts{};
    // Default facts have no working folder, so the report takes the one from the context.
    if (facts.cwd.empty()) facts.cwd = ctx.working_dir;
    report(ctx, doctor_report(facts), "doctor report");
  }
  void operator()(const parsed::Init&) {
    out.next = Next::kPrompt;
    // Hands a prompt back in the outcome instead of sending an event. The two empty fields are the
    // skill name and arguments, which the skill handler fills in.
    out.prompt = SlashPrompt{init_prompt(), std::nullopt, std::nullopt};
  }
  void operator()(const parsed::Mcp&) {
    forward(ctx, ev::McpPickerRequest{ctx.mcp_snapshot ? ctx.mcp_snapshot() : McpPickerSnapshot{}},
            "mcp picker request");
  }
  void operator()(const parsed::Permissions&) {
    auto snap = permissions_snapshot(ctx);
    if (!snap) return error(ctx, "/permissions: " + snap.error(), "permissions error");
    forward(ctx, ev::PermissionsPickerRequest{std::move(*snap)}, "permissions picker request");
  }

  void operator()(const parsed::Rename& c) {
    // Both a missing name and a finished rename end here without touching out. A failed write to
    // the log is only logged, and the acknowledgement below is still sent.
    if (!c.name) return error(ctx, "Usage: /rename <name>", "rename usage error");
    auto st = ctx.session.append(session::SessionRecord(session::rec::SessionRenamed{base::now(), *c.name}));
    if (!st) TEVRA_WARN(kLogTarget, "failed to write session rename record", log::str("e", st.error().message));
    report(ctx, "Session renamed to: " + *c.name, "rename ack");
  }

  // Reached for names that are not built-in commands. If a skill matches, its text becomes the
  // next prompt: `/deploy prod` gives the tag with the skill's name, an empty line, the skill's
  // body, then "prod" on a new line. Without a match, or without a lookup callback, the command is
  // unknown.
  void operator()(const parsed::SkillOrUnknown& c) {
    std::optional<SkillHit> hit = ctx.find_skill ? ctx.find_skill(c.name) : std::nullopt;
    if (!hit) return error(ctx, "unknown slash command: /" + c.name, "slash command error");
    std::string text = "<command-name>" + hit->name + "</command-name>\n\n" + hit->rendered_body;
    if (c.args && !c.args->empty()) text += "\n" + *c.args;
    out.next = Next::kPrompt;
    // The outcome carries the name as it was typed, while the tag uses the name the lookup
    // returned. Missing arguments become an empty string rather than staying unset.
    out.prompt = SlashPrompt{std::move(text), c.name, c.args.value_or("")};
  }

  void operator()(const parsed::Invalid& c) {
    // No slash is added here, unlike for an unknown skill; the message is appended as the parser
    // gave it.
    error(ctx, "unknown slash command: " + c.message, "slash command error");
  }
};

}  // namespace

// ---- side questions -----------------------------------------------------------------------------------

SideQuestionRunner::~SideQuestionRunner() {
  // Cancel first, then join: in the other order the destructor would wait for running questions to
  // finish by themselves.
  stop_.cancel();
  join_all();
}

// Starts a thread for the question and clears away those that have ended. With A done, B running
// and C done, the partition moves B to the front, A and C are taken out, and the list becomes B
// and the new thread.
void SideQuestionRunner::start(prompt::SideQuestionInput input) {
  std::vector<Running> finished;
  {
    std::lock_guard lock(mu_);
    // Questions that have ended are joined here, so a long session does not pile up threads.
    auto keep = std::partition(threads_.begin(), threads_.end(), [](const Running& r) { return !r.done->load(); });
    std::move(keep, threads_.end(), std::back_inserter(finished));
    threads_.erase(keep, threads_.end());
    // Shared between the thread and its list entry, because entries move when the vector is
    // partitioned or grows, and the thread needs an address that stays put.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // A child of stop_, so that the cancel in the destructor reaches this question.
    async::CancelToken cancel = stop_.child();
    threads_.push_back(Running{async::JoinThread("btw-question",
                                                 [in = std::move(input), cancel, done]() mutable {
                                                   prompt::side_question_task(std::move(in), cancel);
                                                   // Set as the thread's last step, so joining a thread
                                                   // marked done takes hardly any time.
                                                   done->store(true);
                                                 }),
                               done});
  }
  // Joined after the lock is released, so that waiting here does not hold up another user of the
  // list.
  for (Running& r : finished) r.thread.join();
}

// Takes the whole list under the lock and joins outside it, leaving the runner empty. It cancels
// nothing; it waits for the questions to end, so a caller in a hurry must cancel first.
void SideQuestionRunner::join_all() {
  std::vector<Running> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (Running& r : threads) r.thread.join();
}

// ---- entry points -------------------------------------------------------------------------------------

SlashOutcome run_parsed_slash_command(SlashContext& ctx, ParsedSlashCommand command) {
  Runner runner{ctx, {}};
  // The runner is passed by name, so visit works on this object and the outcome written by the
  // handler can be moved out below.
  std::visit(runner, command);
  return std::move(runner.out);
}

SlashOutcome run_slash_command(SlashContext& ctx, std::string_view line) {
  return run_parsed_slash_command(ctx, parse_slash_command(line));
}

// Moves the session to another log, or reopens the same one. The hold and the writer for the
// target are both obtained before anything changes, so on a false return the current session is
// still in place. Resetting the conversation comes after that.
bool run_swap_session(SlashContext& ctx, const cmd::SwapSession& swap) {
  // Another session is held as the current one is: one that another pavix has open is refused.
  std::optional<session::SessionHold> hold;
  const bool other_session = ctx.session.path() != swap.target;
  // A hold is taken only for a different log and only if the current session has one; reopening
  // the session's own log keeps the hold it already has.
  if (other_session && ctx.session.holds()) {
    auto taken = session::SessionHold::take(swap.target);
    if (!taken) {
      TEVRA_WARN(kLogTarget, "swap session failed to hold target", log::str("e", taken.error().message));
      error(ctx, "swap session failed: " + taken.error().message, "swap error");
      return false;
    }
    hold = std::move(*taken);
  }
  auto writer = session::session_writer_open_append(swap.target);
  if (!writer) {
    TEVRA_WARN(kLogTarget, "swap session failed to open target", log::str("e", writer.error().message));
    error(ctx, "swap session failed: " + writer.error().message, "swap error");
    return false;
  }
  if (other_session) {
    // Writer and hold change over together, so the session does not write to one log while holding
    // another.
    ctx.session.replace(std::move(*writer), std::move(hold));
  } else {
    ctx.session.locked([&](session::SessionWriter& w) { w = std::move(*writer); });
  }
  // Only a resume reloads the conversation from the target. Other kinds of swap keep the history
  // and the token counts.
  if (swap.kind == SessionSwapKind::kResume) {
    auto messages = session::session_load_messages(swap.target, session::UnansweredCalls::kMarkInterrupted);
    // The swap has already happened, so a log whose messages cannot be loaded leaves an empty
    // history, not the old session's messages.
    ctx.history = messages ? std::move(*messages) : std::vector<provider::Message>{};
    if (ctx.reset_compaction_prompt) ctx.reset_compaction_prompt();
    ctx.input_tokens = 0;
    ctx.output_tokens = 0;
  }
  // Sent last, so that whoever receives it finds the writer, history and counters already changed.
  forward(ctx, ev::SessionSwapped{swap.target, swap.kind}, "session swap event");
  return true;
}

std::string unavailable_text(std::string_view name) { return std::string(name) + " is not available in this build"; }

// Records the switch in the session log, where session_log_project_key later finds it when a
// resume is checked. It does not change ctx.project_key. A failed write is only logged, and the
// event is sent all the same.
void run_switch_space(SlashContext& ctx, const std::string& project_key) {
  auto st = ctx.session.append(session::SessionRecord(session::rec::ProjectSwitched{base::now(), project_key}));
  if (!st) TEVRA_WARN(kLogTarget, "failed to write project switch record", log::str("e", st.error().message));
  std::optional<std::string> name;
  // The loop keeps the temporary list alive while it runs. The host's file is read again for each
  // switch, so the name is the one it holds now.
  for (const protocol::Space& s : space_load_project_list().spaces) {
    // A matching space with an empty display name is passed over, so the event then carries no
    // name instead of an empty one.
    if (s.project_key == project_key && !s.display_name.empty()) {
      name = s.display_name;
      break;
    }
  }
  forward(ctx, ev::SpaceSwitched{project_key, std::move(name)}, "space switch event");
}

}  // namespace tevra::agent::slash
