// The main loop's slash commands: the services and context they run with, the session's clearing
// and the system prompt's rebuild.
#include "core/agent/loop/main_loop_internal.h"

namespace tevra::agent {

// Most of what is handed out is a raw pointer into the loop's own state, so a command that writes
// through it changes the live history, counters or queue at once. The two callbacks capture
// `this`; the services are built afresh for each command and must not outlive the loop.
LoopServices MainLoop::loop_services() {
  LoopServices s;
  s.history = &a_.history;
  s.user_turn_count = &a_.user_turn_count;
  s.effort = &a_.effort;
  s.prompt_tokens = &a_.prompt_tokens;
  s.output_tokens = &a_.output_tokens;
  s.deferred_commands = &a_.deferred;
  s.task = &a_.task;
  s.allow_list = &a_.allow_list;
  // The task runs to its end inside this call, so the command that asked for it waits for the
  // whole turn.
  s.run_prompt = [this](cmd::Prompt p) {
    TaskInput in;
    in.prompt = std::move(p.text);
    in.images = std::move(p.attachments);
    run_task(std::move(in));
  };
  s.clear_session = [this] { return clear_session(); };
  return s;
}

// The clear rotation; `reload_memory` reads the memory files again afterwards (a space switch
// brings its own).
std::optional<fs::path> MainLoop::clear_session(bool reload_memory) {
  // The counters go with the history because they describe it: the next task starts again at turn
  // index 0, with token totals of 0.
  a_.history.clear();
  a_.announced_names.clear();
  a_.prompt_tokens = 0;
  a_.output_tokens = 0;
  a_.user_turn_count = 0;
  a_.compaction->reset_prompt_state();
  if (auto& map = a_.config().hook_context) {
    std::lock_guard lock(map->mu);
    map->by_call.clear();
  }
  if (auto todos = a_.config().shared.todo_store) {
    std::lock_guard lock(todos->mu);
    todos->store = session::TodoStore{};
  }
  if (auto cache = a_.config().shared.read_window_cache) cache->clear();
  if (auto reports = a_.config().shared.guard_reports) reports->replace({});
  // A new tracker takes the old one's place instead of being emptied; whoever still holds the old
  // pointer goes on with the old object.
  a_.read_tracker = std::make_shared<tools::ReadTracker>();
  // Unlike the optional members tested above, `loaded_skills` is dereferenced directly and has to
  // be set.
  skills::forget_loaded_skills(*a_.config().shared.loaded_skills);
  const session::HeaderInfo info = session_header_info();
  // The rotation has to come before the governance restore, which reads the log at the path the
  // writer has by then.
  auto rotated = session::session_clear_rotate(a_.writer(), info, base::now());
  // The cleared conversation's summary and facts go with it.
  if (a_.governance) a_.governance->restore_from_log(a_.writer().path());
  // A failed rotation does not end the clear: the state in memory is already gone, so the memory
  // files are still reloaded and the failure only shows in the empty result at the end.
  if (!rotated) {
    // The rotation has logged the warning with its error and written the fallback marker.
    agent_event_forward(a_.events(), ev::Error{"clear: failed to start new session: " + rotated.error().to_string()},
                        "clear rotation error", loop::kTarget);
  }
  if (reload_memory && a_.settings.reload_memory_files) {
    auto files = a_.settings.reload_memory_files();
    // When reading fails, the memory files in use and the prompt built from them stay as they are,
    // and only the error is sent.
    if (files) {
      a_.settings.memory_files = std::move(*files);
      rebuild_system_prompt();
    } else {
      agent_event_forward(a_.events(), ev::Error{files.error()}, "memory reload error", loop::kTarget);
    }
  }
  // The empty result tells `serve_slash` to send no `Cleared` event, since there is no new session
  // path to name.
  if (!rotated) return std::nullopt;
  return *rotated;
}

// A server that was still starting when the session began offers its tools once it is ready:
// at the start of each task the manager's tools replace the list when they differ, and the
// discovery entries follow, as after a space switch.
void MainLoop::refresh_mcp_tools() {
  auto& cfg = a_.config();
  // Sub-agents have tool lists of their own.
  if (!cfg.mcp_manager || a_.settings.subagent_id) return;
  std::vector<tools::ToolHandle> fresh = mcp::mcp_manager_tools(cfg.mcp_manager);
  // Sorted, because `std::includes` and `std::binary_search` below are only right on sorted
  // ranges.
  const auto names = [](const std::vector<tools::ToolHandle>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t->name());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> now = names(fresh);
  const std::vector<std::string> before = names(cfg.tools.extra_tools);
  // Only growth: a server that went away keeps its entries until the next start, as before.
  if (std::includes(before.begin(), before.end(), now.begin(), now.end())) return;
  // Existing handles keep their place and new names are appended. With a and b in the list and b
  // and c from the manager, the result is a, b, c, and b keeps the handle it had.
  std::vector<tools::ToolHandle> merged = cfg.tools.extra_tools;
  for (auto& t : fresh) {
    if (!std::binary_search(before.begin(), before.end(), t->name())) merged.push_back(std::move(t));
  }
  cfg.tools.extra_tools = std::move(merged);
  // The entries are rebuilt from the merged tools and the skills together, so the skills have to
  // be listed again even though only tools were added.
  if (auto& registry = cfg.tools.discovery_registry) {
    std::vector<discovery::SkillListing> skill_listings;
    if (const auto& skills = cfg.shared.skill_registry) {
      for (const auto& [name, skill] : skills->skills) skill_listings.push_back({name, skill.description});
    }
    auto rebuilt = discovery::discovery_registry_rebuild(*registry, mcp::mcp_discovery_listings(cfg.tools.extra_tools),
                                                         skill_listings);
    tools::discovery_registry_set_entries(*registry, rebuilt->entries());
  }
  // Reached only when a new tool name turned up. The prompt is rebuilt only if the instructions'
  // text differs from the one it was built with.
  auto instructions = mcp::mcp_manager_server_instructions(*cfg.mcp_manager);
  if (instructions != a_.settings.mcp_instructions) {
    a_.settings.mcp_instructions = std::move(instructions);
    rebuild_system_prompt();
  }
  // Comes last, so that what is published already has the merged tools, the new instructions and
  // the rebuilt prompt.
  if (a_.settings.publish_live_config) a_.settings.publish_live_config(cfg, a_.settings);
}

// The system prompt follows the memory files in use, and the workspace roots.
void MainLoop::rebuild_system_prompt() {
  // Taken before the early return: without a prompt builder `follow_roots` would otherwise see a
  // difference on each call and come back here for nothing.
  prompt_roots_ = a_.config().added_dirs->snapshot();
  if (!a_.settings.system_prompt_for) return;
  // Text and segments come from one call and are replaced together, so the segments shown in the
  // context report belong to the prompt in use.
  auto [text, segments] = a_.settings.system_prompt_for(a_.settings.memory_files, a_.settings.mcp_instructions);
  a_.settings.system_prompt_text = std::move(text);
  a_.settings.base_segments = std::move(segments);
}

// Every change of the roots (/add-dir, its removal and clearing, a permission edit, a resume)
// reaches the next request: the model is told of the folders it may now work in.
void MainLoop::follow_roots() {
  // Does nothing when a rebuild has just run, as that stored the current snapshot.
  if (a_.config().added_dirs->snapshot() != prompt_roots_) rebuild_system_prompt();
}

// The callbacks capture `this` and read the loop's state when they are called, not when the
// context is built, so a command sees the changes it has made itself.
slash::SlashContext MainLoop::slash_context() {
  auto& cfg = a_.config();
  slash::SlashContext ctx{a_.events(), cfg.working_dir,          a_.writer(),
                          a_.history,  a_.prompt_tokens,         a_.output_tokens,
                          a_.effort,   a_.settings.memory_files, a_.index_switches};
  ctx.home = platform::home_dir();
  ctx.project_key = a_.settings.project_key;
  ctx.cancel = a_.task.cancel;
  if (const auto& registry = cfg.shared.skill_registry) {
    for (const auto& [name, skill] : registry->skills) ctx.skills.skills.emplace_back(name, skill.description);
    ctx.skills.warnings = registry->warnings;
    // The registry pointer is captured by copy, so a lookup uses the same registry as the listing
    // above. A hit by alias comes back under the skill's own name.
    ctx.find_skill = [registry](std::string_view name) -> std::optional<slash::SkillHit> {
      const skills::Skill* skill = skills::registry_lookup_name_or_alias(*registry, name);
      if (skill == nullptr) return std::nullopt;
      return slash::SkillHit{skill->name, skills::render_skill_body(*skill)};
    };
  }
  ctx.mcp_snapshot = [this] { return mcp_picker_snapshot(a_.config().mcp_manager.get()); };
  ctx.doctor_facts = [this] {
    const auto& c = a_.config();
    slash::DoctorFacts f;
    f.profile = a_.settings.profile_name;
    f.provider = a_.settings.provider_name;
    f.model = a_.settings.model_id;
    f.vision_support = a_.settings.supports_images;
    f.vision_fallback = a_.settings.vision_fallback;
    f.vision_fallback_model = a_.settings.vision_fallback_model;
    f.cwd = c.working_dir;
    f.plan_mode = c.plan_mode->load();
    f.approvals_off = c.approval_never;
    f.sandbox_mode = std::string(config::to_string(c.sandbox.mode));
    f.writable_roots = c.sandbox.writable_roots.size();
    f.yolo = c.bypass_permissions;
    // Both the holder and what it holds are tested; a holder with nothing in it counts as not
    // loaded.
    f.permission_rules_loaded = c.rules && c.rules->get() != nullptr;
    for (const auto& m : a_.settings.memory_files) f.memory_files.emplace_back(m.path, m.content.size());
    f.session_end_memory_update = a_.settings.memory_update;
    f.discovery_enabled = c.tools.discovery.enabled;
    f.always_on_tools = c.tools.discovery.always_on.size();
    f.hook_runner_loaded = c.hooks != nullptr;
    if (c.shared.skill_registry) {
      f.skills_loaded = c.shared.skill_registry->skills.size();
      f.skill_warnings = c.shared.skill_registry->warnings.size();
    }
    f.mcp_tools = c.tools.extra_tools.size();
    f.mcp_manager_attached = c.mcp_manager != nullptr;
    f.index_budget_tokens = a_.settings.index_budget_tokens;
    f.live_injection = a_.index_switches.skeleton_injection;
    f.live_skeleton_ready = a_.live_skeleton->try_read().has_value();
    f.max_output_tokens = a_.settings.output_limit;
    f.context_window = a_.settings.context_window;
    f.compact_soft_pct = a_.settings.compact_soft_pct;
    f.compact_hard_pct = a_.settings.compact_hard_pct;
    return f;
  };
  // Stricter than `live_skeleton_ready` above: a text that can be read but is empty counts as
  // ready there and as not loaded here.
  ctx.live_skeleton_loaded = [this] {
    auto text = a_.live_skeleton->try_read();
    return text && !text->empty();
  };
  ctx.start_index_sync = [this] { start_index_sync(/*command=*/true); };
  ctx.context_inputs = [this] {
    slash::ContextReportInputs in;
    for (const auto& seg : a_.settings.base_segments) in.sections.push_back({seg.label, seg.content});
    in.memory_files = a_.settings.memory_files;
    in.working_dir = a_.config().working_dir;
    // The definitions gather in a member, so it is emptied first; otherwise a second report would
    // list each tool twice.
    context_tools_.clear();
    const auto& cfg = a_.config();
    for (const auto& t : tools::agent_config_assemble_tools(cfg.tools, cfg.plan_mode->load())) {
      context_tools_.push_back({t->name(), t->description(), t->input_schema(), {}});
    }
    in.tools = context_tools_;
    if (const auto& reports = cfg.shared.guard_reports) in.guard_reports = reports->snapshot();
    in.budget_tokens = a_.settings.context_window;
    in.max_response_tokens = a_.settings.output_limit;
    return in;
  };
  // The environment points at the live history and both command queues, so a compaction works on
  // the conversation itself. An error becomes cancelled or failed and is passed on in both cases;
  // a success that changed nothing is reported as not applied.
  ctx.compact_now = [this] {
    CompactionCall call;
    call.force = true;
    call.announce_applied = true;
    CompactionEnv env;
    env.history = &a_.history;
    env.session_writer = a_.task.session_writer;
    env.events = a_.events();
    env.commands = &a_.task.commands;
    env.deferred_commands = &a_.deferred;
    env.cancel = a_.task.cancel;
    env.turn_index = a_.user_turn_count;
    auto r = a_.compaction->compact(call, env);
    slash::CompactResult out;
    if (!r) {
      out.kind = r.error().kind == AgentError::Kind::kCancelled ? slash::CompactResult::Kind::kCancelled
                                                                : slash::CompactResult::Kind::kFailed;
      out.error = r.error();
    } else {
      out.kind = r->applied ? slash::CompactResult::Kind::kApplied : slash::CompactResult::Kind::kNotApplied;
    }
    return out;
  };
  ctx.reset_compaction_prompt = [this] { a_.compaction->reset_prompt_state(); };
  // The turn count is taken anew from the reloaded history, because the old one belonged to the
  // conversation before it.
  ctx.on_conversation_reloaded = [this] {
    a_.user_turn_count = count_user_turns(a_.history);
    reload_guard_reports();
    rebuild_activated_tools();
  };
  ctx.on_rewound = [this] { forget_files_seen(); };
  ctx.on_compaction_applied = [this] {
    a_.announced_names.clear();
    skills::reinject_recent_skills(*a_.config().shared.loaded_skills);
  };
  ctx.side_question_base = [this]() -> std::optional<prompt::SideQuestionInput> {
    if (!a_.task.model) return std::nullopt;
    prompt::SideQuestionInput in;
    in.model = a_.settings.model_id;
    in.max_tokens = a_.settings.output_limit;
    in.effort = a_.effort;
    in.provider = a_.task.model;
    in.segments = a_.settings.base_segments;
    return in;
  };
  ctx.side_questions = &side_questions_;
  ctx.session_allow_entries = [this] { return a_.allow_list.rule_texts(); };
  ctx.recent_denials = [] { return permissions::denial_log_snapshot(); };
  // Only the folders added during the session: with /a and /b added and /a also in the settings,
  // the result is /b. The order of adding is kept.
  ctx.session_dirs = [this] {
    std::vector<std::string> from_settings = a_.config().settings_dirs->snapshot();
    std::vector<std::string> out;
    for (std::string& d : a_.config().added_dirs->snapshot()) {
      if (std::find(from_settings.begin(), from_settings.end(), d) == from_settings.end()) out.push_back(std::move(d));
    }
    return out;
  };
  // Left unset without a handler.
  if (a_.settings.add_dir) {
    // The handler takes the command's text form, so the action is turned back into it: removing
    // /src becomes "--remove /src".
    ctx.add_dir = [this](const slash::AddDirAction& action) {
      std::string argument;
      switch (action.kind) {
        case slash::AddDirAction::Kind::kAdd: argument = action.path; break;
        case slash::AddDirAction::Kind::kRemove: argument = "--remove " + action.path; break;
        case slash::AddDirAction::Kind::kList: argument = "--list"; break;
        case slash::AddDirAction::Kind::kClear: argument = "--clear"; break;
      }
      auto services = loop_services();
      a_.settings.add_dir(services, argument);
    };
  }
  return ctx;
}

// False ends the loop. A configured slash handler takes over the whole line, and none of the steps
// below run for it.
bool MainLoop::serve_slash(std::string_view line) {
  auto services = loop_services();
  if (a_.settings.slash) return !a_.settings.slash(services, line).exit_loop;
  auto ctx = slash_context();
  // Paths are compared in order, not contents, so a command that leaves the same list of files
  // causes no rebuild here.
  std::vector<fs::path> memory_before;
  for (const auto& m : a_.settings.memory_files) memory_before.push_back(m.path);
  auto outcome = slash::run_slash_command(ctx, line);
  std::vector<fs::path> memory_after;
  for (const auto& m : a_.settings.memory_files) memory_after.push_back(m.path);
  if (memory_after != memory_before) rebuild_system_prompt();
  follow_roots();
  // Put at the front, so the swap comes before the commands already waiting.
  if (outcome.queued_swap) a_.deferred.push_front(std::move(*outcome.queued_swap));
  switch (outcome.next) {
    case slash::SlashOutcome::Next::kExit: return false;
    case slash::SlashOutcome::Next::kClear: {
      auto path = clear_session();
      if (path) agent_event_forward(a_.events(), ev::Cleared{*path}, "cleared event", loop::kTarget);
      ev::TodoListChanged todos;
      todos.kind = TodoChangeKind::kResumed;
      agent_event_forward(a_.events(), std::move(todos), "todo list changed event", loop::kTarget);
      return true;
    }
    case slash::SlashOutcome::Next::kPrompt: {
      if (!outcome.prompt) return true;
      auto& p = *outcome.prompt;
      // These hooks see the expanded text before any task exists, so a block leaves the history
      // untouched and the loop running. Text that passes still goes through the `UserPromptSubmit`
      // hooks in `run_task`.
      if (p.skill_command_name && a_.hooks_configured()) {
        hooks::hook_event::UserPromptExpansion expansion;
        expansion.expansion_type = "slash_command";
        expansion.command_name = *p.skill_command_name;
        expansion.command_args = p.skill_command_args.value_or("");
        expansion.command_source = "skill";
        expansion.prompt = p.text;
        auto results = a_.run_hooks(expansion, "UserPromptExpansion");
        if (auto reason = last_block_reason(results)) {
          loop::forward(a_.events(), ev::Error{"Prompt expansion blocked by hook: " + *reason}, "forward agent error");
          return true;
        }
      }
      TaskInput in;
      in.prompt = std::move(p.text);
      // The result is passed on, so a supervised agent that is done leaves the loop just as on
      // `kExit`.
      return run_task(std::move(in));
    }
    case slash::SlashOutcome::Next::kContinue: break;
  }
  return true;
}

}  // namespace tevra::agent
