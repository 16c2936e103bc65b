/*
 * Feeds whole streams to SseDecoder in pieces of different sizes and compares the events, the
 * comment count, the last event id and the retry time. decode_in_pieces() ends with finish(), so a
 * stream cut off before its blank line is covered too. Invalid UTF-8 is tested with direct calls
 * to feed(), since the helper expects each piece to succeed.
 */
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
  // The second stream mixes all three line ends. Its last event has an id and a bare "data" line,
  // which is enough to deliver an event with empty text.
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
    // Pieces of one byte split each "\r\n" in two, which exercises the carry between calls; the
    // last size feeds the stream whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.stream.size()}) {
      SseDecoder d;
      EXPECT_EQ(decode_in_pieces(c.stream, piece, d), c.want) << c.stream << " piece " << piece;
      EXPECT_EQ(d.comments(), c.comments);
    }
  }
}

TEST(Sse, KeepsTheLastEventIdAndRetryAcrossEvents) {
  struct Case {
    std::string stream;
    std::string last_id;
    std::optional<std::uint64_t> retry;
  };
  // The last stream is built with its length, 12, because a plain literal would stop at the NUL
  // that makes the id invalid.
  const Case cases[] = {
      {"data: a\n\n", "", std::nullopt},
      // An id without data dispatches nothing but still counts; later events without one keep it.
      {"id: e-1\nretry: 500\n\ndata: x\n\n", "e-1", 500},
      {"id: 1\ndata: \n\nid: 2\ndata: b\n\n", "2", std::nullopt},
      // A retry that is not all digits is ignored; a later valid one replaces an earlier one.
      {"retry: 10\nretry: -5\nretry: 2s\nretry: +3\ndata: a\n\nretry: 250\n\n", "", 250},
      {std::string("id: bad\0id\n\n", 12), "", std::nullopt},
  };
  for (const auto& c : cases) {
    SseDecoder d;
    decode_in_pieces(c.stream, 3, d);
    EXPECT_EQ(d.last_event_id(), c.last_id) << c.stream;
    EXPECT_EQ(d.retry_ms(), c.retry) << c.stream;
  }
}

TEST(Sse, InvalidUtf8LineFailsButDecodingGoesOn) {
  SseDecoder d;
  std::vector<SseEvent> out;
  EXPECT_FALSE(d.feed("data: \xff\xfe\n", out).has_value());
  EXPECT_TRUE(d.feed("data: ok\n\n", out).has_value());
  // The rejected line added nothing to the event being gathered, so "ok" stands alone.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "ok");
}

}  // namespace
}  // namespace tevra::http
