#include "ui/tui/modals/trust_box.h"

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "core/base/saturating.h"
#include "ui/term/event_stream.h"
#include "ui/term/terminal.h"
#include "ui/term/tty.h"
#include "ui/tui/app/app.h"
#include "ui/tui/modals/login_modal.h"
#include "ui/tui/render/palette.h"
#include "ui/tui/blocks/permission_block.h"
#include "ui/tui/render/prompt_segments.h"
#include "ui/tui/render/text.h"
#include "ui/tui/render/theme.h"

namespace tevra::tui {

namespace {

using base::saturating_sub;

constexpr std::string_view kHint = "移动 ↑/↓   确认 Enter   不信任 Esc   退出 Ctrl+C";
constexpr std::string_view kScrollHint = "   滚动 PgUp/PgDn";

term::Line text_line(std::string_view text, std::size_t width, const term::Style& style) {
  return term::Line(truncate_display_width(clean_prompt_text(text), width), style);
}

}  // namespace

std::vector<term::Line> trust_box_lines(const app::TrustBox& box, std::size_t inner_width, std::size_t inner_height,
                                        bool light, TrustBoxView* view) {
  const term::Style strong = palette::fg(palette::strong_text(light));
  std::vector<term::Line> top;
  top.push_back(block_title_line(config::kFolderTrustTitle, light));
  top.emplace_back();
  top.push_back(text_line(config::folder_trust_status_line(box.question), inner_width, strong));
  top.push_back(text_line(config::kFolderTrustIntro, inner_width, palette::fg(palette::kMuted)));

  std::vector<term::Line> list;
  for (const config::FolderTrustLine& line : config::folder_trust_lines(box.question.additions)) {
    if (line.heading) {
      list.push_back(text_line("  " + line.text, inner_width, term::Style(strong).add(term::mods::kBold)));
    } else {
      list.push_back(text_line("    " + line.text, inner_width, strong));
    }
  }

  std::vector<term::Line> bottom;
  bottom.emplace_back();
  bottom.push_back(block_title_line(config::kFolderTrustAsk, light));
  const std::string labels[app::kTrustBoxOptions] = {"1. " + std::string(config::kFolderTrustYes),
                                                     "2. " + std::string(config::kFolderTrustNo) + "（Esc）"};
  for (std::size_t i = 0; i < app::kTrustBoxOptions; ++i) {
    bottom.push_back(option_row(truncate_display_width(labels[i], saturating_sub(inner_width, 2)), i == box.cursor,
                                inner_width, light));
  }

  // The list gets what the fixed lines leave; when it does not fit, a window of it and one line
  // that says how much is hidden, so nothing the project adds can pass unseen without notice.
  const std::size_t room = saturating_sub(inner_height, top.size() + bottom.size());
  std::vector<term::Line> out = std::move(top);
  TrustBoxView shown;
  if (list.size() <= room) {
    out.insert(out.end(), list.begin(), list.end());
  } else {
    shown.page = std::max<std::size_t>(1, saturating_sub(room, 1));
    const std::size_t window = saturating_sub(room, 1);
    shown.max_scroll = list.size() - window;
    const std::size_t first = std::min(box.scroll, shown.max_scroll);
    out.insert(out.end(), list.begin() + static_cast<std::ptrdiff_t>(first),
               list.begin() + static_cast<std::ptrdiff_t>(first + window));
    const std::string marker = "  … " + std::to_string(list.size() - window) + " 行未显示（PgUp/PgDn 滚动）…";
    if (room > 0) out.push_back(text_line(marker, inner_width, palette::fg(palette::warning_orange(light))));
  }
  out.insert(out.end(), bottom.begin(), bottom.end());
  // A screen too short for even the fixed lines keeps the question and the answers.
  if (out.size() > inner_height) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - inner_height));
  if (view) *view = shown;
  return out;
}

TrustBoxView render_trust_box(term::Rect area, term::Buffer& buf, const app::TrustBox& box, bool light) {
  TrustBoxView view;
  if (area.empty()) return view;
  // Border and padding take 4 columns; border, hint and the empty last row take 4 rows.
  const std::size_t inner_width = saturating_sub(area.width, 4);
  const std::size_t most = saturating_sub(area.height, 4);
  const std::size_t wanted = trust_box_lines(box, inner_width, SIZE_MAX, light).size();
  const std::size_t rows = std::min<std::size_t>(wanted + 4, area.height);
  const bool hidden = wanted > most;
  const std::string dropped =
      box.dropped_keys == 0 ? std::string() : fmt::format("已忽略 {} 个提前按下的键 · ", box.dropped_keys);
  const std::string hint = dropped + std::string(kHint) + (hidden ? std::string(kScrollHint) : "");
  const term::Rect inner = decision_frame({area.x, area.y, area.width, static_cast<std::uint16_t>(rows)}, buf, hint);
  if (inner.empty()) return view;
  buf.set_lines(inner, trust_box_lines(box, inner.width, inner.height, light, &view));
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
  app::TrustBox box{question, 0, 0};
  // Keys typed while pavix was starting must not answer the question: like every decision box it
  // ignores keys until it has been on screen for a moment (Ctrl+C still quits).
  app::DecisionKeyGuard guard{.armed = true};
  for (;;) {
    TrustBoxView view;
    auto drawn = terminal->draw([&](term::Frame& f) { view = render_trust_box(f.area(), f.buffer(), box, light); });
    if (!drawn) return std::unexpected(drawn.error());
    if (!guard.shown_at) guard.shown_at = std::chrono::steady_clock::now();
    std::optional<term::Event> event = stream.next(std::chrono::milliseconds(1000));
    if (!event) {
      if (stream.at_end()) return config::FolderTrustAnswer::kDecline;
      continue;
    }
    if (std::holds_alternative<term::SignalEvent>(*event)) return config::FolderTrustAnswer::kQuit;
    const auto* key = std::get_if<term::KeyEvent>(&*event);
    if (key == nullptr) continue;
    if (key->kind != term::KeyEventKind::kRelease && !term::is_ctrl_c(*key) &&
        app::decision_guard_drops(guard, std::chrono::steady_clock::now())) {
      box.dropped_keys = guard.dropped;
      continue;
    }
    if (auto answer = app::trust_box_key(box, *key, view.page)) return *answer;
    box.scroll = std::min(box.scroll, view.max_scroll);
  }
}

}  // namespace tevra::tui
