// The host application's variables as the real executable reads them: the project list behind
// `/space` in piped line mode, and the host-channel command of the start-up.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/binary_fixture.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

// Runs the real executable against a scripted model server and judges it by exit code, stderr and
// the files it leaves under the home directory. SetUp writes the config and a two-project list
// before each test, and run() points the program at that list through its environment. One test
// drives the line mode through stdin and counts the project switches in the session log; the other
// starts the program once per host-channel value and reads debug.log.
class HostBinary : public BinaryFixture {
 protected:
  HostBinary() : BinaryFixture("pavix-host-bin") {}
  void SetUp() override {
    BinaryFixture::SetUp();
    // The single repeating answer serves every request, so a test may start the program several
    // times without scripting again.
    ASSERT_TRUE(server_.set_script_json(nlohmann::json::parse(R"([{"text":"done","repeat":true}])")).has_value());
    write_config();
    testing::write_file(list_, R"({"spaces": [
        {"project_key": "p1", "display_name": "Alpha", "scope": "team"},
        {"project_key": "p2", "display_name": "Beta", "scope": "personal", "tenant_id": "t2", "role": "owner"}],
      "current": "p2"})");
  }

  testing::PavixRun run(const std::vector<std::string>& args, std::optional<std::string> input,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work_;
    o.home = home_;
    o.input = std::move(input);
    // A case's own value for the channel command follows the nullopt here and so replaces it.
    o.env = {{"PAVIX_PROJECT_LIST", list_.string()},
             {"PAVIX_HOST_CHANNEL_CMD", std::nullopt},
             {"PAVIX_PROJECT_CHANNEL_FD", std::nullopt}};
    // Later entries win: the case's own come last.
    o.env.insert(o.env.end(), env.begin(), env.end());
    return testing::run_pavix(o, args);
  }

  std::vector<fs::path> session_logs() const {
    std::vector<fs::path> out;
    // With the error code, a sessions directory that does not exist yields an empty list instead
    // of an exception.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_ / ".pavix" / "sessions", ec)) {
      if (e.is_regular_file() && e.path().extension() == ".jsonl") out.push_back(e.path());
    }
    return out;
  }

  // Built from the base class's root_, which is initialized before this member.
  fs::path list_ = root_ / "projects.json";
};

TEST_F(HostBinary, SpacePickerAndSwitchInLineMode) {
  auto r = run({"--project-key", "p1"}, "/space\n/space p2\n/space p2\n/exit\n");
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  // The file names p2 as current, but the picker reports p1: the --project-key flag wins. Fields
  // left out of the file show as None.
  EXPECT_NE(
      r.err.find("[event] SpacePickerRequest { spaces: [Space { project_key: \"p1\", tenant_id: None, "
                 "display_name: \"Alpha\", scope: \"team\", role: None }, Space { project_key: \"p2\", "
                 "tenant_id: Some(\"t2\"), display_name: \"Beta\", scope: \"personal\", role: Some(\"owner\") }], "
                 "current: Some(\"p1\") }\n"),
      std::string::npos)
      << r.err;
  // The second switch goes to the project already current and is still reported, hence two.
  EXPECT_EQ(testing::count_of(r.err, "SpaceSwitched { space: \"p2\" }"), 2u) << r.err;
  auto logs = session_logs();
  // Both switches are recorded in one log, so switching does not begin another session file.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(testing::count_of(testing::read_file(logs[0]), R"("type":"project_switched")"), 2u);
}

TEST_F(HostBinary, HostChannelCommandWarnings) {
  struct Case {
    std::optional<std::string> value;
    bool bare;
    std::string warning;  // "" when nothing about the host channel is logged
  };
  // Text that is not JSON and an empty array each get their own warning; a blank value, or a bad
  // one under --bare, logs nothing.
  const Case cases[] = {
      {"ls -l", false, "host channel command is not a JSON string array; capability disabled"},
      {"[]", false, "host channel command is empty; capability disabled"},
      {"   ", false, ""},
      {"ls -l", true, ""},
  };
  for (const Case& c : cases) {
    // Otherwise a warning from the previous case could decide this one.
    fs::remove(home_ / ".pavix" / "debug.log");
    std::vector<std::string> args = {"-p", "hi"};
    if (c.bare) args.push_back("--bare");
    auto r = run(args, std::nullopt, {{"PAVIX_HOST_CHANNEL_CMD", c.value}});
    // A bad command costs only the capability; the prompt is still answered.
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string log = testing::read_file(home_ / ".pavix" / "debug.log");
    if (c.warning.empty()) {
      // Both warnings begin with this text, so either one fails the check.
      EXPECT_EQ(log.find("host channel command"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
      EXPECT_NE(log.find("PAVIX_HOST_CHANNEL_CMD"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace tevra::cli
