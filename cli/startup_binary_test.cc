// Start-up choices and headless output as a user meets them through the real executable: the
// reply language, the environment switches and what a plain run prints,
// against the scripted model service with HOME in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class StartupBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start().has_value());
    fs::create_directories(work_);
    fs::create_directories(home_ / ".pavix");
  }

  void config(const std::string& always_on = "[]") {
    testing::write_file(home_ / ".pavix/config.toml",
                        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = \"fake-model\"\n"
                        "api_key = \"test-key\"\nbase_url = \"" +
                            server_.base_url() + "/v1/chat/completions\"\n\n[discovery]\nalways_on = " + always_on + "\n");
  }
  void script(const json& answers) { ASSERT_TRUE(server_.set_script_json(answers).has_value()); }

  testing::PavixRun run(const std::vector<std::string>& args,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work_;
    o.home = home_;
    o.env = {{"PAVIX_LANGUAGE", std::nullopt}, {"PAVIX_HOME", std::nullopt}, {"TEVRA_DISABLE_MEMORY", std::nullopt}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.limit = 60s;
    return testing::run_pavix(o, args);
  }

  // The whole body of the last chat request, as text.
  std::string last_request_body() {
    const auto requests = server_.requests();
    if (requests.empty()) return {};
    return requests.back()["body"].dump();
  }

  testing::TempDir tmp_{"pavix-startup"};
  fs::path home_ = fs::canonical(tmp_.path()) / "home";
  fs::path work_ = fs::canonical(tmp_.path()) / "work";
  fake_model::FakeModelServer server_;
};

// The reply language, from the option or from the environment, reaches the system prompt as a
// section of its own; without one the prompt has no such section.
TEST_F(StartupBinary, TheReplyLanguageReachesTheSystemPrompt) {
  config();
  script(json::array({json{{"text", "ok"}, {"repeat", true}}}));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string expected;  // empty: no language section
  };
  const std::vector<Case> cases = {
      {{"-p", "hi", "--language", "Japanese"}, {}, "Always reply in Japanese"},
      {{"-p", "hi"}, {{"PAVIX_LANGUAGE", "French"}}, "Always reply in French"},
      {{"-p", "hi", "--language", "German"}, {{"PAVIX_LANGUAGE", "French"}}, "Always reply in German"},
      {{"-p", "hi"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.empty() ? "no language" : c.expected);
    const auto r = run(c.args, c.env);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string body = last_request_body();
    ASSERT_FALSE(body.empty()) << "no request reached the model";
    if (c.expected.empty()) {
      EXPECT_EQ(body.find("# Language"), std::string::npos) << body;
    } else {
      EXPECT_NE(body.find("# Language\\n" + c.expected), std::string::npos) << body;
    }
  }
}

// Every boolean switch reads "on" as on and "off" as off, the same way.
TEST_F(StartupBinary, SwitchesReadOnAndOffAlike) {
  config();
  script(json::array({json{{"text", "ok"}, {"repeat", true}}}));
  testing::write_file(work_ / "AGENTS.md", "Remember the marker zebra-1729.\n");
  struct Case {
    std::optional<std::string> value;
    bool memory_loaded;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"on", false}, Case{" ON ", false}, Case{"yes", false},
                        Case{"off", true}, Case{"maybe", true}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const auto r = run({"-p", "hi"}, {{"TEVRA_DISABLE_MEMORY", c.value}});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(last_request_body().find("zebra-1729") != std::string::npos, c.memory_loaded);
  }
}

// A plain run that ends through the final-answer tool prints the answer's summary.
TEST_F(StartupBinary, APlainRunPrintsTheFinalAnswersSummary) {
  config(R"(["final_answer"])");
  script(json::array({fake_model::tool_call_answer(
                          "f1", "final_answer",
                          {{"summary", "Renamed 3 files."}, {"status", "complete"}, {"artifacts", json::array()}}),
                      json{{"text", "should not be asked"}, {"repeat", true}}}));
  const auto r = run({"-p", "finish up", "--final-answer-tool"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Renamed 3 files.\n") << r.err;

  // A summary the model also wrote out is not printed twice.
  script(json::array({json{{"blocks", json::array({{{"type", "text"}, {"text", "Renamed 3 files."}},
                                                   {{"type", "tool_use"},
                                                    {"id", "f2"},
                                                    {"name", "final_answer"},
                                                    {"input",
                                                     {{"summary", "Renamed 3 files."},
                                                      {"status", "complete"},
                                                      {"artifacts", json::array()}}}}})}},
                      json{{"text", "should not be asked"}, {"repeat", true}}}));
  const auto again = run({"-p", "finish up", "--final-answer-tool"});
  ASSERT_FALSE(again.timed_out);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Renamed 3 files.\n") << again.err;
}

}  // namespace
}  // namespace tevra::cli
