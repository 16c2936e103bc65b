// The compaction of the conversation as the UI keeps it (running, failed, or a proposed summary
// awaiting the user's decision) and the proposal: its keys in the status row (accept, reject,
// ignore, after the count of keys typed ahead, on as many rows as a narrow screen needs) and the
// proposed summary in the bottom pane while it waits (its head and tail, or a window of it, when
// it does not fit). Accepting is offered once every row of the proposal has been on screen; the
// transcript gets the proposal when it is answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/events.h"
#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/boxes.h"
#include "ui/tui/app/decision_frame.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;

struct CompactionState {
  enum class Kind : std::uint8_t { kIdle, kRunning, kFailed, kProposal };
  Kind kind = Kind::kIdle;
  std::string message;  // kFailed
  std::string summary;  // kProposal
  std::uint64_t replaced_count = 0;
  std::uint64_t kept_count = 0;
  friend bool operator==(const CompactionState&, const CompactionState&) = default;
};

// What the open proposal's box has shown of it. Ctrl+O shows it whole, PgUp/PgDn scroll it.
struct ProposalView {
  bool expanded = false;
  std::size_t scroll = 0;
  DecisionSight sight;
  // Written by each draw of the box: whether every row of the proposal has been on screen,
  // whether the box had no row for it at all, whether it was cut, the rows it had and its
  // largest scroll.
  bool seen = false;
  bool no_room = false;
  bool cut = false;
  std::size_t window = 0;
  std::size_t max_scroll = 0;
};

// Opens the proposal of a summary that replaces `replaced_count` earlier messages and keeps
// `kept_count`, its guard armed.
void open_compaction_box(TuiApp& app, std::string summary, std::uint64_t replaced_count, std::uint64_t kept_count);
// With a proposal open: back to idle and the decision command (0 accept, 1 reject, 2 ignore).
std::optional<protocol::AgentCommand> decide_compaction(TuiApp& app, std::uint8_t choice);
// Writes the open proposal into the transcript, once: when it is answered, or when it closes
// unanswered.
void record_compaction_proposal(TuiApp& app, term::Terminal& terminal);
// The same for a proposal that will not be applied, followed by a line that says so and why
// ("declined", "interrupted", ...). Nothing when no proposal is open.
void record_unapplied_proposal(TuiApp& app, term::Terminal& terminal, std::string_view why);

// The proposal: accept (Enter, a, y) once every row of it has been on screen beside its keys,
// reject (Esc, d, n) or ignore (i); letters with no modifier or Shift alone. Ctrl+O and
// PgUp/PgDn show the rest of a summary the box cuts.
void compaction_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The proposal's rows at `width`: the line that says what it replaces and keeps, then the
// summary, each line wrapped; `starts` marks the rows that begin a line.
std::vector<term::Line> proposal_rows(const CompactionState& proposal, std::size_t width,
                                      std::vector<bool>* starts = nullptr);

// The boxes in the UI's table of boxes: the keys in the status row, the summary in the pane.
extern const Box kCompactionBox;
extern const Box kCompactionSummaryBox;

}  // namespace tevra::tui::app

namespace tevra::tui {

// The status row's rows while the proposal is open: the keys never fall off a narrow row, they
// take a second one.
std::uint16_t compaction_box_rows(const app::TuiApp& app, term::Rect area);
void render_compaction_row(term::Rect area, term::Buffer& buf, const app::TuiApp& app);
// The proposal in the decision frame; the draw records what it showed.
void render_compaction_summary(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
