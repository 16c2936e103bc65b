#include "ui/tui/modals/file_faults_box.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "core/base/saturating.h"
#include "core/base/utf8.h"
#include "ui/term/event_stream.h"
#include "ui/term/terminal.h"
#include "ui/term/tty.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/decision_frame.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/modals/start_box_input.h"
#include "ui/tui/modals/login_modal.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "ui/tui/render/text.h"
#include "ui/tui/render/theme.h"

namespace tevra::tui {

namespace {

using base::saturating_sub;

constexpr std::string_view kFileFaultsHint = "移动 ↑/↓   确认 Enter   退出 Esc   滚动 PgUp/PgDn";
constexpr std::size_t kFileFaultsOptionCount = 2;

void add_fault_text(std::vector<term::Line>& out, std::string_view text, std::string_view indent, std::size_t width,
                    const term::Style& style) {
  const std::string clean = clean_prompt_text(text);
  const std::size_t room = std::max<std::size_t>(1, saturating_sub(width, base::display_width(indent)));
  const std::vector<LineRange> pieces = wrap_to_width(clean, room);
  for (const LineRange& piece : pieces) {
    out.emplace_back(std::string(indent) + clean.substr(piece.start, piece.end - piece.start), style);
  }
  if (pieces.empty()) out.emplace_back(std::string(indent), style);
}

}  // namespace

std::optional<config::FileFaultsAnswer> file_faults_box_key(FileFaultsBox& box, const term::KeyEvent& key,
                                                            std::size_t page) {
  using config::FileFaultsAnswer;
  using term::KeyCode;
  if (key.kind == term::KeyEventKind::kRelease) return std::nullopt;
  if (term::is_ctrl_c(key)) return FileFaultsAnswer::kQuit;
  if (!term::no_modifiers(key)) return std::nullopt;
  switch (key.code) {
    case KeyCode::kUp: box.cursor = (box.cursor + kFileFaultsOptionCount - 1) % kFileFaultsOptionCount; break;
    case KeyCode::kDown: box.cursor = (box.cursor + 1) % kFileFaultsOptionCount; break;
    case KeyCode::kPageUp: box.scroll = box.scroll > page ? box.scroll - page : 0; break;
    case KeyCode::kPageDown: box.scroll += page; break;
    case KeyCode::kEnter: return box.cursor == 0 ? FileFaultsAnswer::kGoOn : FileFaultsAnswer::kQuit;
    case KeyCode::kEsc: return FileFaultsAnswer::kQuit;
    case KeyCode::kChar:
      if (key.ch == U'1' || key.ch == U'2') box.cursor = key.ch == U'1' ? 0 : 1;
      break;
    default: break;
  }
  return std::nullopt;
}

std::vector<term::Line> file_faults_box_lines(const FileFaultsBox& box, std::size_t inner_width,
                                              std::size_t inner_height, bool light, std::size_t* page,
                                              std::size_t* max_scroll) {
  const term::Style strong = palette::fg(palette::strong_text(light));
  std::vector<term::Line> top;
  top.push_back(block_title_line(config::kFileFaultsTitle, light));
  add_fault_text(top, config::kFileFaultsIntro, "", inner_width, palette::fg(palette::kMuted));

  std::vector<term::Line> list;
  for (const config::FileFault& f : box.faults) {
    add_fault_text(list, f.path, "  ", inner_width, term::Style(strong).add(term::mods::kBold));
    add_fault_text(list, f.problem, "    ", inner_width, palette::fg(palette::warning_orange(light)));
    if (!f.without.empty()) add_fault_text(list, "without it: " + f.without, "    ", inner_width, strong);
  }

  std::vector<term::Line> bottom;
  bottom.emplace_back();
  bottom.push_back(block_title_line(config::kFileFaultsAsk, light));
  const std::string labels[kFileFaultsOptionCount] = {"1. " + std::string(config::kFileFaultsGoOn),
                                                      "2. " + std::string(config::kFileFaultsQuit) + "（Esc）"};
  for (std::size_t i = 0; i < kFileFaultsOptionCount; ++i) {
    bottom.push_back(option_row(truncate_display_width(labels[i], saturating_sub(inner_width, 2)), i == box.cursor,
                                inner_width, light));
  }

  // The list gets what the fixed lines leave, and at least a row and the row that says how much
  // is hidden: a file the session goes on without is never out of sight without notice.
  const std::size_t least = std::min<std::size_t>(list.size(), 2);
  auto room_left = [&] { return saturating_sub(inner_height, top.size() + bottom.size()); };
  if (room_left() < least) bottom.erase(bottom.begin());
  while (room_left() < least && top.size() > 1) top.pop_back();
  const std::size_t room = room_left();
  std::vector<term::Line> out = std::move(top);
  std::size_t shown_page = std::max<std::size_t>(1, room);
  std::size_t shown_max = 0;
  if (list.size() <= room) {
    out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  } else {
    const std::size_t window = saturating_sub(room, 1);
    shown_page = std::max<std::size_t>(1, window);
    shown_max = list.size() - window;
    const std::size_t first = std::min(box.scroll, shown_max);
    out.insert(out.end(), std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(first)),
               std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(first + window)));
    const std::string marker = "  … " + std::to_string(list.size() - window) + " 行未显示（PgUp/PgDn 滚动）…";
    if (room > 0) {
      out.emplace_back(truncate_display_width(marker, inner_width), palette::fg(palette::warning_orange(light)));
    }
  }
  out.insert(out.end(), std::make_move_iterator(bottom.begin()), std::make_move_iterator(bottom.end()));
  if (out.size() > inner_height) {
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - inner_height));
  }
  if (page) *page = shown_page;
  if (max_scroll) *max_scroll = shown_max;
  return out;
}

std::expected<config::FileFaultsAnswer, term::TermError> run_file_faults_box(
    const std::vector<config::FileFault>& faults, int in_fd, int out_fd) {
  term::set_output_fd(out_fd);
  if (auto r = term::set_mode(term::Mode::kAltScreen, true); !r) return std::unexpected(r.error());
  struct LeaveScreen {
    ~LeaveScreen() { app::leave_alternate_screen_unless_fullscreen(); }
  } leave_screen;
  StandaloneScreen screen(in_fd, out_fd);
  if (auto r = screen.open(); !r) return std::unexpected(r.error());
  term::EventStream& stream = screen.events();
  term::Terminal* terminal = &screen.terminal();
  const bool light = detect_theme(process_env_lookup()) == Theme::kLight;
  FileFaultsBox box{.faults = faults};
  // Keys typed while pavix was starting must not answer the question.
  StartBoxInput input(stream);
  for (;;) {
    std::size_t page = 1;
    std::size_t max_scroll = 0;
    auto drawn = terminal->draw([&](term::Frame& f) {
      const term::Rect area = f.area();
      if (area.empty()) return;
      const std::string hint = app::typed_ahead_note(box.keys, box.keys.kept > 0) + std::string(kFileFaultsHint);
      const std::size_t hint_count = std::max<std::size_t>(1, hint_rows(hint, saturating_sub(area.width, 1)).size());
      const std::size_t wanted = file_faults_box_lines(box, saturating_sub(area.width, 4), SIZE_MAX, light).size();
      const std::size_t rows = std::min<std::size_t>(wanted + 2 + std::max<std::size_t>(2, hint_count), area.height);
      const term::Rect frame{area.x, area.y, area.width, static_cast<std::uint16_t>(rows)};
      const term::Rect inner = decision_frame(frame, f.buffer(), hint);
      if (inner.empty()) return;
      f.buffer().set_lines(inner, file_faults_box_lines(box, inner.width, inner.height, light, &page, &max_scroll));
    });
    if (!drawn) return std::unexpected(drawn.error());
    input.shown();
    std::optional<term::Event> event = input.next(std::chrono::milliseconds(1000));
    if (!event) {
      if (stream.at_end()) return config::FileFaultsAnswer::kQuit;
      continue;
    }
    if (std::holds_alternative<term::SignalEvent>(*event)) return config::FileFaultsAnswer::kQuit;
    const auto* key = std::get_if<term::KeyEvent>(&*event);
    const bool taken = input.takes(*event, key ? start_box_key_use(*key, false) : app::BoxKeyUse::kNone);
    box.keys = input.guard();
    if (!taken || key == nullptr) continue;
    if (auto answer = file_faults_box_key(box, *key, page)) return *answer;
    box.scroll = std::min(box.scroll, max_scroll);
  }
}

}  // namespace tevra::tui
