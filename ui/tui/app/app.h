// The full-screen UI's one mutable state record, `TuiApp`, and the application of every agent
// event to it. The main loop owns it; the key handler and the slash dispatcher change it from the
// user's side, `apply_agent_event` from the agent's. Finished transcript blocks are appended to
// `cells` and printed into the terminal's scrollback at the same moment.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol/events.h"
#include "core/async/clock.h"
#include "ui/term/style.h"
#include "ui/term/terminal.h"
#include "ui/tui/tool_cells.h"

namespace tevra::tui::app {

using Instant = async::Clock::TimePoint;

// What the interactive runner hands the UI; space switches and cleared sessions replace parts.
struct TuiContext {
  std::filesystem::path working_dir;
  std::filesystem::path session_log_path;
  std::string session_id;
  std::string space_key;
  std::vector<std::string> skill_names;
  std::vector<std::string> skill_descriptions;
};

// What the status line names.
struct Activity {
  enum class Kind : std::uint8_t { kIdle = 0, kResponding = 1, kRunningTool = 2, kCancelling = 3, kCompacting = 4 };
  Kind kind = Kind::kIdle;
  std::string label;  // kRunningTool: the tool label; kCancelling: the key label

  static Activity idle() { return {}; }
  static Activity responding() { return {Kind::kResponding, {}}; }
  static Activity running_tool(std::string label) { return {Kind::kRunningTool, std::move(label)}; }
  static Activity cancelling(std::string key) { return {Kind::kCancelling, std::move(key)}; }
  static Activity compacting() { return {Kind::kCompacting, {}}; }
  friend bool operator==(const Activity&, const Activity&) = default;
};

struct CompactionState {
  enum class Kind : std::uint8_t { kIdle, kRunning, kFailed, kProposal };
  Kind kind = Kind::kIdle;
  std::string message;  // kFailed
  std::string summary;  // kProposal
  std::uint64_t replaced_count = 0;
  std::uint64_t kept_count = 0;
  friend bool operator==(const CompactionState&, const CompactionState&) = default;
};

// An image sent with a prompt, as its transcript cell shows it.
struct PromptAttachment {
  std::string sha256_hex;
  std::string media_type;
  std::uint64_t bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PromptAttachment&, const PromptAttachment&) = default;
};

struct UserPromptCell {
  std::string text;
  std::vector<term::Line> lines;  // pre-rendered echo lines
  std::vector<PromptAttachment> attachments;
};

// The ten kinds of finished transcript entries, in kind order.
namespace cell {
struct UserPrompt {
  UserPromptCell prompt;
};
struct AssistantText {
  std::vector<term::Line> lines;
};
struct ToolCall {
  ToolCallEntry entry;
};
struct ActionGroup {
  ToolCallGroup group;
};
struct ReadGroup {
  std::vector<ToolCallEntry> entries;
};
struct ContextReport {
  protocol::ContextReport report;
};
struct Spacer {};
struct StyledLine {
  term::Line line;
};
struct Notice {
  std::vector<term::Line> lines;
};
struct Welcome {};
}  // namespace cell
using TranscriptCell = std::variant<cell::UserPrompt, cell::AssistantText, cell::ToolCall, cell::ActionGroup,
                                    cell::ReadGroup, cell::ContextReport, cell::Spacer, cell::StyledLine, cell::Notice,
                                    cell::Welcome>;

// File changes reported in the current turn; `version` grows with every change of the list.
struct TurnDiffs {
  std::vector<protocol::FileDiff> diffs;
  std::uint64_t version = 0;
};

struct SubagentEntry {
  std::string id;
  std::string label;
  std::vector<ToolCallEntry> tools;
  std::uint8_t state = 2;  // 0 failed, 1 done, 2 running
};

struct QueuedSteer {
  std::string text;
  bool sent = false;
};

// The last plain prompt sent, kept until the agent's first reaction.
struct PendingPrompt {
  std::string text;
};

// ---- decision boxes (their keys and drawing belong to the main road and the bottom pane) ----

struct PermissionAction {
  enum class Kind : std::uint8_t {
    kAllowWritesUnder = 1,
    kAllowReadsUnder = 2,
    kAlwaysAllowPrefix = 3,
    kAlwaysAllowRules = 4,
    kAllowHost = 5,
    kAllowWebSearch = 6,
    kAcceptEdits = 7,
    kAllowOnce = 8,
    kAlwaysAllowTool = 9,
    kDeny = 11,
  };
  Kind kind = Kind::kAllowOnce;
  std::string text;                // folder, host, or the rule ("Bash(word*)", a tool rule)
  std::string word;                // kAlwaysAllowPrefix
  std::vector<std::string> rules;  // kAlwaysAllowRules
  friend bool operator==(const PermissionAction&, const PermissionAction&) = default;
};
struct PermissionOption {
  std::string label;
  PermissionAction action;
  friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};
struct PermissionModal {
  protocol::PermissionRequest request;
  std::vector<PermissionOption> options;
  async::OneShotSender<protocol::Decision> reply;
  std::size_t cursor = 0;
};

struct QuestionState {
  std::vector<bool> selected;  // one per option, then the "Other" slot
  std::string other_text;
  std::size_t cursor = 0;
  bool on_other = false;
  bool answered = false;
};
struct QuestionForm {
  async::OneShotSender<protocol::UserQuestionReply> reply;
  std::string request_id;
  std::vector<protocol::UserQuestion> questions;
  std::vector<QuestionState> states;
  // The editor of the current question.
  std::vector<bool> flags;
  std::string other_text;
  std::size_t index = 0;
  std::size_t cursor = 0;
  bool on_other = false;
  bool answered = false;
  bool review_shown = false;
  bool review_focus = false;
};

struct RewindPickerState {
  async::OneShotSender<std::optional<protocol::RewindPick>> reply;
  std::vector<session::CheckpointSummary> checkpoints;
  std::size_t cursor = 0;
  std::uint8_t mode = 2;
};
struct AddDirInput {
  std::string text;
  std::vector<std::string> suggestions;
  std::optional<std::string> error;
};
struct MemoryPicker {
  std::array<std::uint8_t, 3> options{0, 1, 2};
  std::filesystem::path user_memory_path;
  std::filesystem::path project_memory_path;
  std::filesystem::path auto_memory_dir;
  std::size_t cursor = 0;
};
struct BtwPanel {
  enum class Status : std::uint8_t { kStreaming, kFinished, kError };
  std::string question;
  std::string answer;
  Status status = Status::kStreaming;
  std::string error;  // kError
  std::uint16_t scroll = 0;
};

// Builders and views that other parts of the UI supply; tests fill them with small fakes. An
// empty slot draws nothing (the user-prompt cell then shows its pre-rendered lines).
struct TuiSeams {
  std::function<std::vector<PermissionOption>(const protocol::PermissionRequest&)> permission_options;
  std::function<QuestionForm(protocol::UserQuestionRequest, async::OneShotSender<protocol::UserQuestionReply>)>
      new_question_form;
  std::function<std::vector<term::Line>(std::string_view plan, std::uint16_t width, bool light)> plan_box_lines;
  std::function<std::vector<term::Line>(std::string_view reason)> plan_mode_box_lines;
  std::function<std::vector<term::Line>(const TuiContext&, bool light, std::uint16_t width)> render_welcome;
  std::function<std::vector<term::Line>(const protocol::ContextReport&)> render_context_block;
  std::function<std::vector<term::Line>(const UserPromptCell&, bool expanded, bool light)> render_user_prompt_cell;
};

// The display lines of the cells rendered so far, valid while the key matches.
struct TranscriptCacheKey {
  std::uint16_t width = 0;
  bool tools_expanded = false;
  bool light_theme = false;
  std::string working_dir;
  std::uint64_t diffs_version = 0;
  std::uint64_t cells_generation = 0;
  std::size_t leading_welcome = 0;
  friend bool operator==(const TranscriptCacheKey&, const TranscriptCacheKey&) = default;
};
struct TranscriptCache {
  TranscriptCacheKey key;
  std::size_t rendered = 0;
  std::uint8_t separator = 0;
  std::vector<term::Line> lines;
};

struct TuiApp {
  explicit TuiApp(const async::Clock& clock = async::real_clock()) : clock(&clock) {}

  const async::Clock* clock;
  TuiSeams seams;

  // context
  TuiContext context;

  // transcript
  std::vector<TranscriptCell> cells;
  std::uint64_t cells_generation = 0;
  std::vector<ToolCallEntry> in_flight_tools;
  std::optional<std::vector<ToolCallEntry>> read_group;
  std::optional<ToolCallGroup> action_group;
  std::vector<SubagentEntry> subagents;
  TurnDiffs turn_diffs;

  // live text
  std::string stream_text;
  std::uint64_t stream_rows_committed = 0;
  bool assistant_text_started = false;
  std::optional<std::string> last_assistant_text;

  // turn status
  bool busy = false;
  Activity activity;
  std::optional<Instant> turn_started_at;
  std::optional<std::string> spinner_verb;
  std::optional<Instant> thinking_started_at;
  std::uint64_t thinking_ms = 0;
  std::uint64_t streamed_chars = 0;
  std::optional<std::uint64_t> ttft_ms;
  std::optional<protocol::TokenUsage> last_usage;
  std::uint64_t context_tokens = 0;
  std::uint32_t tick = 0;

  // compaction
  CompactionState compaction;

  // queues
  std::deque<QueuedSteer> steer_queue;
  std::deque<protocol::AgentCommand> command_queue;
  std::optional<protocol::AgentCommand> next_command;
  std::optional<PendingPrompt> pending_prompt;
  std::optional<PendingPrompt> restored_prompt;

  // decisions
  std::optional<PermissionModal> permission_modal;
  std::optional<QuestionForm> question_form;
  std::string question_summary;
  std::optional<async::OneShotSender<protocol::PlanDecision>> plan_reply;
  std::optional<async::OneShotSender<protocol::PlanDecision>> plan_mode_reply;
  std::uint8_t pending_decision = 0;  // 0 none, 1 plan decision, 2 plan-mode request
  bool plan_box_shown = false;
  std::uint64_t plan_choice = 0;
  std::optional<RewindPickerState> rewind_picker;
  std::optional<AddDirInput> add_dir_input;
  std::optional<MemoryPicker> memory_picker;
  std::optional<BtwPanel> btw_panel;

  // settings
  bool light_theme = false;
  bool plan_mode = false;
  std::uint16_t width = 80;
  std::uint64_t extra_root_count = 0;
  bool tools_expanded = false;
  std::uint16_t scroll_offset = 0;
  std::uint16_t scroll_max = 0;

  // composer fields the event application touches (the key handler owns them)
  std::optional<Instant> last_ctrl_c_at;
  std::optional<Instant> last_esc_at;

  // transcript rendering
  std::optional<TranscriptCache> transcript_lines_cache;
  std::uint64_t cells_rendered = 0;  // cells rendered into the cache so far (saturating)
};

// 40 three-character busy words; the turn's word is SPINNER_VERBS[tick mod 40].
extern const std::array<std::string_view, 40> SPINNER_VERBS;

// Applies one agent event: updates the state, writes finished blocks to `cells` and the
// scrollback of `terminal`, opens decision boxes. A command that must go out next (a queued
// prompt after a turn ends) is left in `next_command`.
void apply_agent_event(TuiApp& app, protocol::AgentEvent event, term::Terminal& terminal);

void begin_turn_status(TuiApp& app);
void end_turn_status(TuiApp& app);
void stop_thinking_timer(TuiApp& app);
// Cancelling(key) unless already cancelling or nothing runs.
void begin_cancel_status(TuiApp& app, std::string_view key_label);
// Queues a steer message; a blank text is dropped.
void queue_steer(TuiApp& app, std::string_view text);
// Drains the steer queue: none, one prompt, or one multi-prompt command.
std::optional<protocol::AgentCommand> take_queued_steers(TuiApp& app);
void set_pending_prompt(TuiApp& app, std::optional<PendingPrompt> prompt);
// With a proposal open: back to idle and the decision command (0 accept, 1 reject, 2 ignore).
std::optional<protocol::AgentCommand> decide_compaction(TuiApp& app, std::uint8_t choice);

// Cell list changes that keep the render cache honest: each bumps `cells_generation`.
TranscriptCell remove_cell(TuiApp& app, std::size_t index);
void clear_cells(TuiApp& app);
void replace_cells(TuiApp& app, std::vector<TranscriptCell> cells);

// Moves the full-screen scroll offset by `delta` within [0, scroll_max]; with scroll_max 0 the
// offset becomes 0 and `delta` comes back.
std::int32_t clamp_scroll(TuiApp& app, std::int32_t delta);

// After a picker on the alternate screen closes: leaves it unless the UI is full screen.
void leave_alternate_screen_unless_fullscreen();

// Colours shared by the event application and the transcript writer.
namespace colors {
inline constexpr term::Color kAmber = term::Color::rgb(237, 193, 71);
inline constexpr term::Color kGreen = term::Color::rgb(131, 209, 151);
inline constexpr term::Color kOrange = term::Color::rgb(241, 137, 89);
inline constexpr term::Color kOrangeLight = term::Color::rgb(217, 69, 0);
// Error orange by theme.
inline term::Color error_orange(bool light) { return light ? kOrangeLight : kOrange; }
}  // namespace colors

}  // namespace tevra::tui::app
