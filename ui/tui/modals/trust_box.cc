#include "ui/tui/modals/trust_box.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>

#include "core/base/saturating.h"
#include "core/base/utf8.h"
#include "ui/term/event_stream.h"
#include "ui/term/terminal.h"
#include "ui/term/tty.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/modals/start_box_input.h"
#include "ui/tui/modals/login_modal.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/app/decision_frame.h"
#include "ui/tui/render/prompt_segments.h"
#include "ui/tui/render/text.h"
#include "ui/tui/render/theme.h"

namespace tevra::tui {

namespace {

using base::saturating_sub;

constexpr std::string_view kHint = "移动 ↑/↓   确认 Enter   不信任 Esc   退出 Ctrl+C";
constexpr std::string_view kScrollHint = "   滚动 PgUp/PgDn";
// A command longer than this many rows keeps its head and tail when the list does not fit.
constexpr std::size_t kMostCutRows = 5;
constexpr std::size_t kHeadRows = 2;
// Rows the list keeps on a short screen before the box's other lines give way: a row of it and
// the row that says how much is hidden, at least.
constexpr std::size_t kLeastListRows = 3;

// `text` on as many rows as it takes: the first after `first`, the others after `next` (blanks of
// the same or another width), so nothing of it is ever cut off.
std::vector<term::Line> wrapped(std::string_view text, std::string_view first, std::string_view next, std::size_t width,
                                const term::Style& style) {
  const std::string clean = clean_prompt_text(text);
  const std::size_t room = std::max<std::size_t>(
      1, saturating_sub(width, std::max(base::display_width(first), base::display_width(next))));
  std::vector<term::Line> out;
  const std::vector<LineRange> pieces = wrap_to_width(clean, room);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    term::Line line;
    line.spans.emplace_back(
        std::string(i == 0 ? first : next) + clean.substr(pieces[i].start, pieces[i].end - pieces[i].start), style);
    out.push_back(std::move(line));
  }
  if (out.empty()) out.emplace_back(std::string(first), style);
  return out;
}

// A row of the list with its index in the whole list; a row that stands for hidden ones has none.
struct ListRow {
  term::Line line;
  std::optional<std::size_t> index;
};

// A long command's head, a row counting what is hidden, and its tail (which gets the odd row: a
// command's end is where a harmless-looking head hides its harm).
std::vector<ListRow> head_and_tail(std::vector<ListRow> rows, std::size_t width, bool light) {
  if (rows.size() <= kMostCutRows) return rows;
  const std::size_t tail = kMostCutRows - kHeadRows - 1;
  const std::size_t hidden = rows.size() - kHeadRows - tail;
  std::vector<ListRow> out(std::make_move_iterator(rows.begin()),
                           std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(kHeadRows)));
  for (term::Line& l : wrapped("… " + std::to_string(hidden) + " 行未显示 · Ctrl+O …", "      ", "      ", width,
                               palette::fg(palette::warning_orange(light)))) {
    out.push_back({std::move(l), std::nullopt});
  }
  for (std::size_t i = rows.size() - tail; i < rows.size(); ++i) out.push_back(std::move(rows[i]));
  return out;
}

}  // namespace

std::optional<config::FolderTrustAnswer> trust_box_key(TrustBox& box, const term::KeyEvent& key, std::size_t page) {
  using config::FolderTrustAnswer;
  using term::KeyCode;
  if (key.kind == term::KeyEventKind::kRelease) return std::nullopt;
  if (term::is_ctrl_c(key)) return FolderTrustAnswer::kQuit;
  if (key.code == KeyCode::kChar && key.ch == U'o' && key.modifiers == term::keymod::kControl) {
    box.expanded = !box.expanded;
    box.scroll = 0;
    return std::nullopt;
  }
  if (!term::no_modifiers(key)) return std::nullopt;
  const auto row_answer = [](std::size_t row) {
    return row == 0 ? FolderTrustAnswer::kTrust : FolderTrustAnswer::kDecline;
  };
  // Until a frame offered trusting, the highlight stays on declining and Enter can only decline.
  switch (key.code) {
    case KeyCode::kUp:
      if (box.offered) box.cursor = (box.cursor + kTrustBoxOptions - 1) % kTrustBoxOptions;
      break;
    case KeyCode::kDown:
      if (box.offered) box.cursor = (box.cursor + 1) % kTrustBoxOptions;
      break;
    case KeyCode::kPageUp: box.scroll = box.scroll > page ? box.scroll - page : 0; break;
    case KeyCode::kPageDown: box.scroll += page; break;
    case KeyCode::kEnter: return row_answer(box.offered ? box.cursor : 1);
    case KeyCode::kEsc: return FolderTrustAnswer::kDecline;
    case KeyCode::kChar:
      if ((key.ch == U'1' && box.offered) || key.ch == U'2') box.cursor = key.ch == U'1' ? 0 : 1;
      break;
    default: break;
  }
  return std::nullopt;
}

std::vector<term::Line> trust_box_lines(const TrustBox& box, std::size_t inner_width, std::size_t inner_height,
                                        bool light, TrustBoxView* view) {
  const term::Style strong = palette::fg(palette::strong_text(light));
  std::vector<term::Line> top;
  top.push_back(block_title_line(config::kFolderTrustTitle, light));
  top.emplace_back();
  for (term::Line& l : wrapped(config::folder_trust_status_line(box.question), "", "", inner_width, strong)) {
    top.push_back(std::move(l));
  }
  for (term::Line& l : wrapped(config::kFolderTrustIntro, "", "", inner_width, palette::fg(palette::kMuted))) {
    top.push_back(std::move(l));
  }

  // Each entry of the list on its own rows, wrapped whole, each row with its index in the list.
  std::vector<std::vector<ListRow>> items;
  std::size_t total = 0;
  for (const config::FolderTrustLine& line : config::folder_trust_lines(box.question.additions)) {
    std::vector<term::Line> rows = line.heading ? wrapped(line.text, "  ", "  ", inner_width,
                                                          term::Style(strong).add(term::mods::kBold))
                                                : wrapped(line.text, "    ", "      ", inner_width, strong);
    std::vector<ListRow> indexed;
    for (term::Line& l : rows) indexed.push_back({std::move(l), total++});
    items.push_back(std::move(indexed));
  }

  std::vector<term::Line> bottom;
  bottom.emplace_back();
  bottom.push_back(block_title_line(config::kFolderTrustAsk, light));
  const std::string labels[kTrustBoxOptions] = {"1. " + std::string(config::kFolderTrustYes),
                                                "2. " + std::string(config::kFolderTrustNo)};
  const std::string_view keys[kTrustBoxOptions] = {"", "（Esc）"};
  const std::size_t label_room = std::max<std::size_t>(1, saturating_sub(inner_width, 2));
  for (std::size_t i = 0; i < kTrustBoxOptions; ++i) {
    // The label wraps where it must; its key stays whole, on the last row or a row of its own.
    std::vector<std::string> rows;
    for (const LineRange& piece : wrap_to_width(labels[i], label_room)) {
      rows.push_back(labels[i].substr(piece.start, piece.end - piece.start));
    }
    if (!keys[i].empty()) {
      if (base::display_width(rows.back()) + base::display_width(keys[i]) <= label_room) {
        rows.back() += keys[i];
      } else {
        rows.emplace_back(keys[i]);
      }
    }
    // Until trusting is offered the highlight is on declining, and trusting is dimmed.
    const std::size_t cursor = box.offered ? box.cursor : 1;
    for (const std::string& row : rows) {
      term::Line l = option_row(row, i == cursor, inner_width, light);
      if (!box.offered && i == 0)
        for (term::Span& span : l.spans) span.style = palette::fg(palette::kMuted);
      bottom.push_back(std::move(l));
    }
  }
  const std::size_t answer_rows = bottom.size() - 2;

  // The list gets what the fixed lines leave, and on a short screen also the title, the intro and
  // the blank lines: a list that shows nothing would let a folder be trusted unseen. When the whole
  // of it does not fit, long commands keep their head and tail (unless shown whole), then a window
  // of it scrolls, with one line that says how much is hidden, so nothing the project adds can pass
  // unseen without notice.
  std::size_t whole_list = 0;
  for (const auto& item : items) whole_list += item.size();
  const std::size_t least = std::min<std::size_t>(whole_list, kLeastListRows);
  auto room_left = [&] { return saturating_sub(inner_height, top.size() + bottom.size()); };
  if (room_left() < least) bottom.erase(bottom.begin());             // the blank
  if (room_left() < least) top.erase(top.begin(), top.begin() + 2);  // the title and its blank
  if (room_left() < least && top.size() > 1) top.pop_back();         // the intro
  const std::size_t room = room_left();
  TrustBoxView shown;
  for (const auto& item : items) shown.cuttable = shown.cuttable || item.size() > kMostCutRows;
  shown.cuttable = shown.cuttable && whole_list > room;
  shown.cut = shown.cuttable && !box.expanded;
  std::vector<ListRow> list;
  for (auto& item : items) {
    if (shown.cut) item = head_and_tail(std::move(item), inner_width, light);
    for (ListRow& l : item) list.push_back(std::move(l));
  }

  std::vector<ListRow> out;
  for (term::Line& l : top) out.push_back({std::move(l), std::nullopt});
  if (list.size() <= room) {
    out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  } else {
    shown.page = std::max<std::size_t>(1, saturating_sub(room, 1));
    const std::size_t window = saturating_sub(room, 1);
    shown.max_scroll = list.size() - window;
    const std::size_t first = std::min(box.scroll, shown.max_scroll);
    out.insert(out.end(), std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(first)),
               std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(first + window)));
    const std::string marker = "  … " + std::to_string(list.size() - window) + " 行未显示（PgUp/PgDn 滚动）…";
    if (room > 0) {
      out.push_back(
          {term::Line(truncate_display_width(marker, inner_width), palette::fg(palette::warning_orange(light))),
           std::nullopt});
    }
  }
  for (term::Line& l : bottom) out.push_back({std::move(l), std::nullopt});
  // A screen too short for even the fixed lines keeps the question and the answers.
  if (out.size() > inner_height)
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - inner_height));
  shown.total = total;
  shown.answers_shown = inner_height >= answer_rows;
  std::vector<term::Line> lines;
  for (ListRow& r : out) {
    if (r.index) shown.shown.push_back(*r.index);
    lines.push_back(std::move(r.line));
  }
  if (view) *view = shown;
  return lines;
}

std::string trust_box_hint(const TrustBox& box, const TrustBoxView& view) {
  std::string hint = app::typed_ahead_note(box.keys, box.keys.kept > 0);
  if (!box.offered)
    hint += view.shown.empty() && view.total > 0 ? "窗口太小，放大后才能信任   " : "看完整个列表后才能信任   ";
  hint += kHint;
  if (view.max_scroll > 0) hint += kScrollHint;
  if (view.cut) {
    hint += "   完整命令 Ctrl+O";
  } else if (view.cuttable) {
    hint += "   收起 Ctrl+O";
  }
  return hint;
}

TrustBoxView render_trust_box(term::Rect area, term::Buffer& buf, TrustBox& box, bool light) {
  TrustBoxView view;
  if (area.empty()) return view;
  // Border and padding take 4 columns; the borders 2 rows, the hint and a free row (or the hint's
  // rows, when it needs more) the rest.
  const std::size_t inner_width = saturating_sub(area.width, 4);
  const std::size_t wanted = trust_box_lines(box, inner_width, SIZE_MAX, light).size();
  const std::size_t hint_width = saturating_sub(area.width, 1);
  // The hint depends on what the box shows, which depends on the rows the hint leaves it.
  std::size_t hint_rows_count = 1;
  std::string hint;
  std::size_t shown = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const std::size_t rows = std::min<std::size_t>(wanted + 2 + std::max<std::size_t>(2, hint_rows_count), area.height);
    const term::Rect inner = decision_inner(term::Rect{area.x, area.y, area.width, static_cast<std::uint16_t>(rows)},
                                            hint_rows_count);
    shown = trust_box_lines(box, inner.width, inner.height, light, &view).size();
    hint = trust_box_hint(box, view);
    const std::size_t needed = hint_rows(hint, hint_width).size();
    if (needed == hint_rows_count) break;
    hint_rows_count = needed;
  }
  // As tall as what it shows: a list cut to its heads and tails leaves no blank rows.
  const std::size_t rows = std::min<std::size_t>(shown + 2 + std::max<std::size_t>(2, hint_rows_count), area.height);
  const term::Rect frame{area.x, area.y, area.width, static_cast<std::uint16_t>(rows)};
  // What this frame shows of the list is seen from now on; trusting is offered once all of it
  // has been, beside the answers (the frame is laid out again when that changes its rows).
  const term::Rect inner_now = decision_inner(frame, hint_rows(hint, hint_width).size());
  std::vector<term::Line> lines = trust_box_lines(box, inner_now.width, inner_now.height, light, &view);
  box.sight.note(inner_now.width, view.total, view.shown);
  const bool offered = !inner_now.empty() && view.answers_shown && (box.sight.all || view.total == 0);
  if (offered != box.offered) {
    box.offered = offered;
    hint = trust_box_hint(box, view);
    lines = trust_box_lines(box, inner_now.width, inner_now.height, light, &view);
  }
  const term::Rect inner = decision_frame(frame, buf, hint);
  if (inner.empty()) return view;
  buf.set_lines(inner, lines);
  return view;
}

std::expected<config::FolderTrustAnswer, term::TermError> run_trust_box(const config::FolderTrustQuestion& question,
                                                                        const TrustBoxOptions& options) {
  term::set_output_fd(options.out_fd);
  if (auto r = term::set_mode(term::Mode::kAltScreen, true); !r) return std::unexpected(r.error());
  struct LeaveScreen {
    ~LeaveScreen() { app::leave_alternate_screen_unless_fullscreen(); }
  } leave_screen;
  StandaloneScreen screen(options.in_fd, options.out_fd);
  if (auto r = screen.open(); !r) return std::unexpected(r.error());
  term::EventStream& stream = screen.events();
  term::Terminal* terminal = &screen.terminal();

  const bool light = detect_theme(process_env_lookup()) == Theme::kLight;
  TrustBox box{.question = question};
  // Keys typed while pavix was starting must not answer the question: like every decision box it
  // takes an answer only once the user has stopped typing after it showed (Ctrl+C still quits).
  StartBoxInput input(stream);
  for (;;) {
    TrustBoxView view;
    auto drawn = terminal->draw([&](term::Frame& f) { view = render_trust_box(f.area(), f.buffer(), box, light); });
    if (!drawn) return std::unexpected(drawn.error());
    input.shown();
    std::optional<term::Event> event = input.next(std::chrono::milliseconds(1000));
    if (!event) {
      if (stream.at_end()) return config::FolderTrustAnswer::kDecline;
      continue;
    }
    if (std::holds_alternative<term::SignalEvent>(*event)) return config::FolderTrustAnswer::kQuit;
    const auto* key = std::get_if<term::KeyEvent>(&*event);
    const bool taken = input.takes(*event, key ? start_box_key_use(*key, true) : app::BoxKeyUse::kNone);
    box.keys = input.guard();
    if (!taken || key == nullptr) continue;  // a paste answers nothing
    if (auto answer = trust_box_key(box, *key, view.page)) return *answer;
    box.scroll = std::min(box.scroll, view.max_scroll);
  }
}

}  // namespace tevra::tui
