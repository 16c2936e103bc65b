// Test support for TuiApp: a manual clock, an inline viewport over the toolkit's TestBackend, and
// readers of what was printed above the viewport (text, or described with styles and links).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/clock.h"
#include "ui/term/backend.h"
#include "ui/term/terminal.h"
#include <deque>

#include "ui/tui/app/app.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/app/permission_box.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/app/question_box.h"
#include "ui/tui/app/rewind_box.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/test_golden.h"

namespace tevra::tui::app::testing {

struct AppHarness {
  explicit AppHarness(std::uint16_t columns = 80, std::uint16_t rows = 60, std::uint16_t viewport = 4) : app(clock) {
    auto t = term::Terminal::create(std::make_unique<term::TestBackend>(columns, rows),
                                    term::Viewport::inline_rows(viewport));
    EXPECT_TRUE(t.has_value());
    terminal = std::move(*t);
    app.width = columns;
    app.context.working_dir = "/work";
  }
  // What waited behind a held place goes with the terminal.
  ~AppHarness() {
    if (terminal) drop_held_prints(*terminal);
  }
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  term::TestBackend& backend() { return static_cast<term::TestBackend&>(terminal->backend()); }

  void apply(protocol::AgentEvent e) { apply_agent_event(app, std::move(e), *terminal); }

  // Every row printed above the viewport: the scrollback, then the screen rows above it.
  std::vector<std::vector<term::Cell>> printed_rows() {
    std::vector<std::vector<term::Cell>> rows = backend().scrollback();
    const auto& buf = backend().buffer();
    for (std::uint16_t y = 0; y < terminal->viewport_area().y; ++y) {
      std::vector<term::Cell> row;
      for (std::uint16_t x = 0; x < buf.area().width; ++x) row.push_back(buf.at(x, y));
      rows.push_back(std::move(row));
    }
    return rows;
  }
  std::vector<std::string> printed() {
    std::vector<std::string> out;
    for (const auto& r : printed_rows()) {
      std::string t = term::TestBackend::cells_text(r);
      while (!t.empty() && t.back() == ' ') t.pop_back();
      out.push_back(std::move(t));
    }
    return out;
  }
  std::string printed_described() {
    std::string out;
    for (const auto& r : printed_rows()) out += tui::testing::describe_line(tui::testing::row_as_line(r));
    return out;
  }

  async::ManualClock clock;
  TuiApp app;
  std::unique_ptr<term::Terminal> terminal;
};

// What the key handler asks of the loop, recorded.
class FakeActions final : public KeyActions {
 public:
  explicit FakeActions(AppHarness& h) : h_(h) {}
  void send(protocol::AgentCommand command) override { sent.push_back(std::move(command)); }
  void interrupt() override { ++interrupts; }
  void draw_now() override { ++draws; }
  void shutdown() override { shut_down = true; }
  void reprint_transcript() override { ++reprints; }
  std::optional<term::Event> take_queued_event() override {
    if (queued.empty()) return std::nullopt;
    term::Event e = std::move(queued.front());
    queued.pop_front();
    return e;
  }
  void put_back_event(term::Event e) override { queued.push_front(std::move(e)); }
  term::Terminal& terminal() override { return *h_.terminal; }
  const KeyHooks& hooks() const override { return key_hooks; }
  std::optional<KeyArrival> key_arrival() const override { return arrival; }

  std::vector<protocol::AgentCommand> sent;
  int interrupts = 0;
  int draws = 0;
  int reprints = 0;
  bool shut_down = false;
  std::deque<term::Event> queued;
  KeyHooks key_hooks;
  std::optional<KeyArrival> arrival;  // how the next key arrived; none: now, alone

 private:
  AppHarness& h_;
};

// Draws every open decision box as a frame would, in an area of `columns` x `rows`: a box takes
// approving keys only after a frame showed what it decides.
inline void draw_boxes(TuiApp& app, std::uint16_t columns = 100, std::uint16_t rows = 40) {
  term::Buffer buf(term::Rect{0, 0, columns, rows});
  const term::Rect area{0, 0, columns, rows};
  if (app.permission_modal) render_permission_block(area, buf, app);
  if (app.question_form) render_question_block(area, buf, app);
  if (app.pending_decision == PendingDecision::kPlan && app.plan_box_shown) render_plan_decision_block(area, buf, app);
  if (app.rewind_picker) render_rewind_block(area, buf, app);
  app.plan_mode_shown = app.pending_decision == PendingDecision::kPlanMode;
  if (app.compaction.kind == CompactionState::Kind::kProposal) render_compaction_summary(area, buf, app);
  app.compaction_shown = app.compaction.kind == CompactionState::Kind::kProposal;
}

// A question with one option per label (descriptions `description`), asked as "{header}?".
inline protocol::UserQuestion question(std::string header, bool multi, std::vector<std::string> labels,
                                       std::string description = "") {
  protocol::UserQuestion q;
  q.question = header + "?";
  q.header = header;
  q.multi_select = multi;
  for (auto& l : labels) q.options.push_back(protocol::UserQuestionOption{std::move(l), description, std::nullopt});
  return q;
}

template <class C>
std::size_t count_cells(const TuiApp& app) {
  std::size_t n = 0;
  for (const auto& c : app.cells)
    if (std::holds_alternative<C>(c)) ++n;
  return n;
}

}  // namespace tevra::tui::app::testing
