#include "ui/tui/blocks/todo_panel.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "ui/tui/render/line_builders.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "core/base/saturating.h"
#include "ui/tui/render/text.h"
#include "ui/tui/blocks/status_row.h"

namespace tevra::tui {

namespace {

using session::TodoItem;
using session::TodoStatus;

constexpr std::size_t kCollapsedItems = 5;

// An id that matches no item counts as not completed; if ids repeat, the first item decides.
bool completed(const std::vector<TodoItem>& items, std::string_view id) {
  for (const TodoItem& i : items)
    if (i.id == id) return i.status == TodoStatus::kCompleted;
  return false;
}

// "#n" for every blocker of `item` that is not completed yet.
std::string blocker_list(const std::vector<TodoItem>& items, const TodoItem& item) {
  std::string out;
  for (const std::string& id : item.blocked_by) {
    for (std::size_t k = 0; k < items.size(); ++k) {
      // The number shown is the blocker's place in the list counted from 1, not its id. An id with
      // no item adds nothing.
      if (items[k].id != id || items[k].status == TodoStatus::kCompleted) continue;
      out += (out.empty() ? "#" : ", #") + std::to_string(k + 1);
    }
  }
  return out;
}

// Picks the item the window must keep in view: the first in progress, else the first pending one
// whose blockers are all completed, else the first pending one, else the last. An empty list gives
// 0, which is not a valid index.
std::size_t focus_index(const std::vector<TodoItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].status == TodoStatus::kInProgress) return i;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].status != TodoStatus::kPending) continue;
    if (std::all_of(items[i].blocked_by.begin(), items[i].blocked_by.end(),
                    [&](const std::string& id) { return completed(items, id); }))
      return i;
  }
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].status == TodoStatus::kPending) return i;
  return items.empty() ? 0 : items.size() - 1;
}

}  // namespace

std::uint16_t todo_panel_rows(const app::TuiApp& app, std::uint16_t width) {
  (void)width;
  const auto& items = app.todo.items;
  if (items.empty() || app.todo_hidden) return 0;
  if (std::all_of(items.begin(), items.end(), [](const TodoItem& i) { return i.status == TodoStatus::kCompleted; }))
    return 0;
  const std::size_t n = app.tools_expanded ? items.size() : std::min(items.size(), kCollapsedItems);
  return static_cast<std::uint16_t>(std::min<std::size_t>(n + 2, 65535));
}

std::vector<term::Line> todo_panel_lines(const app::TuiApp& app, std::size_t height, std::size_t width, bool busy) {
  std::vector<term::Line> out;
  const auto& items = app.todo.items;
  const bool light = app.light_theme;
  const std::size_t count = items.size();
  // A height of 7 leaves 5 rows for items; below 3 no item fits and the summary stands alone.
  const std::size_t rows = height >= 3 ? height - 2 : 0;
  std::size_t first = 0, shown = count;
  if (count > rows) {
    shown = rows;
    const std::size_t focus = focus_index(items);
    // Keeps up to two items above the focus, then pulls the window back so it never runs past the
    // end. With 12 items, 5 rows and focus 9: 9 - 2 = 7, capped at 12 - 5 = 7, so items 7 to 11
    // show. With a single row nothing is kept above, and the focus itself is shown.
    first = std::min(base::saturating_sub(focus, std::min(base::saturating_sub(rows, 1), std::size_t{2})),
                     count - rows);
  }
  const term::Style muted = palette::fg(palette::theme_muted(light));
  for (std::size_t i = first; i < first + shown; ++i) {
    const TodoItem& item = items[i];
    term::Line line;
    if (i == first && busy) {
      line.spans.emplace_back("   ");
      line.spans.emplace_back("└ ", palette::fg(palette::kMuted));
    } else {
      line.spans.emplace_back("     ");
    }
    const std::string blockers = item.status == TodoStatus::kCompleted ? std::string() : blocker_list(items, item);
    const std::string note = blockers.empty() ? std::string() : " (等待 " + blockers + ")";
    std::string text = item.status == TodoStatus::kInProgress && item.active_form ? *item.active_form : item.content;
    // Seven columns go to the indent (5) and the glyph (2). The note's width is taken off as well,
    // so a long text is cut rather than its note: 80 columns with a note 11 wide leave 62.
    text = truncate_display_width(collapse_whitespace(clean_one_line(text)),
                                  base::saturating_sub(base::saturating_sub(width, 7), base::display_width(note)));
    switch (item.status) {
      case TodoStatus::kCompleted:
        line.spans.emplace_back("✓ ", palette::fg(palette::success_green(light)));
        line.spans.emplace_back(text);
        break;
      case TodoStatus::kInProgress:
        // Bit 4 of the tick flips the dot every four ticks: filled for 0 to 3, hollow for 4 to 7.
        line.spans.emplace_back((app.tick & 4) == 0 ? "● " : "○ ", palette::fg(palette::lavender(light)));
        for (term::Span& s : shimmer_spans(text, app.tick, light)) line.spans.push_back(std::move(s));
        break;
      case TodoStatus::kPending:
        line.spans.emplace_back(blockers.empty() ? "○ " : "⊘ ", muted);
        line.spans.emplace_back(text, muted);
        break;
    }
    if (!note.empty()) line.spans.emplace_back(note, palette::fg(palette::kMuted));
    out.push_back(std::move(line));
  }
  if (height == 0) return out;
  std::string summary;
  // `count` is past the last index and so stands for "none in progress".
  std::size_t in_progress = count;
  for (std::size_t i = 0; i < count; ++i)
    if (items[i].status == TodoStatus::kInProgress) {
      in_progress = i;
      break;
    }
  if (in_progress < count) {
    // This is the item's place in the list, not how many are done.
    summary = "正在进行 " + std::to_string(in_progress + 1) + " / " + std::to_string(count) + " 任务中…";
  } else {
    const protocol::TodoCounts& c = app.todo.counts;
    std::uint64_t done = 0;
    // The reported counts are used unless they are all zero; then the completed items are counted
    // here.
    if (c.pending + c.in_progress + c.completed > 0) {
      done = c.completed;
    } else {
      for (const TodoItem& i : items) done += i.status == TodoStatus::kCompleted ? 1 : 0;
    }
    summary = "已完成 " + std::to_string(done) + " / " + std::to_string(count) + " 任务";
  }
  if (shown < count)
    summary += app.tools_expanded ? "  (还有 " + std::to_string(count - shown) + " 项)"
                                  : std::string("  (ctrl-o 展开)");
  term::Line line;
  line.spans.emplace_back("     ");
  line.spans.emplace_back(summary, palette::fg(palette::kMuted));
  out.push_back(std::move(line));
  return out;
}

void render_todo_panel(term::Rect area, term::Buffer& buf, app::TuiApp& app) {
  if (area.empty()) return;
  // Decides whether the first row gets the corner: a status line is present or background tasks
  // are running.
  const bool busy = render_status_line(app).has_value() || app.background_running > 0;
  const auto lines = todo_panel_lines(app, area.height, area.width, busy);
  // Stops one row short of the area, which keeps the blank row at the bottom; an area one row high
  // draws nothing.
  for (std::size_t i = 0; i + 1 < area.height && i < lines.size(); ++i)
    buf.set_line(area.x, static_cast<std::uint16_t>(area.y + i), lines[i], area.width);
}

}  // namespace tevra::tui
