#include "ui/tui/app/compaction_box.h"

#include <vector>

#include "ui/tui/app/app.h"
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/decision_frame.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/palette/palette.h"

namespace tevra::tui::app {

namespace {
using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;
namespace cmd = protocol::cmd;
}  // namespace

void open_compaction_box(TuiApp& app, std::string summary, std::uint64_t replaced_count, std::uint64_t kept_count) {
  app.compaction = CompactionState{
      CompactionState::Kind::kProposal, {}, std::move(summary), replaced_count, kept_count};
  app.compaction_guard = DecisionKeyGuard{.armed = true};
}

std::optional<protocol::AgentCommand> decide_compaction(TuiApp& app, std::uint8_t choice) {
  if (app.compaction.kind != CompactionState::Kind::kProposal) return std::nullopt;
  app.compaction = CompactionState{};
  const auto decision = choice == 0   ? protocol::CompactDecision::kAccept
                        : choice == 1 ? protocol::CompactDecision::kDecline
                                      : protocol::CompactDecision::kNeverAskAgain;
  return protocol::AgentCommand(cmd::CompactDecision{decision});
}

void compaction_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (is_ctrl_c_without_alt(k)) return handle_ctrl_c(app, actions);
  std::optional<std::uint8_t> choice;
  if (is_key(k, KeyCode::kEnter)) choice = 0;
  if (is_key(k, KeyCode::kEsc)) choice = 1;
  const bool letter = k.code == KeyCode::kChar && (k.modifiers == keymod::kNone || k.modifiers == keymod::kShift);
  if (letter) {
    switch (k.ch) {
      case U'a':
      case U'A':
      case U'y':
      case U'Y': choice = 0; break;
      case U'd':
      case U'D':
      case U'n':
      case U'N': choice = 1; break;
      case U'i':
      case U'I': choice = 2; break;
      default: break;
    }
  }
  if (!choice) return;
  // Accepting waits for a frame that showed the proposal's answers; declining never does.
  if (*choice == 0 && !app.compaction_shown) return;
  if (auto command = decide_compaction(app, *choice)) actions.send(std::move(*command));
}

}  // namespace tevra::tui::app

namespace tevra::tui {

namespace {

using app::TuiApp;

// The compaction proposal's keys, after the count of keys it ignored.
std::string compaction_hint(const TuiApp& app) {
  return app::typed_ahead_note(app.compaction_guard) + "Enter/A 接受 · Esc/D 拒绝 · I 无视";
}

}  // namespace

std::uint16_t compaction_box_rows(const TuiApp& app, term::Rect area) {
  return hint_rows(compaction_hint(app), area.width).size() > 1 ? 2 : 1;
}

void render_compaction_row(term::Rect area, term::Buffer& buf, const TuiApp& app) {
  const std::vector<std::string> rows = hint_rows(compaction_hint(app), area.width);
  for (std::size_t i = 0; i < rows.size() && i < area.height; ++i) {
    buf.set_stringn(area.x, static_cast<std::uint16_t>(area.y + i), rows[i], area.width, palette::fg(palette::kMuted));
  }
}

}  // namespace tevra::tui

namespace tevra::tui::app {

constinit const Box kCompactionBox{
    .name = "compaction",
    .place = BoxPlace::kStatusRow,
    .draw_rank = 1,
    .key_rank = 3,
    .covers_composer = true,
    .open = [](const TuiApp& app) { return app.compaction.kind == CompactionState::Kind::kProposal; },
    .rows = compaction_box_rows,
    .draw = [](term::Rect area, term::Frame& frame, TuiApp& app) { render_compaction_row(area, frame.buffer(), app); },
    .keys = takes_every_key<compaction_keys>,
    .guard = [](TuiApp& app) -> DecisionKeyGuard* { return &app.compaction_guard; },
};

}  // namespace tevra::tui::app
