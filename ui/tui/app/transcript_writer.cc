#include "ui/tui/app/transcript_writer.h"

#include <algorithm>
#include <deque>
#include <map>

#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "ui/tui/app/transcript_lines.h"
#include "ui/tui/app/tool_tracking.h"
#include "ui/tui/render/markdown.h"
#include "core/base/saturating.h"
#include "ui/tui/render/scrollback.h"
#include "ui/tui/render/styled_text.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {

// Text streamed without a cut point stays live up to this size; then it is committed anyway.
constexpr std::size_t kUncutLimit = 65536;

term::Style user_echo_style(bool light) {
  term::Style s;
  if (light) {
    s.set_fg(term::Color::rgb(23, 24, 26)).set_bg(term::Color::rgb(226, 230, 238));
  } else {
    s.set_fg(term::Color::rgb(224, 226, 229)).set_bg(term::Color::rgb(54, 58, 70));
  }
  return s;
}

bool blank(std::string_view s) { return base::trim_ws(s).empty(); }

// `as_terminal`: each line as a terminal shows a program's output, TABs at their stops and a
// carriage return overwriting.
std::vector<std::string> split_lines(std::string_view text, bool keep_colours, bool as_terminal = false) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (auto l = next_line_without_cr(text, pos))
    out.push_back(strip_control_sequences(as_terminal ? as_terminal_line(*l) : *l, keep_colours));
  if (out.empty()) out.emplace_back();
  return out;
}

// The code-fence marker a row opens or closes ('`' or '~'), if it starts with three of them.
char fence_char(std::string_view row) {
  const std::size_t lead = row.find_first_not_of(" \t");
  if (lead == std::string_view::npos) return 0;
  row.remove_prefix(lead);
  if (row.starts_with("```")) return '`';
  if (row.starts_with("~~~")) return '~';
  return 0;
}

// An open fence closes only on a fence of the same character.
void track_fence(char& open, std::string_view row) {
  const char c = fence_char(row);
  if (c == 0) return;
  if (open == 0) {
    open = c;
  } else if (open == c) {
    open = 0;
  }
}

// True when the next answer text continues the answer cell last committed (no bullet).
bool continues_answer(const TuiApp& app) {
  return app.assistant_text_started && !app.cells.empty() &&
         std::holds_alternative<cell::AssistantText>(app.cells.back());
}

bool is_table_row(std::string_view row) {
  const std::size_t lead = row.find_first_not_of(" \t");
  return lead != std::string_view::npos && row[lead] == '|';
}

// Where streamed text may be cut into pieces: the starts of unindented lines outside code fences
// that open a block of their own: after a blank line or a closing fence, or list items that
// follow another line.
// Never inside a paragraph (a later "---" would make it a heading), a fence or a table.
std::vector<std::size_t> stream_cut_points(std::string_view text) {
  std::vector<std::size_t> out;
  char open = 0;
  bool previous_blank = false, previous_seen = false, previous_table = false, previous_closed_fence = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The last line may still grow; only whole lines start pieces.
    if (nl == std::string_view::npos) break;
    const std::string_view row = text.substr(pos, nl - pos);
    const bool is_blank = blank(row);
    if (open == 0 && previous_seen && !is_blank && row[0] != ' ' && row[0] != '\t') {
      const bool table = is_table_row(row);
      if (previous_blank || previous_closed_fence) {
        out.push_back(pos);
      } else if (is_list_item_line(row) && !table && !previous_table) {
        out.push_back(pos);
      }
    }
    const char was_open = open;
    track_fence(open, row);
    previous_closed_fence = was_open != 0 && open == 0;
    previous_blank = is_blank;
    previous_table = is_table_row(row);
    previous_seen = true;
    pos = nl + 1;
  }
  return out;
}
}  // namespace

namespace {

// A place in the print order: lines to print, or a place held for lines not final yet.
struct PrintSlot {
  std::string key;
  std::optional<std::vector<term::Line>> lines;
};
// Per terminal, like the scrollback record; the UI thread alone touches it. A terminal that is
// replaced (the inline viewport rebuilt) has its entry dropped first.
thread_local std::map<const term::Terminal*, std::deque<PrintSlot>> held_prints;

std::vector<term::Line> fitted(const term::Terminal& terminal, const std::vector<term::Line>& lines) {
  const std::uint16_t width = terminal.viewport_area().width;
  return width == 0 ? lines : fit_lines_to_width(lines, width);
}

// Prints the waiting lines up to the first place still held.
void print_ready(term::Terminal& terminal) {
  auto it = held_prints.find(&terminal);
  if (it == held_prints.end()) return;
  auto& queue = it->second;
  while (!queue.empty() && queue.front().lines) {
    scrollback_insert(terminal, *queue.front().lines);
    queue.pop_front();
  }
  if (queue.empty()) held_prints.erase(it);
}

std::deque<PrintSlot>* waiting(const term::Terminal& terminal) {
  auto it = held_prints.find(&terminal);
  return it == held_prints.end() ? nullptr : &it->second;
}

}  // namespace

void insert_lines(term::Terminal& terminal, const std::vector<term::Line>& lines) {
  if (auto* queue = waiting(terminal)) {
    if (!lines.empty()) queue->push_back(PrintSlot{{}, fitted(terminal, lines)});
    return;
  }
  scrollback_insert(terminal, fitted(terminal, lines));
}

void ensure_block_separator(term::Terminal& terminal) {
  if (auto* queue = waiting(terminal)) {
    // A held place ends in a block of lines, never in a blank one.
    const PrintSlot& last = queue->back();
    const bool blank = last.lines && !last.lines->empty() && base::trim_ws(last.lines->back().plain()).empty();
    if (!blank) queue->push_back(PrintSlot{{}, std::vector<term::Line>{term::Line()}});
    return;
  }
  if (scrollback_nothing_printed(terminal) || scrollback_last_line_blank(terminal)) return;
  scrollback_insert(terminal, {term::Line()});
}

void hold_print(term::Terminal& terminal, std::string key) {
  held_prints[&terminal].push_back(PrintSlot{std::move(key), std::nullopt});
}

void release_print(term::Terminal& terminal, std::string_view key, const std::vector<term::Line>& lines) {
  if (auto* queue = waiting(terminal)) {
    for (PrintSlot& slot : *queue) {
      if (!slot.lines && slot.key == key) {
        slot.lines = fitted(terminal, lines);
        print_ready(terminal);
        return;
      }
    }
  }
  ensure_block_separator(terminal);
  insert_lines(terminal, lines);
}

void drop_held_prints(term::Terminal& terminal) { held_prints.erase(&terminal); }

void push_assistant_text(TuiApp& app, cell::AssistantText piece, term::Terminal& terminal) {
  flush_tool_groups(app, terminal);
  const std::vector<term::Line> lines = assistant_cell_lines(piece, std::max<std::uint16_t>(app.width, 1),
                                                             app.light_theme);
  if (lines.empty()) return;
  // A long answer committed in several pieces reads as one block.
  if (app.cells.empty() || !std::holds_alternative<cell::AssistantText>(app.cells.back()))
    ensure_block_separator(terminal);
  insert_lines(terminal, lines);
  app.cells.emplace_back(std::move(piece));
}

void end_answer_paragraph(TuiApp& app, term::Terminal& terminal) {
  if (app.cells.empty() || !app.assistant_text_started) return;
  auto* last = std::get_if<cell::AssistantText>(&app.cells.back());
  if (last == nullptr || last->blank_after || base::trim_ws(last->markdown).empty()) return;
  last->blank_after = true;
  last->layout.reset();
  insert_lines(terminal, {term::Line()});
}

void push_notice_lines(TuiApp& app, std::vector<term::Line> lines, term::Terminal& terminal) {
  flush_tool_groups(app, terminal);
  if (lines.empty()) return;
  ensure_block_separator(terminal);
  insert_lines(terminal, lines);
  app.cells.emplace_back(cell::Notice{std::move(lines), {}});
}

void push_notice_layout(TuiApp& app, std::function<std::vector<term::Line>(std::uint16_t, bool)> layout,
                        term::Terminal& terminal) {
  flush_tool_groups(app, terminal);
  if (!layout) return;
  cell::Notice notice{{}, std::move(layout)};
  const std::vector<term::Line> lines = notice_cell_lines(notice, std::max<std::uint16_t>(app.width, 1),
                                                          app.light_theme);
  if (lines.empty()) return;
  ensure_block_separator(terminal);
  insert_lines(terminal, lines);
  app.cells.emplace_back(std::move(notice));
}

void push_styled_line(TuiApp& app, term::Line line, term::Terminal& terminal) {
  flush_tool_groups(app, terminal);
  ensure_block_separator(terminal);
  insert_lines(terminal, {line});
  app.cells.emplace_back(cell::StyledLine{std::move(line)});
}

void push_spacer(TuiApp& app, term::Terminal& terminal) {
  flush_tool_groups(app, terminal);
  insert_lines(terminal, {term::Line()});
  app.cells.emplace_back(cell::Spacer{});
}

std::vector<std::string> split_lines_plain(std::string_view text) { return split_lines(text, false); }
std::vector<std::string> split_output_lines(std::string_view text, bool keep_colours) {
  return split_lines(text, keep_colours, true);
}

void push_text_lines(std::vector<term::Line>& out, std::string_view text, const term::Style& style) {
  for (const std::string& l : split_output_lines(text, true)) {
    term::Line line = ansi_line(l, style);
    if (line.spans.empty()) line.spans.emplace_back("", style);
    out.push_back(std::move(line));
  }
}

void flush_assistant_stream(TuiApp& app, term::Terminal& terminal) {
  flush_tool_groups(app, terminal);
  if (app.stream_text.empty()) return;
  std::string raw = std::move(app.stream_text);
  app.stream_text.clear();
  const bool continuation = continues_answer(app);
  app.assistant_text_started = true;
  push_assistant_text(app, cell::AssistantText{raw, continuation, false}, terminal);
  app.last_assistant_text = std::move(raw);
  app.stream_rows_committed = 0;
}

void commit_stream_overflow(TuiApp& app, std::uint16_t width, std::uint16_t live_rows, term::Terminal& terminal) {
  if (app.stream_text.empty() || width == 0) return;
  const std::string& text = app.stream_text;
  const std::size_t wrap = width > 2 ? width - 2u : 1u;
  const bool continuing = continues_answer(app);
  const std::vector<term::Line> whole = answer_lines(text, wrap, continuing, app.light_theme);
  if (whole.size() <= live_rows) return;
  const std::size_t need = whole.size() - live_rows;

  // A piece is cut off only where its lines, a blank separator line maybe, and the lines of the
  // rest equal the lines of the whole text: the answer then reads the same however it was cut.
  struct Cut {
    std::size_t at = 0;
    std::vector<term::Line> lines;
    bool blank_after = false;
    std::string head;  // the text the piece keeps, when not text[0, at)
  };
  auto head_lines = [&](std::size_t at) {
    return answer_lines(std::string_view(text).substr(0, at), wrap, continuing, app.light_theme);
  };
  auto agrees = [&](std::size_t at, std::vector<term::Line>& head) {
    if (head.empty() || head.size() > whole.size()) return false;
    if (!std::equal(head.begin(), head.end(), whole.begin())) return false;
    const std::vector<term::Line> rest = answer_lines(std::string_view(text).substr(at), wrap, true, app.light_theme);
    if (head.size() + rest.size() == whole.size() + 0 &&
        std::equal(rest.begin(), rest.end(), whole.begin() + static_cast<std::ptrdiff_t>(head.size())))
      return true;
    if (head.size() + 1 + rest.size() == whole.size() && whole[head.size()] == term::Line() &&
        std::equal(rest.begin(), rest.end(), whole.begin() + static_cast<std::ptrdiff_t>(head.size() + 1))) {
      head.emplace_back();
      return true;
    }
    return false;
  };

  const std::vector<std::size_t> points = stream_cut_points(text);
  std::optional<Cut> cut;
  if (!points.empty()) {
    // The earliest point whose piece covers the rows beyond the live area, found by bisection
    // (a later point never gives fewer lines); then a few earlier ones if it does not agree.
    std::size_t lo = 0, hi = points.size() - 1;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (head_lines(points[mid]).size() >= need) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    for (std::size_t k = lo + 1, tries = 0; k-- > 0 && tries < 4; ++tries) {
      std::vector<term::Line> head = head_lines(points[k]);
      const std::size_t rendered = head.size();
      if (agrees(points[k], head)) {
        const bool blank = head.size() > rendered;
        cut = Cut{points[k], std::move(head), blank, {}};
        break;
      }
    }
  }
  std::string reopen;
  if (!cut && text.size() > kUncutLimit) {
    // Nothing to cut at and too much text to keep live: cut at a line start anyway, closing an
    // open code fence in the piece and opening it again in the rest.
    std::size_t at = text.rfind('\n', text.size() - 1024);
    at = at == std::string::npos ? text.size() - 1024 : at + 1;
    std::string opener;
    char open = 0;
    std::size_t pos = 0;
    while (pos < at) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos || nl >= at) nl = at;
      const std::string_view row = std::string_view(text).substr(pos, nl - pos);
      const char before = open;
      track_fence(open, row);
      if (before == 0 && open != 0) opener = std::string(base::trim_ws(row));
      pos = nl + 1;
    }
    std::string head = text.substr(0, at);
    if (open != 0) {
      head += std::string(3, open);
      reopen = opener + "\n";
    }
    cut = Cut{at, answer_lines(head, wrap, continuing, app.light_theme), false, head};
  }
  if (!cut) return;

  std::string piece = cut->head.empty() ? app.stream_text.substr(0, cut->at) : std::move(cut->head);
  app.stream_text = reopen + app.stream_text.substr(cut->at);
  app.assistant_text_started = true;
  const std::size_t n = cut->lines.size();
  cell::AssistantText committed{std::move(piece), continuing, cut->blank_after};
  // Its lines at this width are the ones just built.
  committed.layout = std::make_shared<cell::AssistantText::Layout>(
      cell::AssistantText::Layout{width, app.light_theme, std::move(cut->lines)});
  push_assistant_text(app, std::move(committed), terminal);
  app.stream_rows_committed = base::saturating_add(app.stream_rows_committed, n);
}

std::optional<UserPromptCell> build_user_prompt_cell(const protocol::AgentCommand& command, bool light) {
  UserPromptCell cell;
  if (const auto* p = std::get_if<protocol::cmd::Prompt>(&command)) {
    cell.text = p->text;
    for (const protocol::PromptImage& img : p->attachments)
      cell.attachments.push_back(
          PromptAttachment{base::sha256_hex(img.data), img.media_type, img.data.size(), img.width, img.height});
  } else if (const auto* s = std::get_if<protocol::cmd::SlashCommand>(&command)) {
    const std::string_view t = base::trim_ws_start(s->line);
    if (t == "/btw" || t.starts_with("/btw ")) return std::nullopt;
    cell.text = s->line;
  } else if (const auto* e = std::get_if<protocol::cmd::SetEffort>(&command)) {
    cell.text = "/effort " + std::string(protocol::to_string(e->effort));
  } else {
    return std::nullopt;
  }
  if (!blank(cell.text)) cell.lines = echo_lines(cell.text, light);
  return cell;
}

std::vector<term::Line> echo_lines(std::string_view text, bool light) {
  std::vector<term::Line> out;
  const term::Style style = user_echo_style(light);
  bool first = true;
  for (std::string& l : split_lines_plain(text)) {
    tabs_to_spaces(l);
    out.push_back(term::Line({term::Span((first ? "❯ " : "  ") + l)}, style));
    first = false;
  }
  return out;
}

void echo_command(TuiApp& app, const protocol::AgentCommand& command, term::Terminal& terminal) {
  flush_tool_groups(app, terminal);
  auto echo_one = [&](const protocol::AgentCommand& c) {
    auto cell = build_user_prompt_cell(c, app.light_theme);
    if (!cell) return;
    // A prompt sent with long pastes echoes as the composer showed it.
    auto& folded = app.folded_prompts;
    if (auto it = std::find_if(folded.begin(), folded.end(), [&](const auto& f) { return f.first == cell->text; });
        it != folded.end()) {
      cell->whole_lines = std::move(cell->lines);
      cell->lines = echo_lines(it->second, app.light_theme);
      folded.erase(it);
    }
    ensure_block_separator(terminal);
    const std::vector<term::Line> lines = app.seams.render_user_prompt_cell
                                              ? app.seams.render_user_prompt_cell(*cell, app.tools_expanded,
                                                                                  app.light_theme)
                                              : cell->lines;
    insert_lines(terminal, lines);
    app.cells.emplace_back(cell::UserPrompt{std::move(*cell)});
  };
  if (const auto* q = std::get_if<protocol::cmd::QueuedPrompts>(&command)) {
    for (const std::string& t : q->texts) echo_one(protocol::cmd::Prompt{t, {}});
  } else {
    echo_one(command);
  }
}

void reprint_transcript(TuiApp& app, term::Terminal& terminal) {
  drop_held_prints(terminal);
  // A group still holding its place, and what waits behind it, keep waiting: printed now, the
  // group would show running and be printed again once finished.
  const HeldSplit split = split_at_held_group(app, app.width);
  if (!split.printed.empty()) insert_lines(terminal, split.printed);
  hold_again(app, terminal, app.width, split);
}

}  // namespace tevra::tui::app
