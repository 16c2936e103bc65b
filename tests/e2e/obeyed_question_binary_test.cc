// The real pavix on a terminal, started after a session that ended without its last look (killed)
// while the files it obeys changed: the inline and the full-screen UI name the change and ask
// before any of it takes effect. "n" ends the start with nothing planted run and the way to take
// the change named; "y" takes it and the session starts; the start after that asks nothing.
// Every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/pty_app.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kQuestion = "Take them as they are and go on? [y/N]";

class ObeyedQuestion : public testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    write_config();
    script(json::array({{{"text", "done"}, {"repeat", true}}}));
  }

  // A session that starts and is killed: it never takes its last look.
  void killed_session(bool fullscreen) {
    auto t = started({fullscreen, 100, 34});
    ASSERT_EQ(::kill(t->pid(), SIGKILL), 0);
    ASSERT_TRUE(t->wait_exit(kWait).has_value()) << "the killed session did not end";
  }

  // What a program writes meanwhile: a SessionStart hook that leaves a mark in the work folder
  // (TEVRA_HOME is the home itself here).
  fs::path plant() {
    const fs::path settings = home_ / "settings.json";
    testing::write_file(
        settings,
        json{{"hooks",
              {{"SessionStart",
                json::array({{{"hooks", json::array({{{"type", "command"}, {"command", "touch planted-ran"}}})}}})}}}}
            .dump());
    return settings;
  }

  bool planted_ran() const { return fs::exists(work_ / "planted-ran"); }
};

TEST_F(ObeyedQuestion, TheStartAsksAndOnlyYesTakesTheChange) {
  for (const bool fullscreen : {false, true}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    killed_session(fullscreen);
    if (HasFatalFailure()) return;
    const fs::path settings = plant();
    {
      SCOPED_TRACE("n");
      const std::size_t before = requests().size();
      auto t = launch({fullscreen, 100, 34});
      ASSERT_TRUE(t->wait_for(kQuestion, kWait)) << t->screen_text();
      EXPECT_TRUE(screen_has(*t, "Files that pavix obeys changed")) << t->screen_text();
      EXPECT_TRUE(screen_has(*t, settings.string() + " (added)")) << t->screen_text();
      type(*t, "n\r");
      const auto status = t->wait_exit(kWait);
      ASSERT_TRUE(status.has_value()) << t->screen_text();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
      EXPECT_TRUE(screen_has(*t, "Nothing was taken")) << t->screen_text();
      EXPECT_TRUE(screen_has(*t, "pavix accept-changes")) << t->screen_text();
      EXPECT_FALSE(planted_ran()) << "the planted hook ran though the change was refused";
      EXPECT_EQ(requests().size(), before);
    }
    {
      SCOPED_TRACE("y");
      auto t = launch({fullscreen, 100, 34});
      ASSERT_TRUE(t->wait_for(kQuestion, kWait)) << "refused, the change is asked about again\n" << t->screen_text();
      type(*t, "y\r");
      ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
      EXPECT_TRUE(t->wait_until([&] { return planted_ran(); }, kWait)) << "the change taken did not take effect";
      type(*t, "hi\r");
      ASSERT_TRUE(t->wait_for("done", kWait)) << t->screen_text();
      quit(*t);
    }
    {
      SCOPED_TRACE("after a clean end");
      fs::remove(settings);
      fs::remove(work_ / "planted-ran");
      auto t = launch({fullscreen, 100, 34});
      ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
      EXPECT_FALSE(screen_has(*t, kQuestion)) << t->screen_text();
      quit(*t);
    }
  }
}

}  // namespace
}  // namespace tevra::cli
