// What a refusal tells the model, against the real pavix: a deny rule's refusal names the rule
// (no user refused it), a refusal names the place it means (the files a variable stands for, the
// root folder a verify would remove, a folder beside the home folder), and the line REPL that
// cannot ask on a pipe runs the PermissionDenied hooks of what it refused. Every wait is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/headless_probe.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RefusalTexts : public probe::ProbeFixture {
 protected:
  // A PermissionDenied hook that keeps what it was given.
  json denied_hook() const {
    return {
        {"PermissionDenied",
         json::array(
             {{{"hooks", json::array({{{"type", "command"}, {"command", "cat >> '" + denied_.string() + "'"}}})}}})}};
  }
  fs::path denied_ = root_ / "denied.jsonl";
};

TEST_F(RefusalTexts, RefusalsNameWhatTheyMean) {
  write_config("always_on = [\"run_bash\", \"verify\"]\n");
  write_settings({{"permissions", {{"deny", {"Bash(rm -f*)"}}}}, {"hooks", denied_hook()}});
  const fs::path beside = home_.parent_path() / "beside";
  fs::create_directories(beside);
  testing::write_file(work_ / "x", "keep\n");
  const probe::CallsOutcome o = probe::run_calls(server_,
                                                 {next_prompt(),
                                                  {{"run_bash", {{"command", "rm -f x"}}},
                                                   {"run_bash", {{"command", "D=~/.pavix; cat \"$D/x.conf\""}}},
                                                   {"verify", {{"cmd", "rm -rf / --no-preserve-root"}}},
                                                   {"run_bash", {{"command", "rm -rf " + beside.string()}}}},
                                                  {"--yolo"},
                                                  work_,
                                                  home_,
                                                  {}});
  EXPECT_EQ(o.results.at("s1"), "denied by rule: Bash(rm -f*)") << o.err;
  EXPECT_EQ(o.results.at("s2"), "permission denied: the command may read or change `" + home_.string() +
                                    "/.pavix/x.conf` in the user's settings folder, and nobody can be "
                                    "asked here")
      << o.err;
  EXPECT_TRUE(
      o.results.at("s3").starts_with("verify: refused dangerous command (recursive force delete on "
                                     "home/root): `rm -rf / --no-preserve-root` removes the home folder"))
      << o.results.at("s3");
  EXPECT_EQ(o.results.at("s4"), "permission denied: `rm -rf " + beside.string() + "` removes `" + beside.string() +
                                    "`, a folder beside the home folder, which may be another user's home")
      << o.err;
  // A loop over a glob in the settings folder reads what it matches there: the folder is named.
  // (Where the glob cannot be told, the loop variable could be any file, the keys among them.)
  const probe::CallsOutcome loop = probe::run_calls(
      server_, {next_prompt(),
                {{"run_bash", {{"command", "for f in ~/.pavix/*.conf; do cat \"$f\"; done"}}}},
                {"--yolo"},
                work_,
                home_,
                {}});
  EXPECT_EQ(loop.results.at("s1"), "permission denied: the command may read or change `" + (home_ / ".pavix").string() +
                                       "/*.conf` in the user's settings folder, and nobody can be asked here")
      << loop.err;
  EXPECT_TRUE(fs::exists(work_ / "x"));
  EXPECT_TRUE(fs::exists(beside));
  // The deny rule's PermissionDenied hook learnt the rule too.
  EXPECT_NE(testing::read_file(denied_).find("\"reason\":\"denied by rule: Bash(rm -f*)\""), std::string::npos)
      << testing::read_file(denied_);
}

// The line REPL on a pipe cannot ask: it refuses as a headless run does, and the refusal's
// PermissionDenied hooks run.
TEST_F(RefusalTexts, TheLineReplOnAPipeRunsPermissionDeniedHooks) {
  // The user's own: the REPL without a terminal does not trust the folder's hooks.
  testing::write_file(home_ / "settings.json", json{{"hooks", denied_hook()}}.dump());
  testing::write_file(work_ / "x", "keep\n");
  script(json::array(
      {{{"blocks",
         json::array(
             {{{"type", "tool_use"}, {"id", "r1"}, {"name", "run_bash"}, {"input", {{"command", "rm -f x"}}}}})}},
       {{"text", "done"}, {"repeat", true}}}));
  testing::PavixRunOptions o;
  o.bin = PAVIX_BIN;
  o.cwd = work_;
  o.home = home_;
  o.input = "remove x\n/exit\n";
  const auto r = testing::run_pavix(o, {});
  EXPECT_NE(r.err.find("requires permission"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(work_ / "x"));
  const std::string denied = testing::read_file(denied_);
  EXPECT_NE(denied.find("\"hook_event_name\":\"PermissionDenied\""), std::string::npos) << denied << "\n" << r.err;
  EXPECT_NE(denied.find("\"tool_use_id\":\"r1\""), std::string::npos) << denied;
}

}  // namespace
}  // namespace tevra::cli
