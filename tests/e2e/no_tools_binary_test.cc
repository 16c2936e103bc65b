// Runs without tools (--no-tools) as a user meets them: the real pavix, headless, through the line
// REPL and on a pseudo-terminal, against the scripted model server. With the default
// configuration, whose always_on list names built-in tools, such a run starts and sends its
// request without a tool list; a misspelt always_on name is still refused when tools are on.
// Every wait is bounded.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/pty_app.h"
#include "tests/support/testing/pavix_run.h"

namespace tevra::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kMisspelt = "[discovery]\nalways_on = [\"grep\", \"grepp\"]\n";
constexpr const char* kRefusal = "discovery.always_on contains unknown tool: grepp";

class NoToolsBinary : public ::tevra::testing::PtyApp {
 protected:
  testing::PavixRun run(const std::vector<std::string>& args, std::optional<std::string> input) {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work_;
    o.home = home_;
    o.input = std::move(input);
    o.limit = 60s;
    return testing::run_pavix(o, args);
  }

  // Whether the last chat request after the first `from` requests carried a tool list; nullopt
  // when none came.
  std::optional<bool> last_request_had_tools(std::size_t from = 0) const {
    const auto r = requests();
    for (std::size_t i = r.size(); i > from; --i) {
      const json& q = r[i - 1];
      if (q.value("path", "").ends_with("/chat/completions")) return q["body"].contains("tools");
    }
    return std::nullopt;
  }
};

TEST_F(NoToolsBinary, ARunWithoutToolsStartsWhateverAlwaysOnNames) {
  struct Case {
    const char* what;
    std::string config;  // after the profile: none keeps every default
    std::vector<std::string> args;
    std::optional<std::string> input;  // standard input: none runs headless with -p
    int code;
    std::optional<bool> tools;  // whether the request had a tool list; none: no request
  };
  const std::vector<Case> cases = {
      {"headless, the default configuration", "", {"-p", "hi", "--no-tools"}, std::nullopt, 0, false},
      {"headless, a user's list with a misspelt name", kMisspelt, {"-p", "hi", "--no-tools"}, std::nullopt, 0, false},
      {"the REPL, the default configuration", "", {"--no-tools"}, "hi\n", 0, false},
      {"the REPL, a user's list with a misspelt name", kMisspelt, {"--no-tools"}, "hi\n", 0, false},
      {"headless with tools, the default configuration", "", {"-p", "hi"}, std::nullopt, 0, true},
      {"headless with tools, a misspelt name", kMisspelt, {"-p", "hi"}, std::nullopt, 1, std::nullopt},
      {"the REPL with tools, a misspelt name", kMisspelt, {}, "hi\n", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(c.config);
    const std::size_t before = requests().size();
    script(json::array({{{"text", "NO-TOOLS-ANSWER"}, {"repeat", true}}}));
    const testing::PavixRun r = run(c.args, c.input);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(last_request_had_tools(before), c.tools);
    if (c.tools) {
      EXPECT_NE(r.out.find("NO-TOOLS-ANSWER"), std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.err.find("always_on"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(kRefusal), std::string::npos) << r.err;
    }
  }
}

TEST_F(NoToolsBinary, TheFullScreenStartWithoutToolsTakesAPrompt) {
  write_config();
  script(json::array({{{"text", "NO-TOOLS-ANSWER"}, {"repeat", true}}}));
  for (const bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    Launch l;
    l.fullscreen = fullscreen;
    l.args = "--no-tools";
    auto t = started(l);
    type(*t, "hi\r");
    ASSERT_TRUE(t->wait_for("NO-TOOLS-ANSWER", kWait)) << t->screen_text();
    EXPECT_EQ(last_request_had_tools(), false);
    quit(*t);
  }
}

TEST_F(NoToolsBinary, TheFullScreenStartWithToolsRefusesAMisspeltName) {
  write_config(kMisspelt);
  auto t = launch(Launch{});
  const std::optional<int> status = t->wait_exit(kWait);
  ASSERT_TRUE(status.has_value()) << "pavix did not end\n" << t->screen_text();
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(t->raw().find(kRefusal), std::string::npos) << t->raw();
  EXPECT_EQ(last_request_had_tools(), std::nullopt);
}

}  // namespace
}  // namespace tevra::cli
