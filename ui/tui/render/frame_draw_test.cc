/*
 * Checks the retry, deferral and repaint of draw_synchronized on an in-memory 10 by 2 terminal.
 * FlakyBackend fails a set number of draws before passing them on, and a table pairs that number
 * with the kind of error. The second test changes the back end directly to tell a difference draw
 * from a full one.
 */
#include "ui/tui/render/frame_draw.h"

#include <gtest/gtest.h>

#include "ui/tui/render/viewport.h"

namespace tevra::tui {
namespace {

// A test back end whose next `failures` draws fail with the cursor-position time-out.
class FlakyBackend : public term::TestBackend {
 public:
  FlakyBackend(int failures, term::TermError error)
      : TestBackend(10, 2), failures_(failures), error_(std::move(error)) {}
  std::expected<void, term::TermError> draw(std::span<const term::CellUpdate> cells) override {
    // Failing before the base class is called keeps the failed frame out of the test grid.
    if (failures_ > 0) {
      --failures_;
      return std::unexpected(error_);
    }
    return TestBackend::draw(cells);
  }

 private:
  int failures_;
  term::TermError error_;
};

// One time-out is absorbed by the retry, two use up both attempts and defer, and another kind of
// error comes back after a single render, in which case outcome is not compared.
TEST(DrawSynchronized, RetriesOnceThenDefers) {
  struct Case {
    int failures;
    bool timeout;
    bool ok;
    DrawOutcome outcome;
    bool pending_after;
  };
  const Case cases[] = {
      {0, true, true, DrawOutcome::kDrawn, false},
      {1, true, true, DrawOutcome::kDrawn, false},
      {2, true, true, DrawOutcome::kDeferred, true},
      {1, false, false, DrawOutcome::kDrawn, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    auto backend = std::make_unique<FlakyBackend>(
        c.failures, c.timeout ? term::cursor_position_timeout_error() : term::TermError{"write failed", 5});
    // The terminal takes ownership of the back end, so this pointer is good only while t lives.
    FlakyBackend* b = backend.get();
    auto t = term::Terminal::create(std::move(backend), term::Viewport::fullscreen());
    ASSERT_TRUE(t);
    bool pending = false;
    int renders = 0;
    auto r = draw_synchronized(
        **t,
        [&](term::Frame& f) {
          ++renders;
          f.buffer().set_string(0, 0, "frame", {});
        },
        pending);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.outcome);
    }
    EXPECT_EQ(pending, c.pending_after);
    // Every attempt is bracketed, failed or not.
    std::string expected;
    for (int i = 0; i < renders; ++i) expected += "\x1b[?2026h\x1b[?2026l";
    EXPECT_EQ(b->bytes(), expected);
    if (c.ok && c.outcome == DrawOutcome::kDrawn) {
      EXPECT_EQ(b->row_text(0).substr(0, 5), "frame");
    }
  }
}

TEST(DrawSynchronized, PendingRedrawRepaintsEverything) {
  auto backend = std::make_unique<term::TestBackend>(10, 2);
  term::TestBackend* b = backend.get();
  auto t = term::Terminal::create(std::move(backend), term::Viewport::fullscreen());
  ASSERT_TRUE(t);
  bool pending = false;
  auto render = [](term::Frame& f) { f.buffer().set_string(0, 0, "same", {}); };
  ASSERT_TRUE(draw_synchronized(**t, render, pending));
  // Blanks the back end without telling the terminal, whose previous frame still holds the text,
  // so the next draw finds no difference.
  b->clear();
  ASSERT_TRUE(draw_synchronized(**t, render, pending));
  EXPECT_EQ(b->row_text(0).substr(0, 4), "    ");  // nothing changed, nothing written
  pending = true;
  ASSERT_TRUE(draw_synchronized(**t, render, pending));
  EXPECT_FALSE(pending);
  EXPECT_EQ(b->row_text(0).substr(0, 4), "same");
}

}  // namespace
}  // namespace tevra::tui
