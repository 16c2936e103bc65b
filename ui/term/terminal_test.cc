#include "ui/term/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/async/wait.h"
#include "tests/support/testing/testing.h"
#include "ui/term/event_stream.h"
#include "ui/term/widgets.h"

namespace tevra::term {
namespace {

std::unique_ptr<Terminal> make(std::uint16_t cols, std::uint16_t rows, Viewport v, TestBackend** out,
                               Position cursor = {}) {
  auto b = std::make_unique<TestBackend>(cols, rows);
  b->set_cursor_position(cursor);
  *out = b.get();
  auto t = Terminal::create(std::move(b), v);
  EXPECT_TRUE(t);
  return std::move(*t);
}

TEST(Terminal, DrawWritesOnlyChangedCellsAndHandlesTheCursor) {
  TestBackend* b = nullptr;
  auto t = make(10, 3, Viewport::fullscreen(), &b);
  auto f1 = t->draw([](Frame& f) { f.buffer().set_string(0, 0, "hello", {}); });
  ASSERT_TRUE(f1);
  EXPECT_EQ(b->row_text(0), "hello     ");
  EXPECT_FALSE(b->cursor_visible());
  EXPECT_TRUE(t->hidden_cursor());
  auto f2 = t->draw([](Frame& f) {
    f.buffer().set_string(0, 0, "help", {});
    f.set_cursor_position(Position{2, 1});
  });
  ASSERT_TRUE(f2);
  EXPECT_EQ(b->row_text(0), "help      ");
  EXPECT_TRUE(b->cursor_visible());
  EXPECT_EQ(b->cursor(), (Position{2, 1}));
  EXPECT_EQ(t->frame_count(), 2u);
  // Forgetting the previous frame repaints every cell.
  b->clear();
  t->forget_previous_frame();
  ASSERT_TRUE(t->draw([](Frame& f) { f.buffer().set_string(0, 0, "help", {}); }));
  EXPECT_EQ(b->row_text(0), "help      ");
  // A resized screen resizes the buffers on the next draw.
  b->resize(12, 4);
  ASSERT_TRUE(t->draw([](Frame& f) { EXPECT_EQ(f.area(), (Rect{0, 0, 12, 4})); }));
}

TEST(Terminal, InlineViewportIsPlacedFromTheCursor) {
  struct Case {
    Position cursor;
    std::uint16_t height;
    Rect area;
    std::uint16_t line_feeds;
  };
  const Case cases[] = {
      {{0, 20}, 16, {0, 8, 80, 16}, 15}, {{0, 2}, 16, {0, 2, 80, 16}, 0}, {{0, 0}, 30, {0, 0, 80, 24}, 0},
      {{0, 10}, 30, {0, 0, 80, 24}, 23}, {{5, 3}, 4, {0, 4, 80, 4}, 1},  // a partly written line is kept
      {{5, 23}, 4, {0, 20, 80, 4}, 4},   {{5, 22}, 4, {0, 20, 80, 4}, 4}, {{0, 23}, 1, {0, 23, 80, 1}, 0},
  };
  for (const Case& c : cases) {
    const InlinePlacement p = place_inline_viewport(WindowSize{80, 24}, c.cursor, c.height);
    EXPECT_EQ(p.area, c.area);
    EXPECT_EQ(p.line_feeds, c.line_feeds);
  }
  TestBackend* b = nullptr;
  auto t = make(20, 6, Viewport::inline_rows(3), &b, Position{0, 5});
  EXPECT_EQ(t->viewport_area(), (Rect{0, 3, 20, 3}));
  EXPECT_EQ(b->scrollback().size(), 2u);
}

TEST(Terminal, InsertBeforeScrollsIntoTheScrollback) {
  TestBackend* b = nullptr;
  auto t = make(20, 6, Viewport::inline_rows(2), &b, Position{0, 0});
  ASSERT_TRUE(t->draw([](Frame& f) { f.buffer().set_string(0, f.area().y, "viewport", {}); }));
  ASSERT_TRUE(t->insert_before(5, [](Buffer& buf) {
    for (std::uint16_t y = 0; y < 5; ++y) buf.set_string(0, y, "row " + std::to_string(y), {});
  }));
  // Four rows fit below the viewport first; the fifth scrolls the first one away.
  EXPECT_EQ(t->viewport_area(), (Rect{0, 4, 20, 2}));
  EXPECT_EQ(b->scrollback_text(), std::vector<std::string>{"row 0               "});
  EXPECT_EQ(b->row_text(3).substr(0, 5), "row 4");
  EXPECT_EQ(b->row_text(4).substr(0, 8), "viewport");
  // A full-screen viewport drops inserted lines.
  TestBackend* fb = nullptr;
  auto full = make(20, 6, Viewport::fullscreen(), &fb);
  ASSERT_TRUE(full->insert_before(2, [](Buffer&) {}));
  EXPECT_TRUE(fb->scrollback().empty());
}

// A back end whose show_cursor fails, to see the drop path's message.
class FailingShowBackend : public TestBackend {
 public:
  using TestBackend::TestBackend;
  std::expected<void, TermError> show_cursor() override { return std::unexpected(TermError{"broken pipe"}); }
};

TEST(Terminal, DroppingShowsAHiddenCursor) {
  {
    TestBackend* b = nullptr;
    auto t = make(5, 2, Viewport::fullscreen(), &b);
    ASSERT_TRUE(t->hide_cursor());
    t.reset();  // shows it again (nothing on stderr)
  }
  ::testing::internal::CaptureStderr();
  {
    auto t = Terminal::create(std::make_unique<FailingShowBackend>(5, 2), Viewport::fullscreen());
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->hide_cursor());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to show the cursor: broken pipe\n");
}

struct Pipes {
  int in[2] = {-1, -1};   // test writes in[1], stream reads in[0]
  int out[2] = {-1, -1};  // stream writes out[1], test reads out[0]
  Pipes() {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  }
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void write_in(std::string_view s) const {
    ASSERT_EQ(::write(in[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
};

// Answers the first cursor query seen on `out` with `reply`.
std::thread answerer(const Pipes& p, std::string reply) {
  return std::thread([&p, reply] {
    std::string seen;
    for (int i = 0; i < 200 && seen.find("\x1b[6n") == std::string::npos; ++i) {
      pollfd pfd{p.out[0], POLLIN, 0};
      ::poll(&pfd, 1, 10);
      char buf[64];
      const ssize_t n = ::read(p.out[0], buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    }
    p.write_in(reply);
  });
}

TEST(EventStream, CursorQueryKeepsOtherInputQueued) {
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded);
    Pipes p;
    EventStream stream(EventStream::Options{p.in[0], p.out[1], false});
    if (threaded) {
      ASSERT_TRUE(stream.start());
    }
    std::thread t = answerer(p, "a\x1b[5;7Rb\x1b[1;2R");
    auto pos = stream.query_cursor_position(std::chrono::seconds(5));
    t.join();
    ASSERT_TRUE(pos) << pos.error().to_string();
    EXPECT_EQ(*pos, (Position{6, 4}));
    // Keys around the reply stay queued; after the query a cursor report form is Shift+F3.
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      auto e = stream.next(std::chrono::seconds(2));
      ASSERT_TRUE(e);
      got.push_back(describe(*e));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "Shift+F3"}));
  }
}

TEST(EventStream, UnansweredQueryTimesOut) {
  Pipes p;
  EventStream stream(EventStream::Options{p.in[0], p.out[1], false});
  p.write_in("z");
  auto pos = stream.query_cursor_position(std::chrono::milliseconds(30));
  ASSERT_FALSE(pos);
  EXPECT_NE(pos.error().message.find(kCursorPositionTimeoutText), std::string::npos);
  auto e = stream.try_next();
  ASSERT_TRUE(e);
  EXPECT_EQ(describe(*e), "z");
}

TEST(EventStream, PeekPutBackPauseAndLoneEsc) {
  Pipes p;
  EventStream stream(EventStream::Options{p.in[0], p.out[1], false});
  ASSERT_TRUE(stream.start());
  p.write_in("\x1b");
  auto esc = stream.next(std::chrono::seconds(2));  // a lone ESC after the short wait
  ASSERT_TRUE(esc);
  EXPECT_EQ(describe(*esc), "Esc");
  p.write_in("\x1b[<65;1;1M\x1b[<65;1;1Mx");
  ASSERT_TRUE(stream.next(std::chrono::seconds(2)));
  // Coalescing: look without blocking, take matching events, put the first other one back. The
  // rest came in the same read, so it is queued by now; the wait only bounds a slow reader.
  ASSERT_TRUE(::tevra::testing::eventually([&] { return stream.ready(); })) << "the rest of the input never came";
  int more = 0;
  while (auto e = stream.try_next()) {
    if (std::holds_alternative<MouseEvent>(*e)) {
      ++more;
      continue;
    }
    stream.put_back(*e);
    break;
  }
  EXPECT_EQ(more, 1);
  auto peeked = stream.peek();
  ASSERT_TRUE(peeked);
  EXPECT_EQ(describe(*peeked), "x");
  EXPECT_TRUE(stream.ready());
  ASSERT_TRUE(stream.try_next());
  // While paused the terminal is not read; the bytes wait for resume().
  stream.pause();
  p.write_in("y");
  EXPECT_FALSE(stream.next(std::chrono::milliseconds(100)));
  char c = 0;
  ASSERT_EQ(::read(p.in[0], &c, 1), 1);  // the editor would read it meanwhile
  EXPECT_EQ(c, 'y');
  stream.resume();
  p.write_in("w");
  auto w = stream.next(std::chrono::seconds(2));
  ASSERT_TRUE(w);
  EXPECT_EQ(describe(*w), "w");
  ::close(p.in[1]);
  p.in[1] = -1;
  for (int i = 0; i < 100 && !stream.at_end(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stream.at_end());
}

TEST(EventStream, IsAWaitSourceBesideChannels) {
  Pipes p;
  EventStream stream(EventStream::Options{p.in[0], p.out[1], false});
  async::CancelToken never;
  ASSERT_TRUE(stream.start());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.write_in("k");
  });
  auto ready = async::select({never, stream}, async::real_clock().after(std::chrono::seconds(5)));
  writer.join();
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, 1u);
  auto e = stream.try_next();
  ASSERT_TRUE(e);
  EXPECT_EQ(describe(*e), "k");
}

}  // namespace
}  // namespace tevra::term
