// What a run leaves on disk when it must not, or cannot, keep a session: under --no-session
// nothing lands in the project folder; on a full file system (a file size limit stands in for
// it) every log stays whole, the user is told through every front end, a headless run does not
// end as a success, and a resumed session says what it lost and goes on in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/front_end_runs.h"
#include "core/session/writer.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::session_files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A two-pixel PNG.
const unsigned char kPngBytes[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                   0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                                   0x00, 0x7b, 0x40, 0xe8, 0xdd, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                   0x9c, 0x63, 0xf8, 0xcf, 0x00, 0x04, 0xff, 0x01, 0x07, 0x00, 0x01, 0xff, 0xe2, 0x23,
                                   0x9e, 0x59, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Files bigger than this cannot be written past it (the file size limit of the runs below).
constexpr std::size_t kDiskBytes = 64 * 1024;
const std::string kFullDisk = "trap '' XFSZ; ulimit -f " + std::to_string(kDiskBytes / 512);

json call(const char* id, const char* name, json input) {
  return {{"blocks", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}}})}};
}

class SessionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".pavix");
    fs::create_directories(work_);
    fs::create_directories(tmp_);
    ASSERT_TRUE(server_.start().has_value());
    testing::write_file(home_ / ".pavix/config.toml",
                        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = \"fake-model\"\n"
                        "api_key = \"k\"\nbase_url = \"" +
                            server_.base_url() +
                            "/v1/chat/completions\"\n\n[discovery]\nalways_on = [\"read_file\", \"write_file\", "
                            "\"run_bash\"]\n");
  }

  runs::RunPlace place(std::string shell_prefix = {}) const {
    return runs::RunPlace{home_, work_, {{"TMPDIR", tmp_.string()}}, std::move(shell_prefix), std::chrono::seconds(60)};
  }

  void script(const json& answers) { ASSERT_TRUE(server_.set_script_json(answers).has_value()); }

  // Every file below `dir`, by its path from there.
  static std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
      out.insert(fs::relative(it->path(), dir).string());
    }
    return out;
  }

  // The log of session `id` of the work folder.
  fs::path log_of(const std::string& id) const {
    return home_ / ".pavix/sessions" / session::session_cwd_hash(work_.string()) / (id + ".jsonl");
  }

  // Every line of the log is a whole record: it ends with a line feed and parses.
  static std::string torn_lines(const fs::path& log) {
    const std::string text = testing::read_file(log);
    if (!text.empty() && text.back() != '\n') return "the log does not end with a line feed";
    std::string bad;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      if (json::parse(text.substr(at, nl - at), nullptr, false).is_discarded()) {
        bad += "unreadable line at byte " + std::to_string(at) + "; ";
      }
    }
    return bad;
  }

  // The roles of the last request's messages after the system ones.
  std::vector<std::string> last_request_roles() const {
    std::vector<std::string> roles;
    const auto requests = server_.requests();
    if (requests.empty()) return roles;
    for (const auto& m : requests.back()["body"]["messages"]) {
      if (m.value("role", "") != "system") roles.push_back(m.value("role", ""));
    }
    return roles;
  }

  testing::TempDir root_{"pavix-sfiles"};
  fs::path home_ = fs::canonical(root_.path()) / "home";
  fs::path work_ = fs::canonical(root_.path()) / "work";
  fs::path tmp_ = fs::canonical(root_.path()) / "tmp";
  fake_model::FakeModelServer server_;
};

// A run under --no-session spills, checkpoints and keeps images nowhere in the project: a large
// command output reads "Spillover file unavailable.", the edited file leaves no blob, and the
// prompt's image goes to a private temporary folder that is gone after the run.
TEST_F(SessionFiles, NoSessionWritesNothingIntoTheProject) {
  fake_model::FakeModelServer vision;
  ASSERT_TRUE(vision.start().has_value());
  ASSERT_TRUE(vision.set_script_json(json::array({{{"text", "two pixels"}, {"repeat", true}}})).has_value());
  testing::write_file(work_ / "a.txt", "old\n");
  testing::write_file(work_ / "shot.png", std::string(reinterpret_cast<const char*>(kPngBytes), sizeof kPngBytes));
  const std::set<std::string> before = files_below(work_);
  script(json::array({call("c1", "read_file", {{"path", "a.txt"}}),
                      call("c2", "write_file", {{"path", "a.txt"}, {"content", "new\n"}}),
                      call("c3", "run_bash", {{"command", "head -c 40000 /dev/zero | tr '\\0' x"}}),
                      call("c4", "describe_image", {{"image_ref", "#1"}}),
                      {{"text", "done"}, {"repeat", true}}}));
  runs::RunPlace p = place();
  p.env.emplace_back("TEVRA_VISION_ENDPOINT", vision.base_url() + "/v1/chat/completions");
  p.env.emplace_back("TEVRA_VISION_MODEL", "eye-1");
  p.env.emplace_back("VEM_API_KEY", "k");
  const runs::Ended r = runs::run_plain(p, {"-p", "@shot.png look", "--no-session", "--yolo", "--no-self-check"});
  ASSERT_TRUE(r.in_time) << runs::shown(r);
  EXPECT_EQ(r.code, 0) << runs::shown(r);

  EXPECT_EQ(testing::read_file(work_ / "a.txt"), "new\n");
  EXPECT_EQ(files_below(work_), before) << "the project folder gained files";
  EXPECT_FALSE(fs::exists(work_ / "disabled-session"));
  EXPECT_TRUE(files_below(tmp_).empty()) << "the images' temporary folder is gone with the run";
  EXPECT_FALSE(fs::exists(home_ / ".pavix/sessions")) << "nor is a session kept elsewhere";

  const std::string sent = server_.requests().back()["body"]["messages"].dump();
  EXPECT_NE(sent.find("Spillover file unavailable."), std::string::npos) << sent.substr(0, 3000);
  EXPECT_EQ(sent.find("Full output saved to"), std::string::npos);
  EXPECT_NE(sent.find("two pixels"), std::string::npos) << "the image was still there to describe";
}

// With a session the same output spills into the session's own folder, never the project.
TEST_F(SessionFiles, ASessionSpillsIntoItsOwnFolder) {
  script(json::array({call("c1", "run_bash", {{"command", "head -c 40000 /dev/zero | tr '\\0' x"}}),
                      {{"text", "done"}, {"repeat", true}}}));
  const runs::Ended r = runs::run_plain(place(), {"-p", "go", "--session", "s-spill", "--yolo", "--no-self-check"});
  ASSERT_TRUE(r.in_time) << runs::shown(r);
  EXPECT_EQ(r.code, 0) << runs::shown(r);
  const fs::path spills = log_of("s-spill").replace_extension() / "tool-results";
  ASSERT_TRUE(fs::exists(spills)) << runs::shown(r);
  EXPECT_EQ(files_below(spills).size(), 1u);
  const std::string sent = server_.requests().back()["body"]["messages"].dump();
  EXPECT_NE(sent.find("Full output saved to: " + spills.string()), std::string::npos) << sent.substr(0, 3000);
  EXPECT_TRUE(files_below(work_).empty());
}

enum class FrontEnd { kPlain, kSse, kRepl };

// A 400 KB answer on a disk with 64 KB of room per file, through each front end: the answer is
// shown, the session log keeps a note in its place and stays whole, the warning reaches the
// user, and a headless run ends with 1 and offers no resume. Resumed with room again, the
// conversation goes on in order: the note stands between the two prompts.
TEST_F(SessionFiles, AFullDiskIsReportedAndTheLogStaysWhole) {
  const std::string answer(400 * 1024, 'a');
  for (FrontEnd front : {FrontEnd::kPlain, FrontEnd::kSse, FrontEnd::kRepl}) {
    const std::string id = "s-full-" + std::to_string(static_cast<int>(front));
    SCOPED_TRACE(id);
    script(json::array({{{"match", "go"}, {"text", answer}}, {{"text", "ok"}, {"repeat", true}}}));
    runs::Ended r;
    switch (front) {
      case FrontEnd::kPlain:
        r = runs::run_plain(place(kFullDisk), {"-p", "go", "--session", id, "--no-self-check"});
        break;
      case FrontEnd::kSse:
        r = runs::run_sse(place(kFullDisk), {"-p", "go", "--session", id, "--no-self-check", "--sse"}, "allow");
        break;
      case FrontEnd::kRepl: r = runs::run_repl(place(kFullDisk), {"--session", id, "--no-self-check"}, "go\n"); break;
    }
    ASSERT_TRUE(r.in_time) << runs::shown(r);
    const std::string warning = "session_log_write_failed";
    switch (front) {
      case FrontEnd::kPlain:
        EXPECT_EQ(r.code, 1) << runs::shown(r);
        EXPECT_NE(r.out.find(answer), std::string::npos) << "the answer is still shown";
        EXPECT_NE(r.err.find("[warning:" + warning + "]"), std::string::npos) << runs::shown(r);
        EXPECT_EQ(r.err.find("Resume this session with"), std::string::npos) << runs::shown(r);
        break;
      case FrontEnd::kSse: {
        EXPECT_EQ(r.code, 1) << runs::shown(r);
        ASSERT_TRUE(r.final_frame) << runs::shown(r);
        auto warned = std::find_if(r.frames.begin(), r.frames.end(), [&](const auto& f) {
          return f.first == "warning" && f.second.value("kind", "") == warning;
        });
        ASSERT_NE(warned, r.frames.end()) << runs::shown(r);
        EXPECT_LT(warned - r.frames.begin(), static_cast<long>(r.frames.size()) - 1) << "before the last frame";
        break;
      }
      case FrontEnd::kRepl:
        EXPECT_EQ(r.code, 0) << runs::shown(r);
        EXPECT_NE((r.out + r.err).find("[warning:" + warning + "]"), std::string::npos) << runs::shown(r);
        break;
    }
    const fs::path log = log_of(id);
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(torn_lines(log), "");
    EXPECT_LE(fs::file_size(log), kDiskBytes);
    EXPECT_NE(testing::read_file(log).find("could not be saved in the session log"), std::string::npos);

    // Resumed with room again.
    const runs::Ended next = runs::run_plain(place(), {"-p", "next", "--session", id, "--no-self-check"});
    ASSERT_TRUE(next.in_time) << runs::shown(next);
    EXPECT_EQ(next.code, 0) << runs::shown(next);
    // The resume says that records were lost, not only the model's note.
    EXPECT_NE(next.err.find("record(s) that could not be written at the time"), std::string::npos) << next.err;
    const std::vector<std::string> roles = last_request_roles();
    ASSERT_GE(roles.size(), 3u);
    EXPECT_EQ(roles[roles.size() - 1], "user");
    EXPECT_EQ(roles[roles.size() - 2], "assistant") << "the lost answer's note stands between the prompts";
    const json messages = server_.requests().back()["body"]["messages"];
    EXPECT_NE(messages[messages.size() - 2].dump().find("could not be saved"), std::string::npos);
    EXPECT_EQ(torn_lines(log), "");
  }
}

// A log that ended in a torn record (a write that did not finish: a crash, or a full disk of an
// earlier release): resuming it says so, cuts the fragment off, puts a note where the answer
// was, and appends after the last whole record.
TEST_F(SessionFiles, AResumedTornLogIsRepairedFirst) {
  const fs::path log = log_of("s-torn");
  fs::create_directories(log.parent_path());
  testing::write_file(
      log,
      std::string(
          R"({"type":"header","schema_version":10,"session_id":"s-torn","started_at":"2025-01-01T00:30:00+08:00",)") +
          R"("cwd":")" + work_.string() +
          R"(","profile":"fake","provider":"openai_compat","model":"fake-model","tevra_version":"1"})" + "\n" +
          R"({"type":"user_message","at":"2025-01-01T00:30:01+08:00","content":"first","attachments":[],"origin":"user_input"})" +
          "\n" + R"({"type":"assistant_text","at":"2025-01-01T00:30:02+08:00","text":"the answer was cut he)");
  ASSERT_TRUE(server_.set_script_json(json::array({{{"text", "ok"}, {"repeat", true}}})).has_value());
  const runs::Ended r = runs::run_plain(place(), {"-p", "next", "--session", "s-torn", "--no-self-check"});
  ASSERT_TRUE(r.in_time) << runs::shown(r);
  EXPECT_EQ(r.code, 0) << runs::shown(r);
  EXPECT_NE(r.err.find("ended in an incomplete record"), std::string::npos) << runs::shown(r);
  EXPECT_EQ(torn_lines(log), "");
  EXPECT_EQ(testing::read_file(log).find("the answer was cut he"), std::string::npos);
  const std::vector<std::string> roles = last_request_roles();
  ASSERT_GE(roles.size(), 3u);
  EXPECT_EQ(roles[roles.size() - 3], "user");
  EXPECT_EQ(roles[roles.size() - 2], "assistant");
  EXPECT_EQ(roles[roles.size() - 1], "user");
  const std::string sent = server_.requests().back()["body"]["messages"].dump();
  EXPECT_NE(sent.find("The answer to this message was lost"), std::string::npos) << sent;
  EXPECT_NE(sent.find("first"), std::string::npos);
}

// A checkpoint whose blob cannot be stored is reported, not passed over.
TEST_F(SessionFiles, ACheckpointThatCannotBeSavedIsReported) {
  testing::write_file(work_ / "big.txt", std::string(100 * 1024, 'b') + "\n");
  script(json::array({call("c1", "read_file", {{"path", "big.txt"}, {"limit", 1}}),
                      call("c2", "write_file", {{"path", "big.txt"}, {"content", "small\n"}}),
                      {{"text", "done"}, {"repeat", true}}}));
  const runs::Ended r = runs::run_plain(place(kFullDisk),
                                        {"-p", "go", "--session", "s-cp", "--yolo", "--no-self-check"});
  ASSERT_TRUE(r.in_time) << runs::shown(r);
  EXPECT_NE(r.err.find("[warning:checkpoint_write_failed] checkpoint: 1 file(s) could not be saved"), std::string::npos)
      << runs::shown(r);
  EXPECT_EQ(testing::read_file(work_ / "big.txt"), "small\n");
  EXPECT_EQ(torn_lines(log_of("s-cp")), "");
}

}  // namespace
}  // namespace tevra::cli::session_files
