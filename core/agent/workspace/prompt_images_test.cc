/*
 * Checks store_prompt_images and its helpers against a real folder, a registry and an event
 * channel, so that a change in numbering, file naming or refusal shows up. Calls are judged by the
 * returned text together with the registry entries, the files on disk or the errors sent. Expected
 * marker numbers are the entries present before the call plus the image's place in its batch.
 * Where one registry is carried across calls, their order decides the numbers.
 */
#include "core/agent/workspace/prompt_images.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent::workspace {
namespace {

prompt::PreparedImage image(std::string name, std::string data, std::string media = "image/png") {
  prompt::PreparedImage i;
  // The digest and the size are read before data is moved away below; moving first would describe
  // a moved-from string.
  i.sha256 = base::sha256_hex(data);
  i.media_type = std::move(media);
  i.display_name = std::move(name);
  i.bytes = data.size();
  i.data = std::move(data);
  i.width = 2;
  i.height = 3;
  return i;
}

// Images of the log sess.jsonl must land in attachments: the log path without its extension, then
// the folder name.
struct Session {
  testing::TempDir tmp{"pavix-images"};
  fs::path log = tmp / "proj" / "sess.jsonl";
  fs::path attachments = tmp / "proj" / "sess" / "attachments";
  ImageRegistry registry;
  async::Channel<protocol::AgentEvent> events{64};
  // Drains the channel: events other than errors are dropped, and a second call reports just what
  // was sent since the first.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    while (auto e = events.receiver.try_recv()) {
      if (auto* err = std::get_if<protocol::ev::Error>(&*e)) out.push_back(err->message);
    }
    return out;
  }
  // Blank entries stand for images of earlier prompts; with n of them the next image is expected
  // to get n + 1.
  void prefill(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) registry.entries.push_back(ImageEntry{});
  }
};

TEST(PromptImages, MarkersNumberedFromTheRegistry) {
  struct Case {
    std::size_t existing;
    std::string text;
    std::size_t images;
    std::string want;
  };
  // A marker counts within its own prompt and is shifted by the entries already there: with 3
  // existing, #1 becomes 3 + 1 = 4. Zero and a number too large to read stay as written. When
  // markers and images differ in number, such as 1 against 2, the text is kept and a marker for
  // each image is appended; with no images it comes back unchanged.
  const Case cases[] = {
      {3, "compare [ image #1 ] with [ image #2 ]", 2, "compare [ image #4 ] with [ image #5 ]"},
      {0, "what is this?", 1, "what is this? [ image #1 ]"},
      {0, "  ", 2, "[ image #1 ] [ image #2 ]"},
      {2, "[ image #2 ] then [ image #0 ] and [ image #99999999999999999999999 ]", 3,
       "[ image #4 ] then [ image #0 ] and [ image #99999999999999999999999 ]"},
      {0, "one marker [ image #1 ] for two", 2, "one marker [ image #1 ] for two [ image #1 ] [ image #2 ]"},
      {0, "no images [ image #1 ]", 0, "no images [ image #1 ]"},
      {0, "broken [ image #x ] [image #1]", 1, "broken [ image #x ] [image #1] [ image #1 ]"},
  };
  for (const auto& c : cases) {
    Session s;
    s.prefill(c.existing);
    std::vector<prompt::PreparedImage> images;
    for (std::size_t i = 0; i < c.images; ++i)
      images.push_back(image("i" + std::to_string(i), "data" + std::to_string(i)));
    EXPECT_EQ(store_prompt_images(c.text, images, s.log, s.registry, s.events.sender), c.want) << c.text;
    EXPECT_EQ(s.registry.entries.size(), c.existing + c.images);
  }
}

// Without a session log (--no-session) the images go to a private temporary folder, never a
// folder of the placeholder's name under the current one, and it goes with the registry.
TEST(PromptImages, WithoutASessionTheyAreKeptInATemporaryFolder) {
  testing::TempDir tmp("pavix-noses");
  testing::EnvGuard env({"TMPDIR"});
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  fs::path kept;
  {
    ImageRegistry registry;
    async::Channel<protocol::AgentEvent> events{64};
    const auto png = image("shot.png", "PNGDATA");
    EXPECT_EQ(store_prompt_images("a", std::vector{png}, "disabled-session.jsonl", registry, events.sender),
              "a [ image #1 ]");
    ASSERT_EQ(registry.entries.size(), 1u);
    // Copied out because the registry, and the folder with it, is gone when this block ends, and
    // the checks after it need the path.
    kept = registry.entries[0].path;
    EXPECT_TRUE(kept.is_absolute());
    // rfind from position 0 can match just at the start, so a result of 0 means the path begins
    // with the temporary folder.
    EXPECT_EQ(kept.string().rfind(tmp.path().string(), 0), 0u) << kept;
    EXPECT_EQ(testing::read_file(kept), "PNGDATA");
    EXPECT_FALSE(fs::exists("disabled-session"));
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(PromptImages, StoredOnceNamedByDigestAndFailuresSkipped) {
  Session s;
  const auto png = image("shot.png", "PNGDATA");
  EXPECT_EQ(store_prompt_images("a", std::vector{png}, s.log, s.registry, s.events.sender), "a [ image #1 ]");
  // The same bytes get a new number, 2, but no second file: the name comes from the digest, so the
  // file count below stays 1.
  EXPECT_EQ(store_prompt_images("b", std::vector{png}, s.log, s.registry, s.events.sender), "b [ image #2 ]");
  const fs::path file = s.attachments / (png.sha256 + ".png");
  EXPECT_EQ(testing::read_file(file), "PNGDATA");
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(s.attachments), fs::directory_iterator()), 1);
  ASSERT_EQ(s.registry.entries.size(), 2u);
  EXPECT_EQ(s.registry.entries[1].number, 2u);
  EXPECT_EQ(s.registry.entries[1].path, file);
  EXPECT_EQ(s.registry.entries[1].height, 3u);

  // The digest names a file: anything but 64 lowercase hex digits is refused.
  auto hostile = image("evil.png", "x");
  hostile.sha256 = "../../escape";
  auto upper = image("upper.png", "y");
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto webp = image("w.webp", "WEBP", "image/webp");
  auto other = image("o.tiff", "TIFF", "image/tiff");
  // Numbers follow the place in the batch after the 2 entries already there: the refused first and
  // third images leave 3 and 5 unused, and the stored ones get 2 + 2 = 4 and 2 + 4 = 6.
  EXPECT_EQ(store_prompt_images("", std::vector{hostile, webp, upper, other}, s.log, s.registry, s.events.sender),
            "[ image #4 ] [ image #6 ]");
  EXPECT_EQ(s.errors(), (std::vector<std::string>{
                            "describe_image: failed to persist attachment `evil.png`: invalid sha256 digest",
                            "describe_image: failed to persist attachment `upper.png`: invalid sha256 digest"}));
  EXPECT_TRUE(fs::exists(s.attachments / (webp.sha256 + ".webp")));
  EXPECT_TRUE(fs::exists(s.attachments / (other.sha256 + ".bin")));
  EXPECT_FALSE(fs::exists(s.tmp / "escape.png"));
  // 2 from before plus the 2 stored here; a refused image adds no entry.
  EXPECT_EQ(s.registry.entries.size(), 4u);
}

TEST(PromptImages, Helpers) {
  EXPECT_EQ(image_extension("image/jpeg"), "jpg");
  EXPECT_EQ(image_extension("image/gif"), "gif");
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  // The right length, but g is the first letter past the hex digits.
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'g')));
}

}  // namespace
}  // namespace tevra::agent::workspace
