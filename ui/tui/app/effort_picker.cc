/*
 * Turns a choice in the effort picker, or a typed /effort word, into a setting byte in
 * `app.effort` and a SetEffort command for the agent. Opening records the setting in force, moving
 * changes only the cursor, and the commit closes the picker and compares the two. The typed form
 * skips the picker and returns its command inside a SubmitOutcome.
 */
#include "ui/tui/app/effort_picker.h"

#include "core/base/utf8.h"
#include "core/provider/agent_types.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {

// Indexed by item code. The two orders differ: inherit is item 0 but setting 3, low is item 2 but
// setting 0.
constexpr std::uint8_t kItemSetting[5] = {3, 4, 0, 1, 2};

}  // namespace

std::uint8_t effort_item_setting(std::uint8_t item) { return kItemSetting[item % 5]; }

void open_effort_picker(TuiApp& app) {
  EffortPicker picker;
  picker.opened_with = app.effort;
  for (std::size_t i = 0; i < picker.items.size(); ++i) {
    // A setting that matches no item leaves the cursor on the first one, inherit.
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
  // % keeps the sign of the dividend: from cursor 0 a delta of -1 gives -1, and adding n = 5 lands
  // on item 4.
  const std::int64_t next = (static_cast<std::int64_t>(app.effort_picker->cursor) + delta) % n;
  app.effort_picker->cursor = static_cast<std::size_t>(next < 0 ? next + n : next);
}

std::optional<protocol::AgentCommand> effort_picker_commit(TuiApp& app) {
  if (!app.effort_picker) return std::nullopt;
  const EffortPicker picker = *app.effort_picker;
  // Closed before the checks, so choosing the unchanged level closes it too.
  app.effort_picker.reset();
  if (picker.cursor >= picker.items.size()) return std::nullopt;
  const std::uint8_t setting = effort_item_setting(picker.items[picker.cursor]);
  if (setting == picker.opened_with) return std::nullopt;
  app.effort = setting;
  return protocol::AgentCommand{protocol::cmd::SetEffort{static_cast<provider::EffortOverride>(setting)}};
}

std::optional<SubmitOutcome> effort_command(TuiApp& app, std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && is_ascii_space(t.back())) t.remove_suffix(1);
  constexpr std::string_view kWord = "/effort";
  if (!t.starts_with(kWord)) return std::nullopt;
  std::string_view rest = t.substr(kWord.size());
  // A longer word such as "/efforts" is not this command.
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
  // These numbers must agree with kItemSetting.
  static constexpr Name kNames[] = {{"inherit", 3}, {"off", 4}, {"low", 0}, {"medium", 1}, {"high", 2}};
  for (const Name& n : kNames) {
    if (arg != n.word) continue;
    app.effort = n.setting;
    return SubmitOutcome::send(protocol::cmd::SetEffort{static_cast<provider::EffortOverride>(n.setting)});
  }
  return SubmitOutcome::error("usage: /effort [show|inherit|off|low|medium|high]");
}

}  // namespace tevra::tui::app
