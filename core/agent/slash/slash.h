// The agent's slash-command runner. The main loop hands each SlashCommand line to
// run_slash_command with a SlashContext: references to the state the loop owns (conversation,
// session handle, counters, switches) and callbacks for the work that belongs to the loop
// (compaction, side questions, workspace roots, skills). The runner sends every answer itself
// and tells the loop what to do next in the SlashOutcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/vocabulary.h"
#include "core/agent/slash/context_report.h"
#include "core/protocol/slash_parse.h"
#include "core/agent/slash/reports.h"
#include "core/async/cancel_token.h"
#include "core/async/join_thread.h"
#include "core/log/targets.h"
#include "core/prompt/memory.h"
#include "core/prompt/side_question.h"
#include "core/provider/message.h"
#include "core/session/writer.h"

namespace tevra::agent::slash {

// The grammar is the protocol's; the commands here dispatch on its results by their plain names.
using namespace ::tevra::protocol::slash;

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = log::targets::kCoreAgent;

// A skill found for a command word: its registered name and the body rendered for the model.
struct SkillHit {
  std::string name;
  std::string rendered_body;
};

// How a compaction the command asked for ended.
struct CompactResult {
  enum class Kind : std::uint8_t { kApplied, kNotApplied, kCancelled, kFailed };
  Kind kind = Kind::kNotApplied;
  provider::AgentError error;  // kFailed
};

// Runs side questions on threads of their own and joins them when it goes (cancelling the ones
// still running). One per agent; the loop keeps it alive as long as the event sender.
class SideQuestionRunner {
 public:
  SideQuestionRunner() = default;
  ~SideQuestionRunner();
  SideQuestionRunner(const SideQuestionRunner&) = delete;
  SideQuestionRunner& operator=(const SideQuestionRunner&) = delete;

  // Starts `input` (its `send` already set) and returns at once.
  void start(prompt::SideQuestionInput input);
  // Waits for every started question to end (tests, shutdown).
  void join_all();

 private:
  struct Running {
    async::JoinThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards threads_; never held while joining
  async::CancelToken stop_;
  std::vector<Running> threads_;
};

struct SlashContext {
  // ---- always given -------------------------------------------------------------------------------
  EventSender events;
  fs::path working_dir;
  session::SharedSessionWriter& session;
  std::vector<provider::Message>& history;
  // Session token counters (reset by /clear and a resume).
  std::uint64_t& input_tokens;
  std::uint64_t& output_tokens;
  // The loop's reasoning-effort override, read by the next request.
  provider::EffortOverride& effort;
  // The loaded memory files; `/memory --reload` replaces them.
  std::vector<prompt::MemoryFile>& memory_files;
  // The code index's session switches.
  IndexSwitches& index;

  // ---- facts ----------------------------------------------------------------------------------------
  std::optional<fs::path> home;            // the user's home folder, if known
  std::optional<std::string> project_key;  // the configuration's project key
  bool memory_off = false;                 // --no-memory or TEVRA_DISABLE_MEMORY
  SkillListing skills;                     // the registry as /skills lists it
  // Cancels the wait for the rewind picker's answer (the agent shutting down).
  async::CancelToken cancel;

  // ---- callbacks; an empty one means the feature is absent -----------------------------------------
  // The doctor report's facts, read from the configuration.
  std::function<DoctorFacts()> doctor_facts;
  // Everything of the context report except the history: sections, memory files, tools, the
  // guard-report copy, the budget and the output limit.
  std::function<ContextReportInputs()> context_inputs;
  // A forced compaction with the agent's tools, announcing its result (its own events).
  std::function<CompactResult()> compact_now;
  // After a compaction that applied a summary: empty the per-conversation table, schedule the
  // recent skills for re-injection.
  std::function<void()> on_compaction_applied;
  // After the conversation was reloaded from the log (rewind): recount the turns, reload the
  // tool-guard table.
  std::function<void()> on_conversation_reloaded;
  // After a rewind of any mode: files were put back or turns cut, so what the model has seen of
  // the files is forgotten.
  std::function<void()> on_rewound;
  // Forgets the user's answers to compaction proposals (declined, never ask again): `/compact
  // --reset` and a resume.
  std::function<void()> reset_compaction_prompt;
  // The side question's fixed inputs (provider, model, output limit, roots preamble segments);
  // nullopt when no provider is available.
  std::function<std::optional<prompt::SideQuestionInput>()> side_question_base;
  SideQuestionRunner* side_questions = nullptr;
  // The workspace-roots operations of `/add-dir` with arguments.
  std::function<void(const AddDirAction&)> add_dir;
  // Skill lookup by name or alias.
  std::function<std::optional<SkillHit>(std::string_view name)> find_skill;
  // Whether the live skeleton is there (a try-lock; false when busy).
  std::function<bool()> live_skeleton_loaded;
  // Starts the background index sync (it reports its own end).
  std::function<void()> start_index_sync;
  // The session's own allow entries and the recent denials, for the permissions picker.
  std::function<std::vector<std::string>()> session_allow_entries;
  // The workspace roots added for this session only (not from a settings file).
  std::function<std::vector<std::string>()> session_dirs;
  std::function<std::vector<protocol::DenialEntry>()> recent_denials;
  // The MCP picker's rows (`/mcp`); empty without MCP servers.
  std::function<McpPickerSnapshot()> mcp_snapshot;
};

// A prompt the command turned into: `/init`, or a skill.
struct SlashPrompt {
  std::string text;
  // For a skill: the name as typed and the arguments; the loop runs the UserPromptExpansion
  // hooks (kind "slash_command", source "skill") on `text` first and drops the prompt when one
  // blocks ("Prompt expansion blocked by hook: " + reason).
  std::optional<std::string> skill_command_name;
  std::optional<std::string> skill_command_args;
};

struct SlashOutcome {
  enum class Next : std::uint8_t {
    kContinue,  // wait for the next command
    kExit,      // `/exit`: end the loop
    kClear,     // `/clear`: run the clear rotation (new log, empty conversation, counters, todo event)
    kPrompt,    // serve `prompt` as a Prompt command without attachments
  };
  Next next = Next::kContinue;
  std::optional<SlashPrompt> prompt;
  // `/resume <id>`: the swap to serve before the next command from the channel.
  std::optional<cmd::SwapSession> queued_swap;
};

// Parses `line`, runs the command and sends its answers. Never fails: every failure is one
// Error event. Sends are awaited; a closed front end only logs "failed to forward ...".
SlashOutcome run_slash_command(SlashContext& ctx, std::string_view line);
SlashOutcome run_parsed_slash_command(SlashContext& ctx, ParsedSlashCommand command);

// The swap command: reopen the session writer on `swap.target`; for a resume, reload the
// conversation from it and reset the counters and the compaction prompt state. The caller resets its
// other per-conversation stores (skills, todo store, guard table, turn slot, index table) when
// it returns true. Sends SessionSwapped, or Error "swap session failed: ...".
bool run_swap_session(SlashContext& ctx, const cmd::SwapSession& swap);

// "<name> is not available in this build": the answer of a command whose part is absent.
std::string unavailable_text(std::string_view name);

// `/space <key>` and the SwitchSpace command: a `project_switched` record in the session log (a
// failed write is only logged), then SpaceSwitched with the display name the project list gives.
void run_switch_space(SlashContext& ctx, const std::string& project_key);

}  // namespace tevra::agent::slash
