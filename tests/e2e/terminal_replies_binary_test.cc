// What a terminal writes back to the program is no key, through the real pavix on a pseudo-terminal:
// an operating-system-command reply ended by BEL or by ST neither opens the editor (BEL is Ctrl+G's
// byte) nor types its payload into the composer. Every wait is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/e2e/pty_app.h"
#include "tests/support/testing/testing.h"

namespace tevra::tui::terminal_replies {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TerminalRepliesBinary : public ::tevra::testing::PtyApp {};

TEST_F(TerminalRepliesBinary, AnOscReplyIsNoKey) {
  write_config();
  // An editor that leaves a mark and the text as it was.
  const fs::path editor = root_ / "editor.sh";
  const fs::path mark = root_ / "editor-ran";
  ::tevra::testing::write_file(editor, "#!/bin/sh\ntouch '" + mark.string() + "'\n");
  fs::permissions(editor, fs::perms::owner_all);
  auto t = started({true, 100, 34, {"VISUAL=" + editor.string(), "EDITOR=" + editor.string()}});
  type(*t, "typed");
  for (const char* reply : {"\x1b]11;rgb:0000/0000/0000\x07", "\x1b]10;rgb:ffff/ffff/ffff\x1b\\"}) {
    SCOPED_TRACE(reply[2] == '1' && reply[3] == '1' ? "ended by BEL" : "ended by ST");
    type(*t, reply, 500ms);
    EXPECT_FALSE(fs::exists(mark)) << "the reply's BEL opened the editor";
    EXPECT_FALSE(screen_has(*t, "rgb:")) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "typed")) << t->screen_text();
  }
  // Ctrl+G itself still opens the editor.
  type(*t, "\x07");
  EXPECT_TRUE(t->wait_until([&] { return fs::exists(mark); }, kWait)) << t->screen_text();
  // The terminal comes back a moment after the editor ends; a key sent before that is the
  // terminal's own (Ctrl+U erases its line), so the composer is cleared once pavix reads keys again.
  EXPECT_TRUE(t->wait_until([&] { return screen_has(*t, "typed"); }, kWait)) << t->screen_text();
  bool cleared = false;
  for (int i = 0; i < 20 && !cleared; ++i) {
    type(*t, "\x15");
    cleared = t->wait_until([&] { return !screen_has(*t, "typed"); }, 500ms);
  }
  EXPECT_TRUE(cleared) << "the composer still holds the typed text after 20 Ctrl+U\n" << t->screen_text();
  quit(*t);
}

}  // namespace
}  // namespace tevra::tui::terminal_replies
