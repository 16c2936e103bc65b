/*
 * Turns key presses and pastes into composer edits, answers to open boxes, scrolling, history
 * steps and commands for the agent. A press enters through handle_key_event, which settles a key
 * held back earlier and filters repeats of an answer; handle_pressed_key then asks
 * route_guarded_input who may have it, and take_box_key offers it to the open box before the
 * composer. Composer keys run through composer_keys, composer_edit_keys and text_area_keys in that
 * order, and the first match ends the search. All of them change the one TuiApp, while effects
 * outside it, such as sending, interrupting or shutting down, go through KeyActions.
 */
#include "ui/tui/app/keys.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "ui/tui/app/boxes.h"
#include "ui/tui/app/completion.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/app/dispatch.h"
#include "ui/tui/app/event_pump.h"
#include "ui/tui/app/permission_box.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/app/prompt_history.h"
#include "ui/tui/app/transcript_lines.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/app/question_box.h"
#include "ui/tui/render/line_builders.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {

using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;
namespace cmd = protocol::cmd;

constexpr std::string_view kUiTarget = log::targets::kUiTuiUi;

// Gives one line more than there are newlines, so an empty text yields one empty line and "a\n"
// yields "a" and "". The result is therefore not empty, and joining it with newlines gives the
// text back.
std::vector<std::string> split_text(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool has(const KeyEvent& k, term::KeyModifiers m) { return (k.modifiers & m) != 0; }
// Ctrl and Alt held together match neither this helper nor alt_char; Shift is not tested here.
bool ctrl_char(const KeyEvent& k, char32_t c) {
  return term::is_char(k, c) && has(k, keymod::kControl) && !has(k, keymod::kAlt);
}
bool alt_char(const KeyEvent& k, char32_t c) {
  return term::is_char(k, c) && has(k, keymod::kAlt) && !has(k, keymod::kControl);
}

void refresh_attachments(TuiApp& app) {
  if (app.seams.refresh_attachments) app.seams.refresh_attachments(app);
}

// A popup that comes back has at least one item, which lets callers take a selection modulo
// items.size(). The dismissed flags are not looked at, so callers test them on their own.
std::optional<CompletionPopup> popup_of(TuiApp& app, CompletionPopup::Kind kind) {
  auto popup = current_completion(app);
  if (!popup || popup->kind != kind || popup->items.empty()) return std::nullopt;
  return popup;
}

// Needs n above zero. The remainder of a negative number is negative in C++, hence the correction:
// from 0 with delta -1 and n 5, next is -1 and becomes 4, while from 4 with delta 1 it becomes 0.
std::size_t wrap_index(std::size_t current, std::int32_t delta, std::size_t n) {
  const auto size = static_cast<std::int64_t>(n);
  const std::int64_t next = (static_cast<std::int64_t>(current % n) + delta) % size;
  return static_cast<std::size_t>(next < 0 ? next + size : next);
}

// Drops the saved draft for good but leaves the composer's text alone. The filter returns to the
// value history_up picks outside shell mode.
void end_history_browsing(TuiApp& app) {
  app.history_browsing = false;
  app.history_saved_text.reset();
  app.history_filter = 2;
}

// Lets a popup that was dismissed show again and puts both selections back on the first item.
void clear_popup_state(TuiApp& app) {
  app.slash_popup_dismissed = false;
  app.at_popup_dismissed = false;
  app.slash_selected = 0;
  app.at_selected = 0;
}

// ---- the boxes ----------------------------------------------------------------------------

// True when an open box took the key.
bool box_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  const Box* box = key_owner(app);
  return box != nullptr && box->keys(app, actions, k);
}

// ---- the composer --------------------------------------------------------------------------

void send_and_echo(TuiApp& app, KeyActions& actions, protocol::AgentCommand command) {
  // The echo comes first because the send moves the command away.
  echo_command(app, command, actions.terminal());
  actions.send(std::move(command));
}

// Carries out what dispatch_slash_command decided. The composer is not cleared here; submit does
// that afterwards, while esc leaves the text as it is.
void apply_outcome(TuiApp& app, KeyActions& actions, SubmitOutcome outcome) {
  switch (outcome.kind) {
    case SubmitOutcome::Kind::kCommand:
      if (outcome.command) send_and_echo(app, actions, std::move(*outcome.command));
      break;
    case SubmitOutcome::Kind::kHandled: break;
    case SubmitOutcome::Kind::kQueueSteer: queue_steer(app, outcome.text); break;
    case SubmitOutcome::Kind::kQueued:
      push_notice_lines(app, {queued_prompt_line(outcome.text, outcome.queue_length)}, actions.terminal());
      break;
    case SubmitOutcome::Kind::kExit: actions.shutdown(); break;
    case SubmitOutcome::Kind::kError:
      push_styled_line(app, term::Line(outcome.text, term::Style{}.set_fg(term::Color::rgb(241, 137, 89))),
                       actions.terminal());
      break;
  }
}

// A cancel started when begin_cancel_status turned the activity into Cancelling just now; the
// status then shows at once and the running turn is interrupted.
bool try_cancel(TuiApp& app, KeyActions& actions, std::string_view label, std::string_view reason) {
  // A press during a running cancel reports false, which lets handle_ctrl_c go on to its check for
  // a second press.
  if (app.activity.kind == Activity::Kind::kCancelling) return false;
  // Read before begin_cancel_status overwrites the activity, so the log can name the earlier
  // status.
  const std::string before = agent_status_word(app.activity);
  begin_cancel_status(app, label);
  if (app.activity.kind != Activity::Kind::kCancelling) return false;
  actions.draw_now();
  actions.interrupt();
  TEVRA_DEBUG(kUiTarget, "ui: cancel requested", log::field("reason", std::string(reason)),
              log::field("status_before", before));
  TEVRA_DEBUG(kUiTarget, "ui: local cancel handle signalled");
  return true;
}

// Steps through three states: from neither flag to accept_edits, from there to plan_mode, and from
// there back to neither.
void cycle_permission_mode(TuiApp& app, KeyActions& actions) {
  if (!app.accept_edits) {
    // plan_mode must be read before it is cleared on the next line: when it was on, accept_edits
    // stays off and the cycle ends at neither.
    app.accept_edits = !app.plan_mode;
    app.plan_mode = false;
  } else {
    app.accept_edits = false;
    app.plan_mode = !app.plan_mode;
  }
  app.mode_changed_by_user = true;
  // Both flags are sent at each step, also one that did not change, so the receiver gets the full
  // state.
  actions.send(cmd::SetAcceptEdits{app.accept_edits});
  actions.send(cmd::SetPlanMode{app.plan_mode});
}

// Consumes the directly following presses of the same key; the first other event goes back.
std::uint32_t coalesce_same_key(KeyActions& actions, const KeyEvent& k) {
  // Counts only the further presses; the caller adds the one it already holds.
  std::uint32_t count = 0;
  while (auto e = actions.take_queued_event()) {
    const auto* next = std::get_if<KeyEvent>(&*e);
    if (next == nullptr || !(*next == k)) {
      // Taking the event removed it from the queue, so without this a different key or a paste
      // would be lost.
      actions.put_back_event(std::move(*e));
      break;
    }
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  return count;
}

// Merges a run of equal presses into one move: with step 1 and three more presses queued, the
// delta is 1 * (3 + 1) = 4. Positive steps come from the Up keys, negative ones from the Down
// keys.
void scroll(TuiApp& app, KeyActions& actions, const KeyEvent& k, std::int64_t step) {
  const std::uint32_t count = coalesce_same_key(actions, k);
  std::int64_t delta = step * (static_cast<std::int64_t>(count) + 1);
  // The product is made in 64 bits and clamped, because narrowing a larger value to 32 bits could
  // change its sign and scroll the other way.
  delta = std::clamp<std::int64_t>(delta, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max());
  clamp_scroll(app, static_cast<std::int32_t>(delta));
}

// A page is one row less than the transcript, so a height of 24 moves 23 rows and one row stays in
// view. Heights of 0 and 1 still give 1, so the key does not stop working or reverse.
std::int64_t page_rows(const TuiApp& app) {
  return std::max<std::int64_t>(static_cast<std::int64_t>(app.transcript_height) - 1, 1);
}

// Up on the first row: one step back in the history (among shell entries in shell mode).
bool history_up(TuiApp& app) {
  // The draft and the filter are fixed on the first step only. Recalled entries change shell_mode,
  // so choosing the filter anew at each step would switch to other entries midway.
  if (!app.history_browsing) {
    app.history_saved_text = SavedComposer{app.composer.text(), app.shell_mode};
    app.history_filter = app.shell_mode ? 1 : 2;
  }
  // With no matching entry at all, the state set above is undone and false lets up_down pass the
  // key to the text area.
  if (!history_nth_match(app, 0, app.history_filter)) {
    end_history_browsing(app);
    return false;
  }
  const std::size_t index = app.history_browsing ? app.history_index + 1 : 0;
  const session::HistoryEntry* e = history_nth_match(app, index, app.history_filter);
  // Past the last match the key is used up, and the text and index stay as they are.
  if (e == nullptr) return true;
  app.history_browsing = true;
  app.history_index = index;
  const std::string text = e->display;
  const bool bash = e->bash;
  replace_composer_text(app, text);
  // replace_composer_text leaves the cursor at the end. Moving it to the first row lets the next
  // Up step further back at once, also after an entry of several lines.
  app.composer.move_cursor_to(0, 0);
  app.shell_mode = bash;
  // up_down asks the popups before the history, so a recalled text that opens one would otherwise
  // take the next arrow key.
  app.slash_popup_dismissed = true;
  app.at_popup_dismissed = true;
  return true;
}

// Runs only while browsing, which up_down checks. From index 0 it returns to the saved draft and
// its shell mode; from a higher index it moves to the next newer match.
void history_down(TuiApp& app) {
  if (app.history_index == 0) {
    // Taken out first, since end_history_browsing resets the saved draft.
    std::optional<SavedComposer> saved = std::move(app.history_saved_text);
    end_history_browsing(app);
    replace_composer_text(app, saved ? saved->text : std::string());
    app.shell_mode = saved ? saved->shell_mode : false;
  } else {
    app.history_index -= 1;
    if (const session::HistoryEntry* e = history_nth_match(app, app.history_index, app.history_filter)) {
      const std::string text = e->display;
      const bool bash = e->bash;
      replace_composer_text(app, text);
      app.composer.move_cursor_to(0, 0);
      app.shell_mode = bash;
    }
  }
  app.slash_popup_dismissed = true;
  app.at_popup_dismissed = true;
}

// Byte offset of character `col` in `line`.
std::size_t byte_at(std::string_view line, std::size_t col) {
  std::size_t i = 0;
  // Stops at the end of the line, so a column past the end does not read beyond it.
  for (std::size_t c = 0; c < col && i < line.size(); ++c) i += base::utf8_decode_at(line, i).length;
  return i;
}
// The way back from byte_at: counts the characters in front of a byte offset.
std::size_t char_at(std::string_view line, std::size_t byte) { return base::utf8_count(line.substr(0, byte)); }

// One image tag in a line, with end just past the closing bracket: "[ image #2 ]" at the start of
// a line has start 0, end 12 and number 2. Numbers count from 1, so number - 1 is the index in the
// attachment lists.
struct Marker {
  std::size_t start = 0;  // bytes in the line
  std::size_t end = 0;
  std::uint64_t number = 0;
};

std::vector<Marker> image_markers(std::string_view line) {
  static constexpr std::string_view kOpen = "[ image #";
  std::vector<Marker> out;
  std::size_t pos = 0;
  while ((pos = line.find(kOpen, pos)) != std::string_view::npos) {
    std::size_t i = pos + kOpen.size();
    std::uint64_t n = 0;
    const std::size_t digits = i;
    // Nine digits at most keep n far from overflow. A tenth digit makes the test for the closing "
    // ]" fail, so such text is no marker.
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && i - digits < 9)
      n = n * 10 + static_cast<std::uint64_t>(line[i++] - '0');
    if (i > digits && line.substr(i).starts_with(" ]")) {
      out.push_back(Marker{pos, i + 2, n});
      pos = i + 2;
    } else {
      // Not a marker after all; the search goes on one byte later, so a real one that begins
      // within this text is still found.
      pos += 1;
    }
  }
  return out;
}

// Whether the cursor stands at an image marker for Backspace or Delete. A marker is short: only the
// characters around the cursor can hold one, so a long line is not read at every key.
bool at_image_marker(const term::TextArea& composer, bool backspace) {
  // The longest marker has 9 + 9 + 2 = 20 characters, so one that touches the cursor lies whole
  // inside the window even if the cursor is at its far end.
  constexpr std::size_t kReach = 32;  // "[ image #", nine digits and " ]" fit well inside
  const auto [row, col] = composer.cursor();
  // Columns are unsigned, so subtracting without the test would wrap near the start of a line.
  // Column 40 gives 8, column 10 gives 0.
  const std::size_t from = col > kReach ? col - kReach : 0;
  const std::string window = composer.slice(row, from, col + kReach);
  const std::size_t at = byte_at(window, col - from);
  return std::ranges::any_of(image_markers(window), [&](const Marker& m) {
    // Backspace acts on what is before the cursor and Delete on what is after it. For a marker
    // over bytes 4 to 16, Backspace hits at offsets 5 to 16 and Delete at 4 to 15.
    return backspace ? (at > m.start && at <= m.end) : (at >= m.start && at < m.end);
  });
}

// Backspace or Delete at an image marker removes it whole and renumbers the later ones.
bool delete_image_marker(TuiApp& app, bool backspace) {
  // The look at the small window comes first, so the copy of all lines below is made only on a
  // hit.
  if (!at_image_marker(app.composer, backspace)) return false;
  const auto [row, col] = app.composer.cursor();
  std::vector<std::string> lines = app.composer.lines();
  if (row >= lines.size()) return false;
  const std::string& line = lines[row];
  const std::size_t at = byte_at(line, col);
  for (const Marker& m : image_markers(line)) {
    const bool hit = backspace ? (at > m.start && at <= m.end) : (at >= m.start && at < m.end);
    if (!hit) continue;
    lines[row] = line.substr(0, m.start) + line.substr(m.end);
    // line refers to lines[row], which has just changed. The bytes before m.start are the same in
    // both, so the column still comes out right.
    const std::size_t start_col = char_at(line, m.start);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += '\n';
      std::string l = lines[i];
      std::string renumbered;
      std::size_t last = 0;
      for (const Marker& other : image_markers(l)) {
        renumbered += l.substr(last, other.start - last);
        // Removing number 2 from 1, 2 and 3 leaves 1 and turns 3 into 2, on every line of the
        // message, which matches the shift that the erase calls below cause in the lists.
        const std::uint64_t n = other.number > m.number ? other.number - 1 : other.number;
        renumbered += "[ image #" + std::to_string(n) + " ]";
        last = other.end;
      }
      renumbered += l.substr(last);
      text += renumbered;
    }
    // A marker can be typed by hand without an image behind it, so the number is checked before it
    // becomes an index. Each list is checked against its own size.
    if (m.number >= 1 && m.number <= app.image_attachments.size())
      app.image_attachments.erase(app.image_attachments.begin() + static_cast<std::ptrdiff_t>(m.number - 1));
    if (m.number >= 1 && m.number <= app.attachment_labels.size())
      app.attachment_labels.erase(app.attachment_labels.begin() + static_cast<std::ptrdiff_t>(m.number - 1));
    // The text area is built anew, which loses the cursor; it goes back to where the removed
    // marker began.
    app.composer = term::TextArea(split_text(text));
    app.composer.move_cursor_to(row, start_col);
    return true;
  }
  return false;
}

// The popup must have items, as popup_of ensures. The cursor ends up behind the whole text, not
// behind the inserted part.
void accept_at_candidate(TuiApp& app, const CompletionPopup& popup) {
  // The stored selection can be larger than a list that has since become shorter, so it is
  // wrapped.
  const CompletionCandidate& c = popup.items[app.at_selected % popup.items.size()];
  const std::string text = app.composer.text();
  // Both offsets are clamped so that from <= to <= text.size(); substr throws for a start past the
  // end.
  const std::size_t from = std::min(popup.replace_from, text.size());
  const std::size_t to = std::min(std::max(popup.replace_to, from), text.size());
  replace_composer_text(app, text.substr(0, from) + c.insert + text.substr(to));
}

// Enter: submit, or one of the completion steps that come first.
void submit(TuiApp& app, KeyActions& actions) {
  // Covers a running compaction as well as the boxes: the typed message stays in the composer.
  if (overlay_open(app)) return;
  // A message that waited in the composer is no answer to the plan-mode request: turned to the
  // request, Enter enters plan mode and the message stays.
  if (app.pending_decision == PendingDecision::kPlanMode && app.plan_mode_guard.turned &&
      message_waits(app, app.plan_mode_guard)) {
    // nullopt accepts the request. Whether or not it was shown, the return below keeps the waiting
    // message from being sent.
    if (app.plan_mode_shown) (void)answer_plan_mode_request(app, actions, std::nullopt);
    return;
  }
  if (!app.at_popup_dismissed) {
    // Accepting a candidate only edits the text, so sending takes another Enter.
    if (auto at = popup_of(app, CompletionPopup::Kind::kAt)) {
      accept_at_candidate(app, *at);
      refresh_attachments(app);
      return;
    }
  }
  std::optional<CompletionPopup> slash;
  if (!app.slash_popup_dismissed) slash = popup_of(app, CompletionPopup::Kind::kSlash);
  {
    std::vector<std::string> lines = app.composer.lines();
    // A backslash at the end of the last line asks for a line break: "foo\" becomes "foo" and an
    // empty line, and nothing is sent. It is the last line that counts, wherever the cursor is. An
    // open slash popup goes first.
    if (!slash && !lines.empty() && lines.back().ends_with('\\')) {
      app.composer.move_cursor_to(lines.size() - 1, base::utf8_count(lines.back()));
      app.composer.delete_char();
      app.composer.insert_newline();
      return;
    }
  }
  std::string text = app.composer.text();
  if (slash) {
    const CompletionCandidate& c = slash->items[app.slash_selected % slash->items.size()];
    // A command that needs an argument is only filled in, with a space after it, and waits for the
    // rest. Others run at once under their full name, in place of what was typed so far.
    if (c.takes_argument) {
      replace_composer_text(app, "/" + c.name + " ");
      refresh_attachments(app);
      return;
    }
    text = "/" + c.name;
  }
  if (app.shell_mode) {
    // text_area_keys used up the "!" when it turned on shell mode, so it is put back here for
    // dispatch_slash_command.
    text = "!" + text;
    app.shell_mode = false;
  }
  refresh_attachments(app);
  if (app.pending_decision == PendingDecision::kPlanMode) {
    // Blank text accepts the request; other text goes along as feedback.
    const bool accept = base::trim_ws(text).empty();
    // Plan mode is entered only from a request the user had on screen; a feedback declines it.
    if (accept && !app.plan_mode_shown) return;
    // The composer is cleared only when the answer was taken; otherwise the text stays for another
    // try.
    if (answer_plan_mode_request(app, actions, accept ? std::nullopt : std::optional<std::string>(text))) {
      clear_composer(app);
    }
    return;
  }
  // With a plan pending but its box not shown, the message is feedback on the plan and does not
  // become a new prompt. A blank one does nothing.
  if (app.pending_decision == PendingDecision::kPlan && !app.plan_box_shown) {
    if (base::trim_ws(text).empty()) return;
    if (submit_plan_feedback(app, text)) {
      show_plan_feedback(app, actions, base::trim_ws(text));
      clear_composer(app);
    }
    return;
  }
  SubmitOutcome outcome = dispatch_slash_command(app, text);
  // Read before the outcome is moved into apply_outcome.
  const bool quit = outcome.kind == SubmitOutcome::Kind::kExit;
  apply_outcome(app, actions, std::move(outcome));
  if (quit) return;
  // The text goes after each outcome but an exit, also after an error.
  clear_composer(app);
  app.slash_popup_dismissed = false;
  refresh_attachments(app);
}

void tab(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (!app.at_popup_dismissed) {
    if (auto at = popup_of(app, CompletionPopup::Kind::kAt)) {
      accept_at_candidate(app, *at);
      refresh_attachments(app);
      return;
    }
  }
  if (!app.slash_popup_dismissed) {
    if (auto slash = popup_of(app, CompletionPopup::Kind::kSlash)) {
      const CompletionCandidate& c = slash->items[app.slash_selected % slash->items.size()];
      // Unlike Enter, Tab only completes a command and does not run it, whether or not it takes an
      // argument.
      replace_composer_text(app, c.insert.empty() ? "/" + c.name : c.insert);
      refresh_attachments(app);
      return;
    }
  }
  (void)actions;
  if (app.composer.input(k)) refresh_attachments(app);
}

// One press does one thing: it closes the @ popup, closes the slash popup or declines a plan-mode
// request, and only then counts towards a rewind or a cancel.
void esc(TuiApp& app, KeyActions& actions) {
  if (!app.at_popup_dismissed && popup_of(app, CompletionPopup::Kind::kAt)) {
    app.at_popup_dismissed = true;
    app.at_selected = 0;
    return;
  }
  if (!app.slash_popup_dismissed && popup_of(app, CompletionPopup::Kind::kSlash)) {
    app.slash_popup_dismissed = true;
    app.slash_selected = 0;
    return;
  }
  // The request to enter plan mode is declined: the session stays in its mode.
  if (app.pending_decision == PendingDecision::kPlanMode) {
    decline_plan_mode_request(app, actions);
    // This press gave an answer, so it must not count as the first half of a double Esc.
    app.last_esc_at.reset();
    return;
  }
  const Instant now = app.clock->now();
  if (app.activity.kind == Activity::Kind::kIdle && !overlay_open(app)) {
    // A second Esc that comes too late falls to the else branch and starts a new window from its
    // own time.
    if (app.last_esc_at && now - *app.last_esc_at <= kDoubleEscWindow) {
      app.last_esc_at.reset();
      SubmitOutcome outcome = dispatch_slash_command(app, "/rewind");
      // When the rewind yields no command, its outcome is dropped and the press goes on to
      // try_cancel.
      if (outcome.kind == SubmitOutcome::Kind::kCommand) {
        apply_outcome(app, actions, std::move(outcome));
        return;
      }
    } else {
      app.last_esc_at = now;
    }
  } else {
    app.last_esc_at.reset();
  }
  try_cancel(app, actions, "Esc", "esc");
}

// Tries the @ popup, the slash popup, the history and the text area in turn, so an open popup
// keeps the arrows from moving the cursor or recalling an entry.
void up_down(TuiApp& app, const KeyEvent& k, bool overlay) {
  const std::int32_t delta = k.code == KeyCode::kUp ? -1 : 1;
  if (!app.at_popup_dismissed && refresh_composer_at_completion(app, delta)) return;
  if (auto slash = popup_of(app, CompletionPopup::Kind::kSlash); slash && !app.slash_popup_dismissed) {
    app.slash_selected = wrap_index(app.slash_selected, delta, slash->items.size());
    return;
  }
  const auto [row, col] = app.composer.cursor();
  (void)col;
  if (k.code == KeyCode::kUp && row == 0 && !overlay) {
    if (history_up(app)) {
      refresh_attachments(app);
      return;
    }
  }
  // Down leaves an entry only from its last row. In a recalled text of three lines, with the
  // cursor on the first, two presses move the cursor and the third steps on.
  if (k.code == KeyCode::kDown && app.history_browsing && row + 1 >= app.composer.line_count() && !overlay) {
    history_down(app);
    refresh_attachments(app);
    return;
  }
  if (overlay) return;
  app.composer.input(k);
}

void text_area_keys(TuiApp& app, const KeyEvent& k);

// The keys that write the message: line breaks, Tab, Ctrl+U, Up and Down, and the text area's
// own. While a box is open they only redraw, unless the box kept them for the composer.
void composer_edit_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k, bool overlay) {
  const bool shift_only = k.modifiers == keymod::kShift;
  // Ctrl+J is the line feed character, so it gives a line break even where the terminal reports
  // Enter without its modifiers.
  if ((k.code == KeyCode::kEnter && (has(k, keymod::kShift) || has(k, keymod::kAlt))) || ctrl_char(k, U'j')) {
    if (!overlay) {
      app.composer.insert_newline();
      refresh_attachments(app);
    }
    return;
  }
  if (k.code == KeyCode::kTab && term::no_modifiers(k)) {
    if (!overlay) tab(app, actions, k);
    return;
  }
  // Empties the whole message, not just the current line.
  if (ctrl_char(k, U'u')) {
    if (!overlay) {
      clear_composer(app);
      refresh_attachments(app);
      app.slash_popup_dismissed = false;
    }
    return;
  }
  // composer_keys uses Shift with Up and Down to scroll. keep_for_composer comes here directly,
  // and then those keys go on to the text area and do not step through the history.
  if ((k.code == KeyCode::kUp || k.code == KeyCode::kDown) && !shift_only) {
    up_down(app, k, overlay);
    return;
  }
  if (overlay) return;  // keys for the text area only redraw while a box is open
  text_area_keys(app, k);
}

// Gets the keys that no box took. Several still work while a box covers the composer, among them
// the mode switch, Ctrl+C, reprinting and scrolling; the others test overlay.
void composer_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  const bool overlay = overlay_open(app);
  const KeyHooks& h = actions.hooks();
  const bool shift_only = k.modifiers == keymod::kShift;

  if (k.code == KeyCode::kEnter && !has(k, keymod::kShift) && !has(k, keymod::kAlt) && !has(k, keymod::kControl)) {
    submit(app, actions);
    return;
  }
  if (k.code == KeyCode::kBackTab) {
    cycle_permission_mode(app, actions);
    return;
  }
  if (k.code == KeyCode::kEsc && term::no_modifiers(k)) {
    esc(app, actions);
    return;
  }
  if (ctrl_char(k, U'c')) {
    handle_ctrl_c(app, actions);
    return;
  }
  // With text in the composer, Ctrl+D does not quit and goes on to the text area.
  if (ctrl_char(k, U'd') && !overlay && app.composer.is_empty()) {
    actions.shutdown();
    return;
  }
  // The key is used up even when a box is open or no handler is set, because the callers return in
  // either case.
  auto hand_off = [&](const BoxKeyHandler& handler) {
    if (!overlay && handler) handler(app, actions, k);
  };
  if (ctrl_char(k, U'b')) return hand_off(h.background);
  if (ctrl_char(k, U'g')) return hand_off(h.editor);
  if (ctrl_char(k, U'v') && !overlay) return hand_off(h.paste_image);
  if (alt_char(k, U'y') && !overlay) return hand_off(h.copy_answer);
  if (ctrl_char(k, U'l')) {
    actions.reprint_transcript();
    return;
  }
  if (ctrl_char(k, U'o') && !overlay) {
    app.tools_expanded = !app.tools_expanded;
    actions.reprint_transcript();
    return;
  }
  if (ctrl_char(k, U't') && !overlay) {
    app.todo_hidden = !app.todo_hidden;
    return;
  }
  if ((k.code == KeyCode::kUp || k.code == KeyCode::kDown) && shift_only) {
    scroll(app, actions, k, k.code == KeyCode::kUp ? 1 : -1);
    return;
  }
  if ((k.code == KeyCode::kPageUp || k.code == KeyCode::kPageDown) && term::no_modifiers(k)) {
    scroll(app, actions, k, (k.code == KeyCode::kPageUp ? 1 : -1) * page_rows(app));
    return;
  }
  composer_edit_keys(app, actions, k, overlay);
}

// The keys that edit the composer's text: shell mode's "!", image markers, the text area.
void text_area_keys(TuiApp& app, const KeyEvent& k) {
  const bool shift_only = k.modifiers == keymod::kShift;
  const auto [row, col] = app.composer.cursor();
  // The "!" is not inserted: the mode stands for it until submit adds it again. Only the very
  // start of the message counts, so elsewhere it is plain text.
  if (term::is_char(k, U'!') && (term::no_modifiers(k) || shift_only) && row == 0 && col == 0 && !app.shell_mode) {
    app.shell_mode = true;
    return;
  }
  // Takes back the "!" in the same place; the text after the cursor is kept.
  if (k.code == KeyCode::kBackspace && term::no_modifiers(k) && row == 0 && col == 0 && app.shell_mode) {
    app.shell_mode = false;
    return;
  }
  // Cursor moves and Ctrl or Alt chords are no edits, so they keep the history position and the
  // popup state.
  const bool editing = k.code == KeyCode::kBackspace || k.code == KeyCode::kDelete ||
                       (k.code == KeyCode::kChar && !has(k, keymod::kControl) && !has(k, keymod::kAlt));
  if (editing) {
    // An edited entry becomes the new draft, and the one saved by history_up is given up.
    end_history_browsing(app);
    clear_popup_state(app);
  }
  if ((k.code == KeyCode::kBackspace || k.code == KeyCode::kDelete) && term::no_modifiers(k) &&
      delete_image_marker(app, k.code == KeyCode::kBackspace)) {
    refresh_attachments(app);
    return;
  }
  if (app.composer.input(k)) refresh_attachments(app);
}

}  // namespace

// Passes false for overlay, so the key edits the message even while a box is open. It bypasses
// composer_keys, so submitting, cancelling and scrolling cannot happen from here.
void keep_for_composer(TuiApp& app, KeyActions& actions, const KeyEvent& key) {
  composer_edit_keys(app, actions, key, false);
}

bool overlay_open(const TuiApp& app) {
  // Compaction is no box, yet it blocks the composer in the same way.
  if (app.compaction.kind == CompactionState::Kind::kRunning) return true;
  return std::ranges::any_of(boxes_by_key_rank(),
                             [&](const Box* box) { return box->covers_composer && box->open(app); });
}

// Replaces only the text area. Shell mode, popup flags and history state stay, so callers reset
// those they need to.
void clear_composer(TuiApp& app) { app.composer = term::TextArea(); }

// Leaves the cursor behind the last character; callers that want it elsewhere move it afterwards.
// The column is counted in characters, not bytes.
void replace_composer_text(TuiApp& app, std::string_view text) {
  std::vector<std::string> lines = split_text(text);
  app.composer = term::TextArea(lines);
  const std::size_t last = lines.empty() ? 0 : lines.size() - 1;
  app.composer.move_cursor_to(last, lines.empty() ? 0 : base::utf8_count(lines.back()));
}

void push_notice_text(TuiApp& app, KeyActions& actions, std::string text) {
  push_notice_lines(app, {term::Line(std::move(text))}, actions.terminal());
}

void push_error_text(TuiApp& app, KeyActions& actions, std::string text) {
  push_notice_lines(app, {term::Line(std::move(text), term::Style{}.set_fg(colors::error_orange(app.light_theme)))},
                    actions.terminal());
}

// A press that cancels a turn does not start the quit window. With a turn running, the first press
// cancels, the second sets last_ctrl_c_at if there is nothing further to cancel, and a third
// within the window shuts down.
void handle_ctrl_c(TuiApp& app, KeyActions& actions) {
  // A box the running turn waits on is answered (denied, declined, rejected) and the turn is
  // cancelled, as Ctrl+C cancels any running turn. The interrupt goes first, so the agent's
  // reaction to the answer cannot overtake it. A background agent's request does not stop the
  // main agent's turn.
  const bool turn_waits = (app.permission_modal && !app.permission_modal->request.agent) ||
                          app.pending_decision != PendingDecision::kNone;
  // The box made the status idle while the turn waited on it: the turn is still running.
  if (turn_waits) app.busy = true;
  const bool cancelled = try_cancel(app, actions, "Ctrl-C", "ctrl-c");
  // A background agent's request is answered here too, although it did not count towards
  // turn_waits.
  if (app.permission_modal) {
    if (auto scope = answer_permission(app, std::nullopt, false, actions.terminal())) actions.send(std::move(*scope));
  }
  if (app.pending_decision == PendingDecision::kPlanMode) decline_plan_mode_request(app, actions);
  if (app.pending_decision == PendingDecision::kPlan) {
    record_plan(app, actions.terminal());
    (void)submit_plan_feedback(app, {});
  }
  // The turn's other requests (calls asked at once) end with it: none opens after this one.
  if (cancelled) return close_turn_boxes(app, actions.terminal());
  const Instant now = app.clock->now();
  if (app.last_ctrl_c_at && now - *app.last_ctrl_c_at < kDoubleCtrlCWindow) {
    actions.shutdown();
    return;
  }
  app.last_ctrl_c_at = now;
}

void handle_key_event(TuiApp& app, KeyActions& actions, const KeyEvent& key) {
  // Terminals that report releases would otherwise make each key act twice.
  if (key.kind == term::KeyEventKind::kRelease) return;
  // A repeat the terminal reports is no act; a box waiting starts its quiet anew.
  if (key.kind == term::KeyEventKind::kRepeat) return note_repeated_key(app, actions, key);
  // The arrival time is preferred because an event may have waited in the queue. The same instant
  // is passed on to all later timing checks, so they agree.
  const Instant at = actions.key_arrival().value_or(KeyArrival{app.clock->now(), false}).at;
  const bool again = note_key_pressed(app, key, at);
  // A key held back meets the key after it first: a key meant for the composer never answers a
  // decision box, and an Enter or Esc followed by itself was held down.
  settle_held_key(app, actions, &key, false);
  // Enter or Esc held down past the answer it gave a box neither sends nor cancels.
  switch (repeat_of_answer(app, key, at)) {
    case AnswerRepeat::kDrop: return;
    // Nothing is done with the key yet; it is kept with its time until settle_held_key decides on
    // it.
    case AnswerRepeat::kHold: app.held_box_key = HeldBoxKey{key, at, 0, HeldBoxKey::Why::kAfterAnswer}; return;
    case AnswerRepeat::kNone: break;
  }
  handle_pressed_key(app, actions, key, at, again);
}

void handle_pressed_key(TuiApp& app, KeyActions& actions, const KeyEvent& key, Instant at, bool pressed_again) {
  // Ends a selection even if the key is then ignored or held.
  if (app.selection.state != Selection::State::kNone) app.selection.state = Selection::State::kNone;
  switch (route_guarded_input(app, actions, &key, pressed_again)) {
    // Only this route goes on to take_box_key, where the composer still gets the key if no box
    // takes it.
    case KeyRoute::kBox: break;
    case KeyRoute::kComposer: return keep_for_composer(app, actions, key);
    case KeyRoute::kRefuseSend: return refuse_send_for_box(app);
    case KeyRoute::kTurn:
    case KeyRoute::kIgnore:
    case KeyRoute::kHold: return;
  }
  take_box_key(app, actions, key, at);
}

void take_box_key(TuiApp& app, KeyActions& actions, const KeyEvent& key, Instant at) {
  const DecisionKeyGuard* guard = active_decision_guard(app);
  // 0 stands for no armed guard and turns off the check after the key. The serial is copied now
  // because handling the key may close the box or open another.
  const std::uint64_t serial = guard != nullptr && guard->armed ? guard->serial : 0;
  if (!box_keys(app, actions, key)) composer_keys(app, actions, key);
  if (serial != 0) {
    const DecisionKeyGuard* after = active_decision_guard(app);
    // With serial 7 before the key, no guard or serial 8 afterwards means that this key answered
    // the box. It is noted so that repeat_of_answer can recognise the same key held down; if 7 is
    // still there, nothing is noted.
    if (after == nullptr || after->serial != serial) note_box_answered(app, key, at);
  }
}

void handle_paste(TuiApp& app, KeyActions& actions, std::string_view text) {
  // A paste has no key to compare with, hence the null here and in route_guarded_input.
  settle_held_key(app, actions, nullptr, true);
  switch (route_guarded_input(app, actions, nullptr)) {
    case KeyRoute::kBox: break;
    case KeyRoute::kComposer: return paste_into_composer(app, text);
    case KeyRoute::kTurn:
    case KeyRoute::kRefuseSend:
    case KeyRoute::kIgnore:
    case KeyRoute::kHold: return;
  }
  // Tested before overlay_open, which would drop the paste. Text for this field goes in full,
  // without the placeholder used for long pastes.
  if (app.question_form && app.question_form->on_other && !app.question_form->review_shown) {
    app.question_form->other_text += normalize_newlines(text);
    return;
  }
  if (overlay_open(app)) return;
  paste_into_composer(app, text);
}

void paste_into_composer(TuiApp& app, std::string_view text) {
  // Returns before history browsing ends, so an empty paste changes nothing.
  if (text.empty()) return;
  end_history_browsing(app);
  const std::string normalized = normalize_newlines(text);
  std::size_t lines = 0;
  {
    std::size_t pos = 0;
    while (next_line_without_cr(normalized, pos)) ++lines;
  }
  const std::size_t chars = base::utf8_count(normalized);
  // Both limits must hold: a single very long line is folded just like a text of many lines.
  if (lines < kPasteInlineLines && chars < kPasteInlineChars) {
    composer_set_text(app.composer, normalized);
  } else {
    const std::uint32_t id = app.paste_counter;
    // The counter stops at its maximum, since wrapping to 0 would give new blocks the numbers of
    // early ones.
    if (app.paste_counter < std::numeric_limits<std::uint32_t>::max()) ++app.paste_counter;
    // The full text is kept here under the id that the placeholder shows; the composer itself
    // holds only the placeholder.
    app.pasted_blocks.push_back(PastedBlock{normalized, lines, chars, id});
    // A block with id 3, 30 lines and 900 characters reads "[Pasted #3 +30 lines · 900 chars]".
    // The line count shown is at least 1.
    composer_set_text(app.composer, "[Pasted #" + std::to_string(id) + " +" +
                                        std::to_string(std::max<std::size_t>(lines, 1)) + " lines · " +
                                        std::to_string(chars) + " chars]");
  }
  refresh_attachments(app);
}

}  // namespace tevra::tui::app
