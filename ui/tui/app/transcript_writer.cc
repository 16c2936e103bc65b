#include "ui/tui/app/transcript_writer.h"

#include <algorithm>

#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "ui/tui/app/render.h"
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

std::vector<StyleRange> styles_of(const MarkdownRender& md, bool light, std::size_t shift = 0) {
  std::vector<StyleRange> out;
  out.reserve(md.spans.size());
  for (const MarkdownSpan& s : md.spans)
    out.push_back(StyleRange{s.start + shift, s.end + shift, span_style_for_kind(s.kind, light)});
  return out;
}

bool blank(std::string_view s) { return base::trim_ws(s).empty(); }

std::vector<std::string> split_lines(std::string_view text, bool keep_colours) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (auto l = next_line_without_cr(text, pos)) out.push_back(strip_control_sequences(*l, keep_colours));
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

}  // namespace

void insert_lines(term::Terminal& terminal, const std::vector<term::Line>& lines) {
  const std::uint16_t width = terminal.viewport_area().width;
  if (width == 0) {
    scrollback_insert(terminal, lines);
  } else {
    scrollback_insert(terminal, fit_lines_to_width(lines, width));
  }
}

void ensure_block_separator(term::Terminal& terminal) {
  if (scrollback_nothing_printed(terminal) || scrollback_last_line_blank(terminal)) return;
  scrollback_insert(terminal, {term::Line()});
}

void push_assistant_lines(TuiApp& app, std::vector<term::Line> lines, term::Terminal& terminal) {
  flush_tool_groups(app, terminal);
  if (lines.empty()) return;
  // A long answer committed in several pieces reads as one block.
  if (app.cells.empty() || !std::holds_alternative<cell::AssistantText>(app.cells.back())) ensure_block_separator(terminal);
  insert_lines(terminal, lines);
  app.cells.emplace_back(cell::AssistantText{std::move(lines)});
}

void push_notice_lines(TuiApp& app, std::vector<term::Line> lines, term::Terminal& terminal) {
  flush_tool_groups(app, terminal);
  if (lines.empty()) return;
  ensure_block_separator(terminal);
  insert_lines(terminal, lines);
  app.cells.emplace_back(cell::Notice{std::move(lines)});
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
std::vector<std::string> split_lines_expanded(std::string_view text) { return split_lines(text, true); }

void push_text_lines(std::vector<term::Line>& out, std::string_view text, const term::Style& style) {
  for (const std::string& l : split_lines_expanded(text)) {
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
  const std::size_t width = app.width;
  const MarkdownRender md = render_markdown(raw, std::max<std::size_t>(width > 2 ? width - 2 : 0, 1));
  const std::vector<StyleRange> styles = styles_of(md, app.light_theme);
  const std::vector<LinkRange> links = linkify_urls(md.text, md.links);

  const bool bullet = !(app.assistant_text_started && !app.cells.empty() &&
                        std::holds_alternative<cell::AssistantText>(app.cells.back()));
  std::vector<StyledParagraph> records;
  std::size_t lo = 0;
  for (;;) {
    const std::size_t nl = md.text.find('\n', lo);
    const std::size_t hi = nl == std::string::npos ? md.text.size() : nl;
    StyledParagraph p;
    p.text = md.text.substr(lo, hi - lo);
    const std::string cleaned = strip_control_sequences(p.text, false);
    if (cleaned.size() == p.text.size()) {
      for (const LinkRange& l : links) {
        if (l.end <= lo || l.start >= hi) continue;
        const std::size_t s = std::max(l.start, lo) - lo, e = std::min(l.end, hi) - lo;
        if (s < e) p.links.push_back(LinkRange{s, e, l.url});
      }
      auto it = styles.cbegin();
      while (auto r = clip_style_range_next(it, styles.cend(), lo, hi)) p.styles.push_back(*r);
    } else {
      p.text = cleaned;
    }
    tabs_to_spaces(p.text);
    p.first_prefix = records.empty() && bullet ? "⏺ " : "  ";
    p.rest_prefix = "  ";
    records.push_back(std::move(p));
    if (nl == std::string::npos) break;
    lo = nl + 1;
  }
  app.assistant_text_started = true;

  // Separate lines are spaced apart; tables and list items stay tight, as in the other paths
  // that build answer lines, so an answer reads the same however it was committed.
  std::vector<term::Line> lines;
  bool previous_wrapped = false, previous_tight = false;
  for (const StyledParagraph& p : records) {
    auto rows = wrap_styled_text(p, width);
    const bool tight = has_box_drawing_char(p.text) || is_list_item_line(p.text);
    if (rows.empty()) {
      lines.emplace_back();
      previous_wrapped = false;
      continue;
    }
    if (previous_wrapped && !previous_tight && !tight) lines.emplace_back();
    lines.insert(lines.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    previous_wrapped = true;
    previous_tight = tight;
  }
  if (bullet) {
    for (term::Line& l : lines) {
      if (!l.spans.empty() && l.spans.front().content.starts_with("⏺ ")) {
        term::Span& first = l.spans.front();
        std::string rest = first.content.substr(std::string_view("⏺ ").size());
        const term::Style rest_style = first.style;
        first = term::Span("⏺ ", colors::bullet_style(app.light_theme));
        if (!rest.empty()) l.spans.insert(l.spans.begin() + 1, term::Span(std::move(rest), rest_style));
        break;
      }
    }
  }
  push_assistant_lines(app, std::move(lines), terminal);
  app.last_assistant_text = std::move(raw);
  app.stream_rows_committed = 0;
}

void commit_stream_overflow(TuiApp& app, std::uint16_t width, std::uint16_t live_rows, term::Terminal& terminal) {
  if (app.stream_text.empty() || width == 0) return;
  const std::string& text = app.stream_text;
  const std::size_t wrap = width > 2 ? width - 2u : 0u;
  const std::vector<LineRange> rows = wrap_to_width(text, wrap);
  if (rows.empty()) return;
  auto row_text = [&](std::size_t k) { return std::string_view(text).substr(rows[k].start, rows[k].end - rows[k].start); };
  auto separate_lines = [&](std::size_t k) {
    return std::string_view(text).substr(rows[k].end, rows[k + 1].start - rows[k].end).find('\n') != std::string_view::npos;
  };
  auto gap_after = [&](std::size_t k) {
    return k + 1 < rows.size() && separate_lines(k) && !blank(row_text(k)) && !blank(row_text(k + 1));
  };
  std::size_t total = rows.size();
  for (std::size_t k = 0; k + 1 < rows.size(); ++k)
    if (gap_after(k)) ++total;
  if (total <= live_rows) return;
  const std::size_t need = total - live_rows;
  std::size_t c = rows.size() - 1, count = 0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    count += 1 + (gap_after(k) ? 1 : 0);
    if (count >= need) {
      c = k;
      break;
    }
  }

  // Never cut inside a code fence or a table while a blank row outside fences allows an
  // earlier cut, or the text is small enough to stay live.
  char open = 0;
  for (std::size_t k = 0; k <= c; ++k) track_fence(open, row_text(k));
  auto table_row_at = [&](std::size_t k) {
    if (k >= rows.size()) return false;
    const std::size_t nl = rows[k].start == 0 ? std::string::npos : text.rfind('\n', rows[k].start - 1);
    const std::size_t line_start = nl == std::string::npos ? 0 : nl + 1;
    const std::string_view line = std::string_view(text).substr(line_start);
    const std::size_t lead = line.find_first_not_of(" \t");
    return lead != std::string_view::npos && line[lead] == '|';
  };
  if (open != 0 || table_row_at(c) || table_row_at(c + 1)) {
    std::optional<std::size_t> last_blank;
    char state = 0;
    for (std::size_t k = 0; k <= c; ++k) {
      track_fence(state, row_text(k));
      if (k >= 1 && state == 0 && blank(row_text(k))) last_blank = k;
    }
    if (last_blank) {
      c = *last_blank - 1;
    } else if (text.size() <= kUncutLimit) {
      return;
    }
  }

  const std::size_t head_end = rows[c].end;
  std::size_t rest_start = head_end;
  const bool ended_at_line_feed = rest_start < text.size() && text[rest_start] == '\n';
  if (ended_at_line_feed) ++rest_start;
  // A paragraph break at the cut is written with this piece: the next piece would start with
  // the blank line, which its markdown rendering drops, and two paragraphs would run together.
  const bool second_line_feed = ended_at_line_feed && rest_start < text.size() && text[rest_start] == '\n';
  if (second_line_feed) ++rest_start;
  const std::string head = text.substr(0, head_end);
  // The answer's bullet starts a new block: the first text of a turn, or text after a tool cell.
  const bool continuing = app.assistant_text_started && !app.cells.empty() &&
                          std::holds_alternative<cell::AssistantText>(app.cells.back());

  std::size_t lead = 0, trail = head.size();
  while (lead < trail && (head[lead] == ' ' || head[lead] == '\t')) ++lead;
  while (trail > lead && (head[trail - 1] == ' ' || head[trail - 1] == '\t')) --trail;
  const MarkdownRender md = render_markdown(std::string_view(head).substr(lead, trail - lead), std::max<std::size_t>(wrap, 1));
  const std::string rendered = head.substr(0, lead) + md.text + head.substr(trail);
  const std::vector<StyleRange> styles = styles_of(md, app.light_theme, lead);
  std::vector<LinkRange> md_links;
  for (const LinkRange& l : md.links) md_links.push_back(LinkRange{l.start + lead, l.end + lead, l.url});

  std::vector<term::Line> lines;
  if (rendered == head) {
    const std::vector<LinkRange> links = linkify_urls(head, md_links);
    for (std::size_t k = 0; k <= c; ++k) {
      const std::string_view raw = row_text(k);
      std::string cleaned = strip_control_sequences(raw, false);
      term::Line line;
      if (k == 0 && !continuing) {
        line.spans.emplace_back("⏺ ", colors::bullet_style(app.light_theme));
      } else {
        line.spans.emplace_back("  ");
      }
      if (cleaned.size() == raw.size()) {
        auto spans = styled_spans_for_range(head, rows[k].start, rows[k].end, term::Style{}, styles, links);
        line.spans.insert(line.spans.end(), spans.begin(), spans.end());
      } else if (!cleaned.empty()) {
        tabs_to_spaces(cleaned);
        line.spans.emplace_back(std::move(cleaned));
      }
      lines.push_back(std::move(line));
      if (k < c && separate_lines(k)) {
        const std::string_view a = row_text(k), b = row_text(k + 1);
        if (!is_list_item_line(a) && !is_list_item_line(b) && !blank(a) && !blank(b) && !has_box_drawing_char(a) &&
            !has_box_drawing_char(b))
          lines.emplace_back();
      }
    }
  } else {
    lines = render_assistant_lines(rendered, wrap_to_width(rendered, wrap), md_links, styles, continuing,
                                   app.light_theme);
  }
  if (ended_at_line_feed && !lines.empty() && !blank(lines.back().plain())) lines.emplace_back();

  app.stream_text.erase(0, rest_start);
  if (!lines.empty()) app.assistant_text_started = true;
  push_assistant_lines(app, std::move(lines), terminal);
  app.stream_rows_committed = base::saturating_add(app.stream_rows_committed, c + 1);
}

std::optional<UserPromptCell> build_user_prompt_cell(const protocol::AgentCommand& command, bool light) {
  UserPromptCell cell;
  if (const auto* p = std::get_if<protocol::cmd::Prompt>(&command)) {
    cell.text = p->text;
    for (const protocol::PromptImage& img : p->attachments)
      cell.attachments.push_back(PromptAttachment{base::sha256_hex(img.data), img.media_type, img.data.size(), img.width,
                                                  img.height});
  } else if (const auto* s = std::get_if<protocol::cmd::SlashCommand>(&command)) {
    const std::string_view t = base::trim_ws_start(s->line);
    if (t == "/btw" || t.starts_with("/btw ")) return std::nullopt;
    cell.text = s->line;
  } else if (const auto* e = std::get_if<protocol::cmd::SetEffort>(&command)) {
    cell.text = "/effort " + std::string(provider::to_string(e->effort));
  } else {
    return std::nullopt;
  }
  if (!blank(cell.text)) {
    const term::Style style = user_echo_style(light);
    bool first = true;
    for (std::string& l : split_lines_plain(cell.text)) {
      tabs_to_spaces(l);
      cell.lines.push_back(term::Line({term::Span((first ? "❯ " : "  ") + l)}, style));
      first = false;
    }
  }
  return cell;
}

void echo_command(TuiApp& app, const protocol::AgentCommand& command, term::Terminal& terminal) {
  flush_tool_groups(app, terminal);
  auto echo_one = [&](const protocol::AgentCommand& c) {
    auto cell = build_user_prompt_cell(c, app.light_theme);
    if (!cell) return;
    ensure_block_separator(terminal);
    const std::vector<term::Line> lines = app.seams.render_user_prompt_cell
                                              ? app.seams.render_user_prompt_cell(*cell, app.tools_expanded, app.light_theme)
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
  auto lines = build_transcript_lines(app, app.width);
  if (!lines.empty()) insert_lines(terminal, lines);
}

}  // namespace tevra::tui::app
