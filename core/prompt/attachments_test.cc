/*
 * Exercises prompt parsing, display names, image preparation and loading from files and URLs. The
 * parsing and naming tests compare plain strings, while the image tests build PNG data in memory
 * and feed it through preparation. The loading tests add a temporary directory and a loopback HTTP
 * server, so they need no outside network. Expected values pin exact error texts in several
 * places, so rewording a message means changing the tests with it.
 */
#include "core/prompt/attachments.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/http/http_client.h"
#include "tests/support/loopback_server/loopback_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::prompt {
namespace {

// Fills the image with a repeating, predictable byte pattern, so each run gets the same input and
// the pixels are not one flat colour.
std::string png(std::uint32_t w, std::uint32_t h) {
  RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>((i * 7) % 251);
  return encode_png(img);
}

TEST(ParseAttachments, Mentions) {
  struct Case {
    const char* prompt;
    const char* text;
    std::vector<AttachmentSource> sources;
  };
  // The parenthesised mention stays in the text because "@" follows a bracket and not white space.
  // The extra spaces in the expected texts are the one put in for the mention plus those already
  // on either side.
  const Case cases[] = {
      {"look at @shot.PNG please", "look at   please", {AttachmentPath{"shot.PNG"}}},
      {"(@shot.png)", "(@shot.png)", {}},
      {"see @https://x.test/a/b.jpg?size=2#f now", "see   now", {AttachmentUrl{"https://x.test/a/b.jpg?size=2#f"}}},
      {"read @notes.txt", "read @notes.txt", {}},
      {"@a.webp", " ", {AttachmentPath{"a.webp"}}},
  };
  for (const auto& c : cases) {
    auto p = parse_prompt_attachments(c.prompt);
    EXPECT_EQ(p.text, c.text) << c.prompt;
    EXPECT_EQ(p.attachments, c.sources) << c.prompt;
    EXPECT_TRUE(p.errors.empty());
  }
}

TEST(ParseAttachments, BlocksAndLabelledLines) {
  // The bracketed number is stripped before the label is matched, and "file:" yields an error
  // without ending the block. The empty line does end it and is kept, which is why the expected
  // text opens with a newline.
  auto p = parse_prompt_attachments(
      "User attachments:\n[1] Image Attachment: shots/a.png\nfile: spec.pdf\n\nplease review");
  EXPECT_EQ(p.attachments, (std::vector<AttachmentSource>{AttachmentPath{"shots/a.png"}}));
  EXPECT_EQ(p.errors, (std::vector<std::string>{"file: attachments not supported yet"}));
  EXPECT_EQ(p.text, "\nplease review");

  // The label has no target on its own line, so the next line supplies it, and both vanish from
  // the text.
  auto two = parse_prompt_attachments("hello\nimage attachment:\nhttps://x.test/p.webp\nbye");
  EXPECT_EQ(two.attachments, (std::vector<AttachmentSource>{AttachmentUrl{"https://x.test/p.webp"}}));
  EXPECT_EQ(two.text, "hello\nbye");

  // Here the label is the final line, so there is nothing to take as a target and an error is
  // recorded instead.
  auto last = parse_prompt_attachments("hello\n- image attachment:");
  EXPECT_TRUE(last.attachments.empty());
  EXPECT_EQ(last.errors, (std::vector<std::string>{"image attachment missing target"}));
  EXPECT_EQ(last.text, "hello");

  // An "image:" line in a block is accepted whatever its extension. Outer blanks are trimmed, the
  // inner space survives, and the first unrecognised line closes the block and stays in the text.
  auto img = parse_prompt_attachments("user attachments:\nimage:  odd name.bin \nstop here");
  EXPECT_EQ(img.attachments, (std::vector<AttachmentSource>{AttachmentPath{"odd name.bin"}}));
  EXPECT_EQ(img.text, "stop here");
}

TEST(AttachmentNames, FromPathsAndUrls) {
  EXPECT_EQ(attachment_display_name("a/b/shot.png"), "shot.png");
  EXPECT_EQ(attachment_display_name(""), "attachment");
  EXPECT_EQ(attachment_name_from_url("https://x.test/a/b.png?x=1"), "b.png");
  // The empty segment after the last slash is skipped, so the directory name is used.
  EXPECT_EQ(attachment_name_from_url("https://x.test/a/"), "a");
  EXPECT_EQ(attachment_name_from_url("https://x.test"), "attachment");
  EXPECT_EQ(attachment_name_from_url("not a url"), "attachment");
}

TEST(PrepareImage, DownscalesToJpegKeepingAspect) {
  struct Case {
    std::uint32_t w, h, nw, nh;
  };
  // Each row is width, height and the expected new width and height. The last one checks the lower
  // bound: 1 * 2000 / 3000 rounds down to 0 and is raised to 1.
  const Case cases[] = {{4000, 1000, 2000, 500}, {1000, 4000, 500, 2000}, {3000, 1, 2000, 1}};
  for (const auto& c : cases) {
    auto img = prepare_image_attachment(png(c.w, c.h), "shot.png");
    ASSERT_TRUE(img.has_value()) << img.error().to_string();
    EXPECT_EQ(img->media_type, "image/jpeg");
    EXPECT_EQ(detect_media_type(img->data), "image/jpeg");
    EXPECT_EQ(img->width, c.nw);
    EXPECT_EQ(img->height, c.nh);
    // Reads the size back from the encoded JPEG, so the reported fields are checked against the
    // data itself.
    auto dims = image_dimensions(img->data, "image/jpeg");
    ASSERT_TRUE(dims.has_value());
    EXPECT_EQ(*dims, (std::pair{c.nw, c.nh}));
    EXPECT_EQ(img->bytes, img->data.size());
    // SHA-256 gives 32 bytes, which is 64 hex digits.
    EXPECT_EQ(img->sha256.size(), 64u);
    EXPECT_EQ(img->display_name, "shot.png");
  }
  // A small image passes unchanged.
  const std::string small = png(40, 30);
  // 40x30 is below both the side and the byte limit, so the original PNG bytes must come back
  // untouched.
  auto same = prepare_image_attachment(small, "s.png");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->media_type, "image/png");
  EXPECT_EQ(same->data, small);
  EXPECT_EQ(same->width, 40u);
}

// Resampling a single colour must return that colour everywhere. Filter weights that did not add
// up to one, at the borders for instance, would shift the value away from 77.
TEST(PrepareImage, LanczosKeepsFlatColourFlat) {
  RgbImage flat{300, 200, std::vector<std::uint8_t>(300 * 200 * 3, 77)};
  RgbImage out = resize_lanczos3(flat, 100, 50);
  ASSERT_EQ(out.pixels.size(), 100u * 50 * 3);
  for (auto v : out.pixels) ASSERT_EQ(v, 77);
}

TEST(PrepareImage, RefusalsWithoutDecoding) {
  auto junk = prepare_image_attachment("hello, not an image", "x");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().to_string(), "unsupported mime: application/octet-stream");

  // A PNG header claiming 60000x60000 pixels: refused from the header alone.
  std::string header = png(1, 1);
  // Writes a number in big-endian order, as PNG stores it: 60000 becomes the bytes 00 00 ea 60.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  // In a PNG the width sits at byte 16 and the height at byte 20, after the 8-byte signature and
  // the length and type of the first chunk. The claimed 3.6 billion pixels are far over the 150
  // million limit.
  put32(16, 60000);
  put32(20, 60000);
  auto huge = prepare_image_attachment(header, "x.png");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, ImageFetchError::Kind::kDecodeFailed);
  EXPECT_TRUE(huge.error().to_string().starts_with("decode failed: "));
  EXPECT_NE(huge.error().to_string().find("60000x60000"), std::string::npos);

  // The first 33 bytes hold the signature and the whole header chunk, so 60 bytes still give valid
  // dimensions and the failure has to come from the decode. The image is small enough for the
  // unchanged path, which shows that path decodes too.
  std::string truncated = png(50, 50).substr(0, 60);
  auto broken = prepare_image_attachment(truncated, "x.png");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ImageFetchError::Kind::kDecodeFailed);
}

TEST(LoadAttachment, PathsAreRegularFilesWithinTheCap) {
  testing::TempDir t;
  async::CancelToken cancel;
  const http::Client& client = http::shared_http_client();
  auto missing = load_prompt_attachments(AttachmentPath{(t / "none.png").native()}, client, cancel);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "not found: " + (t / "none.png").native());

  // A directory can be opened for reading, so this is refused by the regular file test and not by
  // open.
  auto dir = load_prompt_attachments(AttachmentPath{t.path().native()}, client, cancel);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind, ImageFetchError::Kind::kIo);

  const std::filesystem::path big = t / "big.png";
  {
    std::ofstream f(big);
    // Seeking to the limit and writing one byte makes a file one byte too large without writing 64
    // MiB of content. The enclosing scope closes the stream, so the byte is on file before the
    // load.
    f.seekp(static_cast<std::streamoff>(kMaxAttachmentFileBytes));
    f.put('x');
  }
  auto large = load_prompt_attachments(AttachmentPath{big.native()}, client, cancel);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().to_string(), "too large: " + std::to_string(kMaxAttachmentFileBytes + 1) + " bytes");

  testing::write_file(t / "ok.png", png(8, 8));
  auto ok = load_prompt_attachments(AttachmentPath{(t / "ok.png").native()}, client, cancel);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->display_name, "ok.png");
}

TEST(LoadAttachment, UrlStatusAndContentType) {
  const std::string image = png(8, 8);  // before the server, which joins its threads before it goes
  testing::LoopbackServer loop;
  httplib::Server& server = loop.server();
  server.Get("/missing.png", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // The URL ends in ".png" but the response says HTML, so the refusal must come from the content
  // type, with its charset parameter dropped from the message.
  server.Get("/page.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html></html>", "text/html; charset=utf-8");
  });
  server.Get("/ok.png", [&](const httplib::Request&, httplib::Response& res) { res.set_content(image, "image/png"); });
  // Each connection serves one request and is then closed, so no server thread is left waiting on
  // an idle one.
  server.set_keep_alive_max_count(1);
  auto started = loop.start();
  ASSERT_TRUE(started) << started.error();
  const std::string base = loop.url("");
  async::CancelToken cancel;
  http::Client client;

  auto nf = load_prompt_attachments(AttachmentUrl{base + "/missing.png"}, client, cancel);
  ASSERT_FALSE(nf.has_value());
  EXPECT_EQ(nf.error().to_string(), "fetch failed: status 404");
  auto html = load_prompt_attachments(AttachmentUrl{base + "/page.png"}, client, cancel);
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error().to_string(), "unsupported mime: text/html");
  auto ok = load_prompt_attachments(AttachmentUrl{base + "/ok.png"}, client, cancel);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->display_name, "ok.png");
  // An 8x8 PNG needs no re-encoding, so the bytes served and the bytes prepared must be identical.
  EXPECT_EQ(ok->data, image);
}

}  // namespace
}  // namespace tevra::prompt
