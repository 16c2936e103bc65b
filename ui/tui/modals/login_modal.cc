#include "ui/tui/modals/login_modal.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/async/join_thread.h"
#include "core/async/wait.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/process.h"
#include "ui/term/event_stream.h"
#include "ui/term/qr.h"
#include "ui/term/sequences.h"
#include "ui/term/tty.h"
#include "ui/tui/app/app.h"
#include "ui/tui/render/color_support.h"
#include "ui/tui/render/hyperlink.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {
namespace {

using nlohmann::json;
using term::Line;
using term::Span;
using term::Style;

constexpr std::string_view kLoginModalLogTarget = log::targets::kUiTuiLoginModal;
constexpr term::Color kViolet = term::Color::rgb(127, 118, 255);
constexpr const char* kLogo[4] = {"  ██  ██  ", "██  ██  ██", "██  ▀▀  ██", "  ██  ██  "};
constexpr std::string_view kReadFailed = "读取登录进程输出失败：";
constexpr std::string_view kExited = "登录进程已退出。pavix CLI 可能过旧（需支持 auth login --json），请升级后重试";

// Lines of a descriptor through an 8 KiB buffer: "\n" ends a line, one "\r" before it goes, a
// last line without "\n" counts. Polls so that `stop` is seen while the writer stays quiet.
class FdLines {
 public:
  FdLines(int fd, const async::CancelToken& stop) : fd_(fd), stop_(stop) {}
  ~FdLines() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdLines(const FdLines&) = delete;
  FdLines& operator=(const FdLines&) = delete;

  enum class Got { kLine, kEnd, kError };
  Got next(std::string& line, std::string& error) {
    for (;;) {
      const std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos || (eof_ && !buf_.empty())) {
        const std::size_t take = nl == std::string::npos ? buf_.size() : nl;
        line = buf_.substr(0, take);
        buf_.erase(0, nl == std::string::npos ? take : take + 1);
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        if (!base::utf8_is_valid(line)) {
          error = "stream did not contain valid UTF-8";
          return Got::kError;
        }
        return Got::kLine;
      }
      if (eof_) return Got::kEnd;
      if (stop_.is_cancelled()) return Got::kEnd;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) {
        error = std::strerror(errno);
        return Got::kError;
      }
      if (r <= 0) continue;
      char chunk[8192];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        error = std::strerror(errno);
        return Got::kError;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  const async::CancelToken& stop_;
  std::string buf_;
  bool eof_ = false;
};

std::expected<std::optional<std::string>, std::string> optional_string(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected("invalid type for `" + std::string(key) + "`, expected a string");
  return it->get<std::string>();
}

std::string two_digits(std::int64_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

}  // namespace

// ---- event lines ----

std::expected<LoginEvent, std::string> parse_login_event(std::string_view line) {
  int type_keys = 0;
  json::parser_callback_t count_types = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        parsed.get_ref<const std::string&>() == "type") {
      ++type_keys;
    }
    return true;
  };
  json j = json::parse(line.begin(), line.end(), count_types, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(std::string("not one JSON value"));
  if (!j.is_object()) return std::unexpected(std::string("not a JSON object"));
  if (type_keys == 0) return std::unexpected(std::string("missing field `type`"));
  if (type_keys > 1) return std::unexpected(std::string("duplicate field `type`"));
  const json& type = j["type"];
  if (!type.is_string()) return std::unexpected(std::string("`type` is not a string"));
  const std::string& t = type.get_ref<const std::string&>();
  LoginEvent e;
  if (t == "login_session") {
    e.kind = LoginEvent::Kind::kSession;
    auto url = j.find("authorizationUrl");
    if (url == j.end()) return std::unexpected(std::string("missing field `authorizationUrl`"));
    if (!url->is_string()) return std::unexpected(std::string("invalid type for `authorizationUrl`"));
    e.authorization_url = url->get<std::string>();
    auto expires = optional_string(j, "expiresAt");
    if (!expires) return std::unexpected(expires.error());
    e.expires_at = std::move(*expires);
  } else if (t == "login_pending") {
    e.kind = LoginEvent::Kind::kPending;
  } else if (t == "login_binding") {
    e.kind = LoginEvent::Kind::kBinding;
  } else if (t == "login_success") {
    e.kind = LoginEvent::Kind::kSuccess;
  } else if (t == "login_error") {
    e.kind = LoginEvent::Kind::kError;
    auto code = optional_string(j, "code");
    if (!code) return std::unexpected(code.error());
    auto message = optional_string(j, "message");
    if (!message) return std::unexpected(message.error());
    e.code = std::move(*code);
    e.message = std::move(*message);
  } else {
    return std::unexpected("unknown variant `" + t + "`");
  }
  return e;
}

void LoginStderrTail::push(std::string line) {
  std::lock_guard lock(mu_);
  if (lines_.size() >= kLoginStderrTailLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> LoginStderrTail::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

void LoginStderrTail::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool LoginStderrTail::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return finished_; });
}

void login_event_pump(int fd, const async::Sender<LoginEvent>& events, const async::CancelToken& stop) {
  FdLines lines(fd, stop);
  std::string line, error;
  for (;;) {
    const FdLines::Got got = lines.next(line, error);
    if (got == FdLines::Got::kEnd) return;
    if (got == FdLines::Got::kError) {
      LoginEvent e;
      e.kind = LoginEvent::Kind::kError;
      e.message = std::string(kReadFailed) + error;
      (void)events.send(std::move(e), stop);
      return;
    }
    const std::string_view trimmed = base::trim_ws(line);
    if (trimmed.empty()) continue;
    auto parsed = parse_login_event(trimmed);
    if (!parsed) {
      TEVRA_WARN(kLoginModalLogTarget, "login: unparsable event line", log::str("err", parsed.error()),
                 log::str("line", std::string(trimmed)));
      continue;
    }
    if (!events.send(std::move(*parsed), stop)) return;
  }
}

void login_stderr_tail_reader(int fd, LoginStderrTail& tail, const async::CancelToken& stop) {
  FdLines lines(fd, stop);
  std::string line, error;
  while (lines.next(line, error) == FdLines::Got::kLine) {
    const std::string_view trimmed = base::trim_ws(line);
    if (!trimmed.empty()) tail.push(std::string(trimmed));
  }
  tail.finish();
}

// ---- the screen ----

LoginViewState login_state_after(const LoginViewState& state, const LoginEvent& event) {
  LoginViewState next = state;
  switch (event.kind) {
    case LoginEvent::Kind::kSession: {
      next = LoginViewState{};
      next.kind = LoginViewState::Kind::kAwaitingScan;
      next.authorization_url = event.authorization_url;
      if (auto qr = term::qr_text(event.authorization_url)) {
        next.qr_text = std::move(*qr);
      } else {
        next.qr_error = qr.error();
      }
      if (event.expires_at) {
        if (auto t = base::parse_rfc3339(*event.expires_at)) next.expires_at = *t;
      }
      break;
    }
    case LoginEvent::Kind::kPending: break;
    case LoginEvent::Kind::kBinding: next = LoginViewState{LoginViewState::Kind::kBinding, {}, {}, {}, {}}; break;
    case LoginEvent::Kind::kSuccess: break;
    case LoginEvent::Kind::kError: {
      next = LoginViewState{};
      next.kind = LoginViewState::Kind::kFailed;
      if (event.message && !event.message->empty()) {
        next.failure = *event.message;
      } else if (event.code) {
        next.failure = *event.code;
      } else {
        next.failure = "登录失败";
      }
      break;
    }
  }
  return next;
}

LoginViewState login_state_after_exit(const LoginViewState& state, const std::vector<std::string>& tail) {
  if (state.kind == LoginViewState::Kind::kFailed) return state;
  LoginViewState next;
  next.kind = LoginViewState::Kind::kFailed;
  next.failure = std::string(kExited);
  if (!tail.empty()) {
    next.failure += "：";
    for (std::size_t i = 0; i < tail.size(); ++i) next.failure += (i ? " | " : "") + tail[i];
  }
  return next;
}

std::vector<std::string> login_url_pieces(std::string_view url, std::uint16_t frame_width) {
  std::size_t w = frame_width >= 2 ? frame_width - 2u : 0u;
  w = std::max<std::size_t>(w, 16);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < url.size()) {
    const std::size_t limit = out.empty() ? w - 8 : w;
    std::string_view piece = base::utf8_cut(url.substr(pos), limit);
    // A character wider than the limit still has to go somewhere.
    if (piece.empty()) piece = base::utf8_cut(url.substr(pos), 4);
    out.emplace_back(piece);
    pos += piece.size();
  }
  return out;
}

std::string login_countdown_text(const std::optional<base::Instant>& expires_at, base::Instant now) {
  if (!expires_at) return "等待扫码中...";
  const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(*expires_at - now).count();
  if (s < 0) return "等待扫码中...";
  return "等待扫码中... " + two_digits(s / 60) + ":" + two_digits(s % 60);
}

std::vector<Line> login_modal_lines(const LoginViewState& state, std::uint16_t frame_width, base::Instant now) {
  std::vector<Line> lines;
  for (const char* l : kLogo) lines.emplace_back(l, Style{}.set_fg(kViolet));
  lines.emplace_back("");
  lines.emplace_back("欢迎使用Ostrel Pavix", Style{}.add(term::mods::kBold));
  lines.emplace_back("");
  using K = LoginViewState::Kind;
  switch (state.kind) {
    case K::kStarting: lines.emplace_back("正在发起登录…"); break;
    case K::kBinding: lines.emplace_back("授权成功，正在绑定设备…", palette::dim()); break;
    case K::kSucceeded: lines.emplace_back("登录成功，正在进入Ostrel Pavix…", palette::dim()); break;
    case K::kFailed:
      lines.emplace_back("登录失败：" + clean_one_line(state.failure), Style{}.set_fg(term::colors::kRed));
      lines.emplace_back("");
      lines.emplace_back("按 Esc 退出", palette::dim());
      break;
    case K::kAwaitingScan: {
      lines.emplace_back("");
      if (state.qr_text) {
        std::size_t pos = 0;
        while (auto l = next_line_without_cr(*state.qr_text, pos)) lines.emplace_back(std::move(*l));
        lines.emplace_back("");
      } else if (!state.qr_error.empty()) {
        lines.emplace_back("无法显示二维码：" + clean_one_line(state.qr_error), palette::dim());
        lines.emplace_back("");
      }
      lines.emplace_back("先用Ostrel登录，绑定这台设备");
      // The URL comes from the client: shown without control sequences, linked as sent... unless
      // it carries some, in which case the link goes to the cleaned text too.
      const std::string url = strip_control_sequences(state.authorization_url, false);
      const Style link = intern_hyperlink_url(Style{}.set_fg(kViolet), url);
      bool first = true;
      for (std::string& piece : login_url_pieces(url, frame_width)) {
        if (first) {
          lines.emplace_back(std::vector<Span>{Span("或打开："), Span(std::move(piece), link)});
          first = false;
        } else {
          lines.emplace_back(std::vector<Span>{Span(std::move(piece), link)});
        }
      }
      lines.emplace_back("");
      lines.emplace_back("");
      lines.emplace_back(login_countdown_text(state.expires_at, now), palette::dim());
      lines.emplace_back("");
      lines.emplace_back("Esc 取消登录", palette::dim());
      break;
    }
  }
  return lines;
}

void render_login_modal(term::Frame& frame, const LoginViewState& state, base::Instant now) {
  const term::Rect a = frame.area();
  if (a.empty()) return;
  const std::vector<Line> lines = login_modal_lines(state, a.width, now);
  const std::size_t n = lines.size();
  const std::size_t top = n <= a.height ? (a.height - n) / 2 : 0;
  for (std::size_t i = 0; i < n && top + i < a.height; ++i) {
    const std::size_t w = line_display_width(lines[i]);
    const std::uint16_t x = static_cast<std::uint16_t>(a.x + (w < a.width ? (a.width - w) / 2 : 0));
    frame.buffer().set_line(x, static_cast<std::uint16_t>(a.y + top + i), lines[i],
                            static_cast<std::uint16_t>(a.right() - x));
  }
}

// ---- running it ----

std::string login_client_program(const std::function<std::optional<std::string>(std::string_view)>& env) {
  std::optional<std::string> v = env ? env("PAVIX_CLI_BIN") : std::nullopt;
  if (!env) {
    if (const char* p = std::getenv("PAVIX_CLI_BIN")) v = std::string(p);
  }
  if (v && base::utf8_is_valid(*v) && !base::trim_ws(*v).empty()) return *v;
  return "pavix";
}

std::unique_ptr<term::Backend> modal_backend(int out_fd) {
  return std::make_unique<TevraBackend>(
      term::Writer(out_fd),
      [] {
        return std::expected<term::Position, term::TermError>(term::Position{0, 0});
      },
      [out_fd] { return term::window_size(out_fd); });
}

StandaloneScreen::~StandaloneScreen() {
  terminal_.reset();
  if (!raw_) return;
  stream_.stop();
  (void)term::disable_raw_mode();
}

std::expected<void, term::TermError> StandaloneScreen::open() {
  if (auto r = term::enable_raw_mode(in_fd_); !r) return std::unexpected(r.error());
  raw_ = true;
  if (auto r = stream_.start(); !r) return std::unexpected(r.error());
  auto created = term::Terminal::create(modal_backend(out_fd_), term::Viewport::fullscreen());
  if (!created) return std::unexpected(created.error());
  terminal_ = std::move(*created);
  (void)terminal_->clear();
  return {};
}

namespace {

bool is_key_press_of(const term::Event& e, bool (*match)(const term::KeyEvent&)) {
  const auto* k = std::get_if<term::KeyEvent>(&e);
  return k != nullptr && k->kind == term::KeyEventKind::kPress && match(*k);
}

bool cancels(const term::KeyEvent& k) {
  return k.code == term::KeyCode::kEsc ||
         (k.code == term::KeyCode::kChar && (k.ch == 'c' || k.ch == 'C') && (k.modifiers & term::keymod::kControl));
}
bool any_key(const term::KeyEvent&) { return true; }

// The modal proper: raw mode, the event stream, a surface, the client and its readers.
std::expected<LoginOutcome, term::TermError> login_driver(const LoginModalOptions& options) {
  StandaloneScreen screen(options.in_fd, options.out_fd);
  if (auto r = screen.open(); !r) return std::unexpected(r.error());
  term::EventStream& stream = screen.events();
  term::Terminal* terminal = &screen.terminal();

  const std::string program = login_client_program(options.env);
  platform::SpawnOptions spawn;
  spawn.argv = {program, "auth", "login", "--json", "--force"};
  spawn.stdout_mode = platform::Stdio::pipe;
  spawn.stderr_mode = platform::Stdio::pipe;
  spawn.kill_grace = std::chrono::milliseconds(500);
  auto child = platform::Child::spawn(spawn);
  LoginViewState state;
  auto draw = [&]() -> std::expected<void, term::TermError> {
    auto drawn = terminal->draw([&](term::Frame& f) { render_login_modal(f, state, options.clock->system_now()); });
    if (!drawn) return std::unexpected(drawn.error());
    return {};
  };

  if (!child) {
    const std::string text = "无法启动登录进程 `" + program + "`：" + child.error().to_string();
    state.kind = LoginViewState::Kind::kFailed;
    state.failure = text;
    for (;;) {
      if (auto r = draw(); !r) return std::unexpected(r.error());
      std::optional<term::Event> e = stream.next(std::chrono::milliseconds(1000));
      if ((!e && stream.at_end()) || (e && is_key_press_of(*e, any_key))) {
        return LoginOutcome{LoginOutcome::Kind::kFailed, text, false};
      }
    }
  }

  auto channel = async::Channel<LoginEvent>(kLoginEventCapacity);
  async::Receiver<LoginEvent> receiver = std::move(channel.receiver);
  LoginStderrTail tail;
  async::CancelToken stop;
  std::optional<async::JoinThread> pump, tail_reader;
  if (child->stdout_fd() >= 0) {
    pump.emplace("login-events", [fd = child->release_stdout(), tx = std::move(channel.sender), stop] {
      login_event_pump(fd, tx, stop);
    });
  }
  if (child->stderr_fd() >= 0) {
    tail_reader.emplace("login-stderr",
                        [fd = child->release_stderr(), &tail, stop] { login_stderr_tail_reader(fd, tail, stop); });
  }
  bool channel_open = pump.has_value();
  if (!channel_open) state = login_state_after_exit(state, tail.lines());

  std::expected<LoginOutcome, term::TermError> outcome = std::unexpected(term::TermError{"sign-in ended"});
  for (;;) {
    if (auto r = draw(); !r) {
      outcome = std::unexpected(r.error());
      break;
    }
    std::vector<const async::Waitable*> sources{&stream};
    if (channel_open) sources.push_back(&receiver);
    async::Deadline deadline(*options.clock, options.clock->now() + std::chrono::seconds(1));
    (void)async::select(std::span<const async::Waitable* const>(sources), &deadline, nullptr);
    std::optional<LoginOutcome> done;
    if (auto e = stream.try_next()) {
      if (is_key_press_of(*e, cancels)) done = LoginOutcome{};
    } else if (stream.at_end()) {
      done = LoginOutcome{};
    }
    if (!done && channel_open) {
      auto got = receiver.try_recv();
      if (got) {
        if (got->kind == LoginEvent::Kind::kSuccess) {
          done = LoginOutcome{LoginOutcome::Kind::kSuccess, {}, false};
        } else {
          state = login_state_after(state, *got);
        }
      } else if (got.error() == async::AsyncError::kClosed) {
        channel_open = false;
        // The error output may still be draining; what it had by now is what is shown.
        (void)tail.wait_finished(std::chrono::milliseconds(500));
        state = login_state_after_exit(state, tail.lines());
      }
    }
    if (done) {
      outcome = *done;
      break;
    }
  }
  if (outcome && outcome->kind != LoginOutcome::Kind::kFailed) (void)child->signal_group(SIGTERM);
  stop.cancel();
  receiver = {};
  pump.reset();
  tail_reader.reset();
  child.value().kill_group();
  return outcome;
}

}  // namespace

std::expected<LoginOutcome, term::TermError> run_login_modal(const LoginModalOptions& options) {
  term::set_output_fd(options.out_fd);
  if (auto r = term::set_mode(term::Mode::kAltScreen, true); !r) return std::unexpected(r.error());
  auto outcome = login_driver(options);
  if (outcome && outcome->kind == LoginOutcome::Kind::kSuccess) {
    auto shown = [&]() -> std::expected<void, term::TermError> {
      auto created = term::Terminal::create(modal_backend(options.out_fd), term::Viewport::fullscreen());
      if (!created) return std::unexpected(created.error());
      if (auto r = (*created)->clear(); !r) return r;
      LoginViewState done;
      done.kind = LoginViewState::Kind::kSucceeded;
      auto drawn = (*created)->draw([&](term::Frame& f) { render_login_modal(f, done, options.clock->system_now()); });
      if (!drawn) return std::unexpected(drawn.error());
      return {};
    }();
    if (!shown) {
      app::leave_alternate_screen_unless_fullscreen();
      return std::unexpected(shown.error());
    }
    outcome->alternate_screen_active = true;
    return outcome;
  }
  app::leave_alternate_screen_unless_fullscreen();
  return outcome;
}

}  // namespace tevra::tui
