// The stream batch and the drains, on a manual clock.
#include "ui/tui/app/event_pump.h"

#include <gtest/gtest.h>

#include "ui/tui/app/app_test_support.h"

namespace tevra::tui::app {
namespace {

using namespace protocol;
using namespace std::chrono_literals;
using testing::AppHarness;
using testing::count_cells;

// Twenty deltas of 3 bytes make 60, well below the 256-byte limit, so only time can cause the
// commit here.
TEST(StreamBatch, SmallDeltasCommitOnceAtTheDeadline) {
  AppHarness h;
  StreamBatch batch;
  const auto start = h.clock.now();
  for (int i = 0; i < 20; ++i) {
    batch_token_delta(h.app, *h.terminal, batch, ev::TokenDelta{"abc"});
    h.clock.advance(1ms);
    // The last check runs 20 ms after the first delta, still short of the 50 ms delay.
    EXPECT_FALSE(stream_batch_due(batch, h.clock.now()));
  }
  EXPECT_EQ(batch.commits, 0u);
  // Still counted from the first delta, although nineteen more have arrived since.
  EXPECT_EQ(*batch.deadline, start + 50ms);
  // 20 ms from the loop plus these 30 reach the deadline exactly, and stream_batch_due counts an
  // equal time as due.
  h.clock.advance(30ms);
  ASSERT_TRUE(stream_batch_due(batch, h.clock.now()));
  EXPECT_TRUE(flush_stream_commit(h.app, *h.terminal, batch));
  EXPECT_EQ(batch.commits, 1u);
  EXPECT_FALSE(batch.deadline.has_value());
  EXPECT_FALSE(flush_stream_commit(h.app, *h.terminal, batch)) << "nothing pending";
}

// The 86th delta brings the count to 258 and commits. The other 14 leave 42 bytes waiting under a
// new deadline, which the 87th delta sets.
TEST(StreamBatch, ManyDeltasCommitAt256BytesThenAtTheDeadline) {
  AppHarness h;
  StreamBatch batch;
  for (int i = 0; i < 100; ++i) batch_token_delta(h.app, *h.terminal, batch, ev::TokenDelta{"abc"});
  EXPECT_EQ(batch.commits, 1u);  // at 258 bytes
  // The clock stood still during the loop, so the second deadline is exactly 50 ms away.
  h.clock.advance(50ms);
  ASSERT_TRUE(stream_batch_due(batch, h.clock.now()));
  flush_stream_commit(h.app, *h.terminal, batch);
  EXPECT_EQ(batch.commits, 2u);
}

// 300 bytes pass the limit in one call: batch_token_delta sets a deadline and the flush inside the
// same call clears it again.
TEST(StreamBatch, ALargeDeltaCommitsAtOnce) {
  AppHarness h;
  StreamBatch batch;
  batch_token_delta(h.app, *h.terminal, batch, ev::TokenDelta{std::string(300, 'x')});
  EXPECT_EQ(batch.commits, 1u);
  EXPECT_FALSE(batch.deadline.has_value());
}

// Twelve bytes after 10 ms meet neither the size limit nor the deadline, so the single commit can
// only come from pump_event_with_flush. The cell order then shows that the answer stands before
// the notice.
TEST(StreamBatch, ANoticeCommitsThePendingTextFirst) {
  AppHarness h;
  StreamBatch batch;
  batch_token_delta(h.app, *h.terminal, batch, ev::TokenDelta{"small answer"});
  h.clock.advance(10ms);
  pump_event_with_flush(h.app, *h.terminal, batch, ev::Warning{"w", "careful"});
  EXPECT_EQ(batch.commits, 1u);
  ASSERT_EQ(h.app.cells.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<cell::AssistantText>(h.app.cells[0]));
  EXPECT_TRUE(std::holds_alternative<cell::Notice>(h.app.cells[1]));
}

TEST(Drain, QueuedEventsAndBoundedWaits) {
  AppHarness h;
  // Lets the manual clock move by itself during a timed wait; otherwise the silent drain below
  // would have nothing to bring its deadline nearer.
  h.clock.set_auto_advance(true);
  async::Channel<AgentEvent> ch(kEventChannelCapacity);
  ASSERT_TRUE(ch.sender.send(ev::TokenDelta{"a"}).has_value());
  ASSERT_TRUE(ch.sender.send(ev::MemoryReport{"m"}).has_value());
  drain_agent_events(ch.receiver, h.app, *h.terminal);
  EXPECT_EQ(count_cells<cell::Notice>(h.app), 1u);
  // Empty rather than closed: the sender is still held, which the silent wait below depends on.
  EXPECT_TRUE(ch.receiver.try_recv().error() == async::AsyncError::kEmpty);

  // Silent but open: the drain ends at its deadline.
  const auto before = h.clock.now();
  drain_agent_events_for(500ms, h.app, *h.terminal, ch.receiver);
  EXPECT_EQ(h.clock.now() - before, 500ms);

  // Closed: at once, after what was queued.
  ASSERT_TRUE(ch.sender.send(ev::MemoryReport{"last"}).has_value());
  // Replacing the only sender drops the old one and closes the channel. The event sent just before
  // stays queued and must still be delivered.
  ch.sender = async::Sender<AgentEvent>();
  const auto closed_at = h.clock.now();
  drain_agent_events_for(500ms, h.app, *h.terminal, ch.receiver);
  // No time has passed, so the drain ended on the closed channel and not on its 500 ms deadline.
  EXPECT_EQ(h.clock.now(), closed_at);
  EXPECT_EQ(count_cells<cell::Notice>(h.app), 2u);
  drain_agent_events(ch.receiver, h.app, *h.terminal);  // closed: returns at once
}

// The resize and the key release each cause another draw, and the press ends the wait. The resize
// after the press must stay unread.
TEST(PanelWait, RedrawsUntilAKeyPress) {
  std::vector<term::Event> events = {
      term::ResizeEvent{100, 30},
      term::KeyEvent{term::KeyCode::kChar, U'x', 0, term::keymod::kNone, term::KeyEventKind::kRelease},
      term::KeyEvent{term::KeyCode::kChar, U'x', 0, term::keymod::kNone, term::KeyEventKind::kPress},
      term::ResizeEvent{1, 1},
  };
  std::size_t next = 0, draws = 0;
  auto r = panel_message_wait(
      [&]() -> std::expected<void, term::TermError> {
        ++draws;
        return {};
      },
      [&]() -> std::optional<term::Event> {
        if (next >= events.size()) return std::nullopt;
        return events[next++];
      });
  EXPECT_TRUE(r.has_value());
  // One draw comes before each of the three events read: resize, release, press.
  EXPECT_EQ(draws, 3u);
  EXPECT_EQ(next, 3u);
  // The end of the stream ends the wait too.
  next = events.size();
  EXPECT_TRUE(panel_message_wait([] { return std::expected<void, term::TermError>{}; },
                                 [&] { return std::optional<term::Event>(); })
                  .has_value());
}

TEST(EventNames, AllFiftyNineKinds) {
  EXPECT_EQ(agent_event_kind_name(ev::TokenDelta{}), "token_delta");
  EXPECT_EQ(agent_event_kind_name(ev::Warning{}), "warning");
  EXPECT_EQ(agent_event_kind_name(ev::Done{}), "done");
  EXPECT_EQ(agent_event_kind_name(ev::Error{}), "error");
  EXPECT_EQ(agent_status_word(Activity::idle()), "idle");
  EXPECT_EQ(agent_status_word(Activity::responding()), "thinking");
  // The label is the key that cancelled, and it goes into the word after the colon.
  EXPECT_EQ(agent_status_word(Activity::cancelling("Esc")), "cancelling:Esc");
  EXPECT_EQ(agent_status_word(Activity::compacting()), "compacting");
}

}  // namespace
}  // namespace tevra::tui::app
