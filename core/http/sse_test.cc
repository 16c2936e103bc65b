#include "core/http/sse.h"

#include <gtest/gtest.h>

namespace tevra::http {
namespace {

std::vector<SseEvent> decode_in_pieces(std::string_view stream, std::size_t piece, SseDecoder& d) {
  std::vector<SseEvent> out;
  for (std::size_t i = 0; i < stream.size(); i += piece) EXPECT_TRUE(d.feed(stream.substr(i, piece), out).has_value());
  d.finish(out);
  return out;
}

TEST(Sse, DecodesTheSameWhateverTheSplit) {
  struct Case {
    std::string stream;
    std::vector<SseEvent> want;
    std::size_t comments;
  };
  const Case cases[] = {
      {"event: message_start\ndata: {\"a\":1}\n\n", {{"message_start", "{\"a\":1}", ""}}, 0},
      {"data: one\r\ndata: two\r\n\r\n: keep-alive\r\n\r\ndata:three\r\rid: 7\ndata\n\n",
       {{"message", "one\ntwo", ""}, {"message", "three", ""}, {"message", "", "7"}},
       1},
      {": only\n: comments\n\n", {}, 2},
      {"event: ping\n\ndata: [DONE]", {{"message", "[DONE]", ""}}, 0},  // no data: not an event; EOF flush
      {"data:  two spaces\nretry: 5\nunknown: x\n\n", {{"message", " two spaces", ""}}, 0},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.stream.size()}) {
      SseDecoder d;
      EXPECT_EQ(decode_in_pieces(c.stream, piece, d), c.want) << c.stream << " piece " << piece;
      EXPECT_EQ(d.comments(), c.comments);
    }
  }
}

TEST(Sse, InvalidUtf8LineFailsButDecodingGoesOn) {
  SseDecoder d;
  std::vector<SseEvent> out;
  EXPECT_FALSE(d.feed("data: \xff\xfe\n", out).has_value());
  EXPECT_TRUE(d.feed("data: ok\n\n", out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "ok");
}

}  // namespace
}  // namespace tevra::http
