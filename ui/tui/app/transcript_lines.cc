/*
 * Turns the app's cells and open tool groups into terminal lines for a given width. Committed
 * cells are laid out once and kept in a cache on the app, which grows as cells are added and
 * starts over when its key changes; leading welcome cards and open groups are drawn again on each
 * call. The full build and the scroll window both read that same three-part result, and a
 * separator state carried from cell to cell decides where blank lines go. Separate paths lay out
 * Markdown answers, replay a resumed session's messages, and show a running shell command with its
 * newest output.
 */
#include "ui/tui/app/transcript_lines.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "core/protocol/turn_values.h"
#include "core/base/utf8.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/render/markdown.h"
#include "ui/tui/render/styled_text.h"
#include "ui/tui/render/tool_cells.h"

namespace tevra::tui::app {

namespace {

// What the last drawn cell left behind. The order matters: the checks for `separator >=
// kAfterAnswer` mean that something was drawn and no blank line follows it yet, so a new value
// must go on the right side of that boundary.
enum : std::uint8_t { kNothingDrawn = 0, kAfterSpacer = 1, kAfterAnswer = 2, kAfterOther = 3 };

void append(std::vector<term::Line>& out, std::vector<term::Line> lines) {
  out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

std::string cwd_text(const TuiApp& app) { return app.context.working_dir.string(); }

// Counts only the unbroken run of welcome cards at the front; one that comes after another cell is
// drawn and cached like any other cell.
std::size_t leading_welcome(const TuiApp& app) {
  std::size_t n = 0;
  while (n < app.cells.size() && std::holds_alternative<cell::Welcome>(app.cells[n])) ++n;
  return n;
}

// The transcript in three parts: the welcome cards (rendered every time), the cached cell lines
// and the open groups (rendered every time).
struct Parts {
  std::vector<term::Line> head;
  // Points into the app's cache, so it is good only until the cache is replaced or extended; use
  // the parts before the next call that draws the transcript.
  const std::vector<term::Line>* cached = nullptr;
  std::vector<term::Line> tail;
  std::size_t total() const { return head.size() + cached->size() + tail.size(); }
};

// Draws the head, brings the cache up to date, then draws the open groups after it. The separator
// state runs through all three, so spacing at the seams matches that inside the cache. It changes
// the app: both the cache and the count of rendered cells move.
Parts transcript_parts(TuiApp& app, std::uint16_t width) {
  Parts parts;
  std::uint8_t separator = kNothingDrawn;
  const std::size_t welcome = leading_welcome(app);
  for (std::size_t i = 0; i < welcome; ++i) render_cell_by_kind(app, app.cells[i], width, parts.head, separator);

  // Whatever changes how already cached cells look has to be in this key, or old lines stay on
  // screen. The welcome count belongs here because it is the index at which the cached cells
  // begin.
  TranscriptCacheKey key{
      width, app.tools_expanded, app.light_theme, cwd_text(app), app.turn_diffs.version, app.cells_generation, welcome};
  auto& cache = app.transcript_lines_cache;
  // Fewer cells than were rendered means some were removed, so the cached lines no longer match
  // even under an equal key.
  if (!cache || !(cache->key == key) || app.cells.size() < cache->rendered) {
    // The fresh cache starts behind the welcome cards with the separator they left, so the first
    // cached cell gets its blank line when a card was drawn above it.
    cache = TranscriptCache{std::move(key), welcome, separator, {}};
  }
  // Only cells added since the last call are drawn: with 7 rendered and 10 present, cells 7, 8 and
  // 9 are appended. The cached separator lets cell 7 follow cell 6 as if both were drawn in one
  // pass.
  const std::size_t from = cache->rendered;
  for (std::size_t i = from; i < app.cells.size(); ++i)
    render_cell_by_kind(app, app.cells[i], width, cache->lines, cache->separator);
  const std::uint64_t n = app.cells.size() - from;
  // The sum stops at the largest value instead of wrapping round to a small one.
  app.cells_rendered = app.cells_rendered > std::numeric_limits<std::uint64_t>::max() - n
                           ? std::numeric_limits<std::uint64_t>::max()
                           : app.cells_rendered + n;
  cache->rendered = app.cells.size();
  parts.cached = &cache->lines;
  // Copied, not referenced: the open groups are drawn anew each time and must not alter the state
  // the next committed cell starts from.
  separator = cache->separator;

  bool action_drawn = false;
  if (app.action_group) {
    if (separator >= kAfterAnswer) parts.tail.emplace_back();
    append(parts.tail, render_tool_group_cell(*app.action_group, app.tools_expanded, width, cwd_text(app),
                                              app.turn_diffs.diffs, app.tick));
    action_drawn = true;
  }
  if (app.read_group) {
    // The action group does not update `separator`, so `action_drawn` asks for the blank line
    // between the two groups, even when the cache ended on a spacer.
    if (action_drawn || separator >= kAfterAnswer) parts.tail.emplace_back();
    append(parts.tail, render_read_group(*app.read_group, false, app.tools_expanded, width, cwd_text(app),
                                         app.turn_diffs.diffs, app.tick));
  }
  return parts;
}

}  // namespace

// Appends one cell to `out` and updates `separator`, which the caller must pass on unchanged to
// the next cell. Spacing goes before a cell, never after it, so the last cell drawn leaves no
// trailing blank of its own, except a spacer or an answer with `blank_after`.
void render_cell_by_kind(const TuiApp& app, const TranscriptCell& c, std::uint16_t width, std::vector<term::Line>& out,
                         std::uint8_t& separator) {
  if (std::holds_alternative<cell::Spacer>(c)) {
    out.emplace_back();
    separator = kAfterSpacer;
    return;
  }
  if (std::holds_alternative<cell::Welcome>(c)) {
    if (separator >= kAfterAnswer) out.emplace_back();
    if (app.seams.render_welcome) append(out, app.seams.render_welcome(app.context, app.light_theme, width));
    separator = kAfterOther;
    return;
  }
  const bool answer = std::holds_alternative<cell::AssistantText>(c);
  // Consecutive answer cells join without a gap, so an answer committed in pieces reads as one. An
  // answer followed by a notice gets a blank line; a notice after a spacer gets none, since the
  // spacer already is one.
  if (separator >= kAfterAnswer && !(separator == kAfterAnswer && answer)) out.emplace_back();
  const std::string cwd = cwd_text(app);
  const auto& diffs = app.turn_diffs.diffs;
  // Every cell keeps its text, not rows: it is laid out here at the width it is drawn at.
  if (const auto* p = std::get_if<cell::UserPrompt>(&c)) {
    append(out,
           fit_lines_to_width(app.seams.render_user_prompt_cell
                                  ? app.seams.render_user_prompt_cell(p->prompt, app.tools_expanded, app.light_theme)
                                  : p->prompt.lines,
                              width));
  } else if (const auto* a = std::get_if<cell::AssistantText>(&c)) {
    append(out, assistant_cell_lines(*a, width, app.light_theme));
  } else if (const auto* n = std::get_if<cell::Notice>(&c)) {
    append(out, notice_cell_lines(*n, width, app.light_theme));
  } else if (const auto* t = std::get_if<cell::SingleCall>(&c)) {
    append(out,
           render_tool_group_cell(clone_tool_call_group(t->entry), app.tools_expanded, width, cwd, diffs, app.tick));
  } else if (const auto* g = std::get_if<cell::ActionGroup>(&c)) {
    append(out, render_tool_group_cell(g->group, app.tools_expanded, width, cwd, diffs, app.tick));
  } else if (const auto* r = std::get_if<cell::ReadGroup>(&c)) {
    // A committed group whose call still waits (for a permission answer, say) is drawn running.
    append(out,
           render_read_group(r->entries, all_finished(r->entries), app.tools_expanded, width, cwd, diffs, app.tick));
  } else if (const auto* cr = std::get_if<cell::ContextReport>(&c)) {
    if (app.seams.render_context_block)
      append(out, fit_lines_to_width(app.seams.render_context_block(cr->report, width), width));
  } else if (const auto* s = std::get_if<cell::StyledLine>(&c)) {
    append(out, fit_lines_to_width({s->line}, width));
  }
  separator = answer ? kAfterAnswer : kAfterOther;
}

// Reuses the memo when width and theme match. The text itself is not compared, so code that
// changes a cell's markdown, `continuation` or `blank_after` must also drop its layout.
std::vector<term::Line> assistant_cell_lines(const cell::AssistantText& cell, std::uint16_t width, bool light) {
  if (cell.layout && cell.layout->width == width && cell.layout->light == light) return cell.layout->lines;
  // Two columns are kept for the bullet or the indent: width 80 wraps at 78. Widths of 2 and less
  // wrap at 1, which also keeps the subtraction from going below zero.
  std::vector<term::Line> out = answer_lines(cell.markdown, width > 2 ? width - 2u : 1u, cell.continuation, light);
  if (cell.blank_after && !out.empty()) out.emplace_back();
  // Cells are copied with the memo shared: a new layout replaces it rather than changing it.
  cell.layout = std::make_shared<cell::AssistantText::Layout>(cell::AssistantText::Layout{width, light, out});
  return out;
}

// A notice with a layout function is built for the current width and theme, and its result is
// still fitted, so the function may return lines that are too long.
std::vector<term::Line> notice_cell_lines(const cell::Notice& cell, std::uint16_t width, bool light) {
  if (cell.layout) return fit_lines_to_width(cell.layout(width, light), width);
  return fit_lines_to_width(cell.lines, width);
}

std::vector<term::Line> build_transcript_lines(TuiApp& app, std::uint16_t width) {
  Parts parts = transcript_parts(app, width);
  std::vector<term::Line> out = std::move(parts.head);
  out.reserve(parts.total());
  // Cached lines are copied because the cache must keep them for the next call; the head and tail
  // belong to this call and are moved.
  out.insert(out.end(), parts.cached->begin(), parts.cached->end());
  append(out, std::move(parts.tail));
  return out;
}

// Copies just the visible rows, while `total` still reports the full height for scrolling. A `top`
// at or past the end gives no lines.
TranscriptWindow transcript_window(TuiApp& app, std::uint16_t width, std::size_t top, std::size_t height) {
  Parts parts = transcript_parts(app, width);
  TranscriptWindow w;
  w.total = parts.total();
  // Limiting the height by what remains avoids overflow in `top + height`: with 100 lines, top 95
  // and height 10, the end is 100 and five lines are copied.
  const std::size_t end = top >= w.total ? top : top + std::min(height, w.total - top);
  w.lines.reserve(end - top);
  const std::size_t h = parts.head.size(), c = parts.cached->size();
  for (std::size_t i = top; i < end; ++i) {
    if (i < h) {
      w.lines.push_back(parts.head[i]);
    } else if (i < h + c) {
      w.lines.push_back((*parts.cached)[i - h]);
    } else {
      w.lines.push_back(parts.tail[i - h - c]);
    }
  }
  return w;
}

// Ranges, links and styles are all byte offsets into `text`, so they must come from the same
// string. `ranges` gives one output row each, and a row is not wrapped again here.
std::vector<term::Line> render_assistant_lines(std::string_view text, const std::vector<LineRange>& ranges,
                                               std::vector<LinkRange> links, const std::vector<StyleRange>& styles,
                                               bool continuation, bool light, const std::vector<std::size_t>& indents) {
  // URLs are looked for in the whole text before it is cut into rows, so one that wraps is still
  // seen complete.
  links = linkify_urls(text, std::move(links));
  std::vector<term::Line> out;
  out.reserve(ranges.size());
  for (std::size_t j = 0; j < ranges.size(); ++j) {
    term::Line line;
    if (j == 0 && !continuation) {
      line.spans.emplace_back("⏺ ", colors::bullet_style(light));
    } else {
      // Later rows line up under the text after the bullet, plus their own hang; a row without an
      // entry in `indents` gets the plain two columns.
      line.spans.emplace_back(std::string(2 + (j < indents.size() ? indents[j] : 0), ' '));
    }
    const std::string_view raw = text.substr(ranges[j].start, ranges[j].end - ranges[j].start);
    std::string cleaned = strip_control_sequences(raw, false);
    // An equal size means nothing was stripped, so the style and link offsets still fit. Once
    // bytes were removed they would point at the wrong characters, and the row is drawn unstyled.
    if (cleaned.size() == raw.size()) {
      auto spans = styled_spans_for_range(text, ranges[j].start, ranges[j].end, term::Style{}, styles, links);
      line.spans.insert(line.spans.end(), spans.begin(), spans.end());
    } else if (!cleaned.empty()) {
      tabs_to_spaces(cleaned);
      line.spans.emplace_back(std::move(cleaned));
    }
    out.push_back(std::move(line));
  }
  return out;
}

namespace {

// Columns a list item's later rows are indented by: up to the text after its marker.
std::size_t list_item_hang(std::string_view line) {
  if (!is_list_item_line(line)) return 0;
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // One column for the marker and one for the space: "  - item" has its marker at 2 and hangs by
  // 4.
  if (line[i] == '-' || line[i] == '*' || line[i] == '+') return i + 2;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // After the digits come the delimiter and a space, so "12. text" gives 2 + 2 = 4.
  return i + 2;
}

}  // namespace

// Renders the Markdown first, then wraps the rendered text line by line, collecting row ranges and
// indents side by side; `ranges` and `indents` must stay the same length and order. `wrap`
// excludes the two columns of the bullet.
std::vector<term::Line> answer_lines(std::string_view text, std::size_t wrap, bool continuation, bool light) {
  if (text.empty()) return {};
  wrap = std::max<std::size_t>(wrap, 1);
  const MarkdownRender md = render_markdown(text, wrap);
  std::vector<StyleRange> styles;
  styles.reserve(md.spans.size());
  for (const MarkdownSpan& s : md.spans)
    styles.push_back(StyleRange{s.start, s.end, span_style_for_kind(s.kind, light)});
  // Each line of the rendered text wrapped at `wrap`; a list item's later rows go under its text.
  std::vector<LineRange> ranges;
  std::vector<std::size_t> indents;
  const std::string_view rendered = md.text;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = rendered.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? rendered.size() : nl;
    const std::string_view line = rendered.substr(pos, end - pos);
    std::size_t hang = list_item_hang(line);
    // A hang of more than half the width is given up, as it would squeeze the text: hang 4 is kept
    // at wrap 8 but dropped at 7. This also keeps `wrap - hang` at 1 or more.
    if (2 * hang > wrap) hang = 0;
    bool first = true;
    for (const LineRange& r : wrap_to_width(line, wrap, wrap - hang)) {
      // Wrapping counts from the start of the line, while the styles and links count from the
      // start of the text, so `pos` is added back.
      ranges.push_back(LineRange{pos + r.start, pos + r.end});
      indents.push_back(first ? 0 : hang);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::vector<term::Line> out = render_assistant_lines(md.text, ranges, md.links, styles, continuation, light, indents);
  // Rows holding nothing but indentation become truly empty lines. A first row with the bullet is
  // not blank and stays.
  for (term::Line& l : out)
    if (base::trim_ws(l.plain()).empty()) l = term::Line();
  return out;
}

// Replays messages in order, block by block, with a blank line after each message. Only assistant
// text is wrapped to `width`; prompts, calls and results may come out longer, so the caller has to
// fit them.
std::vector<term::Line> render_resumed_history(const std::vector<provider::Message>& messages, std::uint16_t width,
                                               bool light) {
  const term::Style green_bold = term::Style{}.set_fg(term::Color::rgb(131, 209, 151)).add(term::mods::kBold);
  const term::Style grey = term::Style{}.set_fg(term::Color::rgb(140, 142, 146));
  const term::Style error = term::Style{}.set_fg(light ? term::Color::rgb(217, 69, 0) : term::Color::rgb(241, 137, 89));
  term::Style user;
  if (light) {
    user.set_fg(term::Color::rgb(23, 24, 26)).set_bg(term::Color::rgb(226, 230, 238));
  } else {
    user.set_fg(term::Color::rgb(224, 226, 229)).set_bg(term::Color::rgb(54, 58, 70));
  }
  std::vector<term::Line> out;
  for (const provider::Message& m : messages) {
    for (const provider::ContentBlock& b : m.content) {
      if (const auto* t = std::get_if<provider::block::Text>(&b)) {
        // Only the end is trimmed, so the first line keeps its indentation. The comparison with
        // the interruption note below is made on this trimmed text.
        const std::string_view text = base::trim_ws_end(t->text);
        if (text.empty()) continue;
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (auto l = next_line_without_cr(text, pos)) lines.push_back(clean_span_text(*l));
        if (m.role == provider::Role::kAssistant) {
          std::string joined;
          for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) joined += '\n';
            joined += lines[i];
          }
          auto wrapped = wrap_styled_text(StyledParagraph{joined, "⏺ ", "  ", {}, {}, {}}, width);
          // The wrapper puts the bullet in as an unstyled prefix, so its colour is set afterwards,
          // on the first row only.
          if (!wrapped.empty() && !wrapped.front().spans.empty() && wrapped.front().spans.front().content == "⏺ ")
            wrapped.front().spans.front().style = colors::bullet_style(light);
          append(out, std::move(wrapped));
        } else if (text == protocol::kInterruptedTurnNote) {
          // The agent's note that the turn above was interrupted: drawn as the live session drew
          // the interruption, not as a prompt the user typed.
          out.emplace_back("已中断", term::Style{}.set_fg(term::colors::kDarkGray));
        } else {
          for (std::size_t i = 0; i < lines.size(); ++i)
            out.push_back(term::Line({term::Span((i == 0 ? "❯ " : "  ") + lines[i])}, user));
        }
      } else if (const auto* u = std::get_if<provider::block::ToolUse>(&b)) {
        // The call as the live session showed it: its name and what it was given.
        term::Line l;
        l.spans.emplace_back("  ");
        l.spans.emplace_back("⏺ ", green_bold);
        l.spans.emplace_back(tool_display_name(u->name), term::Style{}.add(term::mods::kBold));
        // The `replace` handler matters: by default the JSON library throws on invalid UTF-8, and
        // one bad argument would stop the whole history from being drawn.
        const std::string args = tool_args_summary(
            u->name, u->input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {});
        if (!args.empty()) {
          l.spans.emplace_back("(", grey);
          l.spans.emplace_back(args);
          l.spans.emplace_back(")", grey);
        }
        out.push_back(std::move(l));
      } else if (const auto* r = std::get_if<provider::block::ToolResult>(&b)) {
        const std::string content = provider::tool_result_content_text(r->content);
        std::string_view first = content;
        first = first.substr(0, first.find('\n'));
        // A result is reduced to its first line, at most 120 characters; when that line is blank,
        // no row is shown for the result.
        const std::string text = clean_one_line(first_chars(base::trim_ws_end(first), 120));
        if (text.empty()) continue;
        // A call stopped by a cancel, and a question the user cancelled, were no failures.
        const std::string_view whole = base::trim_ws(content);
        // The text and the error flag must both match, so a successful call that merely printed
        // "cancelled" is still shown as a normal result.
        const bool cancelled = (r->is_error && whole == "cancelled") ||
                               (!r->is_error && whole == R"({"status":"cancelled"})");
        term::Line l;
        l.spans.emplace_back("  ");
        if (cancelled) {
          l.spans.emplace_back("└ cancelled", grey);
        } else {
          l.spans.emplace_back((r->is_error ? "✗ " : "└ ") + text, r->is_error ? error : grey);
        }
        out.push_back(std::move(l));
      }
    }
    out.emplace_back();
  }
  return out;
}

// Draws what is in progress and not yet a cell: the running shell command with its newest output,
// then the plan mode request, set apart by a blank line when both show.
std::vector<term::Line> live_lines(const TuiApp& app, std::uint16_t width) {
  // The newest output rows a running command shows.
  constexpr std::size_t kShellRows = 8;
  std::vector<term::Line> out;
  if (app.shell_run) {
    out.emplace_back("$ " + clean_one_line(app.shell_run->command), term::Style{}.set_fg(term::colors::kDarkGray));
    std::string_view output = app.shell_run->output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
    if (!output.empty()) {
      // Only the newest rows are needed: start a few lines from the end.
      std::size_t from = output.size();
      // Each step moves back to the previous newline. With a limit of 2, "a\nb\nc" goes from 5 to
      // 3 to 1, and stepping past that newline leaves "b\nc".
      for (std::size_t n = 0; n < kShellRows && from > 0; ++n) {
        const std::size_t nl = output.rfind('\n', from - 1);
        from = nl == std::string_view::npos ? 0 : nl;
      }
      // At 0 the start of the output was reached and no newline needs skipping. Output that begins
      // with a newline can then yield one row too many, which the trim below takes off.
      if (from > 0) ++from;
      std::vector<term::Line> rows;
      push_text_lines(rows, output.substr(from), term::Style{});
      if (rows.size() > kShellRows) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(kShellRows));
      for (term::Line& l : rows) out.push_back(std::move(l));
    }
  }
  if (std::vector<term::Line> request = plan_mode_request_lines(app, width); !request.empty()) {
    if (!out.empty()) out.emplace_back();
    append(out, std::move(request));
  }
  return fit_lines_to_width(std::move(out), width);
}

// Returns a function that lays out the banner and history at whatever width it is drawn. The
// history is built once, at the largest width so lines stay practically unwrapped, and is shared
// by copies of the function. Its colours follow the `light` given here, not the one passed when
// drawing.
std::function<std::vector<term::Line>(std::uint16_t, bool)> resumed_session_layout(
    std::string_view session_name, const std::vector<provider::Message>& messages, bool light) {
  const std::size_t n = messages.size();
  std::string what = "Resumed session " + clean_one_line(session_name) + " (" + std::to_string(n) + " message" +
                     (n == 1 ? "" : "s") + ")";
  // The history's lines, one per line of its text: the notice lays them out at its width.
  auto history = std::make_shared<const std::vector<term::Line>>(
      render_resumed_history(messages, std::numeric_limits<std::uint16_t>::max(), light));
  return [what = std::move(what), history](std::uint16_t width, bool) {
    std::vector<term::Line> out;
    // The rules frame the banner only when it fits one row: wrapped, one would stand alone.
    const std::string framed = "── " + what + " ──";
    // The rules add six columns: a 40-column banner is framed from width 46 up and shown bare at
    // 45.
    out.emplace_back(term::text_width(framed) <= width ? framed : what);
    out.insert(out.end(), history->begin(), history->end());
    return out;
  };
}

// Shows just the first line of the prompt, so a queued prompt of many lines still takes a single
// line; empty text leaves only the label and count.
term::Line queued_prompt_line(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  const std::string first = next_line_without_cr(text, pos).value_or("");
  return term::Line("▷ queued (" + std::to_string(count) + " total): " + clean_span_text(first),
                    term::Style{}.set_fg(term::colors::kGray).add(term::mods::kDim));
}

}  // namespace tevra::tui::app
