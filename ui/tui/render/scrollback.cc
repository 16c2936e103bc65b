/*
 * Writes finished lines above the inline viewport through the terminal's insert_before and
 * remembers, per terminal id, whether the last of them was blank. The insertion and both queries
 * meet in one thread-local map, so a query sees only what its own thread recorded. A terminal
 * without an entry counts as untouched: nothing printed, last line not blank.
 */
#include "ui/tui/render/scrollback.h"

#include <unordered_map>

#include "core/base/utf8.h"
#include "ui/tui/render/viewport.h"

namespace tevra::tui {

namespace {

struct Record {
  bool fresh = true;
  bool last_blank = false;
};

std::unordered_map<std::uint64_t, Record>& records() {
  // Keyed by the terminal's id: a new terminal at a freed address must start fresh.
  thread_local std::unordered_map<std::uint64_t, Record> map;
  return map;
}

}  // namespace

void scrollback_insert(term::Terminal& terminal, const std::vector<term::Line>& lines) {
  if (lines.empty()) return;
  // Judged on the trimmed plain text, so a line holding only spaces counts as blank even when it
  // is shaded.
  const bool last_blank = base::trim_ws(lines.back().plain()).empty();
  if (inline_scrollback_active.load() && terminal.is_inline()) {
    const auto width = terminal.viewport_area().width;
    auto r = terminal.insert_before(
        static_cast<std::uint16_t>(std::min<std::size_t>(lines.size(), 0xFFFF)), [&](term::Buffer& buf) {
          for (std::size_t i = 0; i < lines.size() && i < buf.area().height; ++i) {
            const auto y = static_cast<std::uint16_t>(i);
            const term::Line& line = lines[i];
            const term::Position end = buf.set_line(0, y, line, width);
            // A shaded line is shaded across the whole width.
            if (line.style.bg && end.x < width) {
              // Only the background is set on the remainder: at width 80 with the text ending at
              // column 12, the rectangle covers the other 68 columns.
              term::Style bg;
              bg.bg = line.style.bg;
              buf.set_style(term::Rect{end.x, y, static_cast<std::uint16_t>(width - end.x), 1}, bg);
            }
          }
        });
    if (!r) return;
  }
  Record& rec = records()[terminal.id()];
  rec.fresh = false;
  rec.last_blank = last_blank;
}

bool scrollback_nothing_printed(const term::Terminal& terminal) {
  auto& m = records();
  auto it = m.find(terminal.id());
  return it == m.end() || it->second.fresh;
}

bool scrollback_last_line_blank(const term::Terminal& terminal) {
  auto& m = records();
  auto it = m.find(terminal.id());
  return it != m.end() && it->second.last_blank;
}

}  // namespace tevra::tui
