#include "ui/tui/render/help_text.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

struct Shortcut {
  std::string_view key;
  std::string_view description;
};

// Columns of the shortcut table, top to bottom; an empty key leaves the cell blank.
constexpr Shortcut kShortcuts[4][3] = {
    {{"/", "for commands"}, {"Enter", "submit"}, {"Ctrl+C ×2", "exit"}},
    {{"@<path>", "reference a file"}, {"Shift+Enter", "newline"}, {"Ctrl+B", "to background"}},
    {{"/btw", "side question without interrupting"}, {"Tab", "accept completion"}, {"Ctrl+G", "external editor"}},
    {{"", ""}, {"Esc", "cancel turn"}, {"Shift+Tab", "plan mode"}},
};

}  // namespace

std::vector<term::Line> help_general_lines(std::size_t width) {
  const term::Style bold = term::Style{}.add(term::mods::kBold);
  std::vector<term::Line> out;
  out.emplace_back("Ostrel Pavix understands your codebase, makes edits with your");
  out.emplace_back("permission, and executes commands — right from your terminal.");
  out.emplace_back();
  out.emplace_back("Shortcuts", bold);
  out.emplace_back();
  const std::size_t column = std::max<std::size_t>((width > 2 ? width - 2 : 0) / 3, 18);
  for (const auto& row : kShortcuts) {
    term::Line line;
    for (std::size_t c = 0; c < 3; ++c) {
      if (c > 0) line.spans.emplace_back("  ");
      const Shortcut& s = row[c];
      const std::string cell = s.key.empty() ? std::string() : std::string(s.key) + " " + std::string(s.description);
      const std::size_t w = base::display_width(cell);
      const std::string padding(w < column - 2 ? column - 2 - w : 0, ' ');
      if (s.key.empty()) {
        line.spans.emplace_back(padding);
        continue;
      }
      line.spans.emplace_back(std::string(s.key) + " ", bold);
      line.spans.emplace_back(std::string(s.description) + padding);
    }
    out.push_back(std::move(line));
  }
  out.emplace_back();
  out.emplace_back("Tip: drop AGENTS.md (or AGENTS.local.md for private overrides) to teach the agent.",
                   term::Style{}.set_fg(term::colors::kDarkGray));
  return out;
}

std::vector<term::Line> help_tab_title_spans(std::uint8_t tab) {
  if (tab == 0) return {};
  term::Line title;
  title.spans.emplace_back("  ");
  title.spans.emplace_back(tab == 1 ? "浏览命令" : "浏览自定义命令", term::Style{}.add(term::mods::kBold));
  return {std::move(title), term::Line()};
}

std::vector<term::Line> help_empty_list_lines(std::uint8_t tab) {
  const term::Style grey = term::Style{}.set_fg(term::colors::kDarkGray);
  if (tab == 1) return {term::Line("    (no built-in slash commands registered)", grey)};
  return {term::Line("    未加载自定义技能", grey), term::Line("    ", grey),
          term::Line("    将 SKILL.md 放入 <cwd>/.pavix/skills/<name>/ 或", grey),
          term::Line("    ~/.pavix/skills/<name>/, or run `install_skill`.", grey)};
}

std::string help_entry_description(std::string_view description, std::size_t width) {
  return truncate_to_width_ellipsis(clean_one_line(description), width);
}

}  // namespace tevra::tui
