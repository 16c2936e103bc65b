/*
 * Runs the describe_image tool against a fake model server on the local machine. The fixture links
 * a Harness, an image registry and a session folder, and a test scripts the server's answer before
 * it runs the tool. Results are checked from three sides: the text or error returned, the requests
 * the server received, and the events left in the harness queue. That queue keeps events from one
 * call to the next, so a test has to empty it before it checks the events of a particular call.
 */
#include "core/agent_tools/describe_image.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/base/utf8.h"
#include "core/platform/model_path.h"
#include "core/provider/openai_compat.h"
#include "core/session/writer.h"
#include "core/agent_tools/test_harness.h"
#include "tests/support/fake_model_server/fake_model_server.h"

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;
namespace ev = protocol::ev;
using nlohmann::json;
using testing_support::Harness;

// Only the leading signature is real; the rest is filler, as the tool never decodes the picture.
// The sizes are 19 bytes here and 13 for the JPEG, which the labels repeat.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jpeg-body";

// Each test gets a fresh fixture, so the registry starts empty and the entries a test adds are
// numbered from 1.
struct DescribeImageTest : ::testing::Test {
  Harness h;
  fake_model::FakeModelServer server;
  std::shared_ptr<ImageRegistry> images = std::make_shared<ImageRegistry>();
  fs::path session_dir;
  // Read when tool() builds the tool, so a test has to change it before calling run().
  std::chrono::milliseconds idle{45'000};

  void SetUp() override {
    auto started = server.start();
    ASSERT_TRUE(started) << started.error();
    // The context shares the fixture's registry, so images added later are visible to the tool.
    h.ctx.shared.images = images;
    h.ctx.session_log_path = h.log_path();
    session_dir = session::session_dir_of(h.log_path());
    fs::create_directories(session_dir / "attachments");
    h.ctx.working_dir = h.dir / "work";
    fs::create_directories(h.ctx.working_dir);
  }
  // Writes the file as well as the entry, since the tool reads the bytes back from the stored
  // path. The type is fixed as PNG and the dimensions as 4 by 3, whatever the bytes are.
  void add_image(std::string name, std::string sha, const std::string& bytes) {
    std::lock_guard lock(images->mu);
    ImageEntry e;
    e.number = images->entries.size() + 1;
    e.display_name = std::move(name);
    e.sha256 = std::move(sha);
    e.media_type = "image/png";
    e.path = session_dir / "attachments" / (std::to_string(e.number) + ".png");
    e.bytes = bytes.size();
    e.width = 4;
    e.height = 3;
    testing::write_file(e.path, bytes);
    images->entries.push_back(std::move(e));
  }
  // Builds a new client and tool for each run, aimed at the fake server's chat completions
  // address.
  ToolHandle tool() {
    auto client = std::make_shared<provider::OpenAiCompatClient>();
    client->api_key = "vision-key";
    client->model = "eye-1";
    client->base_url = server.base_url() + "/v1/chat/completions";
    client->max_tokens = 16384;
    return make_describe_image_tool({client, "builtin-vision:eye-1@127.0.0.1", idle});
  }
  ToolCallResult run(json input) { return h.run(*tool(), std::move(input)); }
  void script(json answers) {
    auto set = server.set_script_json(answers);
    ASSERT_TRUE(set) << set.error();
  }
  // Takes the events out of the queue while listing them, so the next call sees only what came
  // after.
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    while (auto e = h.events.receiver.try_recv()) {
      std::visit([&](const auto& v) { out.emplace_back(std::decay_t<decltype(v)>::kKind); }, *e);
    }
    return out;
  }
  // Marks a success as "<ok: ...>", so a comparison with an expected error fails with the actual
  // content in view.
  static std::string error_of(const ToolCallResult& r) { return r ? "<ok: " + r->content + ">" : r.error().message; }
};

// Follows one successful call from end to end. The blank question must produce the same system
// text as no question at all, and the spaces around the scripted answer must be gone from the
// result.
TEST_F(DescribeImageTest, ReferenceRequestEventsAndResult) {
  add_image("shot.png", std::string(64, 'a'), kPng);
  script(json::parse(R"([{"text":"  A red square.  ","usage":{"input_tokens":11,"output_tokens":4}}])"));
  // Removes whatever is already queued, because the checks below expect the start event to be the
  // first of exactly three.
  h.drain();
  auto r = run({{"image_ref", "#1"}, {"question", "  "}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->content, "[#1] shot.png (4x3, " + std::to_string(kPng.size()) + " bytes)\n\nA red square.");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json& body = reqs[0]["body"];
  EXPECT_EQ(body["model"], "eye-1");
  EXPECT_EQ(body["max_tokens"], 16384);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer vision-key");
  EXPECT_FALSE(body.contains("tools"));
  // One system and one user message: the question travels in the first, and the second holds
  // nothing but the image.
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], vision_prompt(std::nullopt));
  EXPECT_NE(vision_prompt(std::nullopt).find("\"\"\"\n请整体描述这张图"), std::string::npos);
  const json& user = body["messages"][1];
  EXPECT_EQ(user["role"], "user");
  ASSERT_EQ(user["content"].size(), 1u);
  EXPECT_EQ(user["content"][0]["image_url"]["url"], "data:image/png;base64," + base::base64_encode(kPng));

  std::vector<protocol::AgentEvent> events;
  while (auto e = h.events.receiver.try_recv()) events.push_back(std::move(*e));
  ASSERT_EQ(events.size(), 3u);
  auto* start = std::get_if<ev::VisionFallbackStart>(&events[0]);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->count, 1u);
  EXPECT_EQ(start->label, "builtin-vision:eye-1@127.0.0.1");
  auto* usage = std::get_if<ev::Usage>(&events[1]);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->usage.input, 11u);
  EXPECT_EQ(usage->usage.output, 4u);
  auto* end = std::get_if<ev::VisionFallbackEnd>(&events[2]);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->ok);
}

// Both hashes begin with the same six letters, in different case. "abcdef" therefore fits both
// entries and the first one wins, "ABCDEF1" fits only the first, and "abcde" is one character too
// short to be tried as a hash.
TEST_F(DescribeImageTest, ResolvesReferences) {
  add_image("one.png", "abcdef" + std::string(58, '1'), kPng);
  add_image("Screenshot.png", "ABCDEF" + std::string(58, '2'), kPng);
  struct Case {
    std::string ref;
    std::optional<std::uint64_t> number;
  };
  const std::vector<Case> cases = {
      {"#2", 2},
      {"2", 2},
      {"+2", 2},
      {" #1 ", 1},
      {"SCREENSHOT.PNG", 2},
      {"abcdef", 1},
      {"ABCDEF1", 1},
      {"abcde", std::nullopt},
      {"#9", std::nullopt},
      {"#", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = resolve_image_ref(*images, c.ref);
    if (c.number) {
      ASSERT_TRUE(e) << c.ref << ": " << e.error();
      EXPECT_EQ(e->number, *c.number) << c.ref;
    } else {
      ASSERT_FALSE(e) << c.ref;
      EXPECT_EQ(e.error(), "describe_image: no attachment matches `" + std::string(base::trim_ws(c.ref)) +
                               "`. Known: #1=one.png, #2=Screenshot.png");
    }
  }
  // With entries present a blank reference gets its own message; with an empty registry the
  // missing attachments are reported first, even for a blank reference.
  EXPECT_EQ(resolve_image_ref(*images, "  ").error(), "describe_image: image_ref must not be empty");
  ImageRegistry empty;
  EXPECT_EQ(resolve_image_ref(empty, "").error(), "describe_image: no image attachments registered in this session");
}

// Puts one file in place for each kind of refusal, along with two that must pass: a JPEG with a
// .png name, and a file in the session folder, which is a root although it lies outside the
// working folder.
TEST_F(DescribeImageTest, InputAndFileChecks) {
  script(json::parse(R"([{"text":"described","repeat":true}])"));
  const fs::path work = h.ctx.working_dir;
  testing::write_file(work / "jpeg.png", kJpeg);
  testing::write_file(work / "anim.gif", "GIF89a....");
  testing::write_file(work / ".netrc", kPng);
  testing::write_file(work / ".git" / "x.png", kPng);
  testing::write_file(h.dir / "outside.png", kPng);
  // The link's name lies in the workspace but its target does not. The expected refusal names the
  // link, as the caller wrote it.
  fs::create_symlink(h.dir / "outside.png", work / "inside.png");
  testing::write_file(session_dir / "kept.png", kPng);
  // A pipe with no writer would block an ordinary open for reading, so this case also shows that
  // the call returns.
  ASSERT_EQ(::mkfifo((work / "pipe.png").c_str(), 0600), 0);
  // A settings folder kept inside the workspace is not read either.
  testing::ScopedEnv tevra_home("TEVRA_HOME", (work / "pavix-home").string());
  testing::write_file(work / "pavix-home" / "shot.png", kPng);

  struct Case {
    json input;
    std::string expect;  // the result's first line, or the error
  };
  const std::string outside_text = "describe_image: path `" + (work / "inside.png").string() +
                                   "` is outside workspace roots";
  const std::vector<Case> cases = {
      {{{"image_ref", "#1"}, {"file_path", ""}}, "describe_image: pass only one of image_ref or file_path"},
      {{{"question", "q"}, {"image_ref", nullptr}}, "describe_image: either image_ref or file_path is required"},
      {{{"image_ref", 3}}, "describe_image: invalid input: "},
      {{{"image_ref", ""}}, "describe_image: no image attachments registered in this session"},
      {{{"file_path", "jpeg.png"}},
       "[file] " + (work / "jpeg.png").string() + " (" + std::to_string(kJpeg.size()) + " bytes)"},
      {{{"file_path", "anim.gif"}}, "describe_image: file_path must point to a PNG or JPEG image"},
      {{{"file_path", ".netrc"}}, "describe_image: sensitive path is not allowed: " + (work / ".netrc").string()},
      {{{"file_path", ".git/x.png"}},
       "describe_image: sensitive path is not allowed: " + (work / ".git/x.png").string()},
      {{{"file_path", "pavix-home/shot.png"}},
       "describe_image: sensitive path is not allowed: " + (work / "pavix-home/shot.png").string()},
      {{{"file_path", "inside.png"}}, outside_text},
      {{{"file_path", "../outside.png"}},
       "describe_image: path `" + (h.dir / "outside.png").string() + "` is outside workspace roots"},
      {{{"file_path", (session_dir / "kept.png").string()}}, "[file] " + (session_dir / "kept.png").string()},
      {{{"file_path", "pipe.png"}}, "describe_image: read file: not a regular file"},
      {{{"file_path", "none.png"}}, "describe_image: read file: "},
  };
  for (const auto& c : cases) {
    auto r = run(c.input);
    const std::string got = r ? r->content : r.error().message;
    // Compares beginnings only, because some errors end in the system's or the JSON reader's own
    // wording and a success goes on with the description.
    EXPECT_TRUE(got.starts_with(c.expect)) << c.input.dump() << "\n got: " << got;
  }
  // The JPEG named .png went out typed by its bytes.
  bool jpeg_sent = false;
  // Searches all requests for the type, so the check does not depend on which case sent the JPEG.
  for (const auto& req : server.requests()) {
    const std::string url = req["body"]["messages"][1]["content"][0]["image_url"]["url"];
    jpeg_sent = jpeg_sent || url.starts_with("data:image/jpeg;base64,");
  }
  EXPECT_TRUE(jpeg_sent);
}

// A file a Read(...) deny rule holds back is not described either: as written, through a link,
// by another spelling of its path. Nothing reaches the vision model.
TEST_F(DescribeImageTest, ReadDenyRulesHoldBackFiles) {
  script(json::parse(R"([{"text":"described","repeat":true}])"));
  const fs::path work = h.ctx.working_dir;
  testing::write_file(work / "secret" / "shot.png", kPng);
  testing::write_file(work / "open.png", kPng);
  fs::create_symlink(work / "secret" / "shot.png", work / "alias.png");
  h.ctx.read_denied = [work](const fs::path& p, bool) {
    return platform::path_within(p.lexically_normal().string(), (work / "secret").string());
  };
  for (const char* path : {"secret/shot.png", "./secret/../secret/shot.png", "alias.png"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(error_of(run({{"file_path", path}})).starts_with("describe_image: a Read deny rule covers ")) << path;
  }
  // Has to come before the open.png run, which does reach the server. That last run shows that the
  // rule does not simply refuse everything.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(error_of(run({{"file_path", "open.png"}})).starts_with("<ok: [file] "));
}

TEST_F(DescribeImageTest, IdleLimitEmptyCaptionAndSlowButSteadyStreams) {
  add_image("shot.png", std::string(64, 'a'), kPng);
  // Short enough for the 5000 ms stall below to trip it, yet four times the 100 ms gaps of the
  // steady stream.
  idle = std::chrono::milliseconds(400);

  script(json::parse(R"([{"blocks":[{"type":"text","text":"late","pieces":2}],"stall_between_events_ms":5000,
                          "usage":{"input_tokens":3,"output_tokens":1}}])"));
  h.drain();
  auto stalled = run({{"image_ref", "1"}});
  // The message says 0s because 400 ms is cut down to whole seconds.
  EXPECT_EQ(
      error_of(stalled),
      "describe_image: 视觉模型 0s 内无任何响应，已取消该请求。不要重复 describe_image 同一张图——换个思路：用程序方式定位（probe / "
      "selector / 坐标），或基于已读到的信息直接继续。");
  // The script includes token counts, but a stalled call sends no usage event. Reading the kinds
  // here also empties the queue for the next call.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"vision_fallback_start", "vision_fallback_end"}));

  // Every gap well inside the limit, the whole answer several limits long.
  script(json::parse(
      R"([{"blocks":[{"type":"text","text":"slow but steady","pieces":12}],"stall_between_events_ms":100}])"));
  // Twelve pieces 100 ms apart take over a second, well past 400 ms in total, so this succeeds
  // only if the limit restarts with each item.
  auto steady = run({{"image_ref", "1"}});
  ASSERT_TRUE(steady) << error_of(steady);
  EXPECT_TRUE(steady->content.ends_with("\n\nslow but steady"));
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"vision_fallback_start", "vision_fallback_end"}))
      << "no usage reported, no Usage event";

  script(json::parse(R"([{"text":"  \n "}])"));
  // The scripted answer is only white space, which trims to nothing and counts as a failure.
  EXPECT_EQ(error_of(run({{"image_ref", "1"}})), "vision fallback returned empty caption");
  auto kinds = event_kinds();
  ASSERT_FALSE(kinds.empty());
  // Only the last event is checked: a failed description must still close the start event.
  EXPECT_EQ(kinds.back(), "vision_fallback_end");
}

}  // namespace
}  // namespace tevra::tools
