/*
 * Fills the status row, or hands it to the box that is open there. Drawing first refreshes the
 * count of background tasks, then asks for the label that fits the app's state, and puts spinner,
 * count, label and details on one line. The animation depends on app.tick alone, while the Ctrl-C
 * notice and the refresh interval go by the app's clock.
 */
#include "ui/tui/blocks/status_row.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "ui/term/layout.h"
#include "ui/term/widgets.h"
#include "ui/tui/app/boxes.h"
#include "ui/tui/app/compaction_box.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

using app::TuiApp;
using term::Rect;

constexpr auto kBackgroundRefresh = std::chrono::milliseconds(400);

// Either hook may be unset and then adds nothing. Without the base, as while cancelling, just the
// queue notes remain.
std::string details_text(const TuiApp& app, bool with_base) {
  std::string details;
  if (with_base && app.seams.status_details) details = app.seams.status_details(app);
  if (app.seams.status_queue_notes) app.seams.status_queue_notes(app, details);
  return details;
}

term::Style status_style(const TuiApp& app) {
  if (!ctrl_c_pending(app)) return palette::fg(palette::kMuted);
  term::Style s;
  s.add(term::mods::kBold);
  if (app.light_theme) {
    s.set_fg(term::Color::rgb(140, 30, 24)).set_bg(term::Color::rgb(255, 220, 220));
  } else {
    s.set_fg(term::colors::kWhite).set_bg(term::Color::rgb(96, 24, 24));
  }
  return s;
}

}  // namespace

// Asks for the same box as render_status_row, so the height reserved and the content drawn belong
// together.
std::uint16_t status_rows(const TuiApp& app, Rect area) {
  if (const app::Box* box = app::drawn_box(app, app::BoxPlace::kStatusRow)) return box->rows(app, area);
  return 1;
}

// The notice lasts for less than two seconds after the key press; at exactly two seconds it is
// over.
bool ctrl_c_pending(const TuiApp& app) {
  return app.last_ctrl_c_at && app.clock->now() - *app.last_ctrl_c_at < std::chrono::seconds(2);
}

void render_status_row(Rect area, term::Frame& frame, TuiApp& app) {
  if (area.empty()) return;
  // A box open there (the compaction proposal, the effort picker) takes the row.
  if (const app::Box* box = app::drawn_box(app, app::BoxPlace::kStatusRow)) return box->draw(area, frame, app);
  term::Buffer& buf = frame.buffer();
  // Refreshed before the early return, because running background tasks are enough to show the row
  // while the app is idle.
  const std::uint64_t background = refresh_background_status(app);
  const auto label = render_status_line(app);
  if (!label && background == 0) return;
  const term::Style style = status_style(app);
  term::Line line;
  // One of the two glyphs is lit per phase: the first in phases 0 and 3, the second in 1 and 2.
  // The black entries fill the phases in which the other table is read.
  static constexpr term::Color kFirst[4] = {term::Color::rgb(127, 118, 255), term::Color::rgb(0, 0, 0),
                                            term::Color::rgb(0, 0, 0), term::Color::rgb(95, 138, 255)};
  static constexpr term::Color kSecond[4] = {term::Color::rgb(0, 0, 0), term::Color::rgb(95, 138, 255),
                                             term::Color::rgb(58, 143, 255), term::Color::rgb(0, 0, 0)};
  const unsigned phase = app.tick & 3u;
  const bool first_lit = phase == 0 || phase == 3;
  line.spans.emplace_back("⣥", palette::fg(first_lit ? kFirst[phase] : palette::kSpinnerDim));
  line.spans.emplace_back("⢛", palette::fg(first_lit ? palette::kSpinnerDim : kSecond[phase]));
  line.spans.emplace_back(" ", palette::fg(palette::kMuted));
  if (background > 0) {
    line.spans.emplace_back(std::to_string(background) + (background == 1 ? " background task" : " background tasks"),
                            style);
    if (label) line.spans.emplace_back("  ·  ", palette::fg(palette::kMuted));
  }
  if (label) {
    if (label->animated) {
      // Brightness by position plus tick: the darkest step, 180, is on the fifth grapheme at tick
      // 0 and on the fourth at tick 1, so the wave runs to the left. Going by graphemes keeps a
      // combined character in one piece and one colour.
      static constexpr std::uint8_t kWave[8] = {255, 240, 220, 200, 180, 200, 220, 240};
      std::size_t i = 0;
      for (std::string_view g : term::graphemes(label->text)) {
        const std::uint8_t v = kWave[(i + app.tick) % 8];
        line.spans.emplace_back(std::string(g), term::Style{}.set_fg(term::Color::rgb(v, v, v)).add(term::mods::kBold));
        ++i;
      }
    } else {
      line.spans.emplace_back(label->text, style);
    }
    if (!label->details.empty())
      line.spans.emplace_back(label->details, palette::fg(app.steer_queue.empty() ? palette::kMuted : palette::kAmber));
  }
  buf.set_line(area.x, area.y, line, area.width);
}

// The first match wins: the Ctrl-C notice covers everything else, and a running compaction covers
// the activity. An idle app gives no label.
std::optional<StatusLabel> render_status_line(TuiApp& app) {
  using K = app::Activity::Kind;
  if (ctrl_c_pending(app)) return StatusLabel{"press Ctrl-C again to exit", {}, false};
  if (app.compaction.kind == app::CompactionState::Kind::kRunning)
    return StatusLabel{"整理上下文中", details_text(app, true), true};
  switch (app.activity.kind) {
    case K::kResponding:
    case K::kRunningTool: {
      std::string text;
      // Takes the first item in progress that has a non-empty active form; later ones are not
      // looked at.
      for (const auto& item : app.todo.items) {
        if (item.status == session::TodoStatus::kInProgress && item.active_form && !item.active_form->empty()) {
          text = clean_one_line(*item.active_form);
          break;
        }
      }
      // An image handed to the vision model says so while it is described.
      if (app.vision_fallback) {
        const std::string label = clean_one_line(app.vision_fallback->label);
        text = app.vision_fallback->count > 1 ? fmt::format("识别 {} 张图片中", app.vision_fallback->count)
                                              : std::string("识别图片中");
        if (!label.empty()) text += " · " + label;
      }
      if (text.empty()) text = app.spinner_verb.value_or("思考中");
      return StatusLabel{text, details_text(app, true), true};
    }
    case K::kCancelling: return StatusLabel{"取消中: " + app.activity.label, details_text(app, false), false};
    case K::kCompacting: return StatusLabel{"整理上下文中", details_text(app, true), true};
    case K::kIdle: break;
  }
  return std::nullopt;
}

// Returns the stored count until 400 ms have passed since the last check, so frequent frames do
// not repeat the query. The first call has no earlier check and asks at once; without a callback
// the count is 0.
std::uint64_t refresh_background_status(TuiApp& app) {
  const auto now = app.clock->now();
  if (app.background_checked_at && now - *app.background_checked_at < kBackgroundRefresh) return app.background_running;
  app.background_running = app.context.running_background_tasks
                               ? app.context.running_background_tasks(app.context.session_log_path)
                               : 0;
  app.background_checked_at = now;
  return app.background_running;
}

}  // namespace tevra::tui
