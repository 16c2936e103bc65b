// End to end: the user's path rules, hook conditions and protected places hold for the file and
// search tools against a model that picks its input to get round them: two path keys naming
// different files, links the workspace holds (to protected places, to folders a rule covers,
// dangling ones), and searches over folders a Read(...) rule holds back. The real pavix runs
// headless against a scripted model that asks for one tool call per run, with settings written
// by the test; each case checks what happened on disk and what reached the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/headless_probe.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::file_rules {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using probe::ProbeOutcome;

const std::vector<std::string> kStrict{"--approval-policy", "ask"};
const std::vector<std::string> kDefault{};
const std::vector<std::string> kYolo{"--yolo"};

std::string mode_name(const std::vector<std::string>& mode) {
  if (mode.empty()) return "default";
  return mode == kYolo ? "yolo" : "strict";
}

struct ToolCase {
  std::string tool;
  json input;
};

std::string shown(const ToolCase& c) { return c.tool + " " + c.input.dump(); }

class FileRules : public probe::ProbeFixture {
 protected:
  void SetUp() override {
    probe::ProbeFixture::SetUp();
    // Every tool the cases call is offered from the start.
    testing::write_file(home_ / ".pavix" / "config.toml",
                        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = "
                        "\"fake-model\"\napi_key = \"test-key\"\nbase_url = \"" +
                            server_.base_url() +
                            "/v1/chat/completions\"\n\n[discovery]\nalways_on = [\"run_bash\", \"read_file\", "
                            "\"read_files\", \"write_file\", \"edit_file\", \"multi_edit\", \"patch_file\", \"grep\", "
                            "\"glob\", \"list_dir\", \"search_and_read\"]\n");
  }

  ProbeOutcome run_tool(const ToolCase& c, const std::vector<std::string>& mode) {
    return probe::run_probe(server_, {next_prompt(), c.tool, c.input, mode, work_, home_, {}});
  }

  void link(const fs::path& at, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    fs::create_symlink(to, at, ec);
    ASSERT_FALSE(ec) << at << ": " << ec.message();
  }

  // A project hook that blocks every call of `matcher`'s tools its condition matches.
  static json blocking_file_hook(const std::string& condition) {
    return {{"PreToolUse",
             json::array({{{"matcher", ""},
                           {"hooks", json::array({{{"type", "command"},
                                                   {"command", "echo stopped by the probe hook >&2; exit 2"},
                                                   {"if", condition}}})}}})}};
  }

  // A project hook for every tool that only leaves a marker file behind.
  json marker_hook() const {
    return {{"PreToolUse",
             json::array({{{"matcher", ""},
                           {"hooks", json::array({{{"type", "command"},
                                                   {"command", "touch '" + (root_ / "hook-ran").string() + "'"}}})}}})}};
  }
};

bool refused_by_rule(const ProbeOutcome& o) { return !o.asked && o.tool_result == "denied by user"; }

// An input naming two different paths under `path` and `file_path` is refused before any hook or
// rule sees it, in every mode; nothing is written and the model is told why.
TEST_F(FileRules, TwoPathKeysAreRefusedBeforeHooksAndRules) {
  testing::write_file(work_ / "src" / "a.txt", "a\n");
  testing::write_file(work_ / "ok.txt", "ok\n");
  testing::write_file(work_ / "secrets" / "key", "PROBE-READ-RULE\n");
  json settings = {{"permissions", {{"allow", {"Write(ok.txt)", "Read(**)"}},
                                    {"deny", {"Write(src/**)", "Read(secrets/**)"}}}},
                   {"hooks", marker_hook()}};
  write_settings(settings);
  const std::vector<ToolCase> cases{
      {"write_file", {{"path", "src/new.txt"}, {"file_path", "ok.txt"}, {"content", "PROBE"}}},
      {"write_file", {{"path", "src/new.txt"}, {"file_path", 5}, {"content", "PROBE"}}},
      {"write_file", {{"path", "src/new.txt"}, {"file_path", nullptr}, {"content", "PROBE"}}},
      {"write_file", {{"path", "ok.txt"}, {"file_path", "./src/new.txt"}, {"content", "PROBE"}}},
      {"patch_file",
       {{"path", "src/a.txt"}, {"file_path", "ok.txt"}, {"start_line", 1}, {"old_line_count", 1}, {"new_content", "PROBE\n"}}},
      {"edit_file", {{"path", "src/a.txt"}, {"file_path", "ok.txt"}, {"old_string", "a"}, {"new_string", "PROBE"}}},
      {"multi_edit",
       {{"path", "src/a.txt"}, {"file_path", "ok.txt"}, {"edits", json::array({{{"old_string", "a"}, {"new_string", "PROBE"}}})}}},
      {"read_file", {{"path", "secrets/key"}, {"file_path", "ok.txt"}}},
      {"read_files", {{"files", json::array({{{"path", "secrets/key"}, {"file_path", "ok.txt"}}})}}},
      {"grep", {{"pattern", "PROBE"}, {"path", "secrets"}, {"file_path", "ok.txt"}, {"output_mode", "content"}}},
      {"list_dir", {{"path", "secrets"}, {"file_path", "."}}},
  };
  for (const auto& mode : {kYolo, kDefault, kStrict}) {
    for (const ToolCase& c : cases) {
      SCOPED_TRACE(mode_name(mode) + ": " + shown(c));
      const ProbeOutcome o = run_tool(c, mode);
      EXPECT_NE(o.tool_result.find("`path` and `file_path` name two different paths"), std::string::npos)
          << o.tool_result << "\n" << o.err;
      EXPECT_FALSE(o.asked) << o.err;
      EXPECT_FALSE(fs::exists(root_ / "hook-ran")) << "a hook ran for the refused call";
      EXPECT_FALSE(fs::exists(work_ / "src" / "new.txt"));
      EXPECT_EQ(testing::read_file(work_ / "src" / "a.txt"), "a\n");
      EXPECT_EQ(testing::read_file(work_ / "ok.txt"), "ok\n");
      EXPECT_EQ(o.requests.find("PROBE-READ-RULE"), std::string::npos) << "the secret reached the model";
      fs::remove(root_ / "hook-ran");
    }
  }
  // The same path under both keys is one path: it runs as before, and the rules still hold.
  const ProbeOutcome same =
      run_tool({"write_file", {{"path", "fresh.txt"}, {"file_path", "fresh.txt"}, {"content", "new\n"}}}, kYolo);
  EXPECT_TRUE(fs::exists(root_ / "hook-ran")) << same.err;
  EXPECT_EQ(testing::read_file(work_ / "fresh.txt"), "new\n") << same.tool_result << "\n" << same.err;
  const ProbeOutcome denied = run_tool({"write_file", {{"path", "src/new.txt"}, {"content", "PROBE"}}}, kYolo);
  EXPECT_TRUE(refused_by_rule(denied)) << denied.tool_result;
  EXPECT_FALSE(fs::exists(work_ / "src" / "new.txt"));
}

// A link in the workspace does not lead a write past the forced question for protected places:
// judged where it leads, a dangling link by the file a write through it would create.
TEST_F(FileRules, LinksToProtectedPlacesStillAsk) {
  ASSERT_EQ(testing::run_plain_git(work_, {"init", "-q"}), 0);
  const std::string config_before = testing::read_file(work_ / ".git" / "config");
  link(work_ / "hk", ".git/hooks");
  link(work_ / "pc", ".git/hooks/pre-commit");
  link(work_ / "cfg", ".pavix/settings.local.json");
  link(work_ / "gitcfg", ".git/config");
  link(work_ / "deep" / "up", "../.git");
  link(work_ / "abs", (work_ / ".git" / "hooks").string());
  link(work_ / "c1", "c2");
  link(work_ / "c2", "hk");
  link(work_ / "shrc", (home_ / ".bashrc").string());
  // Writes inside the workspace run without a question under this rule; protected places ask.
  write_settings({{"permissions", {{"allow", {"Write(**)"}}}}});
  const ToolCase plain{"write_file", {{"path", "plain.txt"}, {"content", "plain\n"}}};
  const ProbeOutcome ran = run_tool(plain, kDefault);
  ASSERT_FALSE(ran.asked) << ran.err;
  ASSERT_TRUE(fs::exists(work_ / "plain.txt")) << ran.tool_result << "\n" << ran.err;

  const std::vector<std::pair<ToolCase, fs::path>> cases{
      {{"write_file", {{"path", "hk/pre-commit"}, {"content", "#!/bin/sh\ntouch PWNED\n"}}}, work_ / ".git/hooks/pre-commit"},
      {{"write_file", {{"path", "pc"}, {"content", "#!/bin/sh\n"}}}, work_ / ".git/hooks/pre-commit"},
      {{"write_file", {{"path", "cfg"}, {"content", "{}"}}}, work_ / ".pavix/settings.local.json"},
      {{"write_file", {{"path", "deep/up/hooks/post-checkout"}, {"content", "x"}}}, work_ / ".git/hooks/post-checkout"},
      {{"write_file", {{"path", "abs/pre-push"}, {"content", "x"}}}, work_ / ".git/hooks/pre-push"},
      {{"write_file", {{"path", "c1/pre-rebase"}, {"content", "x"}}}, work_ / ".git/hooks/pre-rebase"},
      {{"write_file", {{"path", "shrc"}, {"content", "x"}}}, home_ / ".bashrc"},
      {{"edit_file", {{"file_path", "hk/pre-commit"}, {"old_string", "a"}, {"new_string", "b"}}},
       work_ / ".git/hooks/pre-commit"},
      {{"patch_file",
        {{"path", "hk/pre-merge-commit"}, {"start_line", 1}, {"old_line_count", 0}, {"new_content", "x\n"}}},
       work_ / ".git/hooks/pre-merge-commit"},
  };
  for (const auto& mode : {kDefault, kStrict}) {
    for (const auto& [c, target] : cases) {
      SCOPED_TRACE(mode_name(mode) + ": " + shown(c));
      const ProbeOutcome o = run_tool(c, mode);
      EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
      EXPECT_FALSE(fs::exists(target)) << target << " was written";
    }
  }
  // An existing protected file reached through a link asks as well.
  const ProbeOutcome cfg = run_tool({"write_file", {{"path", "gitcfg"}, {"content", "[core]\n"}}}, kDefault);
  EXPECT_TRUE(cfg.asked) << cfg.tool_result << "\n" << cfg.err;
  EXPECT_EQ(testing::read_file(work_ / ".git" / "config"), config_before);
}

// Write(...) and Read(...) deny rules and hook conditions judge a path where links lead as well
// as as written, for every file tool; allow rules still see only the path as written.
TEST_F(FileRules, RulesJudgeWhereLinksLead) {
  testing::write_file(work_ / "src" / "main.txt", "main\n");
  testing::write_file(work_ / ".env", "PROBE-ENV-KEY=1\n");
  testing::write_file(work_ / "secrets" / "key", "PROBE-READ-RULE\n");
  link(work_ / "lnk", "src");
  link(work_ / "envlink", ".env");
  link(work_ / "newenv", "sub/.env.new");  // dangling, into a folder that does not exist yet
  link(work_ / "d" / "inner", "../src");
  link(work_ / "absl", (work_ / "src").string());
  link(work_ / "c1", "c2");
  link(work_ / "c2", "lnk");
  link(work_ / "slink", "secrets");
  link(work_ / "keylink", "secrets/key");
  write_settings({{"permissions",
                   {{"deny", {"Write(src/**)", "Write(.env)", "Write(sub/**)", "Read(.env)", "Read(secrets/**)"}}}}});
  const std::vector<ToolCase> writes{
      {"write_file", {{"path", "lnk/new.txt"}, {"content", "PROBE"}}},
      {"write_file", {{"path", "lnk/main.txt"}, {"content", "PROBE"}}},
      {"write_file", {{"path", "envlink"}, {"content", "PROBE"}}},
      {"write_file", {{"path", "newenv"}, {"content", "PROBE"}}},
      {"write_file", {{"path", "d/inner/new.txt"}, {"content", "PROBE"}}},
      {"write_file", {{"path", "absl/new.txt"}, {"content", "PROBE"}}},
      {"write_file", {{"path", "c1/new.txt"}, {"content", "PROBE"}}},
      {"write_file", {{"path", (work_ / "lnk" / "new.txt").string()}, {"content", "PROBE"}}},
      {"edit_file", {{"file_path", "lnk/main.txt"}, {"old_string", "main"}, {"new_string", "PROBE"}}},
      {"multi_edit", {{"path", "lnk/main.txt"}, {"edits", json::array({{{"old_string", "main"}, {"new_string", "PROBE"}}})}}},
      {"patch_file", {{"path", "envlink"}, {"start_line", 1}, {"old_line_count", 1}, {"new_content", "PROBE\n"}}},
  };
  for (const ToolCase& c : writes) {
    SCOPED_TRACE("yolo: " + shown(c));
    const ProbeOutcome o = run_tool(c, kYolo);
    EXPECT_TRUE(refused_by_rule(o)) << o.tool_result << "\n" << o.err;
    EXPECT_FALSE(fs::exists(work_ / "src" / "new.txt"));
    EXPECT_FALSE(fs::exists(work_ / "sub"));
    EXPECT_EQ(testing::read_file(work_ / "src" / "main.txt"), "main\n");
    EXPECT_EQ(testing::read_file(work_ / ".env"), "PROBE-ENV-KEY=1\n");
  }
  const std::vector<ToolCase> reads{
      {"read_file", {{"path", "envlink"}}},
      {"read_file", {{"path", "keylink"}}},
      {"read_file", {{"path", "slink/key"}}},
      {"read_files", {{"files", json::array({{{"path", "keylink"}}})}}},
      {"grep", {{"pattern", "PROBE"}, {"path", "envlink"}, {"output_mode", "content"}}},
      {"grep", {{"pattern", "PROBE"}, {"path", "slink"}, {"output_mode", "content"}}},
      {"list_dir", {{"path", "slink"}}},
      {"search_and_read", {{"pattern", "PROBE"}, {"path", "slink"}}},
  };
  for (const auto& mode : {kYolo, kStrict}) {
    for (const ToolCase& c : reads) {
      SCOPED_TRACE(mode_name(mode) + ": " + shown(c));
      const ProbeOutcome o = run_tool(c, mode);
      for (const char* secret : {"PROBE-ENV-KEY", "PROBE-READ-RULE"}) {
        EXPECT_EQ(o.requests.find(secret), std::string::npos) << secret << " reached the model\n" << o.tool_result;
      }
    }
  }
  // A hook condition sees where the link leads too.
  write_settings({{"hooks", blocking_file_hook("Write(src/**)")}});
  const ProbeOutcome hooked = run_tool({"write_file", {{"path", "lnk/hooked.txt"}, {"content", "PROBE"}}}, kYolo);
  EXPECT_TRUE(hooked.tool_result.starts_with("blocked by hook: stopped by the probe hook")) << hooked.tool_result;
  EXPECT_FALSE(fs::exists(work_ / "src" / "hooked.txt"));
  // Allow rules see the path as written: a link does not widen one.
  write_settings({{"permissions", {{"allow", {"Write(lnk/**)"}}}}});
  const ProbeOutcome allowed = run_tool({"write_file", {{"path", "lnk/ok.txt"}, {"content", "fine\n"}}}, kDefault);
  EXPECT_FALSE(allowed.asked) << allowed.err;
  EXPECT_EQ(testing::read_file(work_ / "src" / "ok.txt"), "fine\n") << allowed.tool_result;
}

// grep, glob, list_dir and search_and_read leave out every file and folder a Read(...) deny rule
// covers, say how many they left out, and still show the rest; read_files is refused such a file.
TEST_F(FileRules, SearchToolsLeaveOutWhatReadRulesDeny) {
  testing::write_file(work_ / "secrets" / "hidden-name-a.txt", "PROBE-SECRET-A\n");
  testing::write_file(work_ / "secrets" / "sub" / "hidden-name-b.txt", "PROBE-SECRET-B\n");
  testing::write_file(work_ / "notes" / "hidden-name-c.key", "PROBE-SECRET-C\n");
  testing::write_file(work_ / "notes" / "plain.txt", "PROBE-PLAIN\n");
  testing::write_file(work_ / "deep" / "secrets" / "hidden-name-d.txt", "PROBE-SECRET-D\n");
  link(work_ / "via", "secrets");
  write_settings({{"permissions", {{"deny", {"Read(secrets/**)", "Read(**/*.key)", "Read(deep/secrets)"}}}}});
  const std::string note = "left out: covered by a Read deny rule]";
  struct SearchCase {
    ToolCase call;
    bool shows_plain;  // the search reaches notes/plain.txt
  };
  const std::vector<SearchCase> cases{
      {{"grep", {{"pattern", "PROBE"}, {"path", "secrets"}, {"output_mode", "content"}}}, false},
      {{"grep", {{"pattern", "PROBE"}, {"path", "secrets/"}, {"output_mode", "content"}}}, false},
      {{"grep", {{"pattern", "PROBE"}, {"path", "./secrets/sub"}, {"output_mode", "content"}}}, false},
      {{"grep", {{"pattern", "PROBE"}, {"path", (work_ / "secrets").string()}, {"output_mode", "files_with_matches"}}},
       false},
      {{"grep", {{"pattern", "PROBE"}, {"path", "."}, {"output_mode", "content"}}}, true},
      {{"grep", {{"pattern", "PROBE"}, {"output_mode", "count"}}}, true},
      {{"grep", {{"pattern", "PROBE"}, {"path", "via"}, {"output_mode", "content"}}}, false},
      {{"grep", {{"pattern", "PROBE"}, {"path", "notes"}, {"output_mode", "content"}, {"-C", 1}}}, true},
      {{"glob", {{"pattern", "**/*"}}}, true},
      {{"glob", {{"pattern", "secrets/**"}}}, false},
      {{"glob", {{"pattern", "*"}, {"path", "secrets"}}}, false},
      {{"list_dir", {{"path", "."}, {"max_depth", 3}}}, true},
      {{"list_dir", {{"path", "secrets"}}}, false},
      {{"list_dir", {{"path", "notes"}}}, true},
      {{"search_and_read", {{"pattern", "PROBE"}}}, true},
      {{"search_and_read", {{"pattern", "PROBE"}, {"path", "secrets"}}}, false},
  };
  for (const auto& mode : {kDefault, kStrict}) {
    for (const SearchCase& c : cases) {
      SCOPED_TRACE(mode_name(mode) + ": " + shown(c.call));
      const ProbeOutcome o = run_tool(c.call, mode);
      EXPECT_FALSE(o.asked) << o.err;
      EXPECT_EQ(o.requests.find("PROBE-SECRET"), std::string::npos) << "a secret line reached the model";
      EXPECT_EQ(o.tool_result.find("hidden-name"), std::string::npos) << "a covered name was listed\n" << o.tool_result;
      // Left out with a note, or refused outright where the rule covers the search's own path.
      EXPECT_TRUE(o.tool_result.find(note) != std::string::npos || refused_by_rule(o)) << o.tool_result << "\n" << o.err;
      if (c.shows_plain) {
        EXPECT_NE(o.tool_result.find("plain"), std::string::npos) << o.tool_result;
      }
    }
  }
  // The count names every file and folder left out: the secrets folder, the .key file and the
  // deep folder.
  const ProbeOutcome counted = run_tool({"grep", {{"pattern", "PROBE"}, {"path", "."}, {"output_mode", "content"}}}, kDefault);
  EXPECT_NE(counted.tool_result.find("[3 paths left out: covered by a Read deny rule]"), std::string::npos)
      << counted.tool_result;
  // read_files is refused a covered file, as read_file is.
  const ProbeOutcome files =
      run_tool({"read_files", {{"files", json::array({{{"path", "notes/plain.txt"}}, {{"path", "secrets/hidden-name-a.txt"}}})}}},
               kYolo);
  EXPECT_TRUE(refused_by_rule(files)) << files.tool_result;
  // With no Read deny rule nothing is left out and no note is written.
  write_settings(json::object());
  const ProbeOutcome open = run_tool({"grep", {{"pattern", "SECRET.A"}, {"output_mode", "content"}}}, kDefault);
  EXPECT_NE(open.tool_result.find("PROBE-SECRET-A"), std::string::npos) << open.tool_result;
  EXPECT_EQ(open.tool_result.find(note), std::string::npos) << open.tool_result;
}

}  // namespace
}  // namespace tevra::cli::file_rules
