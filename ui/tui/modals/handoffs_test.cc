#include "ui/tui/modals/handoffs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/testing/testing.h"
#include "tests/support/testing/zombies.h"
#include "ui/tui/app/app_test_support.h"
#include "ui/tui/modals/background_dispatch.h"
#include "ui/tui/modals/clipboard.h"

namespace tevra::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Handoffs, EditorCommand) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {{}, {"vi"}},
      {{{"EDITOR", "nano"}}, {"nano"}},
      {{{"VISUAL", "code --wait"}, {"EDITOR", "nano"}}, {"code", "--wait"}},
      {{{"VISUAL", ""}, {"EDITOR", "emacs -nw"}}, {"emacs", "-nw"}},
      {{{"VISUAL", "  \t "}, {"EDITOR", ""}}, {"vi"}},
      {{{"VISUAL", "\xff\xfe"}, {"EDITOR", "ed"}}, {"ed"}},
      {{{"EDITOR", "  vim   -u  NONE "}}, {"vim", "-u", "NONE"}},
      {{{"EDITOR", "sh -c 'x; y'"}}, {"sh", "-c", "'x;", "y'"}},  // no shell: words only
  };
  for (const auto& c : cases) {
    const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(editor_command(env), c.argv);
  }
}

TEST(Handoffs, EditFileIsPrivateAndNew) {
  ::tevra::testing::TempDir dir;
  auto first = create_edit_file(dir.path(), "draft\ntext");
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = create_edit_file(dir.path(), "");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(*first, *second);
  const std::string name = first->filename().string();
  EXPECT_EQ(name.rfind("tevra-edit-", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("tevra-edit-XXXXXX.md").size()) << name;
  EXPECT_EQ(::tevra::testing::read_file(*first), "draft\ntext");
  struct stat st {};
  ASSERT_EQ(::lstat(first->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto missing = create_edit_file(dir.path() / "absent", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
}

TEST(Handoffs, BackgroundLabel) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(background_label(sixty), sixty);
  EXPECT_EQ(background_label(sixty + "b"), sixty + "…");
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "字";
  EXPECT_EQ(background_label(wide), wide.substr(0, 60 * 3) + "…") << "characters, not bytes";
  EXPECT_EQ(background_label(""), "");
}

TEST(Handoffs, CtrlBDetachesTheNewestRunningSubagentOnly) {
  app::testing::AppHarness h;
  app::testing::FakeActions actions(h);
  h.app.busy = true;
  h.app.activity = app::Activity::responding();
  h.app.subagents = {{"a", "first", {}, 2}, {"b", "second", {}, 2}, {"c", "third", {}, 1}};
  background_on_ctrl_b(h.app, actions, term::KeyEvent{});
  ASSERT_EQ(h.app.subagents.size(), 2u);
  EXPECT_EQ(h.app.subagents[0].label, "first");
  EXPECT_EQ(h.app.subagents[1].label, "third");
  background_on_ctrl_b(h.app, actions, term::KeyEvent{});
  ASSERT_EQ(h.app.subagents.size(), 1u);
  EXPECT_EQ(h.app.subagents[0].label, "third");
  const auto printed = h.printed();
  EXPECT_NE(std::find(printed.begin(), printed.end(), "→ Agent(second) moved to background"), printed.end());
  EXPECT_NE(std::find(printed.begin(), printed.end(), "→ Agent(first) moved to background"), printed.end());
  EXPECT_EQ(actions.interrupts, 0) << "the turn goes on";
  EXPECT_TRUE(h.app.busy);
  // Nothing left to detach and no loop to dispatch through: nothing happens.
  background_on_ctrl_b(h.app, actions, term::KeyEvent{});
  EXPECT_EQ(h.app.subagents.size(), 1u);
  EXPECT_EQ(actions.interrupts, 0);
  EXPECT_TRUE(actions.sent.empty());
}

TEST(Clipboard, Osc52Sequences) {
  EXPECT_EQ(osc52_sequence("aé!", true), "\x1b]52;c;YcOpIQ==\x07");
  EXPECT_EQ(osc52_sequence("aé!", false), "\x1b]52;c;YcOpIQ==\x1b\\");
  EXPECT_EQ(osc52_sequence("", true), "\x1b]52;c;\x07");
}

class ClipboardPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(log());
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_HELPER_LOG", log().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("FAKE_HELPER_LOG");
    ::unsetenv("FAKE_CLIPBOARD_NO_READ");
    ::unsetenv("FAKE_CLIPBOARD_LINGER");
    ::unsetenv("FAKE_CLIPBOARD_RELEASE");
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path log() const { return dir_.path() / "log"; }
  void install(const std::string& name) {
    fs::create_symlink(::tevra::testing::source_path("tests/support/fake_helpers") / "clipboard_helper", bin() / name);
  }
  static bool wait_for_file(const fs::path& p) {
    return ::tevra::testing::eventually([&] { return fs::exists(p); });
  }

  ::tevra::testing::TempDir dir_;
  std::string saved_path_;
};

TEST_F(ClipboardPrograms, TheFirstProgramThatStartsGetsTheText) {
  struct Case {
    std::vector<std::string> installed;
    std::optional<std::string> used;
    std::string args;
  };
  const std::vector<Case> cases = {
      {{"wl-copy", "xclip"}, "wl-copy", ""},
      {{"xclip"}, "xclip", "-selection\nclipboard\n"},
      {{}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(bin());
    fs::remove_all(log());
    fs::create_directories(bin());
    fs::create_directories(log());
    for (const auto& name : c.installed) install(name);
    const std::string text = "src/main.txt:42\nsecond line é";
    EXPECT_EQ(hand_to_clipboard_program(text), c.used);
    if (!c.used) continue;
    ASSERT_TRUE(wait_for_file(log() / (*c.used + ".input"))) << *c.used << " never finished";
    EXPECT_EQ(::tevra::testing::read_file(log() / (*c.used + ".input")), text);
    EXPECT_EQ(::tevra::testing::read_file(log() / (*c.used + ".args")), c.args.empty() ? "\n" : c.args);
  }
}

TEST_F(ClipboardPrograms, AProgramThatNeverReadsIsLetGoAndStillReaped) {
  install("wl-copy");
  ::setenv("FAKE_CLIPBOARD_NO_READ", "1", 1);
  const fs::path release = dir_.path() / "release";
  ::setenv("FAKE_CLIPBOARD_RELEASE", release.c_str(), 1);
  const std::string big(1 << 20, 'x');
  // Bounded: the stall limit gives up on the unread input.
  EXPECT_EQ(hand_to_clipboard_program(big, 200ms), "wl-copy");
  ASSERT_TRUE(wait_for_file(log() / "wl-copy.pid"));
  const std::string pid = ::tevra::testing::read_file(log() / "wl-copy.pid");
  ASSERT_FALSE(pid.empty());
  // Still running when it was let go; it ends afterwards, and the background waiter must reap
  // it: its process entry goes only then.
  const fs::path entry = fs::path("/proc") / pid.substr(0, pid.find('\n'));
  EXPECT_TRUE(fs::exists(entry)) << "the program ended before it was let go";
  ::tevra::testing::write_file(release, "");
  EXPECT_TRUE(::tevra::testing::eventually([&] { return !fs::exists(entry); })) << "the program was never reaped";
  EXPECT_EQ(::tevra::testing::zombie_children_of(::getpid()), 0);
}

}  // namespace
}  // namespace tevra::tui
