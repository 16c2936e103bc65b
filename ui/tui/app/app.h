// The full-screen UI's one mutable state record, `TuiApp`, and the application of every agent
// event to it. The main loop owns it; the key handler and the slash dispatcher change it from the
// user's side, `apply_agent_event` from the agent's. Finished transcript blocks are appended to
// `cells` and printed into the terminal's scrollback at the same moment.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol/events.h"
#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/host/host_tools.h"
#include "core/prompt/attachments.h"
#include "core/session/history.h"
#include "ui/term/buffer.h"
#include "ui/term/style.h"
#include "ui/term/terminal.h"
#include "ui/term/text_area.h"
#include "ui/tui/app/help_box.h"
#include "ui/tui/app/add_dir_box.h"
#include "ui/tui/app/btw_box.h"
#include "ui/tui/app/compaction_box.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/app/effort_box.h"
#include "ui/tui/app/mcp_sign_in.h"
#include "ui/tui/app/memory_box.h"
#include "ui/tui/app/permission_box.h"
#include "ui/tui/app/question_box.h"
#include "ui/tui/app/rewind_box.h"
#include "ui/tui/render/git_info.h"
#include "ui/tui/render/tool_cells.h"

namespace tevra::provider {
struct Message;
}
namespace tevra::session {
class SharedSessionWriter;
}

namespace tevra::tui::app {

// Counts of the MCP servers at start-up.
struct McpSummary {
  std::uint64_t ready = 0;
  std::uint64_t failed = 0;
  std::uint64_t pending = 0;
  bool operator==(const McpSummary&) const = default;
};

// Live space switching through the host application. Without a host channel both operations
// fail with host unavailable (host::space_switch_error_text gives the text to show). Each call
// works on its own copy of the switch's set-up.
struct SpaceLink {
  // Prepares the space of a project key unless the token fires first.
  std::function<host::HostResult<std::shared_ptr<protocol::SpaceBundle>>(const std::string& project_key,
                                                                         const async::CancelToken& cancel)>
      switch_space;
  // A fresh project list from the host.
  std::function<host::HostResult<host::HostProjectList>()> fetch_host_projects;
  // Takes back a prepared space that was never handed to the agent (the picker closed, or the
  // agent was gone) and stops its servers without anyone waiting.
  std::function<void(std::shared_ptr<protocol::SpaceBundle>)> drop_space;
  bool host_channel_available = false;
};

// A call of the handed-over turn that the interrupt stopped: its id and the end of its output.
struct InterruptedCall {
  std::string call_id;
  std::string output;
};

// What Ctrl+B knows of the running turn it hands to a sibling agent in the background.
struct TurnDispatchRequest {
  std::string label;
  std::string prompt;
  base::Instant at;  // the key press
  std::filesystem::path cwd;
  std::filesystem::path parent_session_path;
  std::shared_ptr<session::SharedSessionWriter> session_writer;  // the agent's
  protocol::EventSender monitor_events;                          // the loop's background-monitor channel
  std::vector<InterruptedCall> interrupted;                      // the calls the interrupt stopped
};
// Starts the sibling with the conversation up to the interrupted turn's end and watches it; the
// new task's id, else the text to show after "✗ ".
using TurnDispatcher = std::function<std::expected<std::string, std::string>(
    TurnDispatchRequest request, const std::vector<provider::Message>& history)>;

// What the interactive runner hands the UI; space switches and cleared sessions replace parts.
struct TuiContext {
  std::filesystem::path working_dir;
  std::filesystem::path session_log_path;
  std::string session_id;
  std::string space_key;
  std::vector<std::string> skill_names;
  std::vector<std::string> skill_descriptions;
  // Start-up facts shown by the welcome card and the status line.
  std::string profile_name;
  std::string model;
  std::optional<std::string> project_display_name;
  std::optional<std::string> base_url;
  std::optional<McpSummary> mcp_summary;
  std::uint64_t memory_file_count = 0;
  std::uint32_t context_window = 0;
  bool yolo = false;
  // The /mcp panel's browser sign-in. In a folder the user has not trusted it reads no project
  // MCP server either, as the session withholds them.
  McpSignInLink mcp_sign_in;
  bool accept_edits = false;
  bool plan_mode = false;  // the session started in plan mode (--plan)
  std::uint8_t compact_soft_pct = 0;
  std::uint8_t compact_hard_pct = 0;
  SpaceLink space_link;
  // Hands the running turn to a background sibling agent; null when the session cannot start
  // one (no sibling spawner or no background hub): Ctrl+B then only detaches sub-agents.
  TurnDispatcher dispatch_turn;
  // Sends a chosen space to the host application; the error text when that failed.
  std::function<std::optional<std::string>(std::string_view project_key)> report_space_selection;
  // The number of running background tasks of a session log; none counts none.
  std::function<std::uint64_t(const std::filesystem::path& session_log)> running_background_tasks;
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
  std::vector<term::Line> lines;  // the echo, one line per line of the text (laid out when drawn)
  std::vector<PromptAttachment> attachments;
  // A prompt with long pastes echoes as the composer showed it, each paste folded into its
  // placeholder; `whole_lines` are the lines of the whole text, shown while tools are expanded
  // (Ctrl+O). Empty for any other prompt.
  std::vector<term::Line> whole_lines;
};

// The ten kinds of finished transcript entries, in kind order.
namespace cell {
struct UserPrompt {
  UserPromptCell prompt;
};
// A piece of the answer as the model wrote it: laid out again at the width it is drawn at.
struct AssistantText {
  std::string markdown;
  bool continuation = false;  // continues the answer of the cell before: no bullet
  bool blank_after = false;   // a blank row follows it (it was cut between two blocks)
  // The last layout (its width and theme), so that a transcript rebuilt for another reason (an
  // edited tool cell, Ctrl+O) does not render every answer again. The text never changes.
  struct Layout {
    std::uint16_t width = 0;
    bool light = false;
    std::vector<term::Line> lines;
  };
  mutable std::shared_ptr<Layout> layout;
};
// A call drawn on its own, in no group.
struct SingleCall {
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
// Lines of text laid out at the width they are drawn at (continuation rows under each line's
// marker); a notice whose shape depends on the width (a box, a banner, resumed history) gives a
// `layout` instead, called with the width and the theme.
struct Notice {
  std::vector<term::Line> lines;
  std::function<std::vector<term::Line>(std::uint16_t width, bool light)> layout;
};
struct Welcome {};
}  // namespace cell
using TranscriptCell =
    std::variant<cell::UserPrompt, cell::AssistantText, cell::SingleCall, cell::ActionGroup, cell::ReadGroup,
                 cell::ContextReport, cell::Spacer, cell::StyledLine, cell::Notice, cell::Welcome>;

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

// Where a finished turn ends in `cells`: the number of cells before its end, and the checkpoint
// its end recorded (its Done names it). A rewind to that checkpoint takes what follows off the
// transcript.
struct TurnEndMark {
  std::string checkpoint_id;
  std::size_t cells = 0;
  std::size_t start = 0;  // where the turn's cells began: its prompt's echo
};

struct QueuedSteer {
  std::string text;
  bool sent = false;  // in the agent's steer channel, or taken by a turn whose SteerAccepted is still to come
};

// A "!" command while it runs: the command and its output so far (the newest part of it).
struct ShellRun {
  std::string command;
  std::string call_id;
  std::string output;
};

// The last plain prompt sent, kept until the agent's first reaction, with its history entry so
// an interrupted prompt can be withdrawn from the history again.
struct PendingPrompt {
  std::string text;
  session::HistoryEntry history;
};

// A vision-fallback run the agent reported (kept; the status line does not show it).
struct VisionFallback {
  std::uint64_t count = 0;
  std::string label;
};

// The todo list the agent last reported, for the todo panel.
struct TodoState {
  std::vector<session::TodoItem> items;
  protocol::TodoCounts counts;
  std::optional<std::string> change_text;
};

// A mouse selection over the last drawn frame; its handling belongs to the mouse code.
struct Selection {
  enum class Mode : std::uint8_t { kPlain = 0, kWord = 1, kLine = 2 };
  enum class State : std::uint8_t { kKept = 0, kDragging = 1, kNone = 2 };
  term::Position anchor_start;
  term::Position anchor_end;
  term::Position a;
  term::Position b;
  Mode mode = Mode::kPlain;
  State state = State::kNone;
};

// A long paste kept out of the composer behind its placeholder.
struct PastedBlock {
  std::string text;
  std::size_t lines = 0;
  std::size_t chars = 0;
  std::uint32_t id = 0;
};

// The composer text and shell flag saved when history browsing began.
struct SavedComposer {
  std::string text;
  bool shell_mode = false;
};

// One row of an open completion popup.
struct CompletionCandidate {
  std::string label;
  std::string description;
  // @-paths: the text put in place of the fragment; slash commands: the composer text Tab gives.
  std::string insert;
  // Slash commands: the command's name and whether it takes an argument.
  std::string name;
  bool takes_argument = false;
};
// The completion popup the composer text opens: @-paths or slash commands.
struct CompletionPopup {
  enum class Kind : std::uint8_t { kAt, kSlash };
  Kind kind = Kind::kSlash;
  std::vector<CompletionCandidate> items;
  // kAt: the byte range of the composer text (lines joined with "\n") the candidate replaces.
  std::size_t replace_from = 0;
  std::size_t replace_to = 0;
  // kSlash: what completing with no row chosen gives: the one item's insert text, or "/" and
  // the names' common prefix when it is longer than the typed word; none otherwise.
  std::optional<std::string> common_prefix;
};

// A loaded attachment kept for the next refresh, keyed by the reference that loaded it.
struct AttachmentCacheEntry {
  prompt::AttachmentSource source;
  protocol::PromptImage image;
};

// One entry of the "@" path index: a path relative to the working directory.
struct FileIndexEntry {
  std::string path;
  bool is_dir = false;
  friend bool operator==(const FileIndexEntry&, const FileIndexEntry&) = default;
};

struct TuiApp;

// What dispatching a submitted text asks the main loop to do.
struct SubmitOutcome {
  enum class Kind : std::uint8_t { kCommand, kHandled, kQueueSteer, kQueued, kExit, kError };
  Kind kind = Kind::kHandled;
  std::optional<protocol::AgentCommand> command;  // kCommand
  std::string text;                               // kQueueSteer: the steer; kQueued: the text; kError
  std::size_t queue_length = 0;                   // kQueued

  static SubmitOutcome handled() { return {}; }
  static SubmitOutcome send(protocol::AgentCommand c) {
    SubmitOutcome o;
    o.kind = Kind::kCommand;
    o.command = std::move(c);
    return o;
  }
  static SubmitOutcome steer(std::string text) { return {Kind::kQueueSteer, std::nullopt, std::move(text), 0}; }
  static SubmitOutcome queued(std::string text, std::size_t n) {
    return {Kind::kQueued, std::nullopt, std::move(text), n};
  }
  static SubmitOutcome exit() { return {Kind::kExit, std::nullopt, {}, 0}; }
  static SubmitOutcome error(std::string text) { return {Kind::kError, std::nullopt, std::move(text), 0}; }
};

// What the app cannot reach itself, supplied by the loop: builders and views of the blocks above
// this folder, and what reaches out of the process (git, attachment loading). Tests fill them
// with small fakes. An empty slot draws nothing (the user-prompt cell then shows its pre-rendered
// lines). The boxes and the completion are no slots: their own files define them
// (ui/tui/app/boxes.h, completion.h) and the app calls them directly.
struct TuiSeams {
  // The welcome card, with the working directory's git branch (runs git).
  std::function<std::vector<term::Line>(const TuiContext&, bool light, std::uint16_t width)> render_welcome;
  // The blocks' builders (ui/tui/blocks, which builds on this folder).
  std::function<std::vector<term::Line>(const protocol::ContextReport&, std::uint16_t width)> render_context_block;
  std::function<std::vector<term::Line>(const UserPromptCell&, bool expanded, bool light)> render_user_prompt_cell;
  // The status row's details text (elapsed time, token counts, thinking mark).
  std::function<std::string(const TuiApp&)> status_details;
  // Appends the queue notes (waiting steers, queued commands, extra directories) to a text.
  std::function<void(const TuiApp&, std::string&)> status_queue_notes;
  // The completion popup's rows for its inner height and width.
  std::function<std::vector<term::Line>(const TuiApp&, const CompletionPopup&, std::uint16_t height,
                                        std::uint16_t width)>
      popup_rows;
  // Brings the prompt's attachments in step with the composer text after it changed (the loop's
  // loader, which fetches on its own thread).
  std::function<void(TuiApp&)> refresh_attachments;

  // The branch and change counts of a directory for the footer (runs git); none without.
  std::function<std::optional<GitInfo>(const std::string& dir)> git_info;
  // Runs git for a directory again and keeps the result for `git_info` (blocking: the loop runs
  // it on a worker once a turn or a "!" command is over, so the footer counts what it changed).
  std::function<void(const std::string& dir)> git_info_refresh;
  // Takes back the steers sent to the agent that no turn has taken yet, oldest first (the loop's
  // steer channel). None: every steer sent counts as not taken.
  std::function<std::vector<std::string>()> recall_steers;
};

// The plan decision the running turn waits on, if any: a ready plan to approve or decline (its
// box, or the composer taking the feedback), or the request to enter plan mode (answered from the
// composer).
enum class PendingDecision : std::uint8_t { kNone, kPlan, kPlanMode };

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
  // Ids of the unfinished calls of committed groups that hold their place in the inline
  // scrollback (printed lines cannot change): each group is printed once, when its calls have
  // all finished or the turn is over, and what follows it waits until then.
  std::vector<std::string> held_unfinished;
  std::vector<SubagentEntry> subagents;
  // Sub-agents Ctrl+B took off the panel: they still run, and their end is still said.
  std::vector<SubagentEntry> detached_subagents;
  // Calls of the main turn that had not started when its cancel began (a box of the turn waited
  // for the user): their results say they never ran, not that they finished despite the cancel.
  std::vector<std::string> calls_not_run;
  // Whether the running calls are marked as waiting for a box of their turn.
  bool calls_awaiting = false;
  TurnDiffs turn_diffs;
  // The turns of this screen that a rewind can go back to, oldest first; remove_cell and
  // clear_cells keep them in step with `cells`.
  std::vector<TurnEndMark> turn_ends;
  // Where the cells after the last finished turn begin.
  std::size_t turn_begins = 0;
  // Where the rewind picker opened, after the echo of the command that asked for it: what a rewind
  // takes off ends there, so the command and the picker's notice stay.
  std::optional<std::size_t> rewind_opened_at;

  // live text
  std::string stream_text;
  // The next answer text starts a paragraph of its own: it follows a tool step (or line feeds
  // that began it were dropped while nothing was streaming).
  bool answer_break = false;
  // The "!" command running now.
  std::optional<ShellRun> shell_run;
  // The agent's commands running in the background, by pid: their command lines, so the notice
  // of their end can name them.
  std::vector<std::pair<std::string, std::string>> background_shells;
  // The end of the output of each running call (at most kLiveOutputKept bytes), by call id: what
  // a call stopped by Ctrl+B's interrupt hands to the background agent.
  std::vector<std::pair<std::string, std::string>> live_tool_output;
  // From Ctrl+B until the end of the turn it hands to a background agent: the calls the
  // interrupt stopped, with their output so far.
  struct Handover {
    std::vector<std::string> running;  // the calls running at the key press
    std::vector<InterruptedCall> interrupted;
  };
  std::optional<Handover> handover;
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
  // Written by each draw: the proposal's row of answers was on screen whole; accepting waits for
  // such a frame, after frames that showed every row of the proposal (`compaction_view`).
  bool compaction_shown = false;
  ProposalView compaction_view;
  DecisionKeyGuard compaction_guard;  // of the proposal awaiting the user's decision
  // The answer Enter gives it: 0 accept, 1 decline, 2 ignore (picked by a letter that turned the
  // user to it while a message was written).

  // queues
  std::deque<QueuedSteer> steer_queue;
  std::deque<protocol::AgentCommand> command_queue;
  std::optional<protocol::AgentCommand> next_command;
  std::optional<PendingPrompt> pending_prompt;
  std::optional<PendingPrompt> restored_prompt;

  // decisions
  std::optional<PermissionModal> permission_modal;
  // A letter of the box that takes the keys, held until it is clear whether typing goes on.
  std::optional<HeldBoxKey> held_box_key;
  std::optional<PressedKey> answered_key;  // the Enter or Esc that last answered a box
  std::optional<PressedKey> last_press;    // the latest key pressed, wherever it went
  // Requests that came while a box was open (background agents ask beside the main agent); each
  // opens in turn when the one before it is answered.
  std::deque<PermissionModal> waiting_permissions;
  std::optional<QuestionForm> question_form;
  std::string question_summary;
  std::optional<async::OneShotSender<protocol::PlanDecision>> plan_reply;
  std::optional<async::OneShotSender<protocol::PlanDecision>> plan_mode_reply;
  PendingDecision pending_decision = PendingDecision::kNone;
  // The reason of the open plan-mode request, drawn below the transcript until it is answered.
  std::string plan_mode_reason;
  // Written by each draw: the plan-mode request's box was on screen whole. Accepting it (Enter
  // with an empty composer) waits for such a frame; declining never does.
  bool plan_mode_shown = false;
  bool plan_box_shown = false;
  std::uint64_t plan_choice = 0;
  DecisionKeyGuard plan_guard;
  // The plan the decision is about: shown in the box while it waits, written into the transcript
  // once (when it is answered, or hidden for the feedback). Ctrl+O shows it whole, PgUp/PgDn
  // scroll it; approving waits until the user has had all of it on screen.
  std::string plan_text;
  bool plan_printed = false;
  bool plan_expanded = false;
  std::size_t plan_scroll = 0;
  DecisionSight plan_sight;
  // Written by each draw: whether it offered approving, whether the plan was cut, the rows it
  // had and its largest scroll.
  bool plan_offered = false;
  bool plan_cut = false;
  std::size_t plan_window = 0;
  std::size_t plan_max_scroll = 0;
  DecisionKeyGuard plan_mode_guard;  // the plan-mode request, answered from the composer
  std::optional<RewindPickerState> rewind_picker;
  std::optional<AddDirInput> add_dir_input;
  std::optional<MemoryPicker> memory_picker;
  std::optional<MemoryOpenRequest> memory_open_request;
  std::optional<BtwPanel> btw_panel;

  // settings
  bool light_theme = false;
  bool plan_mode = false;
  std::uint16_t width = 80;
  std::uint64_t extra_root_count = 0;
  bool tools_expanded = false;
  std::uint16_t scroll_offset = 0;
  std::uint16_t scroll_max = 0;

  std::optional<HelpPanel> help_panel;
  std::optional<EffortPicker> effort_picker;
  std::uint8_t effort = 3;  // the EffortOverride byte: low 0, medium 1, high 2, inherit 3, off 4

  // composer (the key handler's)
  term::TextArea composer;
  bool shell_mode = false;
  bool history_browsing = false;
  std::size_t history_index = 0;
  std::uint8_t history_filter = 2;  // 2: every entry; else the bash flag entries must have
  std::optional<SavedComposer> history_saved_text;
  bool slash_popup_dismissed = false;
  bool at_popup_dismissed = false;
  std::size_t slash_selected = 0;
  std::size_t at_selected = 0;
  // The working directory's paths for "@" completion, built on the first "@" and kept.
  std::optional<std::vector<FileIndexEntry>> file_index;
  std::vector<PastedBlock> pasted_blocks;
  std::uint32_t paste_counter = 0;
  // Prompts sent with long pastes, each as sent and as the composer showed it (pastes folded
  // into their placeholders): the echo, made when the prompt goes out, shows the folded text.
  // The newest few are kept.
  std::deque<std::pair<std::string, std::string>> folded_prompts;
  // What a prompt takes: the loaded attachments, with one label each and then the messages.
  std::vector<protocol::PromptImage> image_attachments;
  std::vector<std::string> attachment_labels;
  // The attachments of the composer text as of the last finished refresh: its references and
  // the parser's warnings, the loaded images in reference order, the warnings and load
  // failures, and the last loads (at most eight, oldest first).
  std::vector<prompt::AttachmentSource> attachment_refs;
  std::vector<std::string> attachment_warnings_in;
  std::vector<protocol::PromptImage> loaded_attachments;
  std::vector<std::string> attachment_messages;
  std::deque<AttachmentCacheEntry> attachment_cache;
  std::optional<Instant> last_ctrl_c_at;
  std::optional<Instant> last_esc_at;
  bool accept_edits = false;
  bool yolo = false;
  bool mode_changed_by_user = false;
  bool todo_hidden = false;

  // prompt history (newest first)
  std::deque<session::HistoryEntry> history;
  std::optional<std::filesystem::path> history_file;
  std::string history_project;

  // what the loop stores from events it handles itself
  TodoState todo;
  std::optional<VisionFallback> vision_fallback;

  // transcript rendering
  std::optional<TranscriptCache> transcript_lines_cache;
  std::uint64_t cells_rendered = 0;  // cells rendered into the cache so far (saturating)

  // frame
  std::uint16_t transcript_height = 0;
  std::size_t transcript_line_count = 0;  // full screen: lines at the previous frame
  std::optional<term::Buffer> last_frame;
  Selection selection;
  struct StreamLinesCache {
    std::string text;
    std::uint16_t width = 0;
    bool continuation = false;
    bool light = false;
    std::vector<term::Line> lines;
  };
  std::optional<StreamLinesCache> stream_lines_cache;
  std::optional<Instant> background_checked_at;
  std::uint64_t background_running = 0;
};

// 40 three-character busy words; the turn's word is SPINNER_VERBS[tick mod 40].
extern const std::array<std::string_view, 40> SPINNER_VERBS;

// Applies one agent event: updates the state, writes finished blocks to `cells` and the
// scrollback of `terminal`, opens decision boxes. A command that must go out next (a queued
// prompt after a turn ends) is left in `next_command`.
void apply_agent_event(TuiApp& app, protocol::AgentEvent event, term::Terminal& terminal);

// The main agent's turn has ended: every box it opened closes (a permission request, waiting or
// open, the question form, the plan decision, the plan-mode request), so that no key given
// afterwards answers a request of the ended turn. A background agent's requests stay.
void close_turn_boxes(TuiApp& app, term::Terminal& terminal);

void begin_turn_status(TuiApp& app);
// What the status row names while a "!" command runs (not one of the busy words: nothing thinks).
inline constexpr std::string_view kShellVerb = "运行命令中";
// The output of a running "!" command kept for its live view and for a stop before its end.
inline constexpr std::size_t kShellOutputKept = 64 * 1024;
// The end of a running tool call's output kept for Ctrl+B's hand-over.
inline constexpr std::size_t kLiveOutputKept = 16 * 1024;
void end_turn_status(TuiApp& app);
void stop_thinking_timer(TuiApp& app);
// Cancelling(key) unless already cancelling or nothing runs.
void begin_cancel_status(TuiApp& app, std::string_view key_label);
// The notice that answers /cost: the session's input and output tokens (and the estimate, if any).
std::string cost_notice_text(const protocol::ev::CostReport& report);
// While idle, moves the front of the command queue to `next_command` (busy only when it opens a
// turn). False when nothing was moved.
bool start_next_queued_command(TuiApp& app);
// Queues a steer message; a blank text is dropped.
void queue_steer(TuiApp& app, std::string_view text);
// After a turn ended without its Done reaching the app (Ctrl+B's hand-over): the waiting steers,
// else the front of the command queue, become `next_command`. False when nothing waits.
bool start_waiting_input(TuiApp& app);
// At a turn's end: the steers no turn took (those still in the agent's channel are taken back)
// leave the queue as none, one prompt, or one multi-prompt command, in the order typed. Steers a
// later turn already took stay, marked sent, until their SteerAccepted; with `abandoned` (the turn
// they went to was handed away) they are taken too.
std::optional<protocol::AgentCommand> take_queued_steers(TuiApp& app, bool abandoned = false);

// Cell list changes that keep the render cache honest: each bumps `cells_generation`.
TranscriptCell remove_cell(TuiApp& app, std::size_t index);
// Removes the cells [from, to) (cut to the list).
void remove_cells(TuiApp& app, std::size_t from, std::size_t to);
void clear_cells(TuiApp& app);

// A rewind went through. The turns it took from the conversation go from the transcript when
// this screen saw that turn end: those after the checkpoint's turn (conversation), or that turn
// too (both, which puts files and conversation back to before it); where they cannot go (printed
// into the inline scrollback, or a turn this screen does not know) a notice says they no longer
// stand.
void apply_rewound(TuiApp& app, const protocol::ev::Rewound& rewound, term::Terminal& terminal);
// The cell where the turn now ending began.
std::size_t turn_start(const TuiApp& app);
// That notice.
inline constexpr std::string_view kRewoundTurnsNotice =
    "↶ the turns after it, still shown above, are no longer part of the conversation";
inline constexpr std::string_view kRewoundTurnNotice =
    "↶ that turn and later ones, shown above, are no longer part of the conversation";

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
// The bold lavender of the "⏺ " bullet, by theme.
inline term::Style bullet_style(bool light) {
  const term::Color lavender = light ? term::Color::rgb(172, 166, 255) : term::Color::rgb(127, 118, 255);
  return term::Style{}.set_fg(lavender).add(term::mods::kBold);
}
}  // namespace colors

}  // namespace tevra::tui::app
