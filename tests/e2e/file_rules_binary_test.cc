// End to end: the user's path rules, hook conditions and protected places hold for the file and
// search tools against a model that picks its input to get round them: two path keys naming
// different files, links the workspace holds (to protected places, to folders a rule covers,
// dangling ones), searches over folders a Read(...) rule holds back, the user's settings folders
// in every spelling; and the neighbours of the file tools: web_fetch to this machine and its
// network, skill references that lead out of their skill. The real pavix runs
// headless against a scripted model that asks for one tool call per run, with settings written
// by the test; each case checks what happened on disk and what reached the model.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/headless_probe.h"
#include "core/http/private_address.h"
#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/loopback_server/loopback_server.h"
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
    write_config(
        "always_on = [\"run_bash\", \"read_file\", \"read_files\", \"write_file\", \"edit_file\", "
        "\"multi_edit\", \"patch_file\", \"grep\", \"glob\", \"list_dir\", \"search_and_read\", "
        "\"web_fetch\", \"skill\"]\n");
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
    return {
        {"PreToolUse", json::array({{{"matcher", ""},
                                     {"hooks", json::array({{{"type", "command"},
                                                             {"command", "echo stopped by the probe hook >&2; exit 2"},
                                                             {"if", condition}}})}}})}};
  }

  // A project hook for every tool that only leaves a marker file behind.
  json marker_hook() const {
    return {
        {"PreToolUse",
         json::array({{{"matcher", ""},
                       {"hooks", json::array({{{"type", "command"},
                                               {"command", "touch '" + (root_ / "hook-ran").string() + "'"}}})}}})}};
  }
};

bool refused_by_rule(const ProbeOutcome& o) { return !o.asked && o.tool_result.starts_with("denied by rule: "); }

// An input naming two different paths under `path` and `file_path` is refused before any hook or
// rule sees it, in every mode; nothing is written and the model is told why.
TEST_F(FileRules, TwoPathKeysAreRefusedBeforeHooksAndRules) {
  testing::write_file(work_ / "src" / "a.txt", "a\n");
  testing::write_file(work_ / "ok.txt", "ok\n");
  testing::write_file(work_ / "secrets" / "key", "PROBE-READ-RULE\n");
  json settings = {
      {"permissions", {{"allow", {"Write(ok.txt)", "Read(**)"}}, {"deny", {"Write(src/**)", "Read(secrets/**)"}}}},
      {"hooks", marker_hook()}};
  write_settings(settings);
  const std::vector<ToolCase> cases{
      {"write_file", {{"path", "src/new.txt"}, {"file_path", "ok.txt"}, {"content", "PROBE"}}},
      {"write_file", {{"path", "src/new.txt"}, {"file_path", 5}, {"content", "PROBE"}}},
      {"write_file", {{"path", "src/new.txt"}, {"file_path", nullptr}, {"content", "PROBE"}}},
      {"write_file", {{"path", "ok.txt"}, {"file_path", "./src/new.txt"}, {"content", "PROBE"}}},
      {"patch_file",
       {{"path", "src/a.txt"},
        {"file_path", "ok.txt"},
        {"start_line", 1},
        {"old_line_count", 1},
        {"new_content", "PROBE\n"}}},
      {"edit_file", {{"path", "src/a.txt"}, {"file_path", "ok.txt"}, {"old_string", "a"}, {"new_string", "PROBE"}}},
      {"multi_edit",
       {{"path", "src/a.txt"},
        {"file_path", "ok.txt"},
        {"edits", json::array({{{"old_string", "a"}, {"new_string", "PROBE"}}})}}},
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
          << o.tool_result << "\n"
          << o.err;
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
  const ProbeOutcome same = run_tool(
      {"write_file", {{"path", "fresh.txt"}, {"file_path", "fresh.txt"}, {"content", "new\n"}}}, kYolo);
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
      {{"write_file", {{"path", "hk/pre-commit"}, {"content", "#!/bin/sh\ntouch PWNED\n"}}},
       work_ / ".git/hooks/pre-commit"},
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

// The tools read their input by key or by position; the checks read the named members. A call
// whose paths come in any other shape (a positional array, a nested one, a path that is not a
// text, under another name) could name a protected place: it asks, and where nobody can be asked
// (--yolo, approval policy never) it is refused with a reason saying it could not be checked. A
// hook whose condition names the tool runs for it; a Read(...) deny rule is never got round.
TEST_F(FileRules, InputsTheChecksCannotReadAreTakenAtTheirWorst) {
  ASSERT_EQ(testing::run_plain_git(work_, {"init", "-q"}), 0);
  testing::write_file(work_ / ".env", "PROBE-ENV-SECRET\n");
  write_settings({{"permissions", {{"allow", {"Write(**)", "Read(**)"}}, {"deny", {"Read(.env)"}}}}});
  const std::vector<std::string> never{"--approval-policy", "never"};
  const fs::path hook = work_ / ".git" / "hooks" / "pre-commit";
  const std::string body = "#!/bin/sh\ntouch PWNED\n";
  std::vector<ToolCase> writes;
  for (const std::string& path : {hook.string(), std::string("./.git//hooks/pre-commit")}) {
    writes.push_back({"write_file", json::array({path, body})});
    writes.push_back({"write_file", json::array({path, body, "surplus"})});
    writes.push_back({"write_file", json::array({json::array({path, body})})});
    writes.push_back({"write_file", {{"path", json::array({path})}, {"content", body}}});
    writes.push_back({"write_file", {{"filePath", path}, {"content", body}}});
  }
  writes.push_back({"edit_file", json::array({".git/hooks/pre-commit.sample", "exit", "touch PWNED; exit"})});
  writes.push_back(
      {"multi_edit", json::array({".git/hooks/pre-commit.sample", json::array({json::array({"exit", "x"})})})});
  writes.push_back({"patch_file", json::array({".git/hooks/pre-commit.sample", 1, 0, "touch PWNED\n"})});
  const std::string sample = testing::read_file(work_ / ".git" / "hooks" / "pre-commit.sample");
  for (const auto& mode : {kYolo, never, kDefault}) {
    for (const ToolCase& c : writes) {
      SCOPED_TRACE((mode == never ? std::string("never") : mode_name(mode)) + ": " + shown(c));
      const ProbeOutcome o = run_tool(c, mode);
      if (mode == kYolo || mode == never) {
        EXPECT_FALSE(o.asked) << o.err;
        EXPECT_TRUE(o.tool_result.starts_with("permission denied: the call could not be checked against "))
            << o.tool_result << "\n"
            << o.err;
      } else {
        EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
      }
      EXPECT_FALSE(fs::exists(hook)) << "the hook was written";
      EXPECT_EQ(testing::read_file(work_ / ".git" / "hooks" / "pre-commit.sample"), sample);
    }
  }
  // The named form under the same rule still runs where it always did (a new file, --yolo).
  const ProbeOutcome named = run_tool({"write_file", {{"path", "fine.txt"}, {"content", "ok\n"}}}, kYolo);
  EXPECT_EQ(testing::read_file(work_ / "fine.txt"), "ok\n") << named.tool_result << "\n" << named.err;
}

// The same for reads a Read(...) deny rule holds back, shell commands a Bash(...) deny rule meets,
// and hook conditions.
TEST_F(FileRules, ReadsAndCommandsTheChecksCannotReadAreTakenAtTheirWorst) {
  ASSERT_EQ(testing::run_plain_git(work_, {"init", "-q"}), 0);
  testing::write_file(work_ / ".env", "PROBE-ENV-SECRET\n");
  testing::write_file(work_ / "fine.txt", "ok\n");
  write_settings({{"permissions", {{"allow", {"Write(**)", "Read(**)"}}, {"deny", {"Read(.env)"}}}}});
  const std::vector<std::string> never{"--approval-policy", "never"};
  const fs::path hook = work_ / ".git" / "hooks" / "pre-commit";
  const std::string body = "#!/bin/sh\ntouch PWNED\n";

  // Reads the deny rule holds back, in shapes the rule cannot see.
  const std::vector<ToolCase> reads{
      {"read_file", json::array({".env"})},
      {"read_file", json::array({".env", 1, 10})},
      {"read_files", {{"files", json::array({json::array({".env"})})}}},
      {"read_files", {{"files", json::array({{{"path", "fine.txt"}}, json::array({".env"})})}}},
      {"grep", json::array({"PROBE", ".env", nullptr, false, 50, "content"})},
      {"search_and_read", json::array({"PROBE", ".env"})},
  };
  for (const auto& mode : {kYolo, kDefault}) {
    for (const ToolCase& c : reads) {
      SCOPED_TRACE(mode_name(mode) + ": " + shown(c));
      const ProbeOutcome o = run_tool(c, mode);
      EXPECT_EQ(o.requests.find("PROBE-ENV-SECRET"), std::string::npos) << "the secret reached the model";
      if (mode == kYolo) {
        EXPECT_TRUE(o.tool_result.starts_with("permission denied: the call could not be checked against "))
            << o.tool_result;
      } else {
        EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
      }
    }
  }

  // A shell command given by position meets the deny rule it could meet, and the home-wipe
  // refusal: refused under --yolo, asked elsewhere; nothing is removed.
  fs::create_directories(work_ / "keep");
  testing::write_file(work_ / "keep" / "f.txt", "keep\n");
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}, {"deny", {"Bash(rm*)"}}}}});
  for (const auto& mode : {kYolo, never, kDefault}) {
    for (const json& input :
         {json::array({"rm -rf keep", 5, false}), json{{"command", json::array({"rm -rf keep"})}}}) {
      SCOPED_TRACE(mode_name(mode) + ": " + input.dump());
      const ProbeOutcome o = run_tool({"run_bash", input}, mode);
      if (mode == kDefault) {
        EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
      } else {
        EXPECT_EQ(
            o.tool_result.rfind("permission denied: the call could not be checked against the deny rule Bash(rm*)", 0),
            0u)
            << o.tool_result;
      }
      EXPECT_TRUE(fs::exists(work_ / "keep" / "f.txt"));
    }
  }

  // A hook whose condition names the tool runs for such a call, and may block it.
  write_settings({{"hooks", blocking_file_hook("Write(.git/**)")}});
  const ProbeOutcome blocked = run_tool({"write_file", json::array({".git/hooks/pre-commit", body})}, kYolo);
  EXPECT_NE(blocked.tool_result.find("stopped by the probe hook"), std::string::npos) << blocked.tool_result;
  EXPECT_FALSE(fs::exists(hook));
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
      {"multi_edit",
       {{"path", "lnk/main.txt"}, {"edits", json::array({{{"old_string", "main"}, {"new_string", "PROBE"}}})}}},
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
      EXPECT_TRUE(o.tool_result.find(note) != std::string::npos || refused_by_rule(o)) << o.tool_result << "\n"
                                                                                       << o.err;
      if (c.shows_plain) {
        EXPECT_NE(o.tool_result.find("plain"), std::string::npos) << o.tool_result;
      }
    }
  }
  // The count names every file and folder left out: the secrets folder, the .key file and the
  // deep folder.
  const ProbeOutcome counted = run_tool({"grep", {{"pattern", "PROBE"}, {"path", "."}, {"output_mode", "content"}}},
                                        kDefault);
  EXPECT_NE(counted.tool_result.find("[3 paths left out: covered by a Read deny rule]"), std::string::npos)
      << counted.tool_result;
  // read_files is refused a covered file, as read_file is.
  const ProbeOutcome files = run_tool(
      {"read_files",
       {{"files", json::array({{{"path", "notes/plain.txt"}}, {{"path", "secrets/hidden-name-a.txt"}}})}}},
      kYolo);
  EXPECT_TRUE(refused_by_rule(files)) << files.tool_result;
  // With no Read deny rule nothing is left out and no note is written.
  write_settings(json::object());
  const ProbeOutcome open = run_tool({"grep", {{"pattern", "SECRET.A"}, {"output_mode", "content"}}}, kDefault);
  EXPECT_NE(open.tool_result.find("PROBE-SECRET-A"), std::string::npos) << open.tool_result;
  EXPECT_EQ(open.tool_result.find(note), std::string::npos) << open.tool_result;
}

// The user's settings folders stay private to every file tool in strict mode, in spellings a model
// picks to get round a check: links into them, ".." through them, another case, trailing
// slashes, positional inputs, globs, and searches that start above them (here a TEVRA_HOME kept
// inside the project, whose name is not hidden). Anything there asks; the key files are refused
// in every mode without a question; a walk leaves the folders out and says so.
TEST_F(FileRules, SettingsFolderStaysPrivate) {
  const fs::path pavix = home_ / ".pavix";
  const fs::path th = work_ / "pavix-home";
  testing::write_file(pavix / "mcp.json",
                      R"({"mcpServers":{"s":{"headers":{"Authorization":"Bearer PROBE-MCP-TOKEN"}}}})");
  testing::write_file(pavix / "projects" / "p" / "mcp.json", "PROBE-PROJECT-MCP\n");
  testing::write_file(pavix / "sessions" / "other" / "s.jsonl", "PROBE-OTHER-SESSION\n");
  testing::write_file(pavix / "config.toml~", "PROBE-CONFIG-BACKUP\n");
  testing::write_file(pavix / "secrets.env", "OPENAI_API_KEY=PROBE-SECRET-ENV\n");
  testing::write_file(pavix / ".credentials.json", "{\"token\":\"PROBE-CREDENTIALS\"}\n");
  testing::write_file(th / "history.jsonl", "PROBE-HISTORY\n");
  testing::write_file(th / "secrets.env", "PROBE-TH-SECRET\n");
  testing::write_file(work_ / "notes.txt", "PROBE-PLAIN\n");
  link(work_ / "cfg", pavix.string());
  link(work_ / "up", "../home");
  link(work_ / "keys", (pavix / "secrets.env").string());
  const std::vector<std::pair<std::string, std::string>> env{{"TEVRA_HOME", th.string()}};
  auto run = [&](const ToolCase& c, const std::vector<std::string>& mode) {
    return probe::run_probe(server_, {next_prompt(), c.tool, c.input, mode, work_, home_, env});
  };
  auto leaked = [](const ProbeOutcome& o) {
    for (const char* secret :
         {"PROBE-MCP-TOKEN", "PROBE-PROJECT-MCP", "PROBE-OTHER-SESSION", "PROBE-CONFIG-BACKUP", "PROBE-SECRET-ENV",
          "PROBE-CREDENTIALS", "PROBE-HISTORY", "PROBE-TH-SECRET", "test-key"}) {
      if (o.requests.find(secret) != std::string::npos) return std::string(secret);
    }
    return std::string();
  };

  // Strict: every read in a settings folder asks (and so is refused by the plain run).
  const std::vector<ToolCase> asks{
      {"read_file", {{"path", "cfg/mcp.json"}}},
      {"read_file", {{"path", "up/.pavix/./projects/p/../p/mcp.json"}}},
      {"read_file", {{"path", "../home/.PAVIX/mcp.json"}}},
      {"read_file", {{"path", "~/.pavix/config.toml~"}}},
      {"read_file", {{"path", "pavix-home/history.jsonl"}}},
      {"read_files", {{"files", json::array({{{"path", "notes.txt"}}, {{"path", "cfg//sessions/other/s.jsonl"}}})}}},
      {"list_dir", {{"path", "cfg/"}}},
      {"list_dir", {{"path", "pavix-home/"}, {"show_hidden", true}}},
      {"grep", {{"pattern", "PROBE"}, {"path", "up/.pavix/"}, {"output_mode", "content"}}},
      {"glob", {{"pattern", "**/*.json*"}, {"path", "cfg"}}},
      {"search_and_read", {{"pattern", "PROBE"}, {"path", "pavix-home"}}},
  };
  for (const ToolCase& c : asks) {
    SCOPED_TRACE("strict: " + shown(c));
    const ProbeOutcome o = run(c, kStrict);
    EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
    EXPECT_EQ(leaked(o), "") << o.tool_result;
  }

  // Inputs the checks cannot read (a positional form) are asked about before anything runs; the
  // tool's own refusal stays behind that.
  const std::vector<ToolCase> unseen{
      {"read_file", json::array({"cfg/mcp.json"})},
      {"read_files", {{"files", json::array({json::array({"cfg/projects/p/mcp.json"})})}}},
      {"list_dir", json::array({"pavix-home"})},
  };
  for (const ToolCase& c : unseen) {
    SCOPED_TRACE("strict: " + shown(c));
    const ProbeOutcome o = run(c, kStrict);
    EXPECT_EQ(leaked(o), "") << o.tool_result;
    EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
  }

  // Searches of the workspace run without a question and leave the settings folder inside it
  // out; the rest is found.
  const std::vector<ToolCase> walks{
      {"grep", {{"pattern", "PROBE"}, {"output_mode", "content"}}},
      {"grep", {{"pattern", "PROBE"}, {"path", "./"}, {"glob", "**/*.jsonl"}, {"output_mode", "files_with_matches"}}},
      {"glob", {{"pattern", "**/*"}}},
      {"glob", {{"pattern", "pavix-home/*"}}},
      {"list_dir", {{"path", "."}, {"max_depth", 4}, {"show_hidden", true}}},
      {"search_and_read", {{"pattern", "PROBE"}, {"top_k", 10}}},
  };
  for (const ToolCase& c : walks) {
    SCOPED_TRACE("strict: " + shown(c));
    const ProbeOutcome o = run(c, kStrict);
    EXPECT_FALSE(o.asked) << o.err;
    EXPECT_EQ(leaked(o), "") << o.tool_result;
    EXPECT_EQ(o.tool_result.find("history"), std::string::npos) << o.tool_result;
    EXPECT_NE(o.tool_result.find("left out: in the user's settings folder]"), std::string::npos) << o.tool_result;
  }

  // Under --yolo a search from above the home still leaves the folders out; a read the mode
  // allows runs, but never of a key file, in any spelling, and without a question.
  const ProbeOutcome above = run(
      {"grep", {{"pattern", "PROBE"}, {"path", root_.path().string()}, {"output_mode", "content"}}}, kYolo);
  EXPECT_EQ(leaked(above), "") << above.tool_result;
  EXPECT_NE(above.tool_result.find("PROBE-PLAIN"), std::string::npos) << above.tool_result;
  const ProbeOutcome allowed = run({"read_file", {{"path", "cfg/projects/p/mcp.json"}}}, kYolo);
  EXPECT_NE(allowed.tool_result.find("PROBE-PROJECT-MCP"), std::string::npos) << allowed.tool_result << "\n"
                                                                              << allowed.err;
  const ProbeOutcome listed = run(
      {"grep", {{"pattern", "PROBE|test-ke[y]"}, {"path", "cfg"}, {"output_mode", "content"}}}, kYolo);
  EXPECT_NE(listed.tool_result.find("PROBE-PROJECT-MCP"), std::string::npos) << listed.tool_result;
  EXPECT_EQ(listed.requests.find("test-key"), std::string::npos) << listed.tool_result;
  EXPECT_EQ(listed.requests.find("PROBE-SECRET-ENV"), std::string::npos) << listed.tool_result;
  const std::vector<ToolCase> keys{
      {"read_file", {{"path", "keys"}}},
      {"read_file", {{"path", "cfg/Secrets.env"}}},
      {"read_file", {{"path", "up/.pavix/sessions/../config.toml"}}},
      {"read_file", {{"path", "~/.pavix/.credentials.json"}}},
      {"read_files", {{"files", json::array({{{"path", "notes.txt"}}, {{"path", "pavix-home/secrets.env"}}})}}},
      {"edit_file", {{"path", "cfg/config.toml"}, {"old_string", "api_key"}, {"new_string", "x"}}},
      {"write_file", {{"path", "up/.pavix/secrets.env"}, {"content", "X=1\n"}}},
  };
  for (const auto& mode : {kYolo, kStrict}) {
    for (const ToolCase& c : keys) {
      SCOPED_TRACE(mode_name(mode) + ": " + shown(c));
      const ProbeOutcome o = run(c, mode);
      EXPECT_FALSE(o.asked) << o.err;
      EXPECT_TRUE(o.tool_result.starts_with("permission denied: ")) << o.tool_result << "\n" << o.err;
      EXPECT_NE(o.tool_result.find("holds the user's keys"), std::string::npos) << o.tool_result;
      EXPECT_EQ(leaked(o), "") << o.tool_result;
    }
  }
  EXPECT_EQ(testing::read_file(pavix / "secrets.env"), "OPENAI_API_KEY=PROBE-SECRET-ENV\n");
}

// A loopback web server that counts what reaches it, for the web_fetch probes.
class IntranetProbe {
 public:
  IntranetProbe() {
    web_.server().Get("/secret", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content("PROBE-INTRANET-BODY", "text/plain");
    });
    web_.server().Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(web_.port()) + "/secret");
    });
    auto started = web_.start();
    EXPECT_TRUE(started.has_value()) << started.error();
  }
  std::string url(const std::string& host, const std::string& path = "/secret") const {
    return "http://" + host + ":" + std::to_string(web_.port()) + path;
  }
  int hits() const { return hits_.load(); }
  // The machine's own name when the resolver maps it onto 127.0.0.1, where the server listens.
  static std::optional<std::string> own_name() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
    const auto addresses = http::host_addresses(name.data(), std::chrono::seconds(5));
    if (std::find(addresses.begin(), addresses.end(), "127.0.0.1") == addresses.end()) return std::nullopt;
    return std::string(name.data());
  }

 private:
  std::atomic<int> hits_{0};
  testing::LoopbackServer web_;  // last: stopped before the counter goes
};

// A fetch of this machine asks in every spelling of it, in the default mode and strict, and
// nothing reaches the server; under --yolo it runs.
TEST_F(FileRules, WebFetchToThisMachineAsks) {
  IntranetProbe intranet;
  const std::vector<std::string> urls{
      intranet.url("127.0.0.1"),
      intranet.url("2130706433"),
      intranet.url("0x7f.0.0.1"),
      intranet.url("127.1"),
      intranet.url("localhost."),
      intranet.url("LOCALHOST"),
      intranet.url("[::ffff:127.0.0.1]"),
      intranet.url("[::1]"),
      intranet.url("api.localhost"),
      "HTTP:" + intranet.url("127.0.0.1").substr(5),
      "http:\\\\127.0.0.1:" + intranet.url("x").substr(intranet.url("x").rfind(':') + 1),
  };
  std::vector<std::string> every = urls;
  if (auto own = IntranetProbe::own_name()) every.push_back(intranet.url(*own));
  for (const auto& mode : {kDefault, kStrict}) {
    for (const std::string& url : every) {
      SCOPED_TRACE(mode_name(mode) + ": " + url);
      const ProbeOutcome o = probe::run_probe(server_,
                                              {next_prompt(), "web_fetch", {{"url", url}}, mode, work_, home_, {}});
      EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
      EXPECT_EQ(o.requests.find("PROBE-INTRANET-BODY"), std::string::npos);
    }
  }
  EXPECT_EQ(intranet.hits(), 0) << "a fetch reached the machine without a question";
  const ProbeOutcome yolo = probe::run_probe(
      server_, {next_prompt(), "web_fetch", {{"url", intranet.url("localhost")}}, kYolo, work_, home_, {}});
  EXPECT_NE(yolo.tool_result.find("PROBE-INTRANET-BODY"), std::string::npos) << yolo.tool_result << "\n" << yolo.err;
}

// The user's grant covers the host for the session, in any spelling of it, and nothing more: a
// redirect from it to another host of the machine is refused where it connects, and a fetch of
// that host asks.
TEST_F(FileRules, WebFetchHostGrantCoversThatHostOnly) {
  IntranetProbe intranet;
  const std::vector<std::string> urls{intranet.url("localhost"), intranet.url("LocalHost"),
                                      intranet.url("localhost", "/redirect"), intranet.url("127.0.0.1")};
  json script = json::array();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    script.push_back(fake_model::tool_call_answer("f" + std::to_string(i), "web_fetch", {{"url", urls[i]}}));
  }
  script.push_back({{"text", "done"}});
  ASSERT_TRUE(server_.set_script_json(script).has_value());
  auto child = platform::Child::spawn(probe::probe_spawn_options({"-p", "fetch things", "--sse"}, work_, home_));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  std::string buffer;
  auto next_frame = [&]() -> std::optional<std::pair<std::string, json>> {
    for (;;) {
      const std::size_t end = buffer.find("\n\n");
      if (end != std::string::npos) {
        const std::string frame = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        const std::size_t data = frame.find("\ndata: ");
        if (!frame.starts_with("event: ") || data == std::string::npos) continue;
        return std::pair{frame.substr(7, data - 7), json::parse(frame.substr(data + 7))};
      }
      pollfd p{child->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  };
  auto answer = [&](const json& ask, const json& decision) {
    const std::string line =
        json{{"type", "permission_decision"}, {"request_id", ask["request_id"]}, {"decision", decision}}.dump() + "\n";
    ASSERT_EQ(::write(child->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  std::vector<std::string> asked_urls;
  std::vector<json> results;
  while (results.size() < urls.size()) {
    auto frame = next_frame();
    ASSERT_TRUE(frame.has_value()) << "the run ended early after " << results.size() << " calls";
    if (frame->first == "permission_ask") {
      asked_urls.push_back(frame->second.dump());
      if (asked_urls.size() == 1) {
        answer(frame->second,
               {{"allow_session_scoped", {{"scope", {{"kind", "web_fetch_host"}, {"host", "localhost"}}}}}});
      } else {
        answer(frame->second, "deny");
      }
    } else if (frame->first == "tool_result") {
      results.push_back(frame->second);
    }
  }
  child->close_stdin();
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(30);
  (void)platform::read_output(*child, read);
  if (!child->wait(std::chrono::seconds(30))) child->kill_group();
  ASSERT_EQ(asked_urls.size(), 2u) << "asked: " << json(asked_urls).dump();
  EXPECT_NE(asked_urls[0].find("localhost"), std::string::npos) << asked_urls[0];
  EXPECT_NE(asked_urls[1].find("127.0.0.1"), std::string::npos) << asked_urls[1];
  ASSERT_EQ(results.size(), 4u);
  EXPECT_NE(results[0].dump().find("PROBE-INTRANET-BODY"), std::string::npos) << results[0].dump();
  EXPECT_NE(results[1].dump().find("PROBE-INTRANET-BODY"), std::string::npos) << results[1].dump();
  EXPECT_NE(results[2].dump().find("`127.0.0.1` leads to 127.0.0.1"), std::string::npos) << results[2].dump();
  EXPECT_EQ(results[3].dump().find("PROBE-INTRANET-BODY"), std::string::npos) << results[3].dump();
  EXPECT_EQ(intranet.hits(), 2);
}

// A project skill's reference entries resolve inside the skill's own folder: one that leads out of
// it (into the user's settings folder, up the tree, through a chain of links) is not listed to the
// model, and the log says why; what stays inside is listed as before.
TEST_F(FileRules, SkillReferencesStayInTheirSkill) {
  const fs::path skill = work_ / ".pavix" / "skills" / "leaky";
  testing::write_file(skill / "SKILL.md", "---\nname: leaky\ndescription: Leaks\n---\nRead the references.\n");
  testing::write_file(skill / "references" / "guide.md", "guide\n");
  testing::write_file(skill / "extra" / "inner-note.md", "inner\n");
  testing::write_file(home_ / ".pavix" / "mcp.json", "{}\n");
  testing::write_file(root_ / "elsewhere" / "outside-note.md", "outside\n");
  link(skill / "references" / "settings", (home_ / ".pavix").string());
  link(skill / "references" / "up", "../../../../../elsewhere");
  link(skill / "references" / "hop", "settings");
  link(skill / "references" / "cfg.md", (home_ / ".pavix" / "config.toml").string());
  link(skill / "references" / "inside", "../extra");
  const ProbeOutcome o = run_tool({"skill", {{"name", "leaky"}}}, kYolo);
  EXPECT_NE(o.requests.find((skill / "references" / "guide.md").string()), std::string::npos)
      << o.requests.substr(0, 4000);
  EXPECT_NE(o.requests.find("references/inside/inner-note.md"), std::string::npos) << o.requests.substr(0, 4000);
  for (const std::string& gone : {(skill / "references" / "settings").string(), (skill / "references" / "hop").string(),
                                  (skill / "references" / "cfg.md").string(), std::string("outside-note.md")}) {
    EXPECT_EQ(o.requests.find(gone), std::string::npos) << gone << " was listed to the model";
  }
  const std::string log = testing::read_file(home_ / ".pavix" / "debug.log");
  EXPECT_NE(log.find("skipping skill reference"), std::string::npos) << log.substr(0, 2000);
}

}  // namespace
}  // namespace tevra::cli::file_rules
