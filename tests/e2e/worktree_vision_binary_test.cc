// Worktrees and the image-description fall-back through the real executable: a git repository
// made at test time as the working folder, the scripted model service, and a second scripted
// service standing in for the vision model.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "core/base/base64.h"
#include "core/tools/git_run.h"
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

// A 2x1 RGB PNG.
const unsigned char kPngBytes[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                   0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                                   0x00, 0x7b, 0x40, 0xe8, 0xdd, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                   0x9c, 0x63, 0xf8, 0xcf, 0x00, 0x04, 0xff, 0x01, 0x07, 0x00, 0x01, 0xff, 0xe2, 0x23,
                                   0x9e, 0x59, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// The length is given explicitly because the bytes contain zeros, and a string built from the
// pointer alone would end at the first one.
const std::string kPng(reinterpret_cast<const char*>(kPngBytes), sizeof(kPngBytes));

// The text of the tool message answering `call_id`.
std::string tool_result(const std::vector<json>& requests, std::string_view call_id) {
  // Requests are searched oldest first, so the result comes from the first request that carries
  // it. The const lookups neither create nor default a missing key, so each logged request must
  // have a body with a message list.
  for (const auto& r : requests) {
    for (const auto& m : r["body"]["messages"]) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id)
        return m["content"].get<std::string>();
    }
  }
  // A missing result comes back as readable text, such as "<no result for c1>", so the caller's
  // own comparison fails and shows which call went unanswered.
  return "<no result for " + std::string(call_id) + ">";
}

// Runs git through the same runner the worktree tools use and returns its output without trailing
// line ends. `args` must not be empty, because the failure message reads its first element.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  auto out = tools::worktree_git_run(dir, args);
  // This is EXPECT because gtest's fatal assertions need a function that returns void. The test
  // therefore goes on after a failed command, and the next line covers the case where there is no
  // output to read.
  EXPECT_TRUE(out && out->status.success()) << args.front() << ": " << (out ? out->stderr_bytes : "spawn");
  if (!out) return {};
  std::string s = out->stdout_bytes;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Adds a second fake server for the vision model to the common fixture. run() hands `env_` to the
// executable as it stands at that moment, so vision_on() has to come before run().
class WorktreeVisionBinary : public BinaryFixture {
 protected:
  WorktreeVisionBinary() : BinaryFixture("pavix-wtv") {}
  // Both arguments are pasted into the settings as raw text, so `always_on` must be a complete
  // list literal such as ["run_bash"] and `profile_extra` must bring its own line end.
  void config(const std::string& profile_extra = "", const std::string& always_on = "[]") {
    write_config("always_on = " + always_on + "\n", profile_extra);
  }
  // The git variable is added to a copy of `env_`, so repeated runs do not pile up entries. It
  // makes git ignore the machine's system-wide settings. Reaching the 60 second limit shows up as
  // `timed_out`, which callers check.
  testing::PavixRun run(const std::vector<std::string>& args) {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work_;
    o.home = home_;
    o.env = env_;
    o.env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    o.limit = 60s;
    return testing::run_pavix(o, args);
  }
  // The server has to be started first, since its base URL contains a port that is known only
  // afterwards. A failed ASSERT here leaves this helper but not the test that called it.
  void vision_on() {
    ASSERT_TRUE(vision_.start().has_value());
    env_ = {{"TEVRA_VISION_ENDPOINT", vision_.base_url() + "/v1/chat/completions"},
            {"TEVRA_VISION_MODEL", "eye-1"},
            {"VEM_API_KEY", "vision-key"}};
  }

  // Kept apart from `server_`, so each log holds the traffic of one service and the request counts
  // in the tests stay exact. It does not listen until vision_on().
  fake_model::FakeModelServer vision_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_ = {
      {"TEVRA_VISION_ENDPOINT", std::nullopt}, {"TEVRA_VISION_MODEL", std::nullopt}, {"VEM_API_KEY", std::nullopt}};
};

// After entering the worktree the scripted model runs `pwd` and writes a relative path. Both must
// land in the new folder, which shows that the move applies to later tools and not just to the
// first answer.
TEST_F(WorktreeVisionBinary, EnterWorktreeMovesToolsAndFiresTheHook) {
  // These two change the test's own process, because git() starts git from here. The settings
  // given to the executable in run() do not reach those commands.
  testing::ScopedEnv home("HOME", home_.string());
  testing::ScopedEnv nosys("GIT_CONFIG_NOSYSTEM", "1");
  git(work_, {"init", "-q", "-b", "main"});
  testing::write_file(work_ / "README", "r\n");
  git(work_, {"add", "README"});
  // The commit gives the worktree's new branch something to start from. The identity is passed on
  // the command line so that the commit needs no git settings in the test's home folder.
  git(work_, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "init"});
  // The hook writes under `root_` and not into `work_`, where a new file would appear in the
  // status check below.
  const fs::path created = root_ / "created.json";
  // The user settings live in the folder TEVRA_HOME names.
  testing::write_file(
      home_ / "settings.json",
      json{{"hooks",
            {{"WorktreeCreate",
              json::array({{{"hooks", json::array({{{"type", "command"},
                                                    {"command", "cat > '" + created.string() + "'"}}})}}})}}}}
          .dump());
  config("", R"(["run_bash", "write_file"])");
  script(json::array({fake_model::tool_call_answer("c1", "enter_worktree", {{"name", "a/b"}}),
                      fake_model::tool_call_answer("c2", "run_bash", {{"command", "pwd"}}),
                      fake_model::tool_call_answer("c3", "write_file", {{"path", "x.txt"}, {"content", "hi\n"}}),
                      json{{"text", "done"}}}));
  auto r = run({"-p", "use a worktree", "--yolo"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  // The slash in the requested name becomes a plus: "a/b" gives the folder a+b and the branch
  // worktree-a+b, so the worktree is a single folder level below .pavix/worktrees.
  const fs::path wt = work_ / ".pavix/worktrees/a+b";
  const auto requests = server_.requests();
  EXPECT_EQ(tool_result(requests, "c1"),
            "Created worktree at " + wt.string() +
                " on branch worktree-a+b. The session is now working in the worktree. Use exit_worktree to leave "
                "mid-session.");
  EXPECT_NE(tool_result(requests, "c2").find(wt.string()), std::string::npos) << tool_result(requests, "c2");
  EXPECT_TRUE(fs::exists(wt / "x.txt"));
  EXPECT_FALSE(fs::exists(work_ / "x.txt"));
  // The worktree lies inside the main checkout, so an empty status also shows that git does not
  // report its folder there as untracked.
  EXPECT_EQ(git(work_, {"status", "--porcelain"}), "");
  // The hook runs beside the turn; give it a bounded while to finish writing.
  std::string hook;
  // At most 100 rounds of 50 ms, about five seconds. The shell creates the file before `cat` fills
  // it, so the loop looks for a key in the text and not just for the file.
  for (int i = 0; i < 100 && hook.find("worktree_path") == std::string::npos; ++i) {
    hook = fs::exists(created) ? testing::read_file(created) : "";
    if (hook.find("worktree_path") == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(hook.find("worktree_path"), std::string::npos) << "WorktreeCreate hook input never arrived: " << hook;
  const json input = json::parse(hook);
  EXPECT_EQ(input["hook_event_name"], "WorktreeCreate");
  EXPECT_EQ(input["name"], "a/b");
  EXPECT_EQ(input["worktree_path"], wt.string());
}

// Entering a worktree and leaving it move the session's working folder: each move is announced
// to the front end as the new roots and raises the CwdChanged hooks with the old and new folder.
TEST_F(WorktreeVisionBinary, WorkingFolderMovesAreAnnouncedAndRaiseCwdChanged) {
  testing::ScopedEnv home("HOME", home_.string());
  testing::ScopedEnv nosys("GIT_CONFIG_NOSYSTEM", "1");
  git(work_, {"init", "-q", "-b", "main"});
  testing::write_file(work_ / "README", "r\n");
  git(work_, {"add", "README"});
  git(work_, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "init"});
  // The hook runs once for each move, so its command appends. The extra `echo` ends each input
  // with a line end, which lets the file be read back one JSON value per line.
  const fs::path moves = root_ / "moves.jsonl";
  testing::write_file(
      home_ / "settings.json",
      json{{"hooks",
            {{"CwdChanged",
              json::array({{{"hooks", json::array({{{"type", "command"},
                                                    {"command", "cat >> '" + moves.string() + "'; echo >> '" +
                                                                    moves.string() + "'"}}})}}})}}}}
          .dump());
  config("", R"(["run_bash"])");
  script(json::array({fake_model::tool_call_answer("c1", "enter_worktree", {{"name", "moved"}}),
                      fake_model::tool_call_answer("c2", "run_bash", {{"command", "pwd"}}),
                      fake_model::tool_call_answer("c3", "exit_worktree", {{"action", "keep"}}),
                      json{{"text", "back home"}}}));
  auto r = run({"-p", "visit a worktree", "--yolo", "--sse"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  const fs::path wt = work_ / ".pavix/worktrees/moved";
  // The roots the front end was told, in order.
  std::vector<std::string> firsts;
  // Each event is found by its name line, and its JSON runs from behind "data: ", which is 6
  // characters long, to the next line end. Searching on from `at + 1` finds the following event.
  for (std::size_t at = r.out.find("event: roots_changed\ndata: "); at != std::string::npos;
       at = r.out.find("event: roots_changed\ndata: ", at + 1)) {
    const std::size_t start = r.out.find("data: ", at) + 6;
    const json data = json::parse(r.out.substr(start, r.out.find('\n', start) - start));
    firsts.push_back(data["roots"][0].get<std::string>());
  }
  // The whole list is compared, so exactly two announcements are allowed: the worktree on entering
  // and the original folder on leaving. One for the starting folder would fail the test.
  EXPECT_EQ(firsts, (std::vector<std::string>{wt.string(), work_.string()})) << r.out;
  EXPECT_NE(tool_result(server_.requests(), "c2").find(wt.string()), std::string::npos);

  // The hooks run beside the turn; give them a bounded while to finish writing.
  std::vector<json> inputs;
  // The file is read from the start in every round, so the list is cleared first. Otherwise a
  // single line read in two rounds would count as two moves.
  for (int i = 0; i < 100; ++i) {
    inputs.clear();
    if (fs::exists(moves)) {
      std::istringstream lines(testing::read_file(moves));
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) inputs.push_back(json::parse(line));
      }
    }
    if (inputs.size() >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(inputs.size(), 2u) << "CwdChanged hook inputs: " << (fs::exists(moves) ? testing::read_file(moves) : "");
  EXPECT_EQ(inputs[0]["hook_event_name"], "CwdChanged");
  EXPECT_EQ(inputs[0]["old_cwd"], work_.string());
  EXPECT_EQ(inputs[0]["new_cwd"], wt.string());
  // The second move must start where the first one ended. Its `cwd` is already the folder returned
  // to, so the hook sees the state after the move.
  EXPECT_EQ(inputs[1]["old_cwd"], wt.string());
  EXPECT_EQ(inputs[1]["new_cwd"], work_.string());
  EXPECT_EQ(inputs[1]["cwd"], work_.string());
}

// With no vision profile and no vision service, the attached image ends the run with code 1. The
// repeating answer would serve any request that was sent, so the empty log shows that the refusal
// came before the model was contacted.
TEST_F(WorktreeVisionBinary, WithoutTheFallBackImagesAreRefused) {
  config();
  testing::write_file(work_ / "shot.png", kPng);
  script(json::array({json{{"text", "done"}, {"repeat", true}}}));
  auto r = run({"-p", "@shot.png describe"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("不支持图片"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(server_.requests().empty());
}

// The main model sees a numbered marker in place of the picture and passes that number to
// describe_image, which asks the vision service. The logs of both servers are checked to follow
// the image along this path.
TEST_F(WorktreeVisionBinary, DescribeImageThroughTheVisionService) {
  vision_on();
  ASSERT_TRUE(vision_.set_script_json(json::parse(R"([{"text":"A tiny two-pixel image.",
                                                        "usage":{"input_tokens":9,"output_tokens":5}}])")));
  config();
  testing::write_file(work_ / "shot.png", kPng);
  script(json::array(
      {fake_model::tool_call_answer("d1", "describe_image", {{"image_ref", "#1"}}), json{{"text", "done"}}}));
  auto r = run({"-p", "@shot.png describe"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.out << r.err;

  const auto requests = server_.requests();
  // The first request carries the prompt; the second is needed because it carries the tool's
  // result back to the main model.
  ASSERT_GE(requests.size(), 2u);
  const std::string first = requests[0]["body"]["messages"].dump();
  EXPECT_NE(first.find("[ image #1 ]"), std::string::npos) << first;
  EXPECT_EQ(first.find("image_url"), std::string::npos) << "the main model gets no image";
  const auto names = fake_model::offered_tool_names(requests[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "describe_image"), names.end());

  const auto seen = vision_.requests();
  ASSERT_EQ(seen.size(), 1u) << tool_result(requests, "d1") << "\n" << r.err;
  const json& body = seen[0]["body"];
  EXPECT_EQ(body["model"], "eye-1");
  EXPECT_EQ(body["max_tokens"], 16384);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer vision-key");
  // The instruction travels in the system message, so the user message has a single part, the
  // image itself.
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("请整体描述这张图"), std::string::npos);
  ASSERT_EQ(body["messages"][1]["content"].size(), 1u);
  // Comparing with the encoded source bytes shows that the picture is passed on unchanged and not
  // scaled or converted.
  EXPECT_EQ(body["messages"][1]["content"][0]["image_url"]["url"],
            "data:image/png;base64," + base::base64_encode(kPng));
  // The result puts a header before the description: image number, file name, size in pixels and
  // size in bytes, here "[#1] shot.png (2x1, 70 bytes)".
  EXPECT_EQ(tool_result(requests, "d1"),
            "[#1] shot.png (2x1, " + std::to_string(kPng.size()) + " bytes)\n\nA tiny two-pixel image.");
}

// The vision service is configured here as well, so the missing tool is due to the profile's own
// image support. Finding enter_worktree shows that the list of offered tools was really read and
// is not just empty.
TEST_F(WorktreeVisionBinary, AVisionProfileIsOfferedNoDescribeImage) {
  vision_on();
  config("supports_vision = true\n");
  script(json::array({json{{"text", "done"}}}));
  auto r = run({"-p", "hello"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto names = fake_model::offered_tool_names(server_.requests()[0]);
  EXPECT_EQ(std::find(names.begin(), names.end(), "describe_image"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "enter_worktree"), names.end());
}

}  // namespace
}  // namespace tevra::cli
