/*
 * Changes the reasoning effort in two ways: a picker drawn in the status row, or a level typed
 * after "/effort". The picker works with items in display order, and these are translated to the
 * setting codes that `app.effort` and the agent use. Opening remembers the current setting, keys
 * move the cursor, and Enter closes the picker and yields a command only if the setting changed.
 * `kEffortBox` at the end ties state, size, drawing and keys together.
 */
#include "ui/tui/app/effort_box.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "core/provider/agent_types.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/box_key_helpers.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {

// Index is the item as shown (inherit, off, low, medium, high), value is the setting code: item 0
// is 3, item 2 is 0. `kLevelNames` follows the same item order and `kNames` repeats the same
// codes, so the three must change together.
constexpr std::uint8_t kItemSetting[5] = {3, 4, 0, 1, 2};

}  // namespace

std::uint8_t effort_item_setting(std::uint8_t item) { return kItemSetting[item % 5]; }

void open_effort_picker(TuiApp& app) {
  EffortPicker picker;
  // Kept so that the commit can tell a real change from confirming the same level. If no item
  // matches the current setting, the cursor stays at its default.
  picker.opened_with = app.effort;
  for (std::size_t i = 0; i < picker.items.size(); ++i) {
    if (effort_item_setting(picker.items[i]) == app.effort) {
      picker.cursor = i;
      break;
    }
  }
  app.effort_picker = picker;
}

void effort_picker_move(TuiApp& app, std::int32_t delta) {
  if (!app.effort_picker || app.effort_picker->items.empty()) return;
  const auto n = static_cast<std::int64_t>(app.effort_picker->items.size());
  // Signed arithmetic, because the remainder can be negative: with five items, -1 from cursor 0
  // gives -1, and adding 5 lands on the last item.
  const std::int64_t next = (static_cast<std::int64_t>(app.effort_picker->cursor) + delta) % n;
  app.effort_picker->cursor = static_cast<std::size_t>(next < 0 ? next + n : next);
}

std::optional<protocol::AgentCommand> effort_picker_commit(TuiApp& app) {
  if (!app.effort_picker) return std::nullopt;
  // Copied first, since the picker is closed on every path from here, including those that send
  // nothing.
  const EffortPicker picker = *app.effort_picker;
  app.effort_picker.reset();
  if (picker.cursor >= picker.items.size()) return std::nullopt;
  const std::uint8_t setting = effort_item_setting(picker.items[picker.cursor]);
  if (setting == picker.opened_with) return std::nullopt;
  // The UI switches at once, without waiting for the agent.
  app.effort = setting;
  return protocol::AgentCommand{protocol::cmd::SetEffort{static_cast<provider::EffortOverride>(setting)}};
}

// An empty result means the text is some other command, such as "/effortless"; a wrong level after
// the word is an error outcome instead. A typed level is sent even if it is already set, unlike in
// the picker.
std::optional<SubmitOutcome> effort_command(TuiApp& app, std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && is_ascii_space(t.back())) t.remove_suffix(1);
  constexpr std::string_view kWord = "/effort";
  if (!t.starts_with(kWord)) return std::nullopt;
  std::string_view rest = t.substr(kWord.size());
  if (!rest.empty() && !is_ascii_space(rest.front())) return std::nullopt;
  const std::string_view arg = base::trim_ws(rest);
  if (arg.empty() || arg == "show") {
    open_effort_picker(app);
    return SubmitOutcome::handled();
  }
  struct Name {
    std::string_view word;
    std::uint8_t setting;
  };
  static constexpr Name kNames[] = {{"inherit", 3}, {"off", 4}, {"low", 0}, {"medium", 1}, {"high", 2}};
  for (const Name& n : kNames) {
    if (arg != n.word) continue;
    app.effort = n.setting;
    return SubmitOutcome::send(protocol::cmd::SetEffort{static_cast<provider::EffortOverride>(n.setting)});
  }
  return SubmitOutcome::error("usage: /effort [show|inherit|off|low|medium|high]");
}

namespace {
using term::KeyCode;
using term::KeyEvent;
}  // namespace

// Keys other than these four do nothing. Esc drops the picker, and as moving the cursor never
// touches `app.effort`, there is nothing to undo.
void effort_picker_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (!app.effort_picker) return;
  if (is_key(k, KeyCode::kUp)) {
    effort_picker_move(app, -1);
  } else if (is_key(k, KeyCode::kDown)) {
    effort_picker_move(app, 1);
  } else if (is_key(k, KeyCode::kEsc)) {
    app.effort_picker.reset();
  } else if (is_key(k, KeyCode::kEnter)) {
    if (auto command = effort_picker_commit(app)) {
      // The echo has to come first, as the command is moved away on the next line.
      echo_command(app, *command, actions.terminal());
      actions.send(std::move(*command));
    }
  }
}

}  // namespace tevra::tui::app

namespace tevra::tui {

namespace {

using app::TuiApp;

// Indexed by item, not by setting code.
const char* kLevelNames[] = {"继承", "关闭", "低", "中", "高"};

// The effort line; true when the hint needs a second row.
bool effort_line(const TuiApp& app, std::uint16_t width, term::Line& line, term::Line& hint_line) {
  const bool light = app.light_theme;
  line.spans.emplace_back("effort: ", palette::fg(palette::kMuted));
  // Dereferenced without a test, so the picker must be open; `kEffortBox` reports itself open only
  // then.
  const auto& picker = *app.effort_picker;
  for (std::size_t i = 0; i < picker.items.size(); ++i) {
    if (i > 0) line.spans.emplace_back(" ");
    const std::string name = kLevelNames[picker.items[i] % 5];
    if (i == picker.cursor) {
      line.spans.emplace_back("[ " + name + " ]",
                              term::Style{}.set_fg(palette::strong_text(light)).add(term::mods::kBold));
    } else {
      line.spans.emplace_back(name, term::Style{}.set_fg(palette::theme_muted(light)).add(term::mods::kDim));
    }
  }
  const std::string hint = "↑↓ 选 · Enter 确认 · Esc 取消";
  const std::size_t lw = line.width(), hw = base::display_width(hint);
  // Asks for at least one blank between levels and hint. With 30 columns of levels and 29 of hint,
  // a width of 60 fits and 59 moves the hint to a second row.
  if (lw + 1 + hw > width) {
    hint_line = term::Line(hint, palette::fg(palette::kMuted));
    return true;
  }
  // Fills the space between, which puts the hint at the right edge.
  const std::size_t pad = std::max<std::int64_t>(static_cast<std::int64_t>(width) - static_cast<std::int64_t>(lw + hw),
                                                 1);
  line.spans.emplace_back(std::string(pad, ' '));
  line.spans.emplace_back(hint, palette::fg(palette::kMuted));
  return false;
}

}  // namespace

std::uint16_t effort_box_rows(const TuiApp& app, term::Rect area) {
  term::Line a, b;
  // Builds the line and throws it away, so the height reserved comes from the same test that the
  // drawing uses.
  return effort_line(app, area.width, a, b) ? 2 : 1;
}

void render_effort_row(term::Rect area, term::Buffer& buf, const TuiApp& app) {
  term::Line line, hint;
  const bool two = effort_line(app, area.width, line, hint);
  buf.set_line(area.x, area.y, line, area.width);
  // If the area has just one row, the hint is dropped rather than drawn below it.
  if (two && area.height > 1) buf.set_line(area.x, static_cast<std::uint16_t>(area.y + 1), hint, area.width);
}

}  // namespace tevra::tui

namespace tevra::tui::app {

// `constinit` makes the compiler set this up, so other static objects can refer to it regardless
// of initialization order.
constinit const Box kEffortBox{
    .name = "effort",
    .place = BoxPlace::kStatusRow,
    .draw_rank = 2,
    .key_rank = 5,
    .covers_composer = true,
    .open = [](const TuiApp& app) { return app.effort_picker.has_value(); },
    .rows = effort_box_rows,
    .draw = [](term::Rect area, term::Frame& frame, TuiApp& app) { render_effort_row(area, frame.buffer(), app); },
    .keys = takes_every_key<effort_picker_keys>,
};

}  // namespace tevra::tui::app
