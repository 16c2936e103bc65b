#include "ui/tui/app/compaction_box.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/base/saturating.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {
using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;
namespace cmd = protocol::cmd;

std::string proposal_header(const CompactionState& c) {
  return fmt::format("Session summary (proposed, replaces {} earlier messages, keeps {})", c.replaced_count,
                     c.kept_count);
}

// One plain line per line of the summary, as the model wrote it.
std::vector<std::string> summary_lines(std::string_view summary) {
  std::vector<std::string> lines = split_lines_plain(summary);
  for (std::string& l : lines) tabs_to_spaces(l);
  return lines;
}

// The decision a letter of the proposal gives ("a", "y" accept, "d", "n" decline, "i" ignore),
// with no modifier or Shift alone.
std::optional<std::uint8_t> letter_choice(const KeyEvent& k) {
  if (k.code != KeyCode::kChar || (k.modifiers != keymod::kNone && k.modifiers != keymod::kShift)) return std::nullopt;
  switch (k.ch) {
    case U'a':
    case U'A':
    case U'y':
    case U'Y': return 0;
    case U'd':
    case U'D':
    case U'n':
    case U'N': return 1;
    case U'i':
    case U'I': return 2;
    default: return std::nullopt;
  }
}

}  // namespace

void open_compaction_box(TuiApp& app, std::string summary, std::uint64_t replaced_count, std::uint64_t kept_count) {
  app.compaction = CompactionState{
      CompactionState::Kind::kProposal, {}, std::move(summary), replaced_count, kept_count};
  app.compaction_guard = armed_decision_guard();
  app.compaction_view = ProposalView{};
}

std::optional<protocol::AgentCommand> decide_compaction(TuiApp& app, std::uint8_t choice) {
  if (app.compaction.kind != CompactionState::Kind::kProposal) return std::nullopt;
  app.compaction = CompactionState{};
  const auto decision = choice == 0   ? protocol::CompactDecision::kAccept
                        : choice == 1 ? protocol::CompactDecision::kDecline
                                      : protocol::CompactDecision::kNeverAskAgain;
  return protocol::AgentCommand(cmd::CompactDecision{decision});
}

void record_compaction_proposal(TuiApp& app, term::Terminal& terminal) {
  if (app.compaction.kind != CompactionState::Kind::kProposal) return;
  std::vector<term::Line> lines;
  lines.emplace_back("─── " + proposal_header(app.compaction) + " ───", term::Style{}.add(term::mods::kDim));
  for (std::string& l : summary_lines(app.compaction.summary)) lines.emplace_back(std::move(l));
  push_notice_lines(app, std::move(lines), terminal);
}

void record_unapplied_proposal(TuiApp& app, term::Terminal& terminal, std::string_view why) {
  if (app.compaction.kind != CompactionState::Kind::kProposal) return;
  record_compaction_proposal(app, terminal);
  push_notice_lines(
      app, {term::Line("─── Not compacted · " + std::string(why) + " ───", term::Style{}.add(term::mods::kDim))},
      terminal);
}

std::vector<term::Line> proposal_rows(const CompactionState& proposal, std::size_t width, std::vector<bool>* starts) {
  width = std::max<std::size_t>(width, 1);
  std::vector<term::Line> out;
  if (starts) starts->clear();
  auto add = [&](const std::string& line, const term::Style& style) {
    const std::vector<LineRange> ranges = wrap_to_width(line, width);
    if (ranges.empty()) {
      out.emplace_back();
      if (starts) starts->push_back(true);
      return;
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      out.emplace_back(line.substr(ranges[i].start, ranges[i].end - ranges[i].start), style);
      if (starts) starts->push_back(i == 0);
    }
  };
  add(proposal_header(proposal), term::Style{}.add(term::mods::kDim));
  for (const std::string& l : summary_lines(proposal.summary)) add(l, term::Style{});
  return out;
}

void compaction_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (is_ctrl_c_without_alt(k)) return handle_ctrl_c(app, actions);
  ProposalView& view = app.compaction_view;
  const std::size_t page = view.window > 3 ? view.window - 2 : 1;
  if (term::is_char(k, U'o') && k.modifiers == keymod::kControl) {
    view.expanded = !view.expanded;
    view.scroll = 0;
    return;
  }
  if (is_key(k, KeyCode::kPageUp) || is_key(k, KeyCode::kPageDown)) {
    if (view.cut && !view.expanded) view.expanded = true;
    if (is_key(k, KeyCode::kPageUp)) {
      view.scroll -= std::min(view.scroll, page);
    } else {
      view.scroll = std::min(view.scroll + page, view.max_scroll);
    }
    return;
  }
  std::optional<std::uint8_t> choice = letter_choice(k);
  if (is_key(k, KeyCode::kEnter)) choice = 0;
  if (is_key(k, KeyCode::kEsc)) choice = 1;
  if (!choice) return;
  // Accepting waits for frames that showed every row of the proposal and the keys that answer
  // it; declining and ignoring never do.
  if (*choice == 0 && !(view.seen && app.compaction_shown)) return;
  if (*choice == 0) {
    record_compaction_proposal(app, actions.terminal());
  } else {
    record_unapplied_proposal(app, actions.terminal(), *choice == 1 ? "declined" : "ignored, not proposed again");
  }
  if (auto command = decide_compaction(app, *choice)) actions.send(std::move(*command));
}

}  // namespace tevra::tui::app

namespace tevra::tui {

namespace {

using app::TuiApp;

constexpr std::string_view kAnswerKeys = "Enter/A 接受 · Esc/D 拒绝 · I 无视";
constexpr std::string_view kRefusalKeys = "Esc/D 拒绝 · I 无视";

// The proposal's keys, after the notes of its guard; while accepting waits, why.
std::string compaction_hint(const TuiApp& app, bool seen, bool no_room) {
  std::string hint = app::typed_ahead_note(app.compaction_guard, app::message_waits(app, app.compaction_guard));
  if (seen) return hint + std::string(kAnswerKeys);
  hint += no_room ? "窗口太小，放大后才能接受 · " : "看完整个摘要后才能接受 · ";
  return hint + std::string(kRefusalKeys);
}

// The view keys under the summary's box, when it has more than it shows.
std::string summary_hint(const app::ProposalView& view, const DecidedWindow& window) {
  if (view.expanded) return std::string(window.max_scroll > 0 ? "滚动 PgUp/PgDn   " : "") + "收起 Ctrl+O";
  return window.hidden > 0 ? "完整摘要 Ctrl+O" : "";
}

}  // namespace

std::uint16_t compaction_box_rows(const TuiApp& app, term::Rect area) {
  // As many rows as the longest of the hints takes, so that the keys are never cut when the
  // frame's box changes what it offers.
  std::size_t rows = 1;
  for (const auto& [seen, no_room] : {std::pair{true, false}, std::pair{false, false}, std::pair{false, true}})
    rows = std::max(rows, hint_rows(compaction_hint(app, seen, no_room), area.width).size());
  return rows > 1 ? 2 : 1;
}

void render_compaction_row(term::Rect area, term::Buffer& buf, const TuiApp& app) {
  const app::ProposalView& view = app.compaction_view;
  const std::vector<std::string> rows = hint_rows(compaction_hint(app, view.seen, view.no_room), area.width);
  for (std::size_t i = 0; i < rows.size() && i < area.height; ++i) {
    buf.set_stringn(area.x, static_cast<std::uint16_t>(area.y + i), rows[i], area.width, palette::fg(palette::kMuted));
  }
}

void render_compaction_summary(term::Rect area, term::Buffer& buf, TuiApp& app) {
  if (area.empty()) return;
  app::ProposalView& view = app.compaction_view;
  const std::size_t inner_width = decision_inner(area, 1).width;
  std::vector<bool> starts;
  const std::vector<term::Line> rows = app::proposal_rows(app.compaction, inner_width, &starts);
  auto fit_in = [&](std::size_t hint_count) {
    const std::size_t room = decision_inner(area, hint_count).height;
    return decided_window(rows, starts, std::min(room, rows.size()), view.expanded, view.scroll);
  };
  DecidedWindow window = fit_in(1);
  const std::size_t hint_count = hint_rows(summary_hint(view, window), base::saturating_sub(area.width, 1)).size();
  if (hint_count > 1) window = fit_in(hint_count);
  // What this frame shows of the proposal is seen from now on; accepting is offered once all of
  // it has been.
  view.sight.note(inner_width, rows.size(), window.shown);
  view.seen = view.sight.all;
  view.no_room = window.window == 0;
  view.cut = window.hidden > 0;
  view.window = window.window;
  view.max_scroll = window.max_scroll;
  const term::Rect inner = decision_frame(area, buf, summary_hint(view, window));
  if (inner.empty()) return;
  buf.set_lines(inner, window.lines);
}

}  // namespace tevra::tui

namespace tevra::tui::app {

namespace {

std::uint16_t summary_box_rows(const TuiApp& app, term::Rect area) {
  // The proposal, the frame, the hint and a free row; short of the rows the keys take in the
  // status row, and the footer's, which the pane would otherwise take from them.
  const std::size_t rows = proposal_rows(app.compaction, base::saturating_sub(area.width, 4)).size() + 4;
  const std::size_t room = base::saturating_sub(std::size_t{area.height},
                                                std::size_t{compaction_box_rows(app, area)} + 1);
  return static_cast<std::uint16_t>(std::min<std::size_t>({rows, room, 65535}));
}

bool proposal_open(const TuiApp& app) { return app.compaction.kind == CompactionState::Kind::kProposal; }

BoxKeyUse proposal_key_use(const TuiApp&, const term::KeyEvent& key) {
  if (letter_choice(key)) return BoxKeyUse::kPick;
  const bool view = is_key(key, KeyCode::kPageUp) || is_key(key, KeyCode::kPageDown) ||
                    (term::is_char(key, U'o') && key.modifiers == keymod::kControl);
  return view ? BoxKeyUse::kView : BoxKeyUse::kNone;
}

}  // namespace

constinit const Box kCompactionBox{
    .name = "compaction",
    .place = BoxPlace::kStatusRow,
    .draw_rank = 1,
    .key_rank = 3,
    .covers_composer = true,
    .open = proposal_open,
    .rows = compaction_box_rows,
    .draw = [](term::Rect area, term::Frame& frame, TuiApp& app) { render_compaction_row(area, frame.buffer(), app); },
    .keys = takes_every_key<compaction_keys>,
    .guard = [](TuiApp& app) -> DecisionKeyGuard* { return &app.compaction_guard; },
    .key_use = proposal_key_use,
};

// Drawn before any other box of the pane, as the proposal takes the keys before them. The keys
// go to the status row's box, open with it and first in their order: this one's rank is last.
constinit const Box kCompactionSummaryBox{
    .name = "compaction summary",
    .place = BoxPlace::kPane,
    .draw_rank = 0,
    .key_rank = 11,
    .covers_composer = true,
    .open = proposal_open,
    .rows = summary_box_rows,
    .draw = [](term::Rect area, term::Frame& frame,
               TuiApp& app) { render_compaction_summary(area, frame.buffer(), app); },
    .keys = takes_every_key<compaction_keys>,
    .guard = [](TuiApp& app) -> DecisionKeyGuard* { return &app.compaction_guard; },
    .key_use = proposal_key_use,
};

}  // namespace tevra::tui::app
