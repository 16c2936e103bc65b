/*
 * Formats app state and reports as status text and styled lines, and leaves the drawing to its
 * callers. Times come from the app's clock, so the elapsed figures move on with each call without
 * any state kept here. Column arithmetic uses display width rather than bytes, which keeps figures
 * aligned next to wide characters.
 */
#include "ui/tui/blocks/small_views.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <limits>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "ui/tui/render/text.h"
#include "ui/tui/render/counts.h"

namespace tevra::tui {

namespace {

using term::Line;
using term::Span;
using term::Style;

constexpr std::size_t kShownItems = 5;

// Right-aligns by display width: "9,500" in 10 columns gets five spaces in front. Text that is
// already wider is returned whole, not cut.
std::string pad_left(std::string_view text, std::size_t columns) {
  const std::size_t w = base::display_width(text);
  return (w < columns ? std::string(columns - w, ' ') : std::string()) + std::string(text);
}

// Stops at the largest value instead of wrapping, so a huge token count cannot turn into a small
// percentage. The test for zero also guards the division.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Shows the two largest units and drops the rest: 60 gives "1m 0s", and 3725 gives "1h 2m" without
// its 5 seconds.
std::string duration_text(std::uint64_t secs) {
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m {}s", secs / 60, secs % 60);
  return fmt::format("{}h {}m", secs / 3600, (secs % 3600) / 60);
}

// A start later than the clock's present time gives 0; cast to unsigned, the negative difference
// would become a huge duration.
std::uint64_t millis_since(const app::TuiApp& app, app::Instant start) {
  const auto d = app.clock->now() - start;
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string render_status_details(const app::TuiApp& app) {
  std::vector<std::string> parts;
  if (app.turn_started_at) parts.push_back(duration_text(millis_since(app, *app.turn_started_at) / 1000));
  // Estimates tokens as a quarter of the characters, rounded: 1500 gives 1502 / 4 = 375. A single
  // character would come out as 0 tokens, which the test for more than one keeps off the line.
  if (app.streamed_chars > 1) parts.push_back("↓ " + compact_count((app.streamed_chars + 2) / 4) + " tokens");
  std::uint64_t thinking = app.thinking_ms;
  // Finished thinking is already in the total; a span still open is added up to now.
  if (app.thinking_started_at) thinking += millis_since(app, *app.thinking_started_at);
  if (thinking >= 500) {
    // Rounds up to whole seconds, so 500 ms shows as 1s and 1200 ms as 2s, while less than 500 ms
    // is not shown at all.
    const std::uint64_t secs = std::max<std::uint64_t>((thinking + 999) / 1000, 1);
    parts.push_back("思考 " + (secs >= 60 ? fmt::format("{}m {}s", secs / 60, secs % 60) : fmt::format("{}s", secs)));
  }
  if (parts.empty()) return {};
  std::string joined;
  for (const std::string& p : parts) joined += (joined.empty() ? "" : " · ") + p;
  return " (" + joined + ")";
}

// Waiting steers take precedence over the note on queued prompts. The directory count is separate
// and is added when idle too.
void status_queue_suffix(const app::TuiApp& app, std::string& line) {
  if (!app.steer_queue.empty()) {
    line += fmt::format("  · {} 个 steer 等待中", app.steer_queue.size());
  } else if (app.busy) {
    line += app.command_queue.empty() ? std::string("  · 输入以操控")
                                      : fmt::format("  · {} 个排队中", app.command_queue.size());
  }
  if (app.extra_root_count > 0) line += fmt::format("  · +{} dirs", app.extra_root_count);
}

// Group and item rows both come to label_col + 12 columns, 10 of them for the figure: 52 at full
// size. A width of 30 gives a label column of 18, and from 20 down it stays at 8.
std::vector<Line> render_context_block(const protocol::ContextReport& report, std::size_t width) {
  // The label column gives way to the figures: 40 columns when the row has room, less on a
  // narrow screen, so a group's and an item's tokens stay at the row's right edge.
  const std::size_t label_col = std::clamp<std::size_t>(width > 12 ? width - 12 : 0, 8, 40);
  const std::uint64_t used = protocol::context_used_tokens(report);
  const std::uint64_t budget = report.budget_tokens;
  std::uint64_t pct = 0, free = 0, free_pct = 0;
  bool warn = false;
  // With a budget of zero the percentages and the free rest stay 0 and no warning is given, which
  // also avoids dividing by zero.
  if (budget > 0) {
    pct = saturating_mul(used, 100) / budget;
    free = used > budget ? 0 : budget - used;
    free_pct = saturating_mul(free, 100) / budget;
    // Compares products rather than pct, which is rounded down: 9,501 of 10,000 still prints as
    // 95% but already warns, while exactly 9,500 does not.
    warn = saturating_mul(used, 100) > saturating_mul(budget, 95);
  }
  const Style grey = palette::fg(term::colors::kGray);
  const Style white_bold = palette::fg(term::colors::kWhite).add(term::mods::kBold);
  const Style red = palette::fg(palette::kOrange);

  std::vector<Line> out;
  Line header;
  header.spans.emplace_back("▎context", palette::fg(warn ? palette::kOrange : palette::kGreen).add(term::mods::kBold));
  header.spans.emplace_back(fmt::format(" · {} / {} ({}%){}", base::format_with_thousands_sep(used),
                                        base::format_with_thousands_sep(budget), pct, warn ? " ⚠" : ""),
                            warn ? red : grey);
  out.push_back(std::move(header));

  for (const protocol::ContextGroup& g : report.groups) {
    out.emplace_back();
    out.emplace_back(std::vector<Span>{
        Span("  " + pad_right(truncate_to_width_ellipsis(clean_one_line(g.label), label_col - 1), label_col) +
                 pad_left(base::format_with_thousands_sep(g.tokens), 10),
             white_bold)});
    // Sorts pointers, since the report is const and its own order must stay as it is. Equal token
    // counts go by label, which keeps the rows steady between frames.
    std::vector<const protocol::ContextItem*> items;
    for (const auto& i : g.items) items.push_back(&i);
    std::stable_sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
      if (a->tokens != b->tokens) return a->tokens > b->tokens;
      return a->label < b->label;
    });
    for (std::size_t k = 0; k < std::min(items.size(), kShownItems); ++k) {
      const protocol::ContextItem& item = *items[k];
      Line row;
      row.spans.emplace_back(
          "    " + pad_right(truncate_to_width_ellipsis(clean_one_line(item.label), label_col - 2), label_col - 2) +
              pad_left(base::format_with_thousands_sep(item.tokens), 10),
          grey);
      if (item.detail) {
        if (item.tokens > 1000 && item.label.starts_with("tool_result:")) row.spans.emplace_back("  ⚠ large", red);
        row.spans.emplace_back("  " + clean_one_line(*item.detail), grey);
      }
      out.push_back(std::move(row));
    }
    if (items.size() > kShownItems) {
      out.emplace_back(fmt::format("      ... ({} more) [折叠]", items.size() - kShownItems), grey);
    }
  }

  out.emplace_back();
  Line free_line;
  // At width 24 the label column is 12 and the percentage "  (70%)" takes 7, so the label shrinks
  // to 14 - 7 = 7 and the row ends at 7 + 10 + 7 = 24. The floor of 6 is the width of "  Free",
  // and the inner min keeps the subtraction from wrapping.
  const std::string free_pct_text = fmt::format("  ({}%)", free_pct);
  // On a narrow screen the percentage takes its room from the label column, not a row of its own.
  const std::size_t free_col = label_col + 2 + 10 + free_pct_text.size() <= width
                                   ? label_col + 2
                                   : std::max<std::size_t>(
                                         6, label_col + 2 - std::min(label_col + 2, free_pct_text.size()));
  free_line.spans.emplace_back(pad_right("  Free", free_col), white_bold);
  free_line.spans.emplace_back(pad_left(base::format_with_thousands_sep(free), 10) + free_pct_text,
                               palette::fg(palette::kGreen));
  out.push_back(std::move(free_line));
  return out;
}

std::vector<Line> render_user_prompt_cell(const app::UserPromptCell& cell, bool expanded, bool light) {
  const Style chip = Style{}
                         .set_fg(palette::strong_text(light))
                         .set_bg(light ? term::Color::rgb(226, 230, 238) : term::Color::rgb(54, 58, 70));
  std::vector<Line> out;
  std::string_view text = cell.text;
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  constexpr std::string_view kOpen = "<command-name>", kClose = "</command-name>";
  const std::size_t close = text.find(kClose);
  // The echo needs both tags, the opening one at the very start; otherwise the stored lines are
  // used. Whatever follows the closing tag is left out.
  if (!expanded && text.starts_with(kOpen) && close != std::string_view::npos && close >= kOpen.size()) {
    const std::string name = clean_one_line(text.substr(kOpen.size(), close - kOpen.size()));
    out.emplace_back("❯ /" + name, chip);
  } else {
    // The echo takes the current theme's shading, also when it was made under the other one; a
    // prompt with folded pastes shows them whole while tools are expanded.
    out = expanded && !cell.whole_lines.empty() ? cell.whole_lines : cell.lines;
    // These are copies, so the cell keeps its stored styles. The spans are restyled along with the
    // line, as their own colours may come from the other theme.
    for (Line& l : out) {
      l.style = chip;
      for (term::Span& span : l.spans) span.style = chip;
    }
  }
  for (std::size_t i = 0; i < cell.attachments.size(); ++i) {
    const app::PromptAttachment& a = cell.attachments[i];
    // Sizes are rounded up to whole KB: 1025 bytes show as 2KB, 0 bytes as 0KB.
    out.emplace_back(fmt::format("📎 [#{}] image  {}  {}×{}  {}KB  sha={}", i + 1, clean_one_line(a.media_type), a.width,
                                 a.height, (a.bytes + 1023) / 1024, a.sha256_hex.substr(0, 8)),
                     Style(chip).add(term::mods::kDim));
  }
  return out;
}

}  // namespace tevra::tui
