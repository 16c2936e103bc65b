// The sign-in screen's parts without a terminal: the strict event-line parser, the pump and the
// error tail over real pipes, the states the events lead to, the URL pieces and their links, the
// countdown on a fixed clock, and the client program's choice.
#include "ui/tui/modals/login_modal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include "ui/tui/render/hyperlink.h"
#include "ui/tui/test_golden.h"

namespace tevra::tui {
namespace {

using K = LoginEvent::Kind;

// Checks the strict reading of one line at a time. A case without a wanted event must be refused;
// the others must match in every field, so a value that lands in the wrong field also fails.
TEST(LoginEvents, ParserTable) {
  struct Case {
    std::string line;
    std::optional<LoginEvent> want;  // nullopt: unparsable
  };
  auto session = [](std::string url, std::optional<std::string> exp) {
    LoginEvent e;
    e.kind = K::kSession;
    e.authorization_url = std::move(url);
    e.expires_at = std::move(exp);
    return e;
  };
  auto error = [](std::optional<std::string> code, std::optional<std::string> message) {
    LoginEvent e;
    e.kind = K::kError;
    e.code = std::move(code);
    e.message = std::move(message);
    return e;
  };
  auto plain = [](K k) {
    LoginEvent e;
    e.kind = k;
    return e;
  };
  // The table pins both sides of the strictness. Unknown fields, field order and a null optional
  // field are accepted, and a `type` inside a nested object does not count as a second one. A
  // repeated top-level `type`, a wrong letter case or trailing text is refused. A field's type
  // matters only for the kind that uses it: an object as `message` passes with login_success,
  // while a numeric `code` in login_error does not.
  const std::vector<Case> cases = {
      {R"({"type":"login_pending","extra":1})", plain(K::kPending)},
      {R"({"authorizationUrl":"https://u/x","type":"login_session"})", session("https://u/x", std::nullopt)},
      {R"({"type":"login_session","authorizationUrl":"u","expiresAt":null})", session("u", std::nullopt)},
      {R"({"type":"login_session","authorizationUrl":"u","expiresAt":"2030-01-01T00:00:00Z"})",
       session("u", std::string("2030-01-01T00:00:00Z"))},
      {R"({"type":"login_session"})", std::nullopt},
      {R"({"type":"login_session","authorizationUrl":7})", std::nullopt},
      {R"({"type":"login_error"})", error(std::nullopt, std::nullopt)},
      {R"({"type":"login_error","code":"E1","message":null})", error(std::string("E1"), std::nullopt)},
      {R"({"type":"login_error","code":401})", std::nullopt},
      {R"({"type":"login_success"} more)", std::nullopt},
      {R"({"type":"login_success","type":"login_success"})", std::nullopt},
      {R"({"type":"Login_success"})", std::nullopt},
      {R"({"type":5})", std::nullopt},
      {R"({"kind":"login_success"})", std::nullopt},
      {R"(["login_success"])", std::nullopt},
      {R"({"x":{"type":"nested"},"type":"login_binding"})", plain(K::kBinding)},
      {R"({"type":"login_success","message":{"a":1}})", plain(K::kSuccess)},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_login_event(c.line);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.line;
    } else {
      // Stops the test before the dereference below when parsing failed. The streamed part runs
      // only on failure, so error() is not called on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.line;
    }
  }
}

// A real pipe for the readers under test. The destructor leaves the read end alone because the
// reader given `r` closes it; the write end is closed here unless close_write() already did so.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  void write(std::string_view s) { EXPECT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_write() {
    ::close(w);
    // Marks the end as closed, so the destructor does not close a descriptor number that may have
    // been reused by then.
    w = -1;
  }
  ~Pipe() {
    if (w >= 0) ::close(w);
  }
};

// Runs the pump to its end on the calling thread and returns what it sent. Nothing reads the pipe
// during the write or receives during the pump, so the text must fit the pipe's buffer and yield
// at most 64 events; more would block for good.
std::vector<LoginEvent> pump_all(std::string_view output) {
  Pipe p;
  p.write(output);
  p.close_write();
  auto ch = async::Channel<LoginEvent>(kLoginEventCapacity);
  async::CancelToken stop;
  login_event_pump(p.r, ch.sender, stop);
  ch.sender = {};
  std::vector<LoginEvent> out;
  while (auto e = ch.receiver.try_recv()) out.push_back(std::move(*e));
  return out;
}

TEST(LoginEvents, PumpReadsLinesAndSkipsTheRest) {
  // Surrounding blanks and the carriage return are trimmed, blank lines and the garbage are
  // skipped, and the last line counts although no newline ends it: three events remain.
  auto events = pump_all(
      "  {\"type\":\"login_binding\"}  \r\n\n   \ngarbage\n{\"type\":\"login_pending\"}\n{\"type\":\"login_success\"}");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, K::kBinding);
  EXPECT_EQ(events[1].kind, K::kPending);
  EXPECT_EQ(events[2].kind, K::kSuccess);

  // Bytes that are not valid UTF-8 are handled as a read error, unlike the garbage above. The
  // pending event arrives, then one kError, and the success line after it is not delivered.
  events = pump_all("{\"type\":\"login_pending\"}\n\xff\xfe\n{\"type\":\"login_success\"}\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, K::kError);
  ASSERT_TRUE(events[1].message);
  EXPECT_TRUE(events[1].message->starts_with("读取登录进程输出失败：")) << *events[1].message;
  EXPECT_FALSE(events[1].code);
}

TEST(LoginEvents, PumpNeverDropsAnEventWhenTheChannelIsFull) {
  Pipe p;
  std::string many;
  // 200 events against room for 64: when the channel is full the pump has to wait for the
  // receiver, and a dropped event would show in the final count.
  for (int i = 0; i < 200; ++i) many += "{\"type\":\"login_pending\"}\n";
  auto ch = async::Channel<LoginEvent>(kLoginEventCapacity);
  async::CancelToken stop;
  std::thread writer([&] {
    p.write(many);
    p.close_write();
  });
  std::thread pump([&, tx = ch.sender] { login_event_pump(p.r, tx, stop); });
  // Leaves the pump thread's copy as the only sender, so none remains once that thread is done.
  ch.sender = {};
  // Each receive below gets its own ten-second limit, so a stuck pump ends the loop instead of
  // leaving it waiting for ever.
  int n = 0;
  while (ch.receiver.recv(async::real_clock().after(std::chrono::seconds(10)))) ++n;
  writer.join();
  pump.join();
  EXPECT_EQ(n, 200);
}

TEST(LoginEvents, ErrorTailKeepsTheLastThreeLines) {
  Pipe p;
  // Trimmed and without the empty lines this is a, b, c, d, e; the first two are pushed out, and
  // the unterminated e still counts.
  p.write("a\n\n b \n\nc\r\nd\n\ne");
  p.close_write();
  LoginStderrTail tail;
  async::CancelToken stop;
  login_stderr_tail_reader(p.r, tail, stop);
  EXPECT_EQ(tail.lines(), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_TRUE(tail.wait_finished(std::chrono::milliseconds(0)));
}

TEST(LoginScreen, StatesAfterEventsAndExit) {
  LoginViewState s;
  LoginEvent e;
  e.kind = K::kError;
  struct Case {
    std::optional<std::string> code, message;
    std::string shown;
  };
  // A non-empty message wins, and an empty one gives way to the code. The general text appears
  // only when both are absent: an empty code with no message stays empty.
  for (const Case& c : std::vector<Case>{
           {"E1", "x", "x"}, {"E1", "", "E1"}, {"", std::nullopt, ""}, {std::nullopt, std::nullopt, "登录失败"}}) {
    e.code = c.code;
    e.message = c.message;
    LoginViewState f = login_state_after(s, e);
    EXPECT_EQ(f.kind, LoginViewState::Kind::kFailed);
    EXPECT_EQ(f.failure, c.shown);
    // The client's exit afterwards leaves the text.
    EXPECT_EQ(login_state_after_exit(f, {"z"}).failure, c.shown);
  }
  const std::string exited = "登录进程已退出。pavix CLI 可能过旧（需支持 auth login --json），请升级后重试";
  EXPECT_EQ(login_state_after_exit(s, {}).failure, exited);
  EXPECT_EQ(login_state_after_exit(s, {"c", "d", "e"}).failure, exited + "：c | d | e");
  LoginEvent session;
  session.kind = K::kSession;
  session.authorization_url = "https://example.test/a";
  session.expires_at = "not a time";
  // A session event leads to the scan screen even from the failed state. An expiry that cannot be
  // read as a time is dropped without failing the login.
  LoginViewState a = login_state_after(login_state_after_exit(s, {}), session);
  EXPECT_EQ(a.kind, LoginViewState::Kind::kAwaitingScan);
  EXPECT_TRUE(a.qr_text);
  EXPECT_FALSE(a.expires_at);
}

TEST(LoginScreen, UrlPiecesCountdownAndLinks) {
  const std::string url = "https://sign.example.test/device?code=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789&x=1";
  // Width 40 gives W = 38, so the 78-byte URL splits into 30, 38 and 10 bytes.
  auto p40 = login_url_pieces(url, 40);
  ASSERT_GE(p40.size(), 2u);
  EXPECT_EQ(p40[0], url.substr(0, 30));
  EXPECT_EQ(p40[1], url.substr(30, 38));
  // Here width - 2 is only 8, so the minimum W = 16 applies: 8 bytes first, then 16.
  auto p10 = login_url_pieces(url, 10);
  EXPECT_EQ(p10[0], url.substr(0, 8));
  EXPECT_EQ(p10[1], url.substr(8, 16));
  // A cut inside a character moves back to its start.
  auto wide = login_url_pieces("https://x/éééééééééé", 10);
  EXPECT_EQ(wide[0], "https://");
  EXPECT_EQ(wide[1], "x/ééééééé");
  EXPECT_TRUE(login_url_pieces("", 40).empty());

  const base::Instant now = base::Instant(std::chrono::seconds(1'800'000'000));
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Part seconds are cut off (90.5 s shows 01:30) and minutes run past 59 (6000 s shows 100:00).
  // An expiry equal to `now` still shows 00:00; only a past or absent one drops the clock.
  EXPECT_EQ(login_countdown_text(now + seconds(299), now), "等待扫码中... 04:59");
  EXPECT_EQ(login_countdown_text(now + milliseconds(90'500), now), "等待扫码中... 01:30");
  EXPECT_EQ(login_countdown_text(now + seconds(6000), now), "等待扫码中... 100:00");
  EXPECT_EQ(login_countdown_text(now, now), "等待扫码中... 00:00");
  EXPECT_EQ(login_countdown_text(now - seconds(2), now), "等待扫码中...");
  EXPECT_EQ(login_countdown_text(std::nullopt, now), "等待扫码中...");

  LoginViewState s;
  s.kind = LoginViewState::Kind::kAwaitingScan;
  s.authorization_url = url;
  s.expires_at = now + seconds(299);
  term::Buffer buf(term::Rect{0, 0, 40, 30});
  term::Frame f(buf, buf.area());
  render_login_modal(f, s, now);
  const auto rows = testing::buffer_rows(buf);
  int url_rows = 0;
  for (std::uint16_t y = 0; y < 30; ++y) {
    for (std::uint16_t x = 0; x < 40; ++x) {
      const auto& c = buf.at(x, y);
      // A linked cell carries its link's id in the underline colour. Each piece must resolve to
      // the whole URL, since a link to its own piece would open a cut address.
      auto id = link_marker_id(c.underline_color);
      if (!id) continue;
      EXPECT_EQ(hyperlink_url_by_id(*id), url);
      ++url_rows;
      // One linked cell is enough, so a row is counted once and the total can be compared with the
      // number of pieces.
      break;
    }
  }
  EXPECT_EQ(url_rows, static_cast<int>(p40.size()));
  bool countdown = false, hint = false;
  for (const auto& r : rows) {
    countdown = countdown || r.find("等待扫码中... 04:59") != std::string::npos;
    hint = hint || r.find("Esc 取消登录") != std::string::npos;
  }
  EXPECT_TRUE(countdown);
  EXPECT_TRUE(hint);

  // Without a QR code library the screen says why there is no code, naming the library, and
  // still offers the link.
  s.qr_error = "cannot use the QR code library libqrencode.so.4: not found";
  std::vector<std::string> texts;
  for (const auto& line : login_modal_lines(s, 80, now)) texts.push_back(line.plain());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "无法显示二维码：" + s.qr_error), texts.end());
  EXPECT_NE(std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("或打开："); }),
            texts.end());
}

TEST(LoginScreen, TheClientProgram) {
  // Answers the same value whatever name is asked for, and holds it by copy because the argument
  // is gone when the function is called.
  auto env = [](std::optional<std::string> v) { return [v](std::string_view) { return v; }; };
  EXPECT_EQ(login_client_program(env(std::nullopt)), "pavix");
  // Blank text and text that is not valid UTF-8 both fall back to the default, while a usable
  // value keeps its outer spaces.
  EXPECT_EQ(login_client_program(env(std::string("  \t"))), "pavix");
  EXPECT_EQ(login_client_program(env(std::string(" my-cli "))), " my-cli ");
  EXPECT_EQ(login_client_program(env(std::string("\xff"))), "pavix");
}

}  // namespace
}  // namespace tevra::tui
