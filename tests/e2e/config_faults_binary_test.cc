// The files a start reads that the user wrote or installed, broken one at a time, against the
// real pavix: a headless run, even under --yolo, stops before anything runs and names the file
// and where it breaks; the line REPL without a terminal to answer on does the same; a misspelt
// key of config.toml is named with its line and the file keeps it. Every wait is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ConfigFaultsBinary : public BinaryFixture {
 protected:
  ConfigFaultsBinary() : BinaryFixture("pavix-config-faults") {}

  void SetUp() override {
    BinaryFixture::SetUp();
    write_config("always_on = [\"run_bash\"]\n");
    fs::create_directories(work_ / ".pavix");
    fs::create_directories(managed_);
  }

  testing::PavixRun run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work_;
    o.home = home_;
    o.env = {{"PAVIX_MANAGED_DIR", managed_.string()}};
    o.input = std::move(input);
    return testing::run_pavix(o, args);
  }

  // The files of the start, each as the test breaks it (TEVRA_HOME is the home itself here).
  struct Broken {
    std::string what;
    fs::path path;
    std::string text;      // what the file holds
    std::string position;  // what the message says about where it breaks
  };
  std::vector<Broken> broken_files() const {
    const std::string local_key = base::sha256_hex(base::utf8_lossy(work_.string())).substr(0, 16);
    const std::string trailing = "{\n  \"permissions\": {\n    \"deny\": [\"Bash(rm *)\"],\n  }\n}\n";
    const std::string servers = "{\"servers\": {\"a\": {\"command\": \"true\",}}}\n";
    return {
        {"the user's settings", home_ / "settings.json", trailing, "line 4 column 3"},
        {"the project's settings", work_ / ".pavix" / "settings.json", trailing, "line 4 column 3"},
        {"the project's local settings", work_ / ".pavix" / "settings.local.json", trailing, "line 4 column 3"},
        {"the user's MCP servers", home_ / ".pavix" / "mcp.json", servers, "line 1 column 38"},
        {"the project's MCP servers", work_ / ".pavix" / "mcp.json", servers, "line 1 column 38"},
        {"the local MCP servers", home_ / ".pavix" / "projects" / local_key / "mcp.json", servers, "line 1 column 38"},
        {"the managed MCP servers", managed_ / "mcp.json", servers, "line 1 column"},
        {"an MCP server entry", home_ / ".pavix" / "mcp.json",
         "{\"servers\": {\n  \"good\": {\"command\": \"true\"},\n  \"bad\": {\"command\": 5}\n}}\n",
         "at line 3 column 10"},
        {"the plugins' state", home_ / "plugins" / "config.json", "{\"installed\": [}\n", "line 1 column"},
        {"the sign-in store", home_ / ".pavix" / ".credentials.json", "{\"mcpOAuth\": {\n}\n", "line"},
        {"the trusted folders", home_ / ".pavix" / "trusted_folders.json", "{\"folders\": {\"/x\": 1}}",
         "line 1 column"},
    };
  }

  fs::path managed_ = fs::canonical(root_.path()) / "managed";
};

// Each file broken alone stops a headless run, --yolo or not, before any request is sent; the
// message names the file and where it breaks. Fixed again, the same run goes through.
TEST_F(ConfigFaultsBinary, AFileThatCannotBeReadStopsAHeadlessRun) {
  script(json::array({json{{"text", "ran"}, {"repeat", true}}}));
  for (const Broken& b : broken_files()) {
    SCOPED_TRACE(b.what);
    fs::create_directories(b.path.parent_path());
    testing::write_file(b.path, b.text);
    const std::size_t before = server_.requests().size();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-p", "hi", "--yolo"}, std::vector<std::string>{"-p", "hi", "--sse"}}) {
      const auto r = run(args, std::string());
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_NE(r.err.find(b.path.string()), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(b.position), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("a headless run does not go on without what the user wrote"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("ran"), std::string::npos) << r.out;
    }
    // The line REPL has nobody to answer its question on a pipe: it does not go on either.
    const auto repl = run({}, std::string("hi\n/exit\n"));
    EXPECT_EQ(repl.code, 1) << repl.err;
    EXPECT_NE(repl.err.find(b.path.string()), std::string::npos) << repl.err;
    EXPECT_EQ(server_.requests().size(), before) << "nothing reached the model";
    fs::remove(b.path);
    const auto fixed = run({"-p", "hi"}, std::string());
    EXPECT_EQ(fixed.code, 0) << fixed.err;
  }
}

// Files that read, empty ones and absent ones are everyday work: nothing is said about them.
TEST_F(ConfigFaultsBinary, FilesThatReadStartAsBefore) {
  script(json::array({json{{"text", "ran"}, {"repeat", true}}}));
  // Every rule form users write, every key the settings name, and what the hook format skips on
  // purpose (a comment member, a blank condition).
  const json handler = {{"type", "command"}, {"command", "true"}, {"note", "a comment"}, {"if", "  "}};
  testing::write_file(
      home_ / "settings.json",
      json{{"$schema", "https://example.invalid/settings.schema.json"},
           {"permissions",
            {{"deny", {"Bash(rm *)", "Write(.env)", "Read(**/secret.txt)"}},
             {"ask", {"Bash(git push*)", "mcp__files__*", "WebFetch(domain:example.com)"}},
             {"allow", {"Bash", "  Read  ", "Bash(ls)", "Bash(npm test)", "Bash(echo (a))", "mcp__files"}},
             {"additional_directories", {"../elsewhere"}}}},
           {"language", "en"},
           {"worktree", {{"symlink_directories", {"node_modules"}}}},
           {"hooks",
            {{"PreToolUse", json::array({{{"matcher", "run_bash"}, {"hooks", {handler}}}})},
             {"PostToolUse", json::array({{{"matcher", "run_bash|write_file"}, {"hooks", {handler}}}})}}}}
          .dump());
  testing::write_file(work_ / ".pavix" / "settings.local.json", "{}");
  testing::write_file(home_ / ".pavix" / "mcp.json", "  \n");
  testing::write_file(home_ / ".pavix" / ".credentials.json", "");
  const auto r = run({"-p", "hi"}, std::string());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("cannot be read"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "ran\n");
}

// A rule that cannot be read, a hook condition that does not parse and a misspelt settings key are
// named with their file and line: a headless run stops on them under --yolo before the model is
// asked (so the command the deny rule meant to stop never runs), as does the line REPL on a pipe,
// and `pavix config` lists them. Mended, the deny rule holds.
TEST_F(ConfigFaultsBinary, ARuleThatCannotBeReadStopsAHeadlessRun) {
  const json remove = {{"blocks", json::array({{{"type", "tool_use"},
                                                {"id", "c1"},
                                                {"name", "run_bash"},
                                                {"input", {{"command", "rm -f victim.txt"}}}}})}};
  script(json::array({remove, json{{"text", "ran"}, {"repeat", true}}}));
  const fs::path victim = work_ / "victim.txt";
  testing::write_file(victim, "keep\n");
  testing::write_file(home_ / "settings.json",
                      "{\"permissions\": {\n  \"deny\": [\"Bash(rm*\",\n    \"Bash(\", \"\"],\n"
                      "  \"denyy\": [\"Bash(rm*)\"]}}\n");
  const json hook = {{"type", "command"}, {"command", "echo held >&2; exit 2"}, {"if", "Bash(rm *"}};
  testing::write_file(work_ / ".pavix" / "settings.json",
                      json{{"permisions", {{"deny", {"Bash(rm*)"}}}},
                           {"hooks", {{"PreToolUse", json::array({{{"matcher", "run_bash"}, {"hooks", {hook}}}})}}}}
                          .dump(1));
  const std::vector<std::string> named = {
      home_.string() +
          "/settings.json\n    line 2, in `permissions.deny`: invalid permission rule 'Bash(rm*': "
          "unmatched parenthesis: missing closing ')'",
      "line 3, in `permissions.deny`: invalid permission rule 'Bash(': unmatched parenthesis",
      "line 3, in `permissions.deny`: invalid permission rule '': empty rule",
      "line 4: unknown key `denyy` in `permissions` (did you mean `deny`?)",
      (work_ / ".pavix" / "settings.json").string() +
          "\n    line 8, in `hooks.PreToolUse[0].hooks[0].if`: invalid permission rule 'Bash(rm *': unmatched",
      "line 16: unknown key `permisions` at the top level (did you mean `permissions`?)",
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "hi", "--yolo"}, std::vector<std::string>{"-p", "hi", "--sse"},
        std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "repl" : args.back());
    const auto r = run(args, std::string(args.empty() ? "hi\n/exit\n" : ""));
    EXPECT_EQ(r.code, 1) << r.err;
    for (const std::string& text : named) {
      // The line REPL that cannot ask whether to trust the folder withholds the project's hooks.
      if (args.empty() && text.find("hooks.PreToolUse") != std::string::npos) continue;
      EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    }
    EXPECT_EQ(r.out.find("ran"), std::string::npos) << r.out;
  }
  const auto shown = run({"config"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("settings_fault: " + home_.string() +
                           "/settings.json: line 4: unknown key `denyy` in `permissions` (did you mean `deny`?)"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("hooks.PreToolUse[0].hooks[0].if`: invalid permission rule 'Bash(rm *'"), std::string::npos)
      << shown.out;
  // The --settings value is checked the same way.
  fs::remove(work_ / ".pavix" / "settings.json");
  testing::write_file(home_ / "settings.json", json{{"permissions", {{"deny", {"Bash(rm*)"}}}}}.dump());
  const auto option = run({"-p", "hi", "--yolo", "--settings", R"({"permissions": {"ask": ["Bash(rm"]}})"}, "");
  EXPECT_EQ(option.code, 1) << option.err;
  EXPECT_NE(option.err.find("--settings\n    line 1, in `permissions.ask`: invalid permission rule 'Bash(rm'"),
            std::string::npos)
      << option.err;
  EXPECT_TRUE(server_.requests().empty()) << "nothing reached the model";
  EXPECT_TRUE(fs::exists(victim));
  // Mended: the deny rule refuses the command.
  const auto fixed = run({"-p", "hi", "--yolo"}, "");
  EXPECT_EQ(fixed.code, 0) << fixed.err;
  EXPECT_EQ(testing::read_file(victim), "keep\n");
}

// A misspelt key is named with its line: a required one in the error that stops the start, an
// optional one in a warning, and config.toml keeps it (the heal does not rewrite it away).
TEST_F(ConfigFaultsBinary, AMisspeltConfigKeyIsNamedWithItsLine) {
  script(json::array({json{{"text", "ran"}, {"repeat", true}}}));
  const fs::path config = home_ / ".pavix" / "config.toml";
  const std::string good = testing::read_file(config);
  std::string required = good;
  required.replace(required.find("provider ="), 8, "provder");
  testing::write_file(config, required);
  const auto stopped = run({"-p", "hi"}, std::string());
  EXPECT_EQ(stopped.code, 1) << stopped.err;
  EXPECT_NE(stopped.err.find("missing field `provider`"), std::string::npos) << stopped.err;
  EXPECT_NE(stopped.err.find("line 4: unknown key `provder` in [profiles.fake] (did you mean `provider`?)"),
            std::string::npos)
      << stopped.err;
  EXPECT_EQ(testing::read_file(config), required);

  // An optional key misspelt, in a file the heal completes (no api_key_env).
  std::string optional = good;
  optional.replace(optional.find("model = "), 0, "max_tokns = 10\n");
  testing::write_file(config, optional);
  ASSERT_EQ(optional.find("api_key_env"), std::string::npos);
  const auto warned = run({"-p", "hi"}, std::string());
  EXPECT_EQ(warned.code, 0) << warned.err;
  EXPECT_NE(warned.err.find("line 5: unknown key `max_tokns` in [profiles.fake] (did you mean `max_tokens`?); it is "
                            "ignored"),
            std::string::npos)
      << warned.err;
  // The heal adds the missing key beside the misspelt one; the user's text stays.
  std::string healed = optional;
  healed.insert(healed.find('\n', healed.find("base_url = ")) + 1, "api_key_env = \"\"\n");
  EXPECT_EQ(testing::read_file(config), healed);
}

}  // namespace
}  // namespace tevra::cli
