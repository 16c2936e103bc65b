// The agent's main loop and its turn driver: restores the session, raises the session hooks,
// serves commands one at a time, and runs each prompt as a turn of model requests, tool phases
// and answer ends until the turn finishes. Start-up builds the settings and hands the loop to
// agent_spawn; tests do the same with a scripted model service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <utility>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/compaction_port.h"
#include "core/agent/vocabulary.h"
#include "core/agent/governance_port.h"
#include "core/agent/permission.h"
#include "core/agent/spawner.h"
#include "core/async/clock.h"
#include "core/otel/spans.h"
#include "core/prompt/memory.h"
#include "core/prompt/reminders.h"
#include "core/provider/message.h"
#include "core/provider/model_provider.h"

namespace tevra::agent {

inline constexpr std::string_view kDefaultProgramVersion = "0.7.63";

// What a slash command or a shell escape may touch while the loop serves it.
struct LoopServices {
  std::vector<provider::Message>* history = nullptr;
  std::uint32_t* user_turn_count = nullptr;
  EffortOverride* effort = nullptr;
  std::uint64_t* prompt_tokens = nullptr;
  std::uint64_t* output_tokens = nullptr;
  std::deque<AgentCommand>* deferred_commands = nullptr;
  AgentTaskState* task = nullptr;
  // The session's own grants (the permissions view edits them).
  SessionAllowList* allow_list = nullptr;
  // Runs a prompt as a turn (a skill command turned into a prompt, /init).
  std::function<void(cmd::Prompt)> run_prompt;
  // Empties the conversation and the per-session stores and continues in a fresh session log
  // (none for a session without logging). A failed rotation has already been reported to the
  // front end and marked in the old log; the stores stay empty either way.
  std::function<std::optional<std::filesystem::path>()> clear_session;
};

// The answer of a slash-command handler: whether the loop ends (/exit).
struct SlashOutcome {
  bool exit_loop = false;
};
using SlashHandler = std::function<SlashOutcome(LoopServices&, std::string_view line)>;
using ShellEscapeHandler = std::function<void(LoopServices&, std::string_view command)>;

// The model's answers one turn may take unless configured otherwise: far more than any task
// takes in one turn, far fewer than a model that never stops would send.
inline constexpr std::uint32_t kDefaultMaxAnswers = 400;
// The bound a value of `[turn] max_answers` or TEVRA_MAX_TURN_ANSWERS sets: a whole number from 1
// to 100000; nothing for any other value.
std::optional<std::uint32_t> max_answers_of(std::string_view value);

struct AgentLoopSettings {
  // The session's identity, for the header and the analytics.
  std::string model_id;
  std::string provider_name;
  std::string profile_name;
  std::string version = std::string(kDefaultProgramVersion);
  std::optional<std::string> project_key;
  std::optional<std::string> host_task_id;
  // Set for an agent that another agent's tool started: its session span links to that call.
  std::optional<otel::ParentLink> parent_link;

  // The conversation replayed from the session log; empty for a new session.
  std::vector<provider::Message> restored_messages;
  // The conversation above is a copy handed to a sub-agent, not a resumed log: the agent still
  // starts a session of its own (its SessionStart hooks see "startup").
  bool handed_conversation = false;

  // The system prompt and its segments; the memory files loaded at start.
  std::optional<std::string> system_prompt_text;
  std::vector<provider::SystemSegment> base_segments;
  std::vector<prompt::MemoryFile> memory_files;

  // Limits.
  // The model's answers one turn may take: the turn after the last of them that would go on is
  // stopped with an error naming the bound ([turn] max_answers, TEVRA_MAX_TURN_ANSWERS).
  std::uint32_t max_answers = kDefaultMaxAnswers;
  std::uint64_t context_window = 256000;
  std::uint32_t output_limit = 0;  // 0: the profile's own
  bool supports_images = true;
  bool vision_fallback = false;
  std::optional<std::string> vision_fallback_model;  // shown by /doctor
  std::chrono::milliseconds stream_idle_timeout{300'000};
  // The profile's compaction thresholds, whole percent of the window (shown by /doctor).
  std::uint8_t compact_soft_pct = 80;
  std::uint8_t compact_hard_pct = 95;

  // The code index: the skeleton's token budget, and whether skeleton injection starts on.
  std::uint64_t index_budget_tokens = 1000;
  bool index_skeleton_injection = true;

  // Switches.
  bool memory_update = true;  // the session-end memory update (off with --no-memory-update)
  bool self_check = true;
  bool final_answer_tool = false;
  bool admission_yield = true;
  bool auto_compact = true;
  bool workspace_baseline = true;
  bool steer_discard = false;
  bool context_focus = true;
  bool context_report_at_turn_end = false;

  // The session grants, when other agents of the session share them (a background agent follows
  // what the user allowed for the session, and the other way round); null: the agent keeps its
  // own.
  std::shared_ptr<SessionAllowList> session_grants;

  // Supervised mode: the supervisor sets the flag to ask the agent to stop.
  std::shared_ptr<std::atomic<bool>> supervisor_stop;
  std::optional<std::string> subagent_id;
  // The agent runs in the background with a log of its own: the log starts with a header that says
  // so, handed a conversation or not, so that it is never taken for one of the folder's sessions.
  bool background_agent = false;
  // A sub-agent nobody announces with a dispatch result (a forked skill): it raises its own
  // SubagentStart when it starts.
  bool announce_subagent_start = false;

  // Collaborators; null ones take their plain stand-ins.
  std::shared_ptr<GovernancePort> governance;
  std::shared_ptr<CompactionPort> compaction;
  std::shared_ptr<const prompt::BackgroundTaskAccess> background;
  SlashHandler slash;
  // `/add-dir` with arguments: the text after the command name ("--list", "--clear",
  // "--remove <path>" or a path). Absent: the command answers that it is not available.
  std::function<void(LoopServices&, std::string_view argument)> add_dir;
  // The permissions view's edits of one settings layer. Absent: the command answers that it is
  // not available.
  std::function<void(LoopServices&, const cmd::EditPermissions&)> edit_permissions;
  // For a model without image input when the image-description fallback is configured: stores
  // the prompt's images and returns the prompt text with their numbered markers.
  std::function<std::string(std::string_view prompt, const std::vector<PromptImage>& images,
                            const std::filesystem::path& session_log, const EventSender& events)>
      mark_prompt_images;
  // The memory files read again (a clear, `/memory --reload`), and the system prompt rebuilt for a
  // list of memory files. Absent: the ones of the start stay.
  std::function<std::expected<std::vector<prompt::MemoryFile>, std::string>()> reload_memory_files;
  // The MCP servers' instructions in the prompt (a space switch replaces them with the new
  // servers').
  std::function<std::pair<std::optional<std::string>, std::vector<provider::SystemSegment>>(
      std::span<const prompt::MemoryFile>, std::span<const std::pair<std::string, std::string>> mcp_instructions)>
      system_prompt_for;
  std::vector<std::pair<std::string, std::string>> mcp_instructions;
  // The live configuration slot: told the configuration and settings a space switch put in place,
  // so agents started from the main one afterwards follow the current space. Absent: nothing
  // starts agents from this one.
  std::function<void(const AgentConfig&, const AgentLoopSettings&)> publish_live_config;
  // Reads the repository HEAD of a folder without running git; none outside a repository.
  std::function<std::optional<std::string>(const std::filesystem::path&)> read_repo_head;
  ShellEscapeHandler shell;
  const async::Clock* clock = &async::real_clock();  // back-off sleeps
};

// The loop as agent_spawn runs it.
AgentMainLoop make_agent_main_loop(AgentLoopSettings settings);

// The count of user messages holding a text block, saturating.
std::uint32_t count_user_turns(const std::vector<provider::Message>& history);

}  // namespace tevra::agent
