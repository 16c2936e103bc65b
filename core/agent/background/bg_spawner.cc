/*
 * Creates sub-agents from a snapshot of the main agent's configuration and manages the hub state
 * they share. Each spawn method copies the snapshot through child(), adjusts the copy, lets
 * start() open a session log and launch the agent, and then sends the prompt as a command. The hub
 * functions cover the rest of an agent's life: stop flags, counting the running ones, joining the
 * ended ones and shutting down. Wiring order matters: install_background_agents creates the hub
 * first, lets the spawner copy configuration and settings, and only then stores the spawner into
 * the configuration. State is split over several mutexes, which the functions here take one after
 * another, never nested.
 */
#include "core/agent/background/bg_spawner.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <system_error>
#include <thread>

#include "core/agent/background/bg_snapshot.h"
#include "core/agent/background/bg_tools.h"
#include "core/base/utf8.h"
#include "core/session/writer.h"
#include "core/skills/loaded_skills.h"
#include "core/agent/builtin/builtin_tools.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/otel/spans.h"
#include "core/otel/trace.h"
#include "core/provider/tool_allow_list.h"
#include "core/tool_traits/tool_traits.h"
#include "core/tools/todo_store.h"

namespace tevra::agent::background {

// The first request for an id creates the flag and later ones return the same object, so the
// child, which gets it as supervisor_stop, and whoever asks the hub for that id share one atomic,
// whichever of them comes first.
std::shared_ptr<std::atomic<bool>> hub_stop_flag(BackgroundHub& hub, const std::string& task_id) {
  std::lock_guard lock(hub.stop_flags_mu);
  auto& slot = hub.stop_flags[task_id];
  if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
  return slot;
}

// Ends the hub's agents in a fixed order: drop the parent's command sender, drop the supervised
// senders, record each live agent as cancelled, then cancel the tokens. It only signals; waiting
// for the agents to finish is the job of hub_wait_for_watchers.
void hub_shutdown(BackgroundHub& hub) {
  {
    std::lock_guard lock(hub.parent_commands->mu);
    hub.parent_commands->sender.reset();
  }
  std::map<std::string, protocol::CommandSender> senders;
  {
    std::lock_guard lock(hub.senders_mu);
    // Swapped out under the lock and destroyed after it is released, so the destructors of the
    // senders do not run while senders_mu is held.
    senders.swap(hub.supervised_senders);
  }
  senders.clear();
  std::vector<async::CancelToken> tokens;
  {
    // The metadata says "cancelled" before the agents are told to stop, as bg_cancel does: the
    // program may end before a monitor records the end, and a task left "running" would read
    // as crashed ever after. A monitor that still finishes keeps the cancelled status.
    std::lock_guard lock(hub.mailbox_mu);
    const base::Instant now = base::now();
    for (auto& [id, s] : hub.sibling_states) {
      // Without a shutdown token there is nothing to cancel, and an agent with a terminal record
      // has already ended.
      if (!s.shutdown || s.terminal) continue;
      s.cancel_requested = true;
      tokens.push_back(*s.shutdown);
      auto loaded = tevra::background::bg_meta_load(id);
      // Only a status still "running" is overwritten, so an agent that has already recorded its
      // end keeps that result. The token was collected above, so the agent is cancelled even when
      // its metadata cannot be loaded.
      if (!loaded || !*loaded || (*loaded)->status != tevra::background::BgStatus::kRunning) continue;
      tevra::background::BgMeta meta = std::move(**loaded);
      meta.status = tevra::background::BgStatus::kCancelled;
      meta.completed_at = tevra::background::UtcTime{now};
      meta.outcome = tevra::background::BgCancelled{};
      if (auto w = tevra::background::bg_meta_write(id, meta); !w) {
        TEVRA_WARN(log::targets::kCoreBgMonitor, "failed to record a background agent as cancelled",
                   log::str("task_id", id), log::str("e", w.error().message));
      }
    }
  }
  // Cancelled after mailbox_mu is released, so whatever reacts to a token can take that mutex
  // without waiting for this function.
  for (const auto& t : tokens) t.cancel();
}

std::vector<std::string> hub_running_agents(BackgroundHub& hub) {
  std::vector<std::string> out;
  std::lock_guard lock(hub.mailbox_mu);
  for (const auto& [id, s] : hub.sibling_states) {
    // An agent asked to cancel no longer counts as running, even if its thread has not finished
    // yet.
    if (s.shutdown && !s.watch_ended && !s.cancel_requested) out.push_back(id);
  }
  return out;
}

// Accepts a whole decimal number from 1 to kMostRunningAgents and gives nullopt for anything else.
// " 4 " yields 4 after trimming. "4x" fails because parsing stops before the end, "0" fails the
// lower bound, and "-1" fails because from_chars takes no minus sign for an unsigned type. A
// number too large for size_t is reported through ec.
std::optional<std::size_t> running_agents_of(std::string_view value) {
  const std::string_view text = base::trim_ws(value);
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n < 1 || n > kMostRunningAgents) return std::nullopt;
  return n;
}

// A value that is absent, malformed or out of range gives the default; one above the maximum is
// not clamped down to it.
std::size_t running_agents_limit(const char* value) {
  if (value == nullptr) return kDefaultRunningAgents;
  return running_agents_of(value).value_or(kDefaultRunningAgents);
}

// Joins the agents that have already finished and keeps the others for a later call. The list is
// taken out first, so ended_agents_mu is not held during the joins and other threads can add
// agents meanwhile.
void hub_reap_ended_agents(BackgroundHub& hub) {
  std::vector<agent::AgentJoinHandle> ended;
  {
    std::lock_guard lock(hub.ended_agents_mu);
    ended.swap(hub.ended_agents);
  }
  std::vector<agent::AgentJoinHandle> busy;
  for (auto& a : ended) {
    // The deadline is the clock's zero time point, which turns the join into a poll instead of a
    // wait.
    if (!a.join(async::Deadline(async::real_clock(), async::Clock::TimePoint{}))) busy.push_back(std::move(a));
  }
  if (busy.empty()) return;
  std::lock_guard lock(hub.ended_agents_mu);
  // Appended rather than assigned, because new entries may have arrived since the swap.
  for (auto& a : busy) hub.ended_agents.push_back(std::move(a));
}

// Waits in two stages under one deadline: first until no watcher is live, then until the ended
// agents are joined. With a limit of 100 ms, watchers that need 60 ms leave about 40 ms for all
// the joins together. If the watchers run out of time it returns false and leaves ended_agents
// untouched.
bool hub_wait_for_watchers(BackgroundHub& hub, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (hub.live_watchers.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<agent::AgentJoinHandle> agents;
  {
    std::lock_guard lock(hub.ended_agents_mu);
    agents.swap(hub.ended_agents);
  }
  bool all = true;
  for (auto& a : agents) {
    // Computed anew for each agent, since earlier joins use up the shared time. The floor of zero
    // keeps a passed deadline from giving a negative wait, and the remaining agents still get one
    // join attempt each.
    const auto left = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(0));
    if (!a.join(async::real_clock().after(left))) all = false;
  }
  return all;
}

// spawn_fork_skill compares errors with this exact text to tell an unknown name from a known model
// that failed to build. A resolver that words its "not found" error differently would therefore
// make the fork fail instead of falling back to the parent's provider.
std::string agent_model_not_found_text(std::string_view model) {
  return "agent model `" + std::string(model) +
         "` was not found in builtin, custom, or profiles (vendor built-in models are retired; use "
         "`pavix-router/auto`, a custom model, or a profile)";
}

// Carries the ids as hex text; trace_parent_of turns them back into a parent link for the new
// agent. A context without a session id passes an empty string.
std::optional<ParentTraceLink> parent_trace_link_of(const tools::ToolContext& ctx) {
  if (!ctx.trace_parent) return std::nullopt;
  return ParentTraceLink{otel::id_hex(ctx.trace_parent->trace_id), ctx.session_id.value_or(""),
                         otel::id_hex(ctx.trace_parent->span_id)};
}

namespace {

constexpr std::array<std::string_view, 3> kWorkerToolNames{"report_progress", "ask_parent", "bg_done"};

// `keep` without dispatch: an agent without a spawner is never offered a tool that can only fail.
std::function<bool(std::string_view)> keep_without_dispatch(std::function<bool(std::string_view)> keep) {
  // An empty `keep` means no filter was set, so every name but dispatch passes.
  return
      [keep = std::move(keep)](std::string_view name) { return name != tools::kDispatchTool && (!keep || keep(name)); };
}

// A sub-agent's own tools: the built-in list, and a worker's three tools after it. The agent-level
// tools (dispatch, task tracking, skills, tool search, worktrees, plan mode, output expansion) and
// the MCP tools belong to the main agent only.
bool sub_agent_tool(std::string_view name, bool worker) {
  // Built once on first use, with the initialization guarded by the language against concurrent
  // callers. The transparent std::less<> lets a string_view be looked up without making a string.
  static const std::set<std::string, std::less<>> builtin = [] {
    std::set<std::string, std::less<>> names;
    for (const auto& t : tools::builtin_tools()) names.insert(t->name());
    return names;
  }();
  if (builtin.contains(name)) return true;
  return worker && std::find(kWorkerToolNames.begin(), kWorkerToolNames.end(), name) != kWorkerToolNames.end();
}

}  // namespace

// The returned function holds its configuration through a shared pointer, so copies of the
// resolver share one record. That record is a copy taken here: later changes to the caller's
// configuration do not reach it.
ModelResolver make_config_model_resolver(config::Config config, provider::FactoryEnv env) {
  auto shared = std::make_shared<std::pair<config::Config, provider::FactoryEnv>>(std::move(config), std::move(env));
  return [shared](std::string_view model) -> std::expected<ResolvedModel, std::string> {
    const auto& [base, env] = *shared;
    const std::string m(model);
    const auto build = [&](const config::Profile& profile) -> std::expected<ResolvedModel, std::string> {
      auto built = provider::build_provider(profile, env);
      if (!built) return std::unexpected("build provider for agent model `" + m + "`: " + built.error().to_string());
      return ResolvedModel{*built, provider::profile_supports_vision(profile), profile};
    };
    const auto as_active = [&](config::ActiveSource source) -> std::expected<ResolvedModel, std::string> {
      // Resolution works on the active model, so a copy is made with the wanted name active, and
      // the shared record stays unchanged for other calls.
      config::Config copy = base;
      copy.active = config::Active{source, m, std::nullopt};
      auto resolved = provider::resolve_active_model(copy);
      if (!resolved) return std::unexpected("resolve agent model `" + m + "`: " + resolved.error().to_string());
      return build(provider::resolved_model_to_profile(*resolved));
    };
    if (config::find_builtin_model(m) != nullptr) return as_active(config::ActiveSource::Default);
    for (const auto& c : base.custom) {
      if (c.model == m) return as_active(config::ActiveSource::Custom);
    }
    // A profile's name wins over a profile's model. If profile "fast" runs model "m1" and another
    // profile is itself named "m1", asking for "m1" gives the second one, and the loop below is
    // not reached.
    if (auto it = base.profiles.find(m); it != base.profiles.end()) return build(it->second);
    for (const auto& [name, profile] : base.profiles) {
      if (profile.model == m) return build(profile);
    }
    return std::unexpected(agent_model_not_found_text(m));
  };
}

BgSpawner::BgSpawner(BgSpawnerOptions options, agent::AgentConfig snapshot, agent::AgentLoopSettings settings,
                     std::shared_ptr<BackgroundHub> hub)
    : options_(std::move(options)),
      snapshot_(std::move(snapshot)),
      settings_(std::move(settings)),
      hub_(std::move(hub)) {
  // No lock is needed here, since no other thread can know the object during construction.
  forget_own_handles();
}

// Builds the configuration and settings for one new agent without starting it. Copying the
// snapshot copies its shared pointers too, so mutable state must be replaced or cleared below, or
// the child would work on the parent's objects. A shared field added to the configuration later
// needs the same decision here.
BgSpawner::Child BgSpawner::child(Kind kind, std::vector<provider::Message> history, const std::string& task_id) {
  Child c;
  {
    // Held only for the copy: several spawns can read at once, while refresh() waits, so config
    // and settings come from the same refresh.
    std::shared_lock lock(snapshot_mu_);
    c.config = snapshot_;
    c.settings = settings_;
  }
  c.provider = options_.provider;
  agent::AgentConfig& cfg = c.config;
  // Per-agent state is the child's own; only the configuration's values come from the parent.
  cfg.accept_edits = std::make_shared<std::atomic<bool>>(cfg.accept_edits->load());
  // A forked skill starts outside plan mode. The other kinds start with the parent's current value
  // in a flag of their own, so a later switch on either side does not affect the other.
  cfg.plan_mode = std::make_shared<std::atomic<bool>>(kind == Kind::kForkSkill ? false : cfg.plan_mode->load());
  cfg.hook_context = std::make_shared<agent::HookContextMap>();
  cfg.shared.todo_store = nullptr;
  cfg.shared.shell_failures = nullptr;
  cfg.shared.value_map = nullptr;
  cfg.shared.loaded_skills = std::make_shared<skills::LoadedSkills>();
  cfg.tools.provider = nullptr;
  cfg.tools.discovery_registry = nullptr;
  cfg.tools.discovered = nullptr;
  cfg.final_answer_check = nullptr;
  // The child shares the hub but gets no spawner, so it cannot start agents of its own;
  // spawn_fork_skill_for returns nullopt for it.
  cfg.shared.background_agents = std::make_shared<tools::BackgroundAgents>(tools::BackgroundAgents{hub_, nullptr});
  cfg.background_task_id = kind == Kind::kSupervised ? std::optional<std::string>(task_id) : std::nullopt;
  const bool worker = kind == Kind::kSupervised;
  cfg.tools.extra_tools.clear();
  if (worker) cfg.tools.extra_tools = make_worker_tools();
  // Replaces the filter inherited from the main agent instead of adding to it.
  // spawn_supervised_sibling may narrow it further.
  cfg.tools.keep_tool = [worker](std::string_view name) { return sub_agent_tool(name, worker); };
  // The list is offered whole: without tool_search a deferred tool could never be reached.
  cfg.tools.discovery.enabled = false;
  // final_answer is no sub-agent tool, so the loop must not wait for it.
  cfg.tools.final_answer_tool = false;
  tools::BuiltinToolsOptions builtin;
  builtin.shell.unfinished_siblings = [](const tools::ToolContext&) { return std::vector<std::string>{}; };
  // The provider was cleared above so that the main agent's is not reused. It has to be installed
  // before the next line, which moves it into the background wrapper.
  tools::install_builtin_tools(cfg, std::move(builtin));
  cfg.tools.provider = background_tool_provider(std::move(cfg.tools.provider));

  agent::AgentLoopSettings& s = c.settings;
  // A forked skill starts with an empty conversation, whatever history was passed; the others take
  // over the given one.
  s.restored_messages = kind == Kind::kForkSkill ? std::vector<provider::Message>{} : std::move(history);
  s.handed_conversation = true;
  s.background_agent = true;
  s.background = nullptr;
  s.governance = nullptr;
  s.compaction = nullptr;
  s.host_task_id = std::nullopt;
  s.subagent_id = task_id;
  // Only a supervised worker can be stopped through the hub's flag, found under the same task id.
  s.supervisor_stop = kind == Kind::kSupervised ? hub_stop_flag(*hub_, task_id) : nullptr;
  s.final_answer_tool = false;
  s.publish_live_config = nullptr;
  if (kind == Kind::kForkSkill) s.memory_files.clear();
  return c;
}

// Changes nothing in the child until the model has been resolved, so after an error it still has
// its earlier provider and model name, which the fallback in spawn_fork_skill relies on. Without a
// resolver the provider stays and only the name changes.
std::expected<void, std::string> BgSpawner::use_model(Child& c, const std::string& model) const {
  if (options_.resolve_model) {
    auto resolved = options_.resolve_model(model);
    if (!resolved) return std::unexpected(resolved.error());
    c.provider = resolved->provider;
    c.settings.supports_images = resolved->supports_images;
  }
  c.config.model_name = model;
  c.settings.model_id = model;
  return {};
}

// Replaces both parts under the exclusive lock, so child() cannot copy a new configuration with
// old settings. Agents already running are unaffected, since they own their copies.
void BgSpawner::refresh(const agent::AgentConfig& config, const agent::AgentLoopSettings& settings) {
  std::unique_lock lock(snapshot_mu_);
  snapshot_ = config;
  settings_ = settings;
  forget_own_handles();
}

// Needs snapshot_mu_ held exclusively, except in the constructor. It must run after every
// assignment to the snapshot, because a configuration passed in may again contain the handles
// cleared here.
void BgSpawner::forget_own_handles() {
  // The snapshot's handle is the very object the main agent's spawner is stored into: kept, it
  // would make the spawner own itself (and through it the whole start-up set-up). Every child
  // gets a handle of its own anyway. The same goes for the settings' way back to this spawner.
  snapshot_.shared.background_agents = nullptr;
  settings_.publish_live_config = nullptr;
  // Each child's history comes as an argument of its spawn call, so keeping the main agent's would
  // only make every copy of the settings larger.
  settings_.restored_messages.clear();
}

// Opens the session log and launches the agent, consuming the child. Any failure comes back as
// text for the caller to report. No prompt is sent here: that is left to the spawn methods, which
// may have other commands to send first.
std::expected<SpawnedSibling, std::string> BgSpawner::start(Child c, const std::string& task_id,
                                                            task_log::TaskRecording recording) {
  std::error_code ec;
  fs::path cwd = fs::canonical(c.config.working_dir, ec);
  // If the directory cannot be canonicalized, for instance because it no longer exists, the path
  // is used as configured and the log is still created.
  if (ec) cwd = c.config.working_dir;
  auto writer = session::session_writer_create(options_.sessions_root, cwd.string(), task_id);
  if (!writer) return std::unexpected(writer.error().to_string());
  // Copied now because the writer is moved into the agent below.
  const fs::path session_path = writer->path();
  // Turning recording off overrides whatever the caller chose.
  if (!options_.record_tasks) recording = task_log::TaskRecording::none();
  // A system out of threads refuses the agent's: the dispatch fails, saying so, as it does when
  // its log cannot be opened.
  try {
    agent::AgentHandle handle = agent::agent_spawn(c.provider, {}, std::move(*writer), std::move(c.config),
                                                   std::move(recording),
                                                   agent::make_agent_main_loop(std::move(c.settings)));
    return SpawnedSibling{session_path, std::move(handle)};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("the agent's thread could not be started: ") + e.what());
  }
}

namespace {

// The new agent's side of a parent's trace link.
std::optional<otel::ParentLink> trace_parent_of(const std::optional<ParentTraceLink>& link) {
  if (!link) return std::nullopt;
  return otel::parent_link_from_hex(link->trace_id, link->span_id, link->parent_session_id);
}

}  // namespace

// Starts an agent that continues the given history. A returned value means the log was opened, the
// thread started and the prompt accepted by the command channel; it says nothing about the agent's
// answer.
std::expected<SpawnedSibling, std::string> BgSpawner::spawn_sibling(std::vector<provider::Message> history,
                                                                    std::string prompt, std::string task_id,
                                                                    std::optional<ParentTraceLink> parent_link) {
  Child c = child(Kind::kSibling, std::move(history), task_id);
  c.settings.parent_link = trace_parent_of(parent_link);
  auto spawned = start(std::move(c), task_id, task_log::TaskRecording::named(task_id));
  if (!spawned) return spawned;
  protocol::CommandSender first = spawned->handle.commands;
  if (!first.send(protocol::cmd::Prompt{std::move(prompt), {}})) {
    return std::unexpected("failed to send sibling prompt: channel closed");
  }
  return spawned;
}

// Like spawn_sibling, but the worker gets the worker tools, a stop flag and an entry in the hub's
// sender map. A spec adds its prompt, drops the memory files and may change the model or narrow
// the tools; without a spec the inherited prompt, files and model stay.
std::expected<SpawnedSibling, std::string> BgSpawner::spawn_supervised_sibling(
    std::vector<provider::Message> history, std::string prompt, std::string task_id,
    std::optional<ParentTraceLink> parent_link, std::optional<SupervisedAgentSpec> spec) {
  Child c = child(Kind::kSupervised, std::move(history), task_id);
  c.settings.parent_link = trace_parent_of(parent_link);
  task_log::TaskRecording recording = task_log::TaskRecording::named(task_id);
  if (spec) {
    // The spec's prompt follows the inherited one after a blank line, or stands alone if there is
    // none. It is also added to base_segments, so both forms of the system prompt carry it.
    if (c.settings.system_prompt_text) {
      c.settings.system_prompt_text = *c.settings.system_prompt_text + "\n\n" + spec->prompt;
    } else {
      c.settings.system_prompt_text = spec->prompt;
    }
    c.settings.base_segments.push_back(provider::SystemSegment{"agent_prompt", spec->prompt, {}});
    c.settings.memory_files.clear();
    if (spec->model) {
      if (auto used = use_model(c, *spec->model); !used) return std::unexpected(used.error());
    }
    if (spec->tools) {
      recording = task_log::TaskRecording::new_id();
      // The earlier filter is kept and both must agree, so a spec's list can only take tools away.
      // Naming dispatch in it does not grant dispatch, since sub_agent_tool has already refused
      // it.
      c.config.tools.keep_tool = [keep = std::move(c.config.tools.keep_tool),
                                  list = *spec->tools](std::string_view name) {
        return keep(name) && provider::tool_allowed_by_list_sub(list, name);
      };
    }
  }
  auto spawned = start(std::move(c), task_id, std::move(recording));
  if (!spawned) return spawned;
  {
    std::lock_guard lock(hub_->senders_mu);
    // Registered before the prompt goes out, so the worker can be reached through the hub from its
    // first turn. A sender left under the same id is replaced.
    hub_->supervised_senders.insert_or_assign(task_id, spawned->handle.commands);
  }
  protocol::CommandSender first = spawned->handle.commands;
  if (!first.send(protocol::cmd::Prompt{std::move(prompt), {}})) {
    {
      std::lock_guard lock(hub_->senders_mu);
      // Undoes the registration, so the hub keeps no sender for an agent whose start was reported
      // as failed.
      hub_->supervised_senders.erase(task_id);
    }
    spawned->handle.cancel.cancel();
    return std::unexpected("failed to send supervised sibling prompt: channel closed");
  }
  return spawned;
}

// Runs a skill body as the prompt of an agent with no history and no memory files. A model
// override is applied before the start, because it changes the child's settings; an effort
// override is sent afterwards as a command.
std::expected<SpawnedSibling, std::string> BgSpawner::spawn_fork_skill(std::string body,
                                                                       std::optional<std::string> model,
                                                                       std::optional<protocol::EffortOverride> effort,
                                                                       std::string task_id,
                                                                       std::optional<ParentTraceLink> parent_link) {
  Child c = child(Kind::kForkSkill, {}, task_id);
  c.settings.announce_subagent_start = true;
  c.settings.parent_link = trace_parent_of(parent_link);
  // A model the configuration knows (a built-in or custom model, a profile or a profile's model)
  // serves the fork through its own provider. Any other name goes to the parent's provider as
  // the model name, as skill files have always been able to name one.
  if (model) {
    if (auto used = use_model(c, *model); !used) {
      // Only the "not found" text leads to the fallback. A model that is configured but whose
      // provider cannot be built is an error, so the skill does not silently run elsewhere.
      if (used.error() != agent_model_not_found_text(*model)) return std::unexpected(used.error());
      c.config.model_name = *model;
      c.settings.model_id = *model;
    }
  }
  auto spawned = start(std::move(c), task_id, task_log::TaskRecording::named(task_id));
  if (!spawned) return spawned;
  protocol::CommandSender first = spawned->handle.commands;
  // Sent ahead of the prompt so that the override is already queued when the skill's turn begins.
  if (effort && !first.send(protocol::cmd::SetEffort{*effort})) {
    spawned->handle.cancel.cancel();
    return std::unexpected("failed to send fork-skill effort override: channel closed");
  }
  if (!first.send(protocol::cmd::Prompt{std::move(body), {}})) {
    return std::unexpected("failed to send fork-skill body: channel closed");
  }
  return spawned;
}

// Has three outcomes: nullopt when the calling agent has no spawner, an error when the start was
// tried and failed, and otherwise the handle of the running agent. The session path is dropped,
// since only the handle is returned.
std::optional<std::expected<agent::AgentHandle, std::string>> spawn_fork_skill_for(const tools::ToolContext& ctx,
                                                                                   tools::ForkSkillRequest request) {
  const auto& ba = ctx.shared.background_agents;
  if (!ba || !ba->spawner) return std::nullopt;
  auto spawned = ba->spawner->spawn_fork_skill(std::move(request.prompt), std::move(request.model), request.effort,
                                               std::move(request.task_id), parent_trace_link_of(ctx));
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return std::move(spawned->handle);
}

// Modifies `config` and `settings` in place and returns the hub and spawner for the caller to
// keep. The spawner's copy is taken midway, so changes made before that point reach every child
// and later ones do not.
InstalledBackgroundAgents install_background_agents(agent::AgentConfig& config, agent::AgentLoopSettings& settings,
                                                    BackgroundAgentsDeps deps) {
  InstalledBackgroundAgents out;
  out.hub = std::make_shared<BackgroundHub>();
  // emplace keeps the first definition of a name, so a later duplicate in deps.agents is ignored.
  for (auto& d : deps.agents) out.hub->agents.emplace(d.name, d);
  for (const auto& [name, d] : out.hub->agents) {
    const auto& listed = config.tools.agent_definitions;
    // A name the configuration already lists keeps its entry and description.
    if (std::none_of(listed.begin(), listed.end(), [&](const auto& l) { return l.name == name; })) {
      config.tools.agent_definitions.push_back(tools::AgentDefinitionInfo{name, d.description});
    }
  }
  config.tools.provider = background_tool_provider(std::move(config.tools.provider));
  // The spawner slot starts empty because the spawner needs the hub and a finished configuration
  // first; it is filled in below through this same shared object.
  config.shared.background_agents = std::make_shared<tools::BackgroundAgents>(
      tools::BackgroundAgents{out.hub, nullptr});
  // Before the spawner copies the settings: every child gets the same grants.
  settings.session_grants = out.hub->session_grants;
  auto access = std::make_shared<HubBackgroundAccess>(out.hub);
  if (!deps.without_spawner) {
    BgSpawnerOptions options{deps.provider, deps.sessions_root, std::move(deps.resolve_model), deps.record_tasks};
    // Every child is given a history of its own, so the spawner keeps the settings without the
    // restored conversation: a resumed session's history is not copied.
    std::vector<provider::Message> history = std::move(settings.restored_messages);
    // A moved-from vector has no guaranteed content, so it is cleared before the settings are
    // copied.
    settings.restored_messages.clear();
    out.spawner = std::make_shared<BgSpawner>(std::move(options), config, settings, out.hub);
    settings.restored_messages = std::move(history);
    config.shared.background_agents->spawner = out.spawner;
    // The live configuration slot: a space switch hands the spawner the switched configuration,
    // so sub-agents started afterwards follow the current space.
    settings.publish_live_config = [weak = std::weak_ptr<BgSpawner>(out.spawner)](const agent::AgentConfig& current,
                                                                                  const agent::AgentLoopSettings& now) {
      if (auto spawner = weak.lock()) spawner->refresh(current, now);
    };
  } else {
    // Without a spawner dispatch can only fail: it is neither offered nor kept always on.
    config.tools.keep_tool = keep_without_dispatch(std::move(config.tools.keep_tool));
    // Removed here as well, so the always-on list does not name a tool that the filter above
    // rejects.
    std::erase(config.tools.discovery.always_on, tools::kDispatchTool);
  }
  // Set in both cases: without a spawner the reminder can still read the tasks on disk and the
  // mailbox.
  settings.background = access;
  return out;
}

}  // namespace tevra::agent::background
