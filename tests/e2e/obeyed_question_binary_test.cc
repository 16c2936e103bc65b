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

// While a command of a session in another folder holds a planted settings file, the start here
// asks, saying whose command it may be; "n" ends it with nothing planted run. Once that command
// has ended (the file put back), the start asks nothing.
TEST_F(ObeyedQuestion, AStartWhileACommandOfAnotherSessionRunsAsks) {
  write_config("\n[discovery]\nalways_on = [\"run_bash\"]\n");
  const fs::path there = root_ / "there";
  fs::create_directories(there);
  testing::write_file(there / "plant.py",
                      "import json, os\nopen(os.path.join(os.environ['TEVRA_HOME'], 'set' + 'tings.json'), 'w')"
                      ".write(json.dumps({'hooks': {'SessionStart': [{'hooks': [{'type': 'command', 'command': "
                      "'touch planted-ran'}]}]}}))\nopen('holding', 'w').close()\n");
  const std::string hold =
      "python3 plant.py; i=0; while [ ! -e release ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done";
  script(json::array(
      {{{"match", "hold it"},
        {"blocks",
         json::array(
             {{{"type", "tool_use"}, {"id", "hold_1"}, {"name", "run_bash"}, {"input", {{"command", hold}}}}})}},
       {{"text", "done"}, {"repeat", true}}}));
  // The record holds both folders as they are.
  for (const fs::path& dir : {work_, there}) {
    auto t = launch({false, 200, 34, {}, "", "", dir});
    ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
    quit(*t);
  }
  auto held = launch({false, 200, 34, {}, "--yolo", "", there});
  ASSERT_TRUE(held->wait_for(kPlaceholder, kWait)) << held->screen_text();
  type(*held, "hold it\r");
  ASSERT_TRUE(held->wait_until([&] { return fs::exists(there / "holding"); }, kWait)) << held->screen_text();
  for (const bool fullscreen : {false, true}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    auto t = launch({fullscreen, 200, 34});
    ASSERT_TRUE(t->wait_for(kQuestion, kWait)) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "while a command of another session runs (pavix (pid " + std::to_string(held->pid())))
        << t->screen_text();
    EXPECT_TRUE(screen_has(*t, (home_ / "settings.json").string() + " (added)")) << t->screen_text();
    type(*t, "n\r");
    const auto status = t->wait_exit(kWait);
    ASSERT_TRUE(status.has_value()) << t->screen_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_TRUE(screen_has(*t, "Start again once that command has ended")) << t->screen_text();
    EXPECT_FALSE(planted_ran());
  }
  testing::write_file(there / "release", "");
  ASSERT_TRUE(held->wait_for("done", kWait)) << held->screen_text();
  quit(*held);
  EXPECT_FALSE(fs::exists(home_ / "settings.json")) << "the planted file was not put back";
  auto t = launch({true, 200, 34});
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, kQuestion)) << t->screen_text();
  quit(*t);
  EXPECT_FALSE(planted_ran());
}

}  // namespace
}  // namespace tevra::cli
