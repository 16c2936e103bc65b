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
  constexpr std::string_view kIntro1 = "Ostrel Pavix understands your codebase, makes edits with your";
  constexpr std::string_view kIntro2 = "permission, and executes commands — right from your terminal.";
  // Two lines when they fit, else one paragraph laid out at the width.
  std::vector<term::Line> out = width >= line_display_width(term::Line(std::string(kIntro2)))
                                    ? std::vector<term::Line>{term::Line(std::string(kIntro1)),
                                                              term::Line(std::string(kIntro2))}
                                    : fit_lines_to_width(
                                          {term::Line(std::string(kIntro1) + " " + std::string(kIntro2))}, width);
  out.emplace_back();
  out.emplace_back("Shortcuts", bold);
  out.emplace_back();
  // Three columns while each has room for every cell but the long side-question one, else two,
  // else one; a cell longer than its room is cut with "…", so no cell runs into the next.
  constexpr std::size_t kGap = 2, kMinRoom = 24;
  std::size_t columns = 3, room = 0;
  for (; columns > 1; --columns) {
    room = width > kGap * (columns - 1) ? (width - kGap * (columns - 1)) / columns : 0;
    if (room >= kMinRoom) break;
  }
  if (columns == 1) room = std::max<std::size_t>(width, 1);
  // The cells in reading order, column by column, laid out again in `columns` columns.
  std::vector<const Shortcut*> cells;
  for (std::size_t c = 0; c < 3; ++c)
    for (const auto& row : kShortcuts)
      if (!row[c].key.empty()) cells.push_back(&row[c]);
  const std::size_t rows = columns == 3 ? std::size(kShortcuts) : (cells.size() + columns - 1) / columns;
  auto cell_at = [&](std::size_t r, std::size_t c) -> const Shortcut* {
    if (columns == 3) return kShortcuts[r][c].key.empty() ? nullptr : &kShortcuts[r][c];
    const std::size_t i = c * rows + r;
    return i < cells.size() ? cells[i] : nullptr;
  };
  for (std::size_t r = 0; r < rows; ++r) {
    term::Line line;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) line.spans.emplace_back(std::string(kGap, ' '));
      const Shortcut* s = cell_at(r, c);
      std::string key = s ? std::string(s->key) + " " : std::string();
      std::string description = s ? std::string(s->description) : std::string();
      if (line_display_width(term::Line(key)) > room) {
        key = truncate_to_width_ellipsis(key, room);
        description.clear();
      } else {
        description = truncate_to_width_ellipsis(description, room - line_display_width(term::Line(key)));
      }
      const std::size_t used = line_display_width(term::Line(key + description));
      // The last column is not padded: the row ends with its text.
      const std::string padding(c + 1 < columns && used < room ? room - used : 0, ' ');
      if (!key.empty()) line.spans.emplace_back(std::move(key), bold);
      line.spans.emplace_back(description + padding);
    }
    out.push_back(std::move(line));
  }
  out.emplace_back();
  for (term::Line& l : fit_lines_to_width(
           {term::Line("Tip: drop AGENTS.md (or AGENTS.local.md for private overrides) to teach the agent.",
                       term::Style{}.set_fg(term::colors::kDarkGray))},
           width))
    out.push_back(std::move(l));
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
