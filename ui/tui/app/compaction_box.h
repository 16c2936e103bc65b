// The compaction of the conversation as the UI keeps it (running, failed, or a proposed summary
// awaiting the user's decision) and the proposal, a box drawn in the status row: opening it, its
// keys (accept, reject, ignore), the decision command, its rows and its drawing (the keys, after
// the count of keys typed ahead, on as many rows as a narrow screen needs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/protocol/events.h"
#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/tui/app/boxes.h"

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

// Opens the proposal of a summary that replaces `replaced_count` earlier messages and keeps
// `kept_count`, its guard armed.
void open_compaction_box(TuiApp& app, std::string summary, std::uint64_t replaced_count, std::uint64_t kept_count);
// With a proposal open: back to idle and the decision command (0 accept, 1 reject, 2 ignore).
std::optional<protocol::AgentCommand> decide_compaction(TuiApp& app, std::uint8_t choice);

// The proposal: accept (Enter, a, y), reject (Esc, d, n) or ignore (i); letters with no modifier
// or Shift alone.
void compaction_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The box in the UI's table of boxes.
extern const Box kCompactionBox;

}  // namespace tevra::tui::app

namespace tevra::tui {

// The status row's rows while the proposal is open: the keys never fall off a narrow row, they
// take a second one.
std::uint16_t compaction_box_rows(const app::TuiApp& app, term::Rect area);
void render_compaction_row(term::Rect area, term::Buffer& buf, const app::TuiApp& app);

}  // namespace tevra::tui
