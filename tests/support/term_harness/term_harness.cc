#include "tests/support/term_harness/term_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstring>

namespace tevra::testing {

namespace {

std::string cell_chars(const VTermScreenCell& c, const ClusterStandIns& stand_ins) {
  if (auto cluster = stand_ins.cluster_of(c.chars[0])) return *cluster;
  std::string out;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) {
    const std::uint32_t cp = c.chars[i];
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // U+1F600 becomes F0 9F 98 80.
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

HarnessColor convert(const VTermColor& c) {
  HarnessColor h;
  // libvterm marks a default colour with a flag on top of an ordinary colour value, so this test
  // comes first; otherwise defaults would be reported as indexed or RGB.
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return h;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    // The palette is not resolved: r, g and b stay 0 for an indexed colour.
    h.kind = HarnessColor::Kind::kIndexed;
    h.index = c.indexed.idx;
  } else {
    h.kind = HarnessColor::Kind::kRgb;
    h.r = c.rgb.red;
    h.g = c.rgb.green;
    h.b = c.rgb.blue;
  }
  return h;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of "ESC [ <prefix> <digits and ';' in the given shape> <final>" at s[i], 0 when there is
// none. `two_numbers` asks for "N;N", otherwise an optional single number.
std::size_t match_csi(const std::string& s, std::size_t i, char prefix, bool two_numbers, char final_byte) {
  std::size_t j = i;
  if (s.compare(j, 2, "\x1b[") != 0) return 0;
  j += 2;
  // With prefix 0 a private sequence such as "ESC [ ?" fails later, because '?' is neither a digit
  // nor the final byte.
  if (prefix != 0) {
    if (j >= s.size() || s[j] != prefix) return 0;
    ++j;
  }
  const std::size_t first = j;
  while (j < s.size() && is_digit(s[j])) ++j;
  if (two_numbers) {
    if (j == first || j >= s.size() || s[j] != ';') return 0;
    const std::size_t second = ++j;
    while (j < s.size() && is_digit(s[j])) ++j;
    if (j == second) return 0;
  }
  if (j >= s.size() || s[j] != final_byte) return 0;
  // For "ESC [ 12;5R" the final byte is at i + 6, so the length is 7.
  return j + 1 - i;
}

// A match holds a single ESC, so restarting one byte further on never counts a sequence twice.
std::size_t count_csi(const std::string& s, char prefix, bool two_numbers, char final_byte) {
  std::size_t n = 0;
  for (std::size_t i = s.find('\x1b'); i != std::string::npos; i = s.find('\x1b', i + 1))
    if (match_csi(s, i, prefix, two_numbers, final_byte) > 0) ++n;
  return n;
}

}  // namespace

PtyTerminal::PtyTerminal() = default;

PtyTerminal::~PtyTerminal() {
  // The pid test matters: kill(-1) would signal every process the user may signal. A program
  // already reaped is skipped because its pid may belong to another process by now.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  if (vt_) vterm_free(vt_);
}

int PtyTerminal::on_sb_pushline(int cols, const void* cells, void* user) {
  auto* self = static_cast<PtyTerminal*>(user);
  const auto* c = static_cast<const VTermScreenCell*>(cells);
  std::string line;
  for (int i = 0; i < cols; ++i) {
    std::string ch = cell_chars(c[i], self->stand_ins_);
    if (c[i].chars[0] == static_cast<uint32_t>(-1)) continue;  // the right half of a wide character
    // Blank cells become spaces so that text further right keeps its distance; rtrim drops the
    // trailing ones.
    line += ch.empty() ? std::string(" ") : ch;
    if (c[i].width == 2) ++i;
  }
  self->scrollback_.push_back(rtrim(line));
  return 1;
}

int PtyTerminal::on_settermprop(int prop, const void* val, void* user) {
  auto* self = static_cast<PtyTerminal*>(user);
  const auto* v = static_cast<const VTermValue*>(val);
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE: self->cursor_visible_ = v->boolean; break;
    case VTERM_PROP_ALTSCREEN: self->alt_screen_ = v->boolean; break;
    case VTERM_PROP_MOUSE: self->mouse_ = v->number; break;
    default: break;
  }
  return 1;
}

// Runs inside vterm_input_write, so it only collects; write_to_emulator filters and sends once
// that call has returned.
void PtyTerminal::on_output(const char* s, std::size_t len, void* user) {
  auto* self = static_cast<PtyTerminal*>(user);
  self->reply_pending_.append(s, len);
}

bool PtyTerminal::start(const Options& options) {
  columns_ = options.columns;
  rows_ = options.rows;
  stand_ins_.set_skin_tones_apart(options.skin_tones_apart);
  // O_NOCTTY keeps the pty from becoming the test process's own controlling terminal, and
  // O_CLOEXEC keeps this descriptor out of the started program.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    error_ = std::string("cannot open a pty: ") + std::strerror(errno);
    return false;
  }
  const char* name = ::ptsname(master_);
  if (!name) {
    error_ = "ptsname failed";
    return false;
  }
  const std::string slave_name = name;
  slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    error_ = std::string("cannot open the pty slave: ") + std::strerror(errno);
    return false;
  }
  winsize ws{};
  // The size is set before the fork, so the program's first size query already sees it.
  ws.ws_col = columns_;
  ws.ws_row = rows_;
  ::ioctl(master_, TIOCSWINSZ, &ws);
  ::tcgetattr(slave_, &modes_before_);

  vt_ = vterm_new(rows_, columns_);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &PtyTerminal::on_output, this);
  screen_ = vterm_obtain_screen(vt_);
  // libvterm keeps the pointer to this table, so it must outlive the call. Being static it is
  // shared by all harness objects; the user pointer tells them apart.
  static VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.settermprop = [](VTermProp p, VTermValue* v, void* u) { return on_settermprop(p, v, u); };
    cb.sb_pushline = [](int cols, const VTermScreenCell* cells, void* u) { return on_sb_pushline(cols, cells, u); };
    return cb;
  }();
  // Callbacks go in before the reset so that the properties the reset reports reach this object.
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);

  std::vector<std::string> env = {"TERM=xterm-256color", "PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8"};
  for (const auto& e : options.env) {
    // Entries are matched by the text before '=': "TERM=dumb" removes "TERM=xterm-256color" and is
    // then appended. The test's own environment is not passed on.
    const std::string key = e.substr(0, e.find('='));
    std::erase_if(env, [&](const std::string& x) { return x.substr(0, x.find('=')) == key; });
    env.push_back(e);
  }
  // These arrays point into options.argv and env, which must stay unchanged until execve. They are
  // built before the fork so that the child allocates nothing.
  std::vector<char*> argv, envp;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  // setsid comes first because only a session leader without a controlling terminal can take one
  // with TIOCSCTTY. execve does no PATH search, so argv[0] must be a path. The exit codes 126 (pty
  // not opened) and 127 (exec failed) show up only in wait_exit.
  if (pid_ == 0) {
    ::setsid();
    const int fd = ::open(slave_name.c_str(), O_RDWR);
    if (fd < 0) ::_exit(126);
    ::ioctl(fd, TIOCSCTTY, 0);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // If the open returned 0, 1 or 2, closing it would take away a standard stream just set up.
    if (fd > 2) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // True means the fork worked, not that the program could be executed.
  return true;
}

namespace {

// How many bytes at the end of `bytes` start a UTF-8 character that is not complete yet.
std::size_t incomplete_utf8_tail(std::string_view bytes) {
  // Three bytes are enough, since an unfinished character has at most three of its four.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A tail of E2 82 gives length 3 > back 2, so two bytes wait; after AC arrives, back is 3 and
    // nothing waits.
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

void PtyTerminal::feed(std::string_view bytes) {
  // The raw log takes the bytes as read, before any are held back or replaced, so it can be ahead
  // of the screen.
  raw_.append(bytes);
  // The terminal model decodes each write on its own: a character split between two reads would
  // show as two replacement characters, so its start waits for the rest.
  std::string chunk = std::move(utf8_carry_);
  chunk.append(bytes);
  const std::size_t tail = incomplete_utf8_tail(chunk);
  utf8_carry_.assign(chunk, chunk.size() - tail, tail);
  chunk.resize(chunk.size() - tail);
  write_to_emulator(stand_ins_.translate(chunk));
}

void PtyTerminal::write_to_emulator(std::string_view bytes) {
  vterm_input_write(vt_, bytes.data(), bytes.size());
  if (reply_pending_.empty()) return;
  // The swap empties the pending buffer, so no reply is sent twice.
  std::string replies;
  replies.swap(reply_pending_);
  if (!answer_cursor_queries_) {
    std::string kept;
    for (std::size_t i = 0; i < replies.size();) {
      // Only "ESC [ row;col R" is cut out and counted; other bytes are copied one at a time.
      if (const std::size_t n = match_csi(replies, i, 0, true, 'R')) {
        ++dropped_cursor_queries_;
        i += n;
      } else {
        kept += replies[i++];
      }
    }
    replies = std::move(kept);
  }
  if (!replies.empty()) send(replies);
}

void PtyTerminal::pump(std::chrono::milliseconds timeout) {
  read_output(timeout);
  // Output went quiet: the last cluster is whole.
  write_to_emulator(stand_ins_.flush());
}

void PtyTerminal::read_output(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool got = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{master_, POLLIN, 0};
    // The first byte may take all the time left; after that, 20 ms of silence ends the read. With
    // a 500 ms timeout and one burst at 100 ms, it returns at about 120 ms.
    const int wait = got ? std::min<int>(20, static_cast<int>(left.count())) : static_cast<int>(left.count());
    const int r = ::poll(&p, 1, wait);
    if (r <= 0) {
      if (got || r < 0) return;
      continue;
    }
    char buf[8192];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;  // EIO once the program is gone
    feed(std::string_view(buf, static_cast<std::size_t>(n)));
    got = true;
  }
}

bool PtyTerminal::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is tested before pumping, so a condition that already holds returns without
  // reading.
  while (!pred()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return pred();
    pump(std::min(left, std::chrono::milliseconds(100)));
  }
  return true;
}

bool PtyTerminal::wait_for(std::string_view pattern, std::chrono::milliseconds timeout) {
  // Rows are joined by newlines, so text wrapped over two rows does not match as one piece.
  return wait_until([&] { return screen_text().find(pattern) != std::string::npos; }, timeout);
}

bool PtyTerminal::wait_for_raw(std::string_view pattern, std::chrono::milliseconds timeout) {
  // The search covers the stream from the start, so a marker written long ago matches at once.
  return wait_until([&] { return raw_.find(pattern) != std::string::npos; }, timeout);
}

void PtyTerminal::send(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = ::write(master_, p, n);
    // Partial writes continue where they stopped and interrupted ones are retried; any other
    // failure drops the rest without a report.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void PtyTerminal::send_paste(std::string_view text) {
  std::string s = "\x1b[200~";
  s += text;
  s += "\x1b[201~";
  send(s);
}

void PtyTerminal::resize(std::uint16_t columns, std::uint16_t rows) {
  columns_ = columns;
  rows_ = rows;
  // The emulator changes size before the pty does, so what the program draws in answer to SIGWINCH
  // meets the new size.
  vterm_set_size(vt_, rows, columns);
  winsize ws{};
  ws.ws_col = columns;
  ws.ws_row = rows;
  ::ioctl(master_, TIOCSWINSZ, &ws);  // the kernel sends SIGWINCH to the foreground group
}

HarnessCell PtyTerminal::cell(int y, int x) const {
  VTermScreenCell c{};
  vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
  HarnessCell h;
  h.text = cell_chars(c, stand_ins_);
  h.width = c.width;
  h.fg = convert(c.fg);
  h.bg = convert(c.bg);
  h.bold = c.attrs.bold;
  h.italic = c.attrs.italic;
  h.reverse = c.attrs.reverse;
  // The underline attribute is a style number; any style counts as underlined.
  h.underline = c.attrs.underline != 0;
  return h;
}

std::string PtyTerminal::row_text(int y) const {
  std::string line;
  for (int x = 0; x < columns_; ++x) {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
    if (c.chars[0] == static_cast<uint32_t>(-1)) continue;
    const std::string ch = cell_chars(c, stand_ins_);
    line += ch.empty() ? std::string(" ") : ch;
    // A wide character adds its text once but takes two columns, so an offset in the string is not
    // a column number.
    if (c.width == 2) ++x;
  }
  return rtrim(line);
}

std::string PtyTerminal::screen_text() const {
  std::string out;
  for (int y = 0; y < rows_; ++y) {
    // Blank rows stay as empty lines, so line n of the text is screen row n.
    if (y > 0) out += '\n';
    out += row_text(y);
  }
  return out;
}

std::pair<int, int> PtyTerminal::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {pos.row, pos.col};
}

std::vector<std::string> PtyTerminal::osc_payloads(int code) const {
  std::vector<std::string> out;
  const std::string start = "\x1b]" + std::to_string(code) + ";";
  for (auto p = raw_.find(start); p != std::string::npos; p = raw_.find(start, p + 1)) {
    const std::size_t body = p + start.size();
    std::size_t end = body;
    while (end < raw_.size() && raw_[end] != '\x07' && raw_[end] != '\x1b') ++end;
    if (end >= raw_.size()) break;  // not finished yet
    out.push_back(raw_.substr(body, end - body));
  }
  return out;
}

int PtyTerminal::keyboard_flag_depth() const {
  // Each sequence counts as one, whatever number it carries; more pops than pushes give a negative
  // depth.
  return static_cast<int>(count_csi(raw_, '>', false, 'u')) - static_cast<int>(count_csi(raw_, '<', false, 'u'));
}

bool PtyTerminal::bracketed_paste_on() const {
  const auto on = raw_.rfind("\x1b[?2004h");
  const auto off = raw_.rfind("\x1b[?2004l");
  if (on == std::string::npos) return false;
  return off == std::string::npos || on > off;
}

termios PtyTerminal::modes_now() const {
  // Read through the harness's own slave descriptor, so this also works after the program has
  // ended.
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

bool PtyTerminal::same_modes(const termios& a, const termios& b) {
  // Fields are compared one by one; line speeds and padding play no part.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::optional<int> PtyTerminal::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Draining comes before each check, because a program blocked on a full pty could not exit. A
    // zero timeout still gets one round.
    pump(std::chrono::milliseconds(20));
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // From here on neither the destructor nor kill_program signals this pid.
      reaped_ = true;
      // Picks up output the program left in the pty just before it ended. The value returned is
      // the raw wait status, to be read with WIFEXITED and the like.
      pump(std::chrono::milliseconds(50));
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

void PtyTerminal::kill_program(int signo) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

}  // namespace tevra::testing
