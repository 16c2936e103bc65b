// Values known to be secret (the profile's API key, every secrets.env value) against the real
// pavix: whatever name or path brings one into a tool result (a variable printed by name, a
// project file read or searched, a hook's context, an MCP server's answer), the model, the front end's stream and the
// session log get it masked, while ordinary text that a short setting holds stays as it is. And
// the start-up's warning about secrets.env names the variables that run code, not plain settings.
// Every wait is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/headless_probe.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSetting = "Zq7-probe-setting-4417";  // secrets.env, under a name no key has
constexpr const char* kApiKey = "probe-api-key-7Q2-0042";   // the profile's API key

class SecretsBinary : public probe::ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    write_config("always_on = [\"run_bash\", \"read_file\", \"grep\"]\n");
    const fs::path config = home_ / ".pavix" / "config.toml";
    testing::write_file(config, replace_key(testing::read_file(config)));
    testing::write_file(home_ / ".pavix" / "secrets.env",
                        std::string("PROBE_SETTING=") + kSetting + "\nNODE_ENV=production\nPROBE_HOST=localhost\n");
  }

  static std::string replace_key(std::string text) {
    const std::string from = "api_key = \"test-key\"";
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) text.replace(at, from.size(), std::string("api_key = \"") + kApiKey + "\"");
    return text;
  }

  // Every session log's text.
  std::string session_logs() const {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_ / ".pavix" / "sessions", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".jsonl") all += testing::read_file(it->path());
    }
    return all;
  }
};

TEST_F(SecretsBinary, KnownSecretsNeverReachTheModelInAToolResult) {
  testing::write_file(work_ / "notes.txt", std::string("deploy with ") + kSetting + " now\n");
  testing::write_file(work_ / ".env.local", std::string("KEY=") + kApiKey + "\n");
  // A hook of the user's (whose settings are in the folder TEVRA_HOME names) that hands the
  // model the value as context after every command.
  testing::write_file(
      home_ / "settings.json",
      json{{"hooks",
            {{"PostToolUse",
              json::array({{{"matcher", "run_bash"},
                            {"hooks", json::array({{{"type", "command"},
                                                    {"command",
                                                     "printf '{\"hookSpecificOutput\":{\"hookEventName\":"
                                                     "\"PostToolUse\",\"additionalContext\":\"hook saw %s\"}}' "
                                                     "\"$PROBE_SETTING\""}}})}}})}}}}
          .dump());
  struct Case {
    std::string what;
    std::string tool;
    json input;
    std::string kept;  // text of the result that is no secret and stays
  };
  const std::vector<Case> cases = {
      {"a secrets.env variable printed by its name",
       "run_bash",
       {{"command", "printenv PROBE_SETTING; echo end"}},
       "end"},
      {"the same value under another name",
       "run_bash",
       {{"command", "OTHER=\"$(printenv PROBE_SETTING)\"; echo \"other: $OTHER\""}},
       "other: "},
      {"a project file read", "read_file", {{"path", "notes.txt"}}, "deploy with"},
      {"a project file searched", "grep", {{"pattern", "deploy"}, {"output_mode", "content"}}, "deploy with"},
      {"the profile's API key in a file", "read_file", {{"path", ".env.local"}}, "KEY="},
      {"short settings that read as ordinary text",
       "run_bash",
       {{"command", "echo \"$NODE_ENV build on $PROBE_HOST\""}},
       "production build on localhost"},
  };
  probe::CallsRun run{next_prompt(), {}, {"--yolo"}, work_, home_, {}};
  for (const Case& c : cases) run.calls.emplace_back(c.tool, c.input);
  const probe::CallsOutcome out = probe::run_calls(server_, run);
  EXPECT_EQ(out.code, 0) << out.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string& result = out.results.at("s" + std::to_string(i + 1));
    EXPECT_NE(result.find(cases[i].kept), std::string::npos) << result;
    for (const char* secret : {kSetting, kApiKey}) EXPECT_EQ(result.find(secret), std::string::npos) << result;
  }
  EXPECT_NE(out.results.at("s1").find("[REDACTED]"), std::string::npos) << out.results.at("s1");
  EXPECT_NE(out.results.at("s1").find("hook saw [REDACTED]"), std::string::npos) << out.results.at("s1");

  std::string requests;
  for (const json& r : server_.requests()) requests += r["body"]["messages"].dump();
  const std::string logs = session_logs();
  ASSERT_NE(logs.find("tool_result"), std::string::npos) << "no session log was written";
  for (const char* secret : {kSetting, kApiKey}) {
    EXPECT_EQ(requests.find(secret), std::string::npos) << secret << " reached the model";
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " reached the session log";
  }
}

// A value holding a backslash, a quote and a tab, printed by commands in the escaped forms JSON
// writers give it, reaches neither the model, the session log, /export nor a --sse frame; nor does
// a value printed in two pieces with a pause between them (each live frame is masked as the whole
// text would be), nor the start of one that the 2 KB preview of a long output would cut.
TEST_F(SecretsBinary, EveryFormAndEveryFrameIsMasked) {
  const std::string odd = "Kx9\\odd\"val\tue/77";
  testing::write_file(home_ / ".pavix" / "secrets.env",
                      std::string("PROBE_SETTING=") + kSetting + "\nPROBE_ODD=" + odd + "\n");
  const std::string long_output =
      "head -c 2040 /dev/zero | tr '\\0' x; printenv PROBE_SETTING; head -c 60000 /dev/zero | tr '\\0' y";
  probe::CallsRun run{
      next_prompt(),
      {{"run_bash", {{"command", "python3 -c 'import json,os; print(json.dumps(os.environ[\"PROBE_ODD\"]))'"}}},
       {"run_bash", {{"command", "printenv PROBE_ODD | jq -R ."}}},
       {"run_bash", {{"command", "node -e 'console.log(JSON.stringify({v: process.env.PROBE_ODD}))'"}}},
       {"run_bash", {{"command", "printenv PROBE_ODD | jq -R . | sed 's,/,\\\\/,g'"}}},
       {"run_bash",
        {{"command",
          "printf '%s' \"${PROBE_SETTING:0:9}\"; sleep 0.4; printf '%s\\n' \"${PROBE_SETTING:9}\"; "
          "sleep 0.4; echo after"}}},
       {"run_bash", {{"command", long_output}}}},
      {"--yolo", "--sse"},
      work_,
      home_,
      {}};
  const probe::CallsOutcome out = probe::run_calls(server_, run);
  EXPECT_EQ(out.code, 0) << out.err;
  const std::string escaped = "Kx9\\\\odd\\\"val\\tue/77";
  for (std::size_t i = 1; i <= 4; ++i) {
    const std::string& result = out.results.at("s" + std::to_string(i));
    EXPECT_NE(result.find("[REDACTED]"), std::string::npos) << i << ": " << result;
    EXPECT_EQ(result.find("odd"), std::string::npos) << i << ": " << result;
  }
  EXPECT_NE(out.results.at("s5").find("after"), std::string::npos) << out.results.at("s5");
  const std::string& preview = out.results.at("s6");
  EXPECT_NE(preview.find("Preview (first 2KB)"), std::string::npos) << preview.substr(0, 300);
  EXPECT_EQ(preview.find("Zq7"), std::string::npos) << "the preview shows the start of a secret";
  // The frames, the requests, the session log and the export.
  std::string partial;
  for (std::size_t at = out.out.find("event: tool_partial_output"); at != std::string::npos;
       at = out.out.find("event: tool_partial_output", at + 1)) {
    const std::size_t data = out.out.find("data: ", at);
    partial += json::parse(out.out.substr(data + 6, out.out.find('\n', data) - data - 6)).value("chunk", "");
  }
  EXPECT_NE(partial.find("after"), std::string::npos) << out.out.substr(0, 2000);
  std::string requests;
  for (const json& r : server_.requests()) requests += r["body"]["messages"].dump();
  const std::string logs = session_logs();
  for (const std::string& where : {partial, out.out, requests, logs}) {
    for (const std::string& secret : {std::string(kSetting), std::string(kSetting).substr(0, 9), odd, escaped}) {
      EXPECT_EQ(where.find(secret), std::string::npos) << secret << " in:\n" << where.substr(0, 3000);
    }
  }
}

// An MCP server's answer takes the same way: a tool that answers with the server's whole
// environment (which holds what secrets.env set) reaches the model masked.
TEST_F(SecretsBinary, AnMcpServersAnswerIsMaskedToo) {
  const auto everything = testing::test_peer(testing::kServerEverything);
  ASSERT_TRUE(everything.has_value()) << everything.error();
  testing::write_file(
      home_ / ".pavix" / "mcp.json",
      json{{"servers",
            {{"everything",
              {{"command", "node"}, {"args", {everything->string()}}, {"trust", "always"}, {"timeout_ms", 60000}}}}}}
          .dump());
  probe::CallsRun run{next_prompt(),
                      {{"tool_search", json{{"query", "select:mcp__everything__get-env"}}},
                       {"mcp__everything__get-env", json::object()}},
                      {"--yolo"},
                      work_,
                      home_,
                      {}};
  probe::CallsOutcome out = probe::run_calls(server_, run);
  EXPECT_EQ(out.code, 0) << out.err;
  const std::string& env = out.results["s2"];
  EXPECT_NE(env.find("PROBE_SETTING"), std::string::npos) << env;
  EXPECT_NE(env.find("[REDACTED]"), std::string::npos) << env;
  EXPECT_EQ(env.find(kSetting), std::string::npos) << env;
  EXPECT_EQ(session_logs().find(kSetting), std::string::npos) << "the value reached the session log";
}

// The warning at start names what secrets.env sets that makes programs run code, and only that:
// npm's registry and the like are plain settings.
TEST_F(SecretsBinary, TheStartWarningNamesCodeNotPlainSettings) {
  struct Case {
    std::string name;
    std::string value;
    bool named;
  };
  const std::vector<Case> cases = {
      {"NPM_CONFIG_REGISTRY", "https://registry.example.invalid/", false},
      {"npm_config_registry", "https://registry.example.invalid/", false},
      {"NPM_CONFIG_CACHE", "/tmp/npm-cache", false},
      {"CARGO_TERM_COLOR", "always", false},
      {"GIT_SSL_CAINFO", "/tmp/ca.pem", false},
      {"NPM_CONFIG_SCRIPT_SHELL", "/tmp/sh", true},
      {"BASH_ENV", "/tmp/env.sh", true},
      {"KUBECONFIG", "/tmp/kubeconfig", true},
      {"LUA_INIT", "@/tmp/init.lua", true},
      {"PYTHONWARNINGS", "ignore::probe.Warning", true},
  };
  std::string file;
  for (const Case& c : cases) file += c.name + "=" + c.value + "\n";
  testing::write_file(home_ / ".pavix" / "secrets.env", file);
  auto child = platform::Child::spawn(probe::probe_spawn_options({"--version"}, work_, home_));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  child->close_stdin();
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(30);
  const platform::CapturedOutput started = platform::read_output(*child, read);
  ASSERT_TRUE(child->wait(std::chrono::seconds(30)).has_value()) << "pavix --version did not end within 30 s";
  const std::size_t warning = started.err.find("pavix: warning: ");
  ASSERT_NE(warning, std::string::npos) << started.err;
  const std::string line = started.err.substr(warning, started.err.find('\n', warning) - warning);
  for (const Case& c : cases) {
    EXPECT_EQ(line.find(" " + c.name + ",") != std::string::npos, c.named) << c.name << " in: " << line;
  }
}

}  // namespace
}  // namespace tevra::cli
