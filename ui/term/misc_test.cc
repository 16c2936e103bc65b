// Small pieces of the toolkit: styled text from SGR output, QR text, sequences, the writer,
// style patching, the restore bytes and the measure of how the terminal draws emoji clusters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "ui/term/ansi.h"
#include "ui/term/ansi_text.h"
#include "ui/term/cluster_probe.h"
#include "ui/term/qr.h"
#include "ui/term/sequences.h"
#include "ui/term/tty.h"

namespace tevra::term {
namespace {

// A pseudo-terminal pair, closed at the end of the test.
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master = -1;
  int slave = -1;
};

TEST(AnsiToText, ColoursAndAttributesOnly) {
  Text t = ansi_to_text(
      "a\x1b[1;31mb\x1b[58;2;254;204;0m\x1b]8;;http://x\x07"
      "c\x1b[0m\r\nd\x1b[2J\x07"
      "e\x1b[38;5;42mf");
  ASSERT_EQ(t.lines.size(), 2u);
  const Line& l0 = t.lines[0];
  EXPECT_EQ(l0.plain(), "abc");
  ASSERT_EQ(l0.spans.size(), 2u);
  EXPECT_EQ(l0.spans[1].style.fg, colors::kRed);
  EXPECT_TRUE(l0.spans[1].style.add_modifier & mods::kBold);
  EXPECT_FALSE(l0.spans[1].style.underline_color.has_value());  // never forged into a link marker
  const Line& l1 = t.lines[1];
  EXPECT_EQ(l1.plain(), "def");
  EXPECT_EQ(l1.spans.back().style.fg, Color::indexed(42));
}

TEST(QrText, ShapeOfVersionOne) {
  auto drawn = qr_text("HELLO");
  ASSERT_TRUE(drawn) << drawn.error();
  const std::optional<std::string>& q = *drawn;
  ASSERT_TRUE(q);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = q->find('\n', start);
    lines.push_back(q->substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 11u);
  for (const auto& l : lines) {
    std::size_t chars = 0;
    for (unsigned char c : l)
      if ((c & 0xC0) != 0x80) ++chars;
    EXPECT_EQ(chars, 21u);
  }
  // The last line has no lower module row: only " " and "▀".
  EXPECT_EQ(lines.back().find("█"), std::string::npos);
  EXPECT_EQ(lines.back().find("▄"), std::string::npos);
  // The finder pattern's dark ring starts the first line: dark, dark (blank) over the corner.
  EXPECT_EQ(lines[0].substr(0, 1), " ");
  auto too_long = qr_text(std::string(8000, 'x'));
  ASSERT_TRUE(too_long) << too_long.error();
  EXPECT_FALSE(too_long->has_value());
}

// The library is opened by the first code drawn: a missing one is an error that names it, every
// time, and not a blank code.
TEST(QrText, AMissingLibraryIsAnErrorNamingIt) {
  for (int round = 0; round < 2; ++round) {
    auto drawn = qr_text("HELLO", "libpavix-absent-qrencode.so.4");
    ASSERT_FALSE(drawn);
    EXPECT_NE(drawn.error().find("QR code library libpavix-absent-qrencode.so.4"), std::string::npos) << drawn.error();
    // The loader's reason follows, without naming the library a second time.
    EXPECT_NE(drawn.error().find("cannot open shared object file"), std::string::npos) << drawn.error();
    EXPECT_EQ(drawn.error().find("libpavix-absent-qrencode.so.4: libpavix-absent-qrencode.so.4"), std::string::npos)
        << drawn.error();
  }
  // A library without the encoder's entry points is refused with the names it lacks.
  auto wrong = qr_text("HELLO", "libc.so.6");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("missing QRcode_encodeString, QRcode_encodeData, QRcode_free"), std::string::npos)
      << wrong.error();
}

TEST(Sequences, Osc52TerminatorsAndMoves) {
  EXPECT_EQ(seq::osc52_copy("hi", seq::OscEnd::kSt), "\x1b]52;c;aGk=\x1b\\");
  EXPECT_EQ(seq::osc52_copy("hi", seq::OscEnd::kBel), "\x1b]52;c;aGk=\x07");
  EXPECT_EQ(seq::move_to(0, 0), "\x1b[1;1H");
  EXPECT_EQ(seq::scroll_region(0, 7), "\x1b[1;8r");
}

TEST(Writer, SendsCrLfItself) {
  Writer w = Writer::memory();
  w.write_text("a\nb\r\nc");
  w.write("\n");
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(w.captured(), "a\r\nb\r\nc\n");
}

TEST(Style, PatchAddsAndRemoves) {
  Style base = Style{}.set_fg(colors::kRed).add(mods::kBold | mods::kItalic);
  Style over = Style{}.set_bg(colors::kBlue).remove(mods::kBold);
  Style p = base.patch(over);
  EXPECT_EQ(p.fg, colors::kRed);
  EXPECT_EQ(p.bg, colors::kBlue);
  EXPECT_EQ(p.add_modifier, mods::kItalic);
  EXPECT_EQ(p.sub_modifier, mods::kBold);
}

TEST(Restore, SequenceFollowsTheModesOn) {
  note_mode(Mode::kBracketedPaste, true);
  note_mode(Mode::kKeyboardFlags, true);
  std::string s = restore_sequence();
  EXPECT_NE(s.find(seq::kShowCursor), std::string::npos);
  EXPECT_NE(s.find(seq::kBracketedPasteOff), std::string::npos);
  EXPECT_LT(s.find(seq::kPopKeyboardFlags), s.find(seq::kBracketedPasteOff));
  EXPECT_EQ(s.find(seq::kLeaveAltScreen), std::string::npos);
  note_mode(Mode::kAltScreen, true);
  s = restore_sequence();
  EXPECT_LT(s.find(seq::kPopKeyboardFlags), s.find(seq::kLeaveAltScreen));
  for (Mode m : {Mode::kBracketedPaste, Mode::kKeyboardFlags, Mode::kAltScreen}) note_mode(m, false);
  EXPECT_EQ(restore_sequence().find(seq::kBracketedPasteOff), std::string::npos);
}

TEST(Tty, RawModeIsAppliedAgainAfterSomeoneChangedIt) {
  const Pty pty;
  ASSERT_GE(pty.slave, 0);
  const int slave = pty.slave;
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(reapply_raw_mode().has_value()) << "off: nothing to do";
  ASSERT_TRUE(enable_raw_mode(slave).has_value());
  // A shell puts its own modes back while the program is stopped.
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &before), 0);
  ASSERT_TRUE(enable_raw_mode(slave).has_value());
  termios t{};
  ::tcgetattr(slave, &t);
  EXPECT_TRUE(t.c_lflag & ICANON) << "enable does nothing while its record says on";
  ASSERT_TRUE(reapply_raw_mode().has_value());
  ::tcgetattr(slave, &t);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
  ASSERT_TRUE(disable_raw_mode().has_value());
  ::tcgetattr(slave, &t);
  EXPECT_EQ(t.c_lflag, before.c_lflag);
}

TEST(Tty, AProgramLeavingRawModeBehindDoesNotChangeTheModesRestoredAtTheEnd) {
  const Pty pty;
  ASSERT_GE(pty.slave, 0);
  const int slave = pty.slave;
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int old_out = output_fd();
  set_output_fd(sink);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(enable_raw_mode(slave).has_value());
  const SuspendedModes suspended = suspend_terminal(false);
  termios t{};
  ::tcgetattr(slave, &t);
  EXPECT_TRUE(t.c_lflag & ICANON) << "the editor gets the modes from before";
  // The editor dies in raw mode.
  termios raw = t;
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  resume_terminal(suspended);
  EXPECT_TRUE(raw_mode_enabled());
  ASSERT_TRUE(disable_raw_mode().has_value());
  ::tcgetattr(slave, &t);
  EXPECT_EQ(t.c_lflag, before.c_lflag);
  EXPECT_EQ(t.c_iflag, before.c_iflag);
  EXPECT_EQ(t.c_oflag, before.c_oflag);
  set_output_fd(old_out);
  ::close(sink);
}

TEST(Ansi, ColourParams) {
  EXPECT_EQ(ansi::fg_param(colors::kRed), "31");
  EXPECT_EQ(ansi::fg_param(colors::kLightRed), "91");
  EXPECT_EQ(ansi::bg_param(Color::indexed(7)), "48;5;7");
  EXPECT_EQ(ansi::fg_param(Color::reset()), "39");
  std::string out;
  ansi::append_underline_color(out, Color::indexed(9));
  EXPECT_EQ(out, "\x1b[58:5:9m");
}

// The terminal's answers decide how emoji clusters are measured: the cursor past a skin-toned
// emoji at four columns (its parts) means tones are drawn apart; at two, as one glyph; no answer
// leaves what was measured so far.
TEST(ClusterProbe, TheTerminalsAnswersDecideTheMeasure) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::size_t>> answers;  // for the skin tone, then the ZWJ family
    base::ClusterDrawing drawing;
  };
  const Case cases[] = {
      {"one glyph each", {2, 2}, {}},
      {"tones apart", {4, 2}, {.modifier_apart = true}},
      {"both apart", {4, 6}, {.modifier_apart = true, .zwj_apart = true}},
      {"no answer", {std::nullopt, 6}, {}},
      {"an answer that fits neither", {3, 5}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t asked = 0;
    std::vector<std::string> samples;
    const base::ClusterDrawing d = measure_cluster_drawing([&](std::string_view sample) {
      samples.emplace_back(sample);
      return c.answers.at(asked++);
    });
    EXPECT_EQ(d, c.drawing);
    EXPECT_EQ(samples.front(), "\U0001F44D\U0001F3FD");
  }
}

}  // namespace
}  // namespace tevra::term
