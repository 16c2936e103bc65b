// The main loop's control messages: each command it receives, a space bundle's application, the
// old MCP manager's drain and a cancelled turn's rollback.
#include "core/agent/loop/main_loop_internal.h"

namespace tevra::agent {

// ---- commands -------------------------------------------------------------------------------

std::optional<AgentCommand> MainLoop::next_command() {
  // Deferred commands go first, ahead of the cancellation check and the channel. While any remain,
  // the senders in served_ stay unanswered, so a command counts as served only once its follow-ups
  // have run too.
  if (!a_.deferred.empty()) {
    AgentCommand c = std::move(a_.deferred.front());
    a_.deferred.pop_front();
    return c;
  }
  // Everything the served commands queued for themselves is done: they are served.
  for (auto& served : served_) (void)served.send(std::monostate{});
  // Emptied so that each sender is answered once; the next call starts with a clean list.
  served_.clear();
  if (a_.task.cancel.is_cancelled()) {
    TEVRA_DEBUG(loop::kTarget, "agent shutdown requested");
    return std::nullopt;
  }
  // Blocks until a command arrives or the token is cancelled. An empty result ends the loop either
  // way, but only cancellation is logged as a shutdown.
  auto c = a_.task.commands.recv(a_.task.cancel);
  if (!c) {
    if (a_.task.cancel.is_cancelled()) TEVRA_DEBUG(loop::kTarget, "agent shutdown requested");
    return std::nullopt;
  }
  return std::move(*c);
}

namespace {

// Depends on T so that the static_assert in serve() fires only when a command type really reaches
// the last branch. A plain false there could be rejected even with every command handled.
template <class>
inline constexpr bool kUnservedCommand = false;

}  // namespace

// False ends the loop.
bool MainLoop::serve(AgentCommand command) {
  follow_roots();
  // The visitor takes the command by non-const reference because the branches move texts,
  // attachments and reply handles out of it.
  return std::visit(
      [&](auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Prompt>) {
          // Parked before the task runs; next_command() answers it once the deferred queue is
          // empty, not when run_task() returns.
          served_.push_back(std::move(c.served));
          TaskInput in;
          in.prompt = std::move(c.text);
          in.images = std::move(c.attachments);
          return run_task(std::move(in));
        } else if constexpr (std::is_same_v<T, cmd::QueuedPrompts>) {
          TaskInput in;
          bool first = true;
          for (auto& t : c.texts) {
            // Blank texts are dropped and the first one left becomes the prompt. For example "",
            // "a", " ", "b" gives the prompt "a" and one extra text, "b".
            if (base::trim_ws(t).empty()) continue;
            if (first) {
              in.prompt = std::move(t);
              first = false;
            } else {
              in.extra_texts.push_back(std::move(t));
            }
          }
          // Nothing but blanks: no task is started and the loop goes on.
          if (first) return true;
          return run_task(std::move(in));
        } else if constexpr (std::is_same_v<T, cmd::BackgroundWake>) {
          return serve_wake(c);
        } else if constexpr (std::is_same_v<T, cmd::SlashCommand>) {
          served_.push_back(std::move(c.served));
          return serve_slash(c.line);
        } else if constexpr (std::is_same_v<T, cmd::ShellCommand>) {
          auto services = loop_services();
          if (a_.settings.shell) {
            a_.settings.shell(services, c.command);
          } else {
            loop::forward(a_.events(), ev::Error{"shell commands are not available in this build"},
                          "forward shell error");
          }
          return true;
        } else if constexpr (std::is_same_v<T, cmd::SetEffort>) {
          a_.effort = c.effort;
          return true;
        } else if constexpr (std::is_same_v<T, cmd::SetPlanMode>) {
          // Written through the pointer instead of replacing it, so other holders of the same flag
          // see the change.
          a_.config().plan_mode->store(c.on);
          return true;
        } else if constexpr (std::is_same_v<T, cmd::SetAcceptEdits>) {
          a_.config().accept_edits->store(c.on);
          return true;
        } else if constexpr (std::is_same_v<T, cmd::Noop> || std::is_same_v<T, cmd::CompactDecision>) {
          // Nothing to do when one of these arrives here; the loop just takes the next command.
          return true;
        } else if constexpr (std::is_same_v<T, cmd::ReconnectMcpServer>) {
          reconnect_mcp_server(a_.config().mcp_manager, c.server, a_.events());
          return true;
        } else if constexpr (std::is_same_v<T, cmd::SwitchSpace>) {
          auto ctx = slash_context();
          slash::run_switch_space(ctx, c.project_key);
          return true;
        } else if constexpr (std::is_same_v<T, cmd::ApplySpaceBundle>) {
          if (c.bundle) apply_space_bundle(*c.bundle);
          return true;
        } else if constexpr (std::is_same_v<T, cmd::SwapSession>) {
          auto ctx = slash_context();
          // The swap runs first, and after_resume() follows only if it succeeded and was a resume;
          // other kinds of swap skip it.
          if (slash::run_swap_session(ctx, c) && c.kind == SessionSwapKind::kResume) after_resume();
          return true;
        } else if constexpr (std::is_same_v<T, cmd::RollbackCancelledTurn>) {
          rollback_cancelled_turn();
          return true;
        } else if constexpr (std::is_same_v<T, cmd::EditPermissions>) {
          if (a_.settings.edit_permissions) {
            auto services = loop_services();
            a_.settings.edit_permissions(services, c);
          } else {
            loop::forward(a_.events(), ev::Error{"this command is not available in this build"}, "forward agent error");
          }
          return true;
        } else {
          // Every command has a branch above: a new one does not compile until it has its own.
          static_assert(kUnservedCommand<T>, "a command without a branch");
        }
      },
      command);
}

// Puts a switched-to space's parts in place of the old ones: configuration, discovery entries,
// a fresh session log, the managed memory files, then SpaceSwitchApplied.
void MainLoop::apply_space_bundle(protocol::SpaceBundle& bundle) {
  // A reference, so each assignment below changes the live configuration. Parts of the bundle are
  // copied, not moved: its skills, MCP tools and project key are read again further down.
  auto& cfg = a_.config();
  a_.settings.project_key = bundle.project_key;
  cfg.shared.skill_registry = bundle.skills;
  cfg.hooks = bundle.hook_runner;
  // Built from the hooks just assigned, so it has to follow them. A bundle without hooks clears
  // the runner, and the old space's hooks stop applying.
  a_.tool_hooks = cfg.hooks ? make_tool_hook_runner(cfg.hooks, a_.hook_common(), a_.task.session_writer, a_.task.events)
                            : nullptr;
  cfg.managed_dir = bundle.managed_dir ? std::optional<std::string>(bundle.managed_dir->string()) : std::nullopt;
  cfg.tools.extra_tools = bundle.mcp_tools;
  // Cleared even when the bundle brings no agents, so none of the old space's definitions remain.
  cfg.tools.agent_definitions.clear();
  if (bundle.agents) {
    for (const auto& [name, def] : bundle.agents->agents)
      cfg.tools.agent_definitions.push_back({name, def.description});
  }
  a_.settings.mcp_instructions = bundle.mcp_instructions;
  cfg.shared.mcp_states = bundle.mcp_manager;
  // The new manager is in place before the old one is handed off, so the configuration never
  // points at a manager being shut down. Without an old manager there is nothing to drain.
  if (auto old = std::exchange(cfg.mcp_manager, bundle.mcp_manager)) drain_mcp_manager(std::move(old));

  if (auto& registry = cfg.tools.discovery_registry) {
    std::vector<discovery::SkillListing> skill_listings;
    if (bundle.skills) {
      for (const auto& [name, skill] : bundle.skills->skills) skill_listings.push_back({name, skill.description});
    }
    auto fresh = discovery::discovery_registry_rebuild(*registry, mcp::mcp_discovery_listings(bundle.mcp_tools),
                                                       skill_listings);
    if (cfg.tools.discovered) discovery::discovery_prune_activated(*registry, *cfg.tools.discovered);
    // In place: tool_search holds this registry.
    tools::discovery_registry_set_entries(*registry, fresh->entries());
  }

  // Memory is not reloaded here because the managed files are swapped by hand just below.
  auto rotated = clear_session(/*reload_memory=*/false);
  // Only managed files belong to the space. Files of other scopes stay in their order, and the new
  // managed ones go in front of them.
  std::erase_if(a_.settings.memory_files,
                [](const prompt::MemoryFile& m) { return m.scope == prompt::MemoryScope::kManaged; });
  a_.settings.memory_files.insert(a_.settings.memory_files.begin(), bundle.managed_memory_files.begin(),
                                  bundle.managed_memory_files.end());
  // Has to wait until the instructions, tools and memory files above are replaced, or the prompt
  // would be built from the old space's parts.
  rebuild_system_prompt();
  if (a_.settings.publish_live_config) a_.settings.publish_live_config(cfg, a_.settings);

  ev::SpaceSwitchApplied applied;
  applied.space = bundle.project_key;
  applied.space_name = bundle.project_name;
  // If the log was not rotated, the path reported is that of the writer still in use.
  applied.new_session_path = rotated ? *rotated : a_.writer().path();
  if (bundle.skills) {
    for (const auto& [name, skill] : bundle.skills->skills) applied.skills.emplace_back(name, skill.description);
  }
  // Sent last, so whoever receives it finds the switch complete.
  agent_event_forward(a_.events(), std::move(applied), "space switch applied event", loop::kTarget);
}

// The old servers are closed on a thread of their own so the loop goes on at once. Detached:
// the shutdown is bounded (about 2 s) and owns the only reference left to the manager.
void MainLoop::drain_mcp_manager(std::shared_ptr<mcp::McpManager> old) {
  try {
    std::thread([old = std::move(old)] {
      // An exception leaving a thread's function would terminate the process, so a failed shutdown
      // is swallowed.
      try {
        mcp::mcp_manager_shutdown(*old);
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the manager is dropped here, which closes its connections as well.
  }
}

// Forgets a cancelled turn that produced nothing: the log is cut before its prompt and the
// conversation reloaded. Any other tail is kept as it is.
void MainLoop::rollback_cancelled_turn() {
  // Set only once the file has been shortened; every earlier way out leaves both log and history
  // untouched.
  bool cut = false;
  // Scan, cut and reopening share one locked section, so no record can be appended between
  // measuring the offset and truncating there.
  a_.writer().locked([&](session::SessionWriter& w) {
    const fs::path path = w.path();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      TEVRA_WARN(loop::kTarget, "rollback cancelled turn: tail scan failed",
                 log::str("e", "cannot open the session log"));
      return;
    }
    // One pass finds the last prompt and what follows it. cut_at is the byte where that prompt
    // starts, in_group says the previous record was also part of it, and cancelled_ends and others
    // count what came after.
    std::uint64_t offset = 0;
    std::uint64_t cut_at = 0;
    bool seen = false;
    bool in_group = false;
    bool model_started = false;
    std::uint64_t cancelled_ends = 0;
    std::uint64_t others = 0;
    std::string line;
    while (std::getline(in, line)) {
      const std::uint64_t line_start = offset;
      // getline strips the newline, hence the extra byte: lines of 40 and 60 bytes put the third
      // line at 0 + 41 + 61 = 102. A last line without a newline overshoots harmlessly, as no
      // later line uses the offset.
      offset += line.size() + 1;
      auto parsed = session::session_record_parse_line(line);
      const auto other = [&] {
        if (seen) ++others;
        in_group = false;
      };
      // An unreadable line after the prompt counts as other content, so it blocks the cut instead
      // of being deleted unnoticed.
      if (!parsed) {
        other();
        continue;
      }
      std::visit(
          [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            namespace rec = session::rec;
            if constexpr (std::is_same_v<R, rec::UserMessage>) {
              // The note that the turn was interrupted is the cancelled turn's own: it goes with it.
              if (r.origin == provider::MessageOrigin::kSynthetic &&
                  (r.content == kInterruptedTurnNote || r.content == protocol::kUnapprovedTurnNote)) {
                in_group = false;
                return;
              }
              if (r.origin != provider::MessageOrigin::kUserInput) return other();
              // User input while a turn is still running belongs to that turn. It does not move
              // the cut point, and it counts as content worth keeping.
              if (model_started) {
                if (seen) ++others;
                in_group = false;
                return;
              }
              // A new prompt restarts the counts, so earlier turns do not matter. Prompts directly
              // after one another form one group and are cut from the first of them.
              if (!(in_group && seen)) {
                cut_at = line_start;
                cancelled_ends = 0;
                others = 0;
              }
              seen = true;
              model_started = false;
              in_group = true;
            } else if constexpr (std::is_same_v<R, rec::AssistantText> || std::is_same_v<R, rec::Thinking> ||
                                 std::is_same_v<R, rec::RedactedThinking> || std::is_same_v<R, rec::ToolCallRecord> ||
                                 std::is_same_v<R, rec::ToolResultRecord> || std::is_same_v<R, rec::TurnResponse>) {
              if (seen) ++others;
              model_started = true;
              in_group = false;
            } else if constexpr (std::is_same_v<R, rec::TurnRequest>) {
              // A request alone is not counted in others: sent but unanswered, it produced
              // nothing.
              model_started = true;
              in_group = false;
            } else if constexpr (std::is_same_v<R, rec::TurnEnd>) {
              // The turn's end clears model_started, so the next user input begins a new group.
              if (std::holds_alternative<session::StopCancelled>(r.stop_reason)) {
                ++cancelled_ends;
              } else if (seen) {
                ++others;
              }
              model_started = false;
              in_group = false;
            } else if constexpr (std::is_same_v<R, rec::Cleared> || std::is_same_v<R, rec::RewindMark>) {
              if (seen) ++others;
              model_started = false;
              in_group = false;
            } else {
              other();
            }
          },
          static_cast<const session::SessionRecord::variant&>(*parsed));
    }
    // The loop above also stops on a read error, and a partial scan could hide records that must
    // be kept.
    if (in.bad()) {
      TEVRA_WARN(loop::kTarget, "rollback cancelled turn: tail scan failed", log::str("e", "read error"));
      return;
    }
    // Prompt, request, cancelled end gives 1 and 0 and is cut. With an assistant text in between,
    // others is 1 and the log stays whole, as it does if a second cancelled end follows.
    if (!seen || cancelled_ends != 1 || others != 0) {
      TEVRA_WARN(loop::kTarget, "rollback cancelled turn: tail shape mismatch, history kept as-is");
      return;
    }
    if (::truncate(path.c_str(), static_cast<off_t>(cut_at)) != 0) {
      TEVRA_WARN(loop::kTarget, "rollback cancelled turn: tail scan failed", log::str("e", std::strerror(errno)));
      return;
    }
    // Set before reopening: the file is already shorter, so the conversation must be reloaded even
    // if the old writer has to be kept.
    cut = true;
    auto reopened = session::session_writer_open_append(path);
    if (!reopened) {
      TEVRA_WARN(loop::kTarget, "rollback cancelled turn: reopen session failed, keeping old writer",
                 log::field("e", reopened.error().to_string()));
      return;
    }
    w = std::move(*reopened);
  });
  if (!cut) return;
  auto messages = session::session_load_messages(a_.writer().path(), session::UnansweredCalls::kMarkInterrupted);
  if (!messages) {
    TEVRA_WARN(loop::kTarget, "rollback cancelled turn: reload messages failed",
               log::field("e", messages.error().to_string()));
    return;
  }
  // The turn count and guard reports follow from the history, so both are refreshed after it is
  // replaced.
  a_.history = std::move(*messages);
  a_.user_turn_count = count_user_turns(a_.history);
  reload_guard_reports();
}

}  // namespace tevra::agent
