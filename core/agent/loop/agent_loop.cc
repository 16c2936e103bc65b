#include "core/agent/loop/agent_loop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "core/agent/loop/agent_loop_internal.h"
#include "core/agent/loop/mcp_services.h"
#include "core/agent/slash/slash.h"
#include "core/agent/space_bundle.h"
#include "core/discovery/registry.h"
#include "core/index/code_index.h"
#include "core/prompt/index_sync.h"
#include "core/mcp/manager.h"
#include "core/mcp/tool_adapter.h"
#include "core/platform/paths.h"
#include "core/agent/loop/turn_texts.h"
#include "core/base/base64.h"
#include "core/base/time.h"
#include "core/base/version.h"
#include "core/task_log/recorder.h"
#include "core/base/utf8.h"
#include "core/tools/file/read_tracker.h"
#include "core/log/log.h"
#include "core/session/replay.h"
#include "core/permissions/denial_log.h"
#include "core/session/todo.h"
#include "core/skills/loaded_skills.h"
#include "core/skills/render.h"
#include "core/tools/file/checkpoint_baselines.h"
#include "core/tools/todo_store.h"

namespace tevra::agent {

std::uint32_t count_user_turns(const std::vector<provider::Message>& history) {
  std::uint64_t n = 0;
  for (const auto& m : history) {
    if (m.role != provider::Role::kUser) continue;
    const bool has_text = std::any_of(m.content.begin(), m.content.end(), [](const provider::ContentBlock& b) {
      return std::holds_alternative<provider::block::Text>(b);
    });
    if (has_text) ++n;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

namespace loop {

void append_record(session::SharedSessionWriter& writer, session::SessionRecord record, std::string_view what) {
  auto r = writer.append(record);
  if (!r) TEVRA_WARN(kTarget, what, log::field("e", r.error().to_string()));
}

ev::RootsChanged listed_roots(const AgentConfig& config) {
  ev::RootsChanged event;
  event.roots.push_back(config.working_dir);
  for (const auto& d : config.added_dirs->snapshot()) event.roots.emplace_back(d);
  event.change = RootChange{RootChange::Kind::kListed, {}};
  return event;
}

void forward(const EventSender& events, AgentEvent event, std::string_view what) {
  if (!agent_event_send(events, std::move(event))) {
    TEVRA_WARN(kTarget, what, log::str("e", "channel closed"));
  }
}

AgentState::AgentState(AgentLoopSettings s, AgentTaskState& t) : settings(std::move(s)), task(t) {
  history = std::move(settings.restored_messages);
  settings.restored_messages.clear();
  governance = settings.governance;
  compaction = settings.compaction ? settings.compaction : std::make_shared<NoCompaction>();
  background = settings.background;
  read_tracker = std::make_shared<tools::ReadTracker>();
  index_switches.skeleton_injection = settings.index_skeleton_injection;
  if (!task.config.shared.loaded_skills) task.config.shared.loaded_skills = std::make_shared<skills::LoadedSkills>();
  if (task.recorder) task_log = std::make_unique<task_log::TaskLogContext>(task.recorder);
  if (task.config.hooks) {
    tool_hooks = make_tool_hook_runner(task.config.hooks, hook_common(), task.session_writer, task.events);
  }
}

hooks::HookInvocation AgentState::hook_common() const {
  const auto& c = task.config;
  return hooks::hook_invocation_new(task.session_writer->path(), c.working_dir, settings.subagent_id,
                                    c.bypass_permissions, c.plan_mode->load(), c.accept_edits->load());
}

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

void AgentState::notify_hooks(hooks::HookEvent event) {
  if (!task.config.hooks) return;
  hook_tasks.notify(task.config.hooks, hook_common(), std::move(event), task.session_writer, task.events);
}

}  // namespace loop

namespace {

namespace fs = std::filesystem;

// The task a command starts.
struct TaskInput {
  std::string prompt;
  std::vector<std::string> extra_texts;
  std::vector<PromptImage> images;
  bool is_wake = false;
};

std::optional<std::string> last_block_reason(const std::vector<hooks::HookRunResult>& results) {
  std::optional<std::string> reason;
  for (const auto& r : results) {
    if (const auto* b = std::get_if<hooks::outcome::Block>(&r.outcome)) reason = b->reason;
  }
  return reason;
}

std::optional<std::string> first_modified_prompt(const std::vector<hooks::HookRunResult>& results) {
  for (const auto& r : results) {
    if (const auto* a = std::get_if<hooks::outcome::Allow>(&r.outcome)) {
      if (a->output.modified_prompt) return a->output.modified_prompt;
    }
  }
  return std::nullopt;
}

std::string hook_context_block(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += texts[i];
  }
  return joined;
}

bool history_has_image(const std::vector<provider::Message>& history) {
  for (const auto& m : history) {
    for (const auto& b : m.content) {
      if (std::holds_alternative<provider::block::Image>(b)) return true;
    }
  }
  return false;
}

void drop_thinking(std::vector<provider::Message>& history) {
  for (auto& m : history) {
    std::erase_if(m.content, [](const provider::ContentBlock& b) {
      return std::holds_alternative<provider::block::Thinking>(b) ||
             std::holds_alternative<provider::block::RedactedThinking>(b);
    });
  }
  std::erase_if(history, [](const provider::Message& m) { return m.content.empty(); });
}

std::optional<std::string> effort_word(EffortOverride e) {
  switch (e) {
    case EffortOverride::kLow:
      return "low";
    case EffortOverride::kMedium:
      return "medium";
    case EffortOverride::kHigh:
      return "high";
    default:
      return std::nullopt;
  }
}

// The scope as the InstructionsLoaded hook input names it.
std::string_view instructions_memory_type(prompt::MemoryScope scope) {
  switch (scope) {
    case prompt::MemoryScope::kManaged:
      return "Managed";
    case prompt::MemoryScope::kUser:
      return "User";
    case prompt::MemoryScope::kProject:
      return "Project";
    case prompt::MemoryScope::kLocal:
      return "Local";
  }
  return "Project";
}

// The last run of non-blank lines of `text`, joined, with white space collapsed to single blanks.
std::string last_paragraph(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    lines.push_back(text.substr(pos, end - pos));
    if (end == text.size()) break;
    pos = end + 1;
  }
  std::size_t last = lines.size();
  while (last > 0 && base::trim_ws(lines[last - 1]).empty()) --last;
  std::size_t first = last;
  while (first > 0 && !base::trim_ws(lines[first - 1]).empty()) --first;
  std::string para;
  for (std::size_t i = first; i < last; ++i) {
    for (char c : lines[i]) {
      const bool space = c == ' ' || c == '\t' || c == '\r';
      if (space) {
        if (!para.empty() && para.back() != ' ') para += ' ';
      } else {
        para += c;
      }
    }
    if (!para.empty() && para.back() != ' ' && i + 1 < last) para += ' ';
  }
  while (!para.empty() && para.back() == ' ') para.pop_back();
  return para;
}

// "后台任务 {id} 已完成", with a digest of the task's result when one fits 79 characters: a command
// fact of the output's tail (else of the summary), else the tail's last paragraph, cut from the
// front. The tail is what the task printed last; a blank one gives way to the summary.
std::string background_completion_line(const std::string& task_id, std::string_view summary, std::string_view tail,
                                        const std::function<std::optional<std::string>(std::string_view, std::size_t)>&
                                            command_fact) {
  const std::string label = "后台任务 " + task_id + " 已完成";
  const std::size_t label_len = base::utf8_count(label);
  const std::string_view text = base::trim_ws(tail).empty() ? summary : tail;
  if (label_len > 78 || base::trim_ws(text).empty()) return label;
  const std::size_t budget = 79 - label_len;
  std::optional<std::string> digest;
  if (command_fact) {
    digest = command_fact(text, budget);
    if (!digest && text != summary) digest = command_fact(summary, budget);
  }
  if (!digest) {
    std::string para = last_paragraph(text);
    const std::size_t most = std::min<std::size_t>(budget, 60);
    const auto scalars = base::utf8_to_scalars(para);
    if (scalars.size() > most) {
      std::string cut = "…";
      for (std::size_t i = scalars.size() - (most - 1); i < scalars.size(); ++i) base::utf8_append(cut, scalars[i]);
      para = std::move(cut);
    }
    digest = std::move(para);
  }
  if (digest->empty()) return label;
  return label + "：" + *digest;
}

class MainLoop {
 public:
  MainLoop(AgentLoopSettings settings, AgentTaskState& task) : a_(std::move(settings), task) {}

  void run() {
    start();
    for (;;) {
      auto next = next_command();
      if (!next) break;
      if (a_.settings.supervisor_stop && a_.settings.supervisor_stop->load()) {
        TEVRA_DEBUG(loop::kTarget, "supervised agent exiting before processing next input");
        break;
      }
      if (!serve(std::move(*next))) break;
    }
    finish();
    if (auto stats = guard_.take()) session_span_finish(*stats, otel::Status::ok());
  }

 private:
  // ---- start ----------------------------------------------------------------------------------

  void start() {
    const bool resumed = !a_.history.empty();
    if (!resumed) {
      session::HeaderInfo info;
      info.cwd = a_.config().working_dir;
      info.profile = a_.settings.profile_name;
      info.provider = a_.settings.provider_name;
      info.model = a_.settings.model_id;
      info.tevra_version = a_.settings.version;
      info.project_key = a_.settings.project_key;
      auto header = session::session_header(a_.writer().path(), base::now(), info);
      if (!a_.writer().locked([](session::SessionWriter& w) { return w.disabled(); })) {
        loop::append_record(a_.writer(), header, "failed to write session header");
      }
    }
    if (a_.governance) a_.governance->restore_from_log(a_.writer().path());
    if (a_.settings.read_repo_head) a_.repo_head = a_.settings.read_repo_head(a_.config().working_dir);
    a_.user_turn_count = count_user_turns(a_.history);
    if (otel::otel_installed()) start_session_span();
    guard_.arm(a_.stats);

    if (auto todos = a_.config().shared.todo_store) {
      ev::TodoListChanged event;
      {
        std::lock_guard lock(todos->mu);
        event.items = todos->store.items;
        event.summary = todos->store.summary;
      }
      if (!event.items.empty()) {
        event.kind = TodoChangeKind::kResumed;
        for (const auto& item : event.items) {
          switch (item.status) {
            case session::TodoStatus::kPending:
              ++event.counts.pending;
              break;
            case session::TodoStatus::kInProgress:
              ++event.counts.in_progress;
              break;
            case session::TodoStatus::kCompleted:
              ++event.counts.completed;
              break;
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

  void run_session_start_hooks(bool resumed) {
    hooks::hook_event::SessionStart start;
    start.source = resumed ? "resume" : "startup";
    start.model = a_.settings.model_id;
    auto results = hooks::hooks_run_event(a_.config().hooks, a_.hook_common(), start, a_.task.cancel);
    const auto texts = hooks::collect_hook_additional_context(results);
    report_hook_outcomes("SessionStart", "", results, a_.task.session_writer.get(), a_.events());
    if (!texts.empty()) {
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

  // ---- commands -------------------------------------------------------------------------------

  std::optional<AgentCommand> next_command() {
    if (!a_.deferred.empty()) {
      AgentCommand c = std::move(a_.deferred.front());
      a_.deferred.pop_front();
      return c;
    }
    // Everything the served commands queued for themselves is done: they are served.
    for (auto& served : served_) (void)served.send(std::monostate{});
    served_.clear();
    if (a_.task.cancel.is_cancelled()) {
      TEVRA_DEBUG(loop::kTarget, "agent shutdown requested");
      return std::nullopt;
    }
    auto c = a_.task.commands.recv(a_.task.cancel);
    if (!c) {
      if (a_.task.cancel.is_cancelled()) TEVRA_DEBUG(loop::kTarget, "agent shutdown requested");
      return std::nullopt;
    }
    return std::move(*c);
  }

  // False ends the loop.
  bool serve(AgentCommand command) {
    return std::visit(
        [&](auto& c) -> bool {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, cmd::Prompt>) {
            TaskInput in;
            in.prompt = std::move(c.text);
            in.images = std::move(c.attachments);
            return run_task(std::move(in));
          } else if constexpr (std::is_same_v<T, cmd::QueuedPrompts>) {
            TaskInput in;
            bool first = true;
            for (auto& t : c.texts) {
              if (base::trim_ws(t).empty()) continue;
              if (first) {
                in.prompt = std::move(t);
                first = false;
              } else {
                in.extra_texts.push_back(std::move(t));
              }
            }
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
              loop::forward(a_.events(), ev::Error{"shell commands are not available in this build"}, "forward shell error");
            }
            return true;
          } else if constexpr (std::is_same_v<T, cmd::SetEffort>) {
            a_.effort = c.effort;
            return true;
          } else if constexpr (std::is_same_v<T, cmd::SetPlanMode>) {
            a_.config().plan_mode->store(c.on);
            return true;
          } else if constexpr (std::is_same_v<T, cmd::SetAcceptEdits>) {
            a_.config().accept_edits->store(c.on);
            return true;
          } else if constexpr (std::is_same_v<T, cmd::Noop> || std::is_same_v<T, cmd::CompactDecision>) {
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
            // Session swaps and permission edits are served by the slash-command layer.
            loop::forward(a_.events(), ev::Error{"this command is not available in this build"}, "forward agent error");
            return true;
          }
        },
        command);
  }

  LoopServices loop_services() {
    LoopServices s;
    s.history = &a_.history;
    s.user_turn_count = &a_.user_turn_count;
    s.effort = &a_.effort;
    s.prompt_tokens = &a_.prompt_tokens;
    s.output_tokens = &a_.output_tokens;
    s.deferred_commands = &a_.deferred;
    s.task = &a_.task;
    s.allow_list = &a_.allow_list;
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
  std::optional<fs::path> clear_session(bool reload_memory = true) {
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
    a_.read_tracker = std::make_shared<tools::ReadTracker>();
    skills::forget_loaded_skills(*a_.config().shared.loaded_skills);
    session::HeaderInfo info;
    info.cwd = a_.config().working_dir;
    info.profile = a_.settings.profile_name;
    info.provider = a_.settings.provider_name;
    info.model = a_.settings.model_id;
    info.tevra_version = a_.settings.version;
    info.project_key = a_.settings.project_key;
    auto rotated = session::session_clear_rotate(a_.writer(), info, base::now());
    if (!rotated) {
      TEVRA_WARN(loop::kTarget, "clear: failed to start new session; keeping current session");
      agent_event_forward(a_.events(), ev::Error{"clear: failed to start new session: " + rotated.error().to_string()},
                          "clear rotation error", loop::kTarget);
    }
    if (reload_memory && a_.settings.reload_memory_files) {
      auto files = a_.settings.reload_memory_files();
      if (files) {
        a_.settings.memory_files = std::move(*files);
        rebuild_system_prompt();
      } else {
        agent_event_forward(a_.events(), ev::Error{files.error()}, "memory reload error", loop::kTarget);
      }
    }
    if (!rotated) return std::nullopt;
    return *rotated;
  }

  // A server that was still starting when the session began offers its tools once it is ready:
  // at the start of each task the manager's tools replace the list when they differ, and the
  // discovery entries follow, as after a space switch.
  void refresh_mcp_tools() {
    auto& cfg = a_.config();
    // Sub-agents have tool lists of their own.
    if (!cfg.mcp_manager || a_.settings.subagent_id) return;
    std::vector<tools::ToolHandle> fresh = mcp::mcp_manager_tools(cfg.mcp_manager);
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
    std::vector<tools::ToolHandle> merged = cfg.tools.extra_tools;
    for (auto& t : fresh) {
      if (!std::binary_search(before.begin(), before.end(), t->name())) merged.push_back(std::move(t));
    }
    cfg.tools.extra_tools = std::move(merged);
    if (auto& registry = cfg.tools.discovery_registry) {
      std::vector<discovery::SkillListing> skill_listings;
      if (const auto& skills = cfg.shared.skill_registry) {
        for (const auto& [name, skill] : skills->skills) skill_listings.push_back({name, skill.description});
      }
      auto rebuilt = discovery::discovery_registry_rebuild(*registry, mcp::mcp_discovery_listings(cfg.tools.extra_tools),
                                                           skill_listings);
      tools::discovery_registry_set_entries(*registry, rebuilt->entries());
    }
    auto instructions = mcp::mcp_manager_server_instructions(*cfg.mcp_manager);
    if (instructions != a_.settings.mcp_instructions) {
      a_.settings.mcp_instructions = std::move(instructions);
      rebuild_system_prompt();
    }
    if (a_.settings.publish_live_config) a_.settings.publish_live_config(cfg, a_.settings);
  }

  // Puts a switched-to space's parts in place of the old ones: configuration, discovery entries,
  // a fresh session log, the managed memory files, then SpaceSwitchApplied.
  void apply_space_bundle(protocol::SpaceBundle& bundle) {
    auto& cfg = a_.config();
    a_.settings.project_key = bundle.project_key;
    cfg.shared.skill_registry = bundle.skills;
    cfg.hooks = bundle.hook_runner;
    a_.tool_hooks = cfg.hooks ? make_tool_hook_runner(cfg.hooks, a_.hook_common(), a_.task.session_writer, a_.task.events)
                              : nullptr;
    cfg.managed_dir = bundle.managed_dir ? std::optional<std::string>(bundle.managed_dir->string()) : std::nullopt;
    cfg.tools.extra_tools = bundle.mcp_tools;
    cfg.tools.agent_definitions.clear();
    if (bundle.agents) {
      for (const auto& [name, def] : bundle.agents->agents) cfg.tools.agent_definitions.push_back({name, def.description});
    }
    a_.settings.mcp_instructions = bundle.mcp_instructions;
    cfg.shared.mcp_states = bundle.mcp_manager;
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

    auto rotated = clear_session(/*reload_memory=*/false);
    std::erase_if(a_.settings.memory_files,
                  [](const prompt::MemoryFile& m) { return m.scope == prompt::MemoryScope::kManaged; });
    a_.settings.memory_files.insert(a_.settings.memory_files.begin(), bundle.managed_memory_files.begin(),
                                    bundle.managed_memory_files.end());
    rebuild_system_prompt();
    if (a_.settings.publish_live_config) a_.settings.publish_live_config(cfg, a_.settings);

    ev::SpaceSwitchApplied applied;
    applied.space = bundle.project_key;
    applied.space_name = bundle.project_name;
    applied.new_session_path = rotated ? *rotated : a_.writer().path();
    if (bundle.skills) {
      for (const auto& [name, skill] : bundle.skills->skills) applied.skills.emplace_back(name, skill.description);
    }
    agent_event_forward(a_.events(), std::move(applied), "space switch applied event", loop::kTarget);
  }

  // The old servers are closed on a thread of their own so the loop goes on at once. Detached:
  // the shutdown is bounded (about 2 s) and owns the only reference left to the manager.
  static void drain_mcp_manager(std::shared_ptr<mcp::McpManager> old) {
    try {
      std::thread([old = std::move(old)] {
        try {
          mcp::mcp_manager_shutdown(*old);
        } catch (...) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the manager is dropped here, which closes its connections as well.
    }
  }

  // The system prompt follows the memory files in use.
  void rebuild_system_prompt() {
    if (!a_.settings.system_prompt_for) return;
    auto [text, segments] = a_.settings.system_prompt_for(a_.settings.memory_files, a_.settings.mcp_instructions);
    a_.settings.system_prompt_text = std::move(text);
    a_.settings.base_segments = std::move(segments);
  }

  slash::SlashContext slash_context() {
    auto& cfg = a_.config();
    slash::SlashContext ctx{a_.events(),
                            cfg.working_dir,
                            a_.writer(),
                            a_.history,
                            a_.prompt_tokens,
                            a_.output_tokens,
                            a_.effort,
                            a_.settings.memory_files,
                            a_.index_switches};
    ctx.home = platform::home_dir();
    ctx.project_key = a_.settings.project_key;
    ctx.cancel = a_.task.cancel;
    if (const auto& registry = cfg.shared.skill_registry) {
      for (const auto& [name, skill] : registry->skills) ctx.skills.skills.emplace_back(name, skill.description);
      ctx.skills.warnings = registry->warnings;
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
    ctx.on_conversation_reloaded = [this] {
      a_.user_turn_count = count_user_turns(a_.history);
      reload_guard_reports();
    };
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
    ctx.session_dirs = [this] {
      std::vector<std::string> from_settings = a_.config().settings_dirs->snapshot();
      std::vector<std::string> out;
      for (std::string& d : a_.config().added_dirs->snapshot()) {
        if (std::find(from_settings.begin(), from_settings.end(), d) == from_settings.end()) out.push_back(std::move(d));
      }
      return out;
    };
    if (a_.settings.add_dir) {
      ctx.add_dir = [this](const slash::AddDirAction& action) {
        std::string argument;
        switch (action.kind) {
          case slash::AddDirAction::Kind::kAdd:
            argument = action.path;
            break;
          case slash::AddDirAction::Kind::kRemove:
            argument = "--remove " + action.path;
            break;
          case slash::AddDirAction::Kind::kList:
            argument = "--list";
            break;
          case slash::AddDirAction::Kind::kClear:
            argument = "--clear";
            break;
        }
        auto services = loop_services();
        a_.settings.add_dir(services, argument);
      };
    }
    return ctx;
  }

  bool serve_slash(std::string_view line) {
    auto services = loop_services();
    if (a_.settings.slash) return !a_.settings.slash(services, line).exit_loop;
    auto ctx = slash_context();
    std::vector<fs::path> memory_before;
    for (const auto& m : a_.settings.memory_files) memory_before.push_back(m.path);
    auto outcome = slash::run_slash_command(ctx, line);
    std::vector<fs::path> memory_after;
    for (const auto& m : a_.settings.memory_files) memory_after.push_back(m.path);
    if (memory_after != memory_before) rebuild_system_prompt();
    if (outcome.queued_swap) a_.deferred.push_front(std::move(*outcome.queued_swap));
    switch (outcome.next) {
      case slash::SlashOutcome::Next::kExit:
        return false;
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
        return run_task(std::move(in));
      }
      case slash::SlashOutcome::Next::kContinue:
        break;
    }
    return true;
  }

  // ---- telemetry ------------------------------------------------------------------------------

  void start_session_span() {
    auto stats = std::make_shared<SessionStats>();
    stats->session_id = a_.writer().locked([](session::SessionWriter& w) { return w.session_id(); }).value_or("");
    std::vector<otel::SpanLink> links;
    const auto& parent = a_.settings.parent_link;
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
    span->set_attributes(std::move(attrs));
    stats->context = std::move(span);
    a_.stats = std::move(stats);
  }

  // The task span under the session span, while that has not ended.
  void open_task_span(const std::string& prompt, const std::vector<PromptImage>& images) {
    a_.task_span.reset();
    const otel::SpanPtr session = a_.stats ? a_.stats->live_span() : nullptr;
    if (!session) return;
    auto span = otel::otel_agent_tracer().start_span("tevra.task", session);
    const std::string system = otel::otel_gen_ai_system(a_.settings.provider_name);
    const std::string effort(a_.task.model ? a_.task.model->thinking_label(a_.effort) : std::string_view());
    const std::string task_id =
        a_.task.recorder ? a_.task.recorder->task_id() : task_log::task_log_new_task_id(base::now());
    otel::Attributes attrs{
        {"tevra.task_id", task_id},
        {"tevra.working_dir", a_.config().working_dir.string()},
        {"tevra.session_id", a_.stats->session_id},
        {"tevra.task.user_prompt_preview", task_log::text_preview(prompt, 4096).text},
        {"gen_ai.system", system},
        {"gen_ai.request.model", a_.settings.model_id},
        {"model_name", a_.settings.model_id},
        {"model_provider", system},
        {"gen_ai.request.reasoning_effort", effort},
        {"tevra.reasoning_effort", effort},
        {"tevra.task.attachment_count", static_cast<std::int64_t>(images.size())},
    };
    std::set<std::string> kinds;
    for (const auto& image : images) kinds.insert(image.media_type.substr(0, image.media_type.find('/')));
    if (!kinds.empty()) {
      std::string joined;
      for (const auto& k : kinds) joined += (joined.empty() ? "" : ",") + k;
      attrs.push_back({"tevra.task.attachment_kinds", joined});
    }
    span->set_attributes(std::move(attrs));
    otel::otel_record_user_prompt(span, prompt);
    a_.task_span = std::make_shared<otel::TaskSpan>();
    a_.task_span->span = std::move(span);
  }

  // A failed task: one more error on the session and the task span ended with the text.
  void fail_task_telemetry(const std::string& text) {
    if (a_.stats) a_.stats->errors.fetch_add(1);
    otel::task_span_end_error(a_.task_span, text);
  }

  // The usage event of a finished task.
  void report_task_finish(const loop::TurnResult& result, std::chrono::steady_clock::time_point started) {
    const auto words = std::visit([](const auto& r) { return task_outcome_words(r); }, result);
    // Measured also without a task log: a task that ran for a minute and called tools is not
    // reported as taking no time and no tool.
    const bool recorded = a_.task_log != nullptr;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    nlohmann::json p = nlohmann::json::object();
    p["first_token_time"] = "";
    p["finish_time"] = std::to_string(now);
    p["task_duration"] = std::max<std::int64_t>(seconds, 0);
    p["turn_cnt"] = a_.user_turn_count;
    p["tool_cnt"] = recorded ? a_.task_log->tool_call_total() : a_.task_tool_calls;
    p["result"] = words.first;
    p["total_prompt_tokens"] = std::to_string(a_.prompt_tokens);
    p["hit_cache_tokens"] = "";
    p["output_tokens"] = std::to_string(a_.output_tokens);
    p["model"] = a_.settings.model_id;
    p["artifacts_num"] = 0;
    p["edit_code_lines"] = 0;
    p["use_skill_num"] = 0;
    p["use_mcp_num"] = 0;
    p["use_add_on_num"] = 0;
    p["extra"] = words.second;
    otel::report_task_finish(a_.analytics_params(), std::move(p));
    TEVRA_DEBUG(loop::kTarget, "task finished", log::str("result", words.first), log::str("extra", words.second),
                log::field("task_duration", static_cast<std::int64_t>(seconds)));
  }

  // A resumed session starts with empty per-conversation stores.
  void after_resume() {
    a_.announced_names.clear();
    auto& loaded = *a_.config().shared.loaded_skills;
    skills::rebuild_loaded_skills(a_.history, loaded);
    (void)loaded.pending.take();
    if (auto todos = a_.config().shared.todo_store) {
      auto loaded = session::load_todo_store(a_.writer().path());
      std::lock_guard lock(todos->mu);
      todos->store = std::move(loaded);
    }
    reload_guard_reports();
    a_.user_turn_count = count_user_turns(a_.history);
  }

  // Brings the code index up to date beside the loop: `/index sync` (which reports its end) or
  // the re-sync after a HEAD move (which only logs a failure).
  void start_index_sync(bool command) {
    std::shared_ptr<const index::CodeIndex> engine;
    if (const auto& shared = a_.config().shared.code_index) engine = shared->index;
    if (!engine) engine = index::code_index_open();
    prompt::IndexSyncInput in;
    in.workspace_root = a_.config().working_dir.string();
    in.sync = [engine](const std::string& root) { return engine->build(root); };
    in.skeleton = [engine](const std::string&, std::uint64_t setting, const std::vector<std::string>& paths) {
      return engine->skeleton(setting, paths);
    };
    in.skeleton_setting = a_.index_switches.skeleton_injection ? a_.settings.index_budget_tokens : 0;
    if (command) {
      in.report = [events = a_.events()](std::string text) {
        return agent_event_send(events, ev::MemoryReport{std::move(text)}).has_value();
      };
    }
    // The files in context now are the skeleton's focus.
    std::set<std::string> paths;
    for (const auto& [path, size] : a_.read_tracker->snapshot()) paths.insert(path);
    a_.hook_tasks.start("index-sync", [in = std::move(in), paths = std::move(paths), live = a_.live_skeleton,
                                       command](const async::CancelToken&) mutable {
      std::mutex paths_lock;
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

  // The guard's verdicts of the conversation the session log now holds.
  void reload_guard_reports() {
    if (auto reports = a_.config().shared.guard_reports) {
      reports->replace(session::load_tool_guard_store(a_.writer().path()));
    }
  }

  bool serve_wake(cmd::BackgroundWake& wake) {
    const auto& e = wake.event;
    static constexpr std::array<std::string_view, 3> kKinds{"Done", "Progress", "Question"};
    TEVRA_DEBUG(loop::kTarget, "main agent woken by background event", log::str("task_id", e.task_id),
                log::str("kind", kKinds[static_cast<std::size_t>(e.kind)]));
    if (e.kind == BackgroundEvent::Kind::kCompleted) {
      if (!agent_event_send(a_.events(), ev::BgWakeTurnStarted{e.task_id})) {
        TEVRA_WARN(loop::kTarget, "forward bg wake turn started", log::str("e", "channel closed"));
      }
      if (a_.governance) {
        auto governance = a_.governance;
        a_.governance->register_goal_output(
            a_.user_turn_count, 3,
            background_completion_line(e.task_id, e.text, wake.text,
                                       [governance](std::string_view text, std::size_t max_chars) {
                                         return governance->command_fact_digest(text, max_chars);
                                       }));
      }
      provider::Message reminder;
      reminder.role = provider::Role::kUser;
      reminder.origin = provider::MessageOrigin::kSynthetic;
      reminder.content.push_back(provider::block::Text{
          "<system-reminder>后台子任务 " + e.task_id +
          " 已完成，其结果已回流到本对话历史（对应的 background_done）。请基于该 task "
          "的真实回流结果向用户汇报或决定下一步；不要凭记忆臆造结果。注意：本提醒只针对 " +
          e.task_id +
          "；如果你随后又派发了新的后台任务，它尚未完成，必须继续静默等待它自己的完成回流，不要把本提醒当成它已完成。</"
          "system-reminder>"});
      a_.wake_reminder = std::move(reminder);
    }
    TaskInput in;
    in.is_wake = true;
    return run_task(std::move(in));
  }

  // Forgets a cancelled turn that produced nothing: the log is cut before its prompt and the
  // conversation reloaded. Any other tail is kept as it is.
  void rollback_cancelled_turn() {
    bool cut = false;
    a_.writer().locked([&](session::SessionWriter& w) {
      const fs::path path = w.path();
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        TEVRA_WARN(loop::kTarget, "rollback cancelled turn: tail scan failed", log::str("e", "cannot open the session log"));
        return;
      }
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
        offset += line.size() + 1;
        auto parsed = session::session_record_parse_line(line);
        const auto other = [&] {
          if (seen) ++others;
          in_group = false;
        };
        if (!parsed) {
          other();
          continue;
        }
        std::visit(
            [&](const auto& r) {
              using R = std::decay_t<decltype(r)>;
              namespace rec = session::rec;
              if constexpr (std::is_same_v<R, rec::UserMessage>) {
                if (r.origin != provider::MessageOrigin::kUserInput) return other();
                if (model_started) {
                  if (seen) ++others;
                  in_group = false;
                  return;
                }
                if (!(in_group && seen)) {
                  cut_at = line_start;
                  cancelled_ends = 0;
                  others = 0;
                }
                seen = true;
                model_started = false;
                in_group = true;
              } else if constexpr (std::is_same_v<R, rec::AssistantText> || std::is_same_v<R, rec::Thinking> ||
                                   std::is_same_v<R, rec::RedactedThinking> || std::is_same_v<R, rec::ToolCall> ||
                                   std::is_same_v<R, rec::ToolResult> || std::is_same_v<R, rec::TurnResponse>) {
                if (seen) ++others;
                model_started = true;
                in_group = false;
              } else if constexpr (std::is_same_v<R, rec::TurnRequest>) {
                model_started = true;
                in_group = false;
              } else if constexpr (std::is_same_v<R, rec::TurnEnd>) {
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
      if (in.bad()) {
        TEVRA_WARN(loop::kTarget, "rollback cancelled turn: tail scan failed", log::str("e", "read error"));
        return;
      }
      if (!seen || cancelled_ends != 1 || others != 0) {
        TEVRA_WARN(loop::kTarget, "rollback cancelled turn: tail shape mismatch, history kept as-is");
        return;
      }
      if (::truncate(path.c_str(), static_cast<off_t>(cut_at)) != 0) {
        TEVRA_WARN(loop::kTarget, "rollback cancelled turn: tail scan failed", log::str("e", std::strerror(errno)));
        return;
      }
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
    auto messages = session::session_load_messages(a_.writer().path());
    if (!messages) {
      TEVRA_WARN(loop::kTarget, "rollback cancelled turn: reload messages failed", log::field("e", messages.error().to_string()));
      return;
    }
    a_.history = std::move(*messages);
    a_.user_turn_count = count_user_turns(a_.history);
    reload_guard_reports();
  }

  // ---- a task ---------------------------------------------------------------------------------

  // False when a supervised agent exits after the task.
  bool run_task(TaskInput in) {
    if (a_.settings.read_repo_head) {
      if (auto head = a_.settings.read_repo_head(a_.config().working_dir)) {
        // HEAD moved since it was last seen (a commit, a checkout): the index no longer matches.
        auto old = std::exchange(a_.repo_head, *head);
        if (old && *old != *head) start_index_sync(/*command=*/false);
      }
    }

    drop_thinking(a_.history);
    const std::string prompt_copy = in.prompt;

    if (a_.hooks_configured()) {
      std::vector<std::string> pieces;
      pieces.push_back(in.prompt);
      for (auto& t : in.extra_texts) pieces.push_back(t);
      std::vector<std::string> kept;
      for (auto& piece : pieces) {
        hooks::hook_event::UserPromptSubmit submit{piece};
        auto results = a_.run_hooks(submit, "UserPromptSubmit");
        if (auto reason = last_block_reason(results)) {
          (void)agent_event_send(a_.events(), ev::Error{"Prompt blocked by hook: " + *reason});
          continue;
        }
        if (auto modified = first_modified_prompt(results)) piece = *modified;
        const auto texts = hooks::collect_hook_additional_context(results);
        if (!texts.empty()) piece += "\n\n<hook-context>\n" + hook_context_block(texts) + "\n</hook-context>";
        kept.push_back(std::move(piece));
      }
      if (kept.empty()) return true;
      in.prompt = std::move(kept.front());
      in.extra_texts.assign(std::make_move_iterator(kept.begin() + 1), std::make_move_iterator(kept.end()));
    }

    const auto task_started = std::chrono::steady_clock::now();
    if (a_.stats && !in.is_wake) {
      a_.stats->user_turns.fetch_add(1);
      otel::otel_record_user_prompt(a_.stats->live_span(), in.prompt);
    }
    open_task_span(in.prompt, in.images);
    a_.task_tool_calls = 0;
    if (a_.task_log) {
      a_.task_log->begin_task(in.prompt, a_.settings.model_id, effort_word(a_.effort), a_.config().working_dir);
    }

    const bool check_images = !in.images.empty() || history_has_image(a_.history);
    if (check_images && !a_.settings.supports_images && !a_.settings.vision_fallback) {
      const std::string text = fmt::format(
          "当前模型 `{}` 不支持图片，且当前构建没有可用的内置视觉模型；请在运行环境提供 VEM_API_KEY（或构建时烧入 "
          "TEVRA_VEM_API_KEY）",
          a_.settings.model_id);
      if (a_.task_log) a_.task_log->fail_task(text);
      fail_task_telemetry(text);
      if (!agent_event_send(a_.events(), ev::Error{text})) {
        TEVRA_WARN(loop::kTarget, "failed to forward vision capability error");
      }
      return true;
    }

    if (!in.is_wake) {
      provider::Message user;
      user.role = provider::Role::kUser;
      user.origin = provider::MessageOrigin::kUserInput;
      std::string text = in.prompt;
      if (!a_.settings.supports_images && !in.images.empty() && a_.settings.mark_prompt_images) {
        text = a_.settings.mark_prompt_images(in.prompt, in.images, a_.writer().path(), a_.events());
      }
      user.content.push_back(provider::block::Text{std::move(text)});
      if (a_.settings.supports_images) {
        for (const auto& image : in.images) {
          user.content.push_back(provider::block::Image{image.media_type, base::base64_encode(image.data)});
        }
      }
      a_.history.push_back(std::move(user));
      loop::append_record(a_.writer(), session::rec::UserMessage{base::now(), in.prompt, {}, session::MessageOrigin::kUserInput},
                          "failed to write user message");
      for (const auto& extra : in.extra_texts) {
        provider::Message m;
        m.role = provider::Role::kUser;
        m.origin = provider::MessageOrigin::kUserInput;
        m.content.push_back(provider::block::Text{extra});
        a_.history.push_back(std::move(m));
        loop::append_record(a_.writer(), session::rec::UserMessage{base::now(), extra, {}, session::MessageOrigin::kUserInput},
                            "failed to write user message");
      }
    }

    if (auto checkpoints = a_.config().shared.checkpoints) {
      checkpoints->open(a_.config().working_dir, a_.writer().path());
    }

    std::string task_text = prompt_copy;
    for (const auto& extra : in.extra_texts) task_text += "\n" + extra;

    a_.drive_seq += 1;
    TEVRA_INFO(loop::kDriveTarget, "drive start", log::field("drive_seq", a_.drive_seq),
               log::str("trigger", in.is_wake ? "bg_event" : "user_input"),
               log::field("user_turn_index", a_.user_turn_count));

    a_.task_request_count = 0;
    a_.tokens_at_task_start = a_.prompt_tokens + a_.output_tokens;
    if (a_.tokens_at_task_start < a_.prompt_tokens) a_.tokens_at_task_start = UINT64_MAX;

    refresh_mcp_tools();
    loop::TurnInputs turn;
    turn.task_text = std::move(task_text);
    turn.turn_index = a_.user_turn_count;
    loop::TurnResult result = loop::run_turn(a_, turn);
    a_.wake_reminder.reset();

    bool exit_after = false;
    if (const auto* stop = std::get_if<StopReason>(&result)) {
      if (a_.settings.supervisor_stop) {
        exit_after = stop->kind == StopReason::Kind::kCancelled ||
                     (stop->kind == StopReason::Kind::kEndTurn && a_.settings.supervisor_stop->load());
      }
    } else {
      const auto& error = std::get<AgentError>(result);
      const std::string text = error.to_string();
      if (a_.task_log && a_.task_log->active()) a_.task_log->fail_task(text);
      fail_task_telemetry(text);
      loop::append_record(a_.writer(), session::rec::Error{base::now(), text}, "failed to write error record");
      if (!agent_event_send(a_.events(), ev::Error{text})) TEVRA_WARN(loop::kTarget, "failed to forward agent error");
      if (a_.hooks_configured()) a_.notify_hooks(hooks::hook_event::StopFailure{text, std::nullopt, std::nullopt});
    }
    finish_task(result, task_started);
    if (exit_after) {
      TEVRA_DEBUG(loop::kTarget, "supervised agent exiting after terminal turn");
      return false;
    }
    if (a_.user_turn_count < UINT32_MAX) a_.user_turn_count += 1;
    return true;
  }

  void finish_task(const loop::TurnResult& result, std::chrono::steady_clock::time_point started) {
    finalize_pending_checkpoint(a_);
    report_task_finish(result, started);
    // Every path of the turn driver has ended the span; this only keeps a missed one from staying open.
    otel::task_span_end(a_.task_span, {}, std::nullopt);
    a_.task_span.reset();
  }

 public:
  static void finalize_pending_checkpoint(loop::AgentState& a);

 private:
  void finish() {
    if (a_.hooks_configured()) {
      // A front end ends the session by cancelling the agent, so the end hooks get a token of
      // their own: each handler is still bounded by its time limit.
      const async::CancelToken session_end;
      (void)a_.run_hooks(hooks::hook_event::SessionEnd{"other"}, "SessionEnd", {}, &session_end);
    }
    a_.hook_tasks.wait_all();
  }

  loop::AgentState a_;
  // Ends the session span as failed when the loop is torn down by an exception.
  SessionSpanGuard guard_;
  // Served signals of the commands in progress, answered once nothing they queued is left.
  std::vector<CommandServedSender> served_;
  slash::SideQuestionRunner side_questions_;
  std::vector<provider::ToolSpec> context_tools_;
};

void MainLoop::finalize_pending_checkpoint(loop::AgentState& a) {
  auto checkpoints = a.config().shared.checkpoints;
  if (!checkpoints) return;
  auto state = checkpoints->take();
  if (!state) return;
  auto finalized = tools::checkpoint_finalize(*state);
  if (!finalized) return;
  const auto id_time = base::now();
  const auto created = base::now();
  // The turn index the pending checkpoint belongs to is the turn that opened it.
  auto record = checkpoint_record(*finalized, a.user_turn_count, id_time, created);
  auto r = a.writer().append(record);
  if (!r) {
    agent_event_forward(a.events(),
                        ev::Warning{"checkpoint_finalize", "failed to append checkpoint: " + r.error().to_string()},
                        "checkpoint warning", loop::kTarget);
  }
}

}  // namespace

namespace loop {
void finalize_turn_checkpoint(AgentState& agent) { MainLoop::finalize_pending_checkpoint(agent); }
}  // namespace loop

AgentMainLoop make_agent_main_loop(AgentLoopSettings settings) {
  return [settings = std::move(settings)](AgentTaskState& task) mutable {
    MainLoop loop(std::move(settings), task);
    loop.run();
  };
}

}  // namespace tevra::agent
